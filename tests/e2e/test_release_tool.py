"""The release tooling: velmorin-release writes setup lists that the setup
accepts, refuses what the setup would refuse, checks a list against its
archives, and runs the install in memory over the archives' entries (with
libarchive, the library of the setup's tar), so a release that would install
broken is refused before it is published. It is a native program; only the
tests that install a release need Wine."""
import hashlib
import io
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from harness import REQUIRED
from releases import zip_bytes
from robust_checks import TAR_LABEL, tar_refusal

REPO = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
BASE = "https://releases.example/Velmorin/Velmorin/releases/download/2.0"
RUN = "VelmorinBuilder/VelmorinBuilder.exe"
TOP = "VelmorinBuilder-2.0"


def run(*args, cwd=None):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, cwd=cwd)


def builder_files(top=TOP, missing=(), empty=(), extra=None):
    files = {f"{top}/VelmorinBuilder.exe": b"MZ builder"}
    for req in REQUIRED:
        if req not in missing:
            files[f"{top}/{req}"] = b"" if req in empty else f"{req}\n".encode()
    files.update(extra or {})
    return files


def builder_part(**kw):
    return ("VelmorinBuilder-2.0.zip", zip_bytes(builder_files(**kw)), ".", TOP, "VelmorinBuilder")


def python_part(version="3"):
    return (f"VelmorinBuilder-python-{version}.zip", zip_bytes({"python/python.exe": b"py"}),
            "VelmorinBuilder/tools", "-", "-")


def cpm_part(files):
    return ("VelmorinBuilder-cpm-1.zip", zip_bytes(files), "VelmorinBuilder/tools", "-", "-")


def symlink_zip(name, target):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
        info.create_system = 3  # Unix, so that the mode bits below are read
        info.external_attr = 0o120777 << 16
        z.writestr(info, target)
    return buf.getvalue()


def hardlink_archive(name, target):
    """A tar archive (tar reads it whatever its file name says) whose entry
    name is a hard link to target."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo(name)
        info.type = tarfile.LNKTYPE
        info.linkname = target
        t.addfile(info)
    return buf.getvalue()


def put_release(folder, parts, run_path=RUN, tag="2.0"):
    """The archives and a setup list written by hand, as a publisher could
    have done without the tool."""
    folder.mkdir(parents=True, exist_ok=True)
    lines = [f"tag {tag}", f"run {run_path}"]
    for name, data, d, frm, to in parts:
        (folder / name).write_bytes(data)
        lines.append(f"part {hashlib.sha256(data).hexdigest()} {len(data)} {d} {frm} {to} {BASE}/{name}")
    out = folder / "velmorin-setup.txt"
    out.write_text("\n".join(lines) + "\n")
    return out


def make_release(folder, parts, run_path=RUN, tag="2.0", base=BASE):
    folder.mkdir(parents=True, exist_ok=True)
    out = folder / "velmorin-setup.txt"
    args = ["make", "--tag", tag, "--run", run_path, "--base", base, "--out", out]
    for name, data, d, frm, to in parts:
        (folder / name).write_bytes(data)
        args += ["--part", folder / name, d, frm, to]
    return run(*args), out


@pytest.fixture
def archives(tmp_path):
    files = {"VelmorinBuilder-2.0.zip": zip_bytes(builder_files()),
             "VelmorinBuilder-python-3.zip": zip_bytes({"python/python.exe": b"py"}),
             "extras.zip": zip_bytes({"extras.txt": b"x"})}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return tmp_path, files


def make_args(folder, out, parts=None, tag="2.0", run_path="VelmorinBuilder/VelmorinBuilder.exe", base=BASE):
    parts = parts or [("VelmorinBuilder-2.0.zip", ".", "VelmorinBuilder-2.0", "VelmorinBuilder"),
                      ("VelmorinBuilder-python-3.zip", "VelmorinBuilder/tools", "-", "-"),
                      ("extras.zip", "VelmorinBuilder\\extras", "-", "-")]
    args = ["make", "--tag", tag, "--run", run_path, "--base", base, "--out", out]
    for archive, d, frm, to in parts:
        args += ["--part", folder / archive, d, frm, to]
    return args


def test_make_writes_the_list_and_check_accepts_it(archives):
    folder, files = archives
    out = folder / "velmorin-setup.txt"
    r = run(*make_args(folder, out))
    assert r.returncode == 0, r.stderr
    sha = {n: hashlib.sha256(d).hexdigest() for n, d in files.items()}
    assert out.read_text() == (
        "tag 2.0\nrun VelmorinBuilder/VelmorinBuilder.exe\n"
        f"part {sha['VelmorinBuilder-2.0.zip']} {len(files['VelmorinBuilder-2.0.zip'])} . VelmorinBuilder-2.0 "
        f"VelmorinBuilder {BASE}/VelmorinBuilder-2.0.zip\n"
        f"part {sha['VelmorinBuilder-python-3.zip']} {len(files['VelmorinBuilder-python-3.zip'])} "
        f"VelmorinBuilder/tools - - {BASE}/VelmorinBuilder-python-3.zip\n"
        f"part {sha['extras.zip']} {len(files['extras.zip'])} VelmorinBuilder\\extras - - {BASE}/extras.zip\n")
    r = run("check", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"{out}: tag 2.0, 3 parts, every archive matches; "
                        "the install places 15 files and finds the Builder complete\n")
    assert r.stderr == (
        "velmorin-release: warning: part 3 (extras.zip): the part has no part folder (neither dir and rename_to "
        "nor an archive named VelmorinBuilder-<python|emsdk|cpm|third_party|wgpu-native>-...); it is never taken "
        "over and is downloaded again with every release\n")


@pytest.mark.parametrize("change, message", [
    ({"tag": "2/0"}, 'the tag "2/0" is not accepted'),
    ({"tag": ".."}, 'the tag ".." is not accepted'),
    ({"tag": "t" * 128}, "is not accepted"),
    ({"run_path": "../VelmorinBuilder.exe"}, "the run path"),
    ({"run_path": "C:\\x.exe"}, "the run path"),
    ({"base": "http://releases.example/x"}, "refuses a name, checksum or address"),
    ({"parts": [("extras.zip", "../outside", "-", "-")]}, 'part 1: folder "../outside"'),
    ({"parts": [("extras.zip", "a b", "-", "-")]}, 'part 1: folder "a b"'),
    ({"parts": [("extras.zip", ".", "x", "a/b")]}, 'part 1: rename_to "a/b"'),
    ({"parts": [("extras.zip", ".", "..", "b")]}, 'part 1: rename_from ".."'),
    ({"parts": [("extras.zip", ".", "-", "-")] * 17}, "at most 16 parts"),
    ({"parts": [("missing.zip", ".", "-", "-")]}, "cannot read"),
])
def test_make_refuses_what_the_setup_refuses(archives, change, message):
    folder, _ = archives
    out = folder / "velmorin-setup.txt"
    kw = dict(change)
    r = run(*make_args(folder, out, **kw))
    assert r.returncode == 1
    assert message in r.stderr
    assert not out.exists() and not (folder / "velmorin-setup.txt.tmp").exists()


def test_check_finds_changed_archives(archives):
    folder, _ = archives
    out = folder / "velmorin-setup.txt"
    assert run(*make_args(folder, out)).returncode == 0
    python = folder / "VelmorinBuilder-python-3.zip"
    python.write_bytes(b"X" + python.read_bytes()[1:])
    (folder / "extras.zip").unlink()
    r = run("check", out)
    assert r.returncode == 1
    assert "part 2: " in r.stderr and "another SHA-256" in r.stderr
    assert "part 3: cannot read" in r.stderr


def test_check_refuses_a_hand_edited_list(tmp_path):
    bad = tmp_path / "velmorin-setup.txt"
    bad.write_text("tag 1.0\nrun r\npart " + "A" * 64 + " 1 . - - https://h/x.zip\n")
    r = run("check", bad)
    assert r.returncode == 1
    assert "refuses a name, checksum or address" in r.stderr


def test_usage(tmp_path):
    assert run().returncode == 2
    assert run("make", "--tag", "1").returncode == 2
    assert run("check").returncode == 2
    assert run("check", "--dir", tmp_path).returncode == 2
    assert run("check", "a.txt", "b.txt").returncode == 2


def test_the_demos_releases_pass_check_and_install(kit, wine, tmp_path):
    """The releases the demo publishes (its make_release, which runs make),
    checked as a publisher would, then installed and updated by the test build."""
    sys.path.insert(0, str(REPO / "scripts"))
    import demo
    home = wine.user_home
    for tag in ("1.0", "1.1"):
        folder = demo.make_release(wine, kit.server, tmp_path, tag, "3.11")
        r = run("check", "--dir", folder, folder / "velmorin-setup.txt")
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert r.stdout.endswith(f"tag {tag}, 3 parts, every archive matches; "
                                 "the install places 15 files and finds the Builder complete\n")
        result = kit.install(f"--cli --tag {tag}")
        assert result.exit == 0, result
        version = home / "versions" / tag
        assert (version / "VelmorinBuilder" / "VelmorinBuilder.exe.record.json").exists()
        assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"python 3.11"
        assert (version / "VelmorinBuilder" / "tools" / "cpm" / "CPM.cmake").exists()
        assert (home / "versions" / "current.txt").read_bytes() == tag.encode()
    # 1.1 took the unchanged tools over from 1.0, by the folders check found.
    assert any("unchanged: kept from the installed version" in line for line in result.status), result.status


def test_nested_dirs_and_a_rename_pass_check_and_install(kit, wine, tmp_path):
    tag = "2.0"
    maps = kit.part("maps-1.zip", {"maps-1/world.map": b"map", "maps-1/deep/er/x.txt": b"x"})
    parts = [kit.builder_part(tag), kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"py"})]
    specs = [(p.name, p.data, d, frm, to) for p, d, frm, to in
             [(parts[0], ".", f"VelmorinBuilder-{tag}", "VelmorinBuilder"), (parts[1], "VelmorinBuilder/tools", "-", "-"),
              (maps, "VelmorinBuilder/data/shared", "maps-1", "maps")]]
    r, out = make_release(tmp_path, specs, tag=tag, base=kit.server.url(f"/Velmorin/Velmorin/releases/download/{tag}"))
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    r = run("check", out)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    files = {name: data for name, data, *_ in specs}
    files["velmorin-setup.txt"] = out.read_bytes()
    kit.server.put_release(tag, files)

    result = kit.install(f"--cli --tag {tag}")

    assert result.exit == 0, result
    shared = wine.user_home / "versions" / tag / "VelmorinBuilder" / "data" / "shared"
    assert sorted(str(p.relative_to(shared)) for p in shared.rglob("*")) == [
        "maps", "maps/deep", "maps/deep/er", "maps/deep/er/x.txt", "maps/world.map"]


def test_an_escaping_entry_is_refused_by_check_and_by_the_real_tar(kit, wine, tmp_path):
    """The same verdict on both sides: what check refuses for a ".." piece,
    the tar in the prefix refuses too, and the install stops."""
    tag = "2.0"
    evil = "cpm/../../../evil.txt"
    parts = [kit.builder_part(tag), kit.part("VelmorinBuilder-cpm-1.zip", {evil: b"x", "cpm/CPM.cmake": b"c"},
                                             dir="VelmorinBuilder/tools")]
    specs = [(parts[0].name, parts[0].data, ".", f"VelmorinBuilder-{tag}", "VelmorinBuilder"),
             (parts[1].name, parts[1].data, "VelmorinBuilder/tools", "-", "-")]
    r = run("check", put_release(tmp_path / "release", specs, tag=tag))
    assert r.returncode == 1
    assert lines(r.stderr) == [P + 'part 2 (VelmorinBuilder-cpm-1.zip): entry "cpm/../../../evil.txt" has a ".." '
                                   'piece; tar refuses it and the install stops']
    parts[0].rename_from, parts[0].rename_to = f"VelmorinBuilder-{tag}", "VelmorinBuilder"
    kit.publish(tag, parts)

    result = kit.install(f"--cli --tag {tag}")

    assert result.exit == 1, result
    assert "Unpacking part 2 of 2 failed: Windows' tar.exe exited with code 1." in result.err_text
    assert result.err_text.endswith(f"{TAR_LABEL}:\n{tar_refusal(evil)}\n"), result
    versions = wine.user_home / "versions"
    assert not (versions / tag).exists() and not (versions / "current.txt").exists()
    assert not list(wine.user_home.rglob("evil.txt"))


def test_a_list_written_by_the_tool_installs(kit, wine, tmp_path):
    """What the tool writes is what the setup reads: a release published with
    its list installs and starts the Builder."""
    tag = "3.0"
    parts = [kit.builder_part(tag), kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"py"})]
    for p in parts:
        (tmp_path / p.name).write_bytes(p.data)
    out = tmp_path / "velmorin-setup.txt"
    args = ["make", "--tag", tag, "--run", "VelmorinBuilder/VelmorinBuilder.exe",
            "--base", kit.server.url(f"/Velmorin/Velmorin/releases/download/{tag}"), "--out", out,
            "--part", tmp_path / parts[0].name, ".", f"VelmorinBuilder-{tag}", "VelmorinBuilder",
            "--part", tmp_path / parts[1].name, "VelmorinBuilder/tools", "-", "-"]
    assert run(*args).returncode == 0
    files = {p.name: p.data for p in parts}
    files["velmorin-setup.txt"] = out.read_bytes()
    kit.server.put_release(tag, files)

    r = kit.install(f"--cli --tag {tag}")

    assert r.exit == 0, r
    version = wine.user_home / "versions" / tag
    assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"py"
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == tag.encode()
    assert (version / "VelmorinBuilder" / "VelmorinBuilder.exe.record.json").exists()


# -- the install run in memory: one small broken release per finding ---------

P = "velmorin-release: "
CPM = "part 3 (VelmorinBuilder-cpm-1.zip): entry "
NO_FOLDER = ("the part has no part folder (neither dir and rename_to nor an archive named "
             "VelmorinBuilder-<python|emsdk|cpm|third_party|wgpu-native>-...); it is never taken over and is "
             "downloaded again with every release")
# The longest name under VelmorinBuilder/tools/cpm that fits: the staging path
# C:\Users\<20 letters>\AppData\Local\VelmorinBuilder\versions\2.0.part\VelmorinBuilder\tools\cpm\<name>
# is 104 characters plus the name, and Windows takes at most 259.
LONGEST = 155
ASSUMED = "assumed a per-user home of 59 characters, C:\\Users\\abcdefghijklmnopqrst\\AppData\\Local\\VelmorinBuilder"

BROKEN = {
    "dotdot": (
        [builder_part(), python_part(), cpm_part({"cpm/../../evil.txt": b"x"})], RUN,
        CPM + '"cpm/../../evil.txt" has a ".." piece; tar refuses it and the install stops'),
    "absolute": (
        [builder_part(), python_part(), cpm_part({"/cpm/x.txt": b"x"})], RUN,
        CPM + '"/cpm/x.txt" is an absolute path; tar drops the leading separator and writes it elsewhere than '
              'the archive says'),
    "backslash-rooted": (
        [builder_part(), python_part(), cpm_part({"\\cpm\\x.txt": b"x"})], RUN,
        # libarchive reads a zip's backslashes as separators, as Windows' tar does.
        CPM + '"/cpm/x.txt" is an absolute path; tar drops the leading separator and writes it elsewhere than '
              'the archive says'),
    "drive": (
        [builder_part(), python_part(), cpm_part({"C:/cpm/x.txt": b"x"})], RUN,
        CPM + '"C:/cpm/x.txt" names the drive "C:"; tar drops it and writes it elsewhere than the archive says'),
    "drive-relative": (
        [builder_part(), python_part(), cpm_part({"c:cpm.txt": b"x"})], RUN,
        CPM + '"c:cpm.txt" names the drive "c:"; tar drops it and writes it elsewhere than the archive says'),
    "symlink": (
        [builder_part(), python_part(),
         ("VelmorinBuilder-cpm-1.zip", symlink_zip("cpm/up", "../../.."), "VelmorinBuilder/tools", "-", "-")], RUN,
        CPM + '"cpm/up" is a symbolic link to "../../.."; a link can lead out of the part\'s folder'),
    "hardlink": (
        [builder_part(), python_part(),
         ("VelmorinBuilder-cpm-1.zip", hardlink_archive("cpm/h", "/etc/passwd"), "VelmorinBuilder/tools", "-", "-")],
        RUN, CPM + '"cpm/h" is a hard link to "/etc/passwd"; a link can lead out of the part\'s folder'),
    "rename-from-not-top": (
        [("VelmorinBuilder-2.0.zip", zip_bytes(builder_files()), ".", "VelmorinBuilder-2.1", "VelmorinBuilder"),
         python_part()], RUN,
        'part 1 (VelmorinBuilder-2.0.zip): rename_from "VelmorinBuilder-2.1" is not a top folder of the archive '
        '(top folders: VelmorinBuilder-2.0)'),
    "rename-from-a-file": (
        [("notes.zip", zip_bytes({"notes.txt": b"n", "docs/a.txt": b"a"}), ".", "notes.txt", "notes"),
         builder_part()], RUN,
        'part 1 (notes.zip): rename_from "notes.txt" is not a top folder of the archive (top folders: docs)'),
    "rename-to-exists": (
        [builder_part(extra={"VelmorinBuilder/readme.txt": b"r"}), python_part()], RUN,
        'part 1 (VelmorinBuilder-2.0.zip): rename_to "VelmorinBuilder" already exists in "." after unpacking; '
        'the setup then leaves "VelmorinBuilder-2.0" under its own name'),
    "run-not-provided": (
        [builder_part(), python_part()], "VelmorinBuilder/Builder.exe",
        'run "VelmorinBuilder/Builder.exe": no part provides this file'),
    "required-missing": (
        [builder_part(missing=("wpfgfx_cor3.dll",)), python_part()], RUN,
        'part 1 (VelmorinBuilder-2.0.zip): the Builder folder "VelmorinBuilder" lacks "wpfgfx_cor3.dll", which the '
        'setup requires; every install would end with the antivirus message'),
    "required-empty": (
        [builder_part(empty=("coreclr.dll",)), python_part()], RUN,
        'part 1 (VelmorinBuilder-2.0.zip): "coreclr.dll" in the Builder folder "VelmorinBuilder" is empty, which '
        'the setup counts as missing'),
    "same-folder": (
        [builder_part(), python_part("3"), python_part("4")], RUN,
        'parts 2 and 3: both have the part folder "VelmorinBuilder\\tools\\python"; take-over moves that one folder '
        'for both, so each part brings along the other\'s files of the installed version'),
    "nested-folders": (
        [builder_part(), python_part(),
         ("tools.zip", zip_bytes({"tools-2/readme.txt": b"r"}), "VelmorinBuilder", "tools-2", "tools")], RUN,
        'parts 2 and 3: part 2\'s folder "VelmorinBuilder\\tools\\python" lies inside part 3\'s folder '
        '"VelmorinBuilder\\tools"; taking part 3 over also carries along part 2\'s files of the installed version'),
    "trailing-dot": (
        [builder_part(), python_part(), cpm_part({"cpm/readme.": b"x"})], RUN,
        CPM + '"cpm/readme." has the piece "readme.", which ends in a dot or a space; Windows drops it'),
    "trailing-blank": (
        [builder_part(), python_part(), cpm_part({"cpm/docs /a.txt": b"x"})], RUN,
        CPM + '"cpm/docs /a.txt" has the piece "docs ", which ends in a dot or a space; Windows drops it'),
    "device-name": (
        [builder_part(), python_part(), cpm_part({"cpm/Nul.txt": b"x"})], RUN,
        CPM + '"cpm/Nul.txt" has the piece "Nul.txt", a device name that Windows reserves'),
    "forbidden-character": (
        [builder_part(), python_part(), cpm_part({"cpm/what?.txt": b"x"})], RUN,
        CPM + '"cpm/what?.txt" holds \'?\', which Windows does not allow in names; tar writes "_" in its place'),
    "path-of-260": (
        [builder_part(), python_part(), cpm_part({"cpm/" + "n" * (LONGEST + 1): b"x"})], RUN,
        CPM + f'"cpm/{"n" * (LONGEST + 1)}" would be a path of 260 characters, 260 or more, which Windows refuses '
              f'({ASSUMED})'),
    "not-an-archive": (
        [builder_part(), python_part(), ("VelmorinBuilder-cpm-1.zip", b"not a zip", "VelmorinBuilder/tools", "-", "-")],
        RUN, 'part 3 (VelmorinBuilder-cpm-1.zip): tar cannot read the archive: Unrecognized archive format'),
}


def lines(text):
    return text.splitlines()


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_check_and_make_refuse_a_release_that_installs_broken(tmp_path, case):
    parts, run_path, line = BROKEN[case]
    r = run("check", put_release(tmp_path / "check", parts, run_path))
    assert (r.returncode, P + line in lines(r.stderr), r.stdout) == (1, True, ""), r.stderr
    r, out = make_release(tmp_path / "make", parts, run_path)
    assert (r.returncode, P + line in lines(r.stderr), out.exists()) == (1, True, False), r.stderr


GOOD = {
    "builder-and-tools": [builder_part(), python_part(), cpm_part({"cpm/CPM.cmake": b"c"})],
    "longest-path": [builder_part(), python_part(), cpm_part({"cpm/" + "n" * LONGEST: b"x"})],
    "folders-listed": [("VelmorinBuilder-2.0.zip", zip_bytes({f"{TOP}/": b"", **builder_files()}), ".", TOP,
                        "VelmorinBuilder"), python_part()],
    "nested-dir-and-rename": [builder_part(), python_part(),
                              ("maps-1.zip", zip_bytes({"maps-1/world.map": b"m"}), "VelmorinBuilder/data/shared",
                               "maps-1", "maps")],
}


@pytest.mark.parametrize("case", sorted(GOOD))
def test_check_and_make_accept_a_release_that_installs(tmp_path, case):
    parts = GOOD[case]
    files = sum(not n.endswith("/") for p in parts for n in zipfile.ZipFile(io.BytesIO(p[1])).namelist())
    listed = put_release(tmp_path / "check", parts)
    r = run("check", listed)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"{listed}: tag 2.0, {len(parts)} parts, every archive matches; "
                        f"the install places {files} files and finds the Builder complete\n")
    r, out = make_release(tmp_path / "make", parts)
    assert (r.returncode, r.stderr) == (0, "")
    assert out.read_text() == listed.read_text()


def test_a_part_without_a_folder_is_a_warning(tmp_path):
    parts = [builder_part(), python_part(), ("VelmorinBuilder-ffmpeg-6.zip", zip_bytes({"ffmpeg/ffmpeg.exe": b"f"}),
                                             "VelmorinBuilder/tools", "-", "-")]
    r = run("check", put_release(tmp_path, parts))
    assert r.returncode == 0
    assert lines(r.stderr) == [P + "warning: part 3 (VelmorinBuilder-ffmpeg-6.zip): " + NO_FOLDER]
