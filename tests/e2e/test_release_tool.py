"""The release tooling: velmorin-release writes setup lists that the setup
accepts, refuses what the setup would refuse, checks a list against its
archives, and runs the install in memory over the archives' entries (with
libarchive, the library of the setup's tar), so a release that would install
broken is refused before it is published. It also makes the publisher's key,
signs lists with it and checks signatures against the keys a setup pins. It is
a native program; only the tests that install a release need Wine."""
import base64
import datetime
import hashlib
import io
import os
import random
import re
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature, encode_dss_signature

from harness import REQUIRED
from releases import zip_bytes
from robust_checks import TAR_LABEL, tar_refusal

REPO = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
BASE = "https://releases.example/Velmorin/Velmorin/releases/download/2.0"
RUN = "VelmorinBuilder/VelmorinBuilder.exe"
TOP = "VelmorinBuilder-2.0"
P = "velmorin-release: "
# The end of check's summary for a list that no key signed.
UNSIGNED = "; not signed: a setup built with keys (VELMORIN_LIST_KEYS) refuses it"


def run(*args, cwd=None, epoch=None, tz=None):
    """The tool's run; epoch: SOURCE_DATE_EPOCH, unset when None; tz: TZ."""
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    if tz is not None:
        env["TZ"] = tz
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, cwd=cwd, env=env)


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


def make_release(folder, parts, run_path=RUN, tag="2.0", base=BASE, sign=None, epoch=None):
    folder.mkdir(parents=True, exist_ok=True)
    out = folder / "velmorin-setup.txt"
    args = ["make", "--tag", tag, "--run", run_path, "--base", base, "--out", out]
    args += ["--sign", sign] if sign else []
    for name, data, d, frm, to in parts:
        (folder / name).write_bytes(data)
        args += ["--part", folder / name, d, frm, to]
    return run(*args, epoch=epoch), out


def without_maps(text):
    return "".join(line for line in text.splitlines(keepends=True) if not line.startswith("map "))


MAP_LINE = re.compile(rb"piece (0|[1-9][0-9]*) ([1-9][0-9]*) ([0-9a-f]{64})\n")


MAP_HEAD = re.compile(rb"velmorin-piece-map 1\narchive ([0-9a-f]{64}) (0|[1-9][0-9]*)\n")


def read_map(data):
    """(archive sha256, size, [(offset, length, sha256)]) of a map, which
    must have exactly the form the setup reads."""
    head = MAP_HEAD.match(data)
    assert head, data[:120]
    pieces, at = [], len(head.group(0))
    while at < len(data):
        m = MAP_LINE.match(data, at)
        assert m, data[at:at + 120]
        pieces.append((int(m.group(1)), int(m.group(2)), m.group(3).decode()))
        at = m.end()
    return head.group(1).decode(), int(head.group(2)), pieces


def map_of(map_data, archive):
    """The pieces of a map that must be in its exact form and describe the
    archive: contiguous pieces of 1 to 262144 bytes with the checksums of the
    archive's bytes there, and a cut at every entry's local header and at the
    central directory (the gear cuts in between are the tool's to place)."""
    sha, size, pieces = read_map(map_data)
    assert (sha, size) == (hashlib.sha256(archive).hexdigest(), len(archive))
    at = 0
    for offset, length, piece_sha in pieces:
        assert (offset, 1 <= length <= 262144) == (at, True)
        assert piece_sha == hashlib.sha256(archive[at:at + length]).hexdigest()
        at += length
    assert at == len(archive)
    z = zipfile.ZipFile(io.BytesIO(archive))
    headers = {i.header_offset for i in z.infolist()} | {z.start_dir}
    assert headers <= {offset for offset, _, _ in pieces}
    return pieces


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
    maps = {n: (folder / f"{n}.map").read_bytes() for n in files}
    for name, data in files.items():
        map_of(maps[name], data)

    def map_line(n):
        return f"map {sha[n]} {hashlib.sha256(maps[n]).hexdigest()} {len(maps[n])} {BASE}/{n}.map\n"

    assert out.read_text() == (
        "tag 2.0\nrun VelmorinBuilder/VelmorinBuilder.exe\n"
        f"part {sha['VelmorinBuilder-2.0.zip']} {len(files['VelmorinBuilder-2.0.zip'])} . VelmorinBuilder-2.0 "
        f"VelmorinBuilder {BASE}/VelmorinBuilder-2.0.zip\n" + map_line("VelmorinBuilder-2.0.zip") +
        f"part {sha['VelmorinBuilder-python-3.zip']} {len(files['VelmorinBuilder-python-3.zip'])} "
        f"VelmorinBuilder/tools - - {BASE}/VelmorinBuilder-python-3.zip\n" + map_line("VelmorinBuilder-python-3.zip") +
        f"part {sha['extras.zip']} {len(files['extras.zip'])} VelmorinBuilder\\extras - - {BASE}/extras.zip\n" +
        map_line("extras.zip"))
    r = run("check", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"{out}: tag 2.0, 3 parts, every archive matches; "
                        f"the install places 15 files and finds the Builder complete{UNSIGNED}\n")
    assert r.stderr == (
        "velmorin-release: warning: part 3 (extras.zip): the part has no part folder (neither dir and rename_to "
        "nor an archive named VelmorinBuilder-<python|emsdk|cpm|third_party|wgpu-native>-...); it is never taken "
        "over and is downloaded again with every release\n")


@pytest.mark.parametrize("change, message", [
    ({"tag": "2/0"}, 'the tag "2/0" is not accepted'),
    ({"tag": ".."}, 'the tag ".." is not accepted'),
    ({"tag": "t" * 128}, 'is not accepted: a tag has at most 127 characters'),
    # A setup's --tag takes no "+": such a release could never be asked for.
    ({"tag": "1.0+b1"}, 'velmorin-release: the tag "1.0+b1" is not accepted: a tag holds letters, digits, ".", "_" '
                        'and "-" only, the characters a setup\'s --tag takes\n'),
    ({"run_path": "../VelmorinBuilder.exe"}, "the run path"),
    ({"run_path": "C:\\x.exe"}, "the run path"),
    ({"base": "http://releases.example/x"}, 'velmorin-release: the base address (--base) "http://releases.example/x" '
                                            'must start with https://: setups download over HTTPS only\n'),
    ({"parts": [("extras.zip", "../outside", "-", "-")]}, 'part 1: folder "../outside"'),
    ({"parts": [("extras.zip", "a b", "-", "-")]}, 'part 1: folder "a b"'),
    ({"parts": [("extras.zip", ".", "x", "a/b")]}, 'part 1: rename_to "a/b"'),
    ({"parts": [("extras.zip", ".", "..", "b")]}, 'part 1: rename_from ".."'),
    ({"parts": [("extras.zip", ".", "-", "-")] * 17}, "at most 16 parts"),
    ({"parts": [("missing.zip", ".", "-", "-")]}, "cannot read"),
    # The part's address fits in 1023 bytes, its map's (".map" more) does not.
    ({"parts": [("extras.zip", ".", "-", "-")], "base": "https://h/" + "b" * 1001},
     'part 1: map address "https://h/' + "b" * 1001 + '/extras.zip.map" is over 1023 bytes'),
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


SHA = "a" * 64
HAND_EDITED = {
    "checksum": ("tag 1.0\nrun r\npart " + "A" * 64 + " 1 . - - https://h/x.zip\n",
                 'part 1: the checksum "' + "A" * 64 + '" is not accepted: the archive\'s SHA-256 in 64 lower-case '
                 'hex digits'),
    "http": (f"tag 1.0\nrun r\npart {SHA} 1 . - - https://h/x.zip\npart {SHA} 1 a - - http://h/y.zip\n",
             'part 2: the address "http://h/y.zip" must start with https://: setups download over HTTPS only'),
    "folder": (f"tag 1.0\nrun r\npart {SHA} 1 a/../.. - - https://h/x.zip\n",
               'part 1: folder "a/../.." is not accepted: "." or a relative path of letters, digits and ._+-, with / '
               'or \\ between names, none ending in a dot'),
    "rename_to": (f"tag 1.0\nrun r\npart {SHA} 1 . a b. https://h/x.zip\n",
                  'part 1: rename_to "b." is not accepted: "-" or one name of letters, digits and ._+-, not ending '
                  'in a dot'),
    "tag": (f"tag nul.1\nrun r\npart {SHA} 1 . - - https://h/x.zip\n",
            'the tag "nul.1" is not accepted: a tag names the version\'s folder: letters, digits and ._+- only, not '
            'ending in a dot, no device name (CON, NUL, COM1...) and no ending of the setup\'s own files beside the '
            'versions (.part, .gone, .tmp, current.txt...)'),
}


@pytest.mark.parametrize("case", sorted(HAND_EDITED))
def test_check_names_the_field_of_a_hand_edited_list_that_setups_refuse(tmp_path, case):
    text, said = HAND_EDITED[case]
    bad = tmp_path / "velmorin-setup.txt"
    bad.write_text(text)
    r = run("check", bad)
    assert (r.returncode, r.stdout, lines(r.stderr)) == (1, "", [P + said])


def test_check_reports_every_archive_that_is_not_the_lists(archives):
    """A missing archive does not hide a changed one: both, then the count."""
    folder, files = archives
    out = folder / "velmorin-setup.txt"
    assert run(*make_args(folder, out)).returncode == 0
    (folder / "VelmorinBuilder-2.0.zip").unlink()
    extras = folder / "extras.zip"
    extras.write_bytes(extras.read_bytes() + b"more")
    r = run("check", out)
    assert (r.returncode, r.stdout, lines(r.stderr)) == (1, "", [
        P + f"part 1: cannot read {folder}/VelmorinBuilder-2.0.zip",
        P + f"part 3: {extras} has {len(files['extras.zip']) + 4} bytes, the list says {len(files['extras.zip'])}",
        P + f"{out}: 2 problems found; the install is run in memory once every archive matches the list"])


VERSION = re.search(r'#define VELMORIN_FILE_VERSION "([^"]+)"', (REPO / "src/app/version.h").read_text()).group(1)
USAGE = """usage: velmorin-release pack ARCHIVE PATH...
       velmorin-release make --tag TAG --run RUN --base URL [--out FILE] [--sign KEYFILE]
                             --part ARCHIVE DIR RENAME_FROM RENAME_TO ...
       velmorin-release check [--dir FOLDER] [--key PIN]... [--exe EXE [--ca ROOTS]] [LIST]
       velmorin-release keygen KEYFILE
       velmorin-release pin KEYFILE
       velmorin-release --help | --version
"""
HELP = "help"  # stdout: the first line, the usage above, then what each command does
# args (<key>: the path of a key keygen made, <pin>: its pin, <dir>: the test's folder) -> (exit code, stdout, stderr)
TEXTS = {
    "--help": (["--help"], 0, HELP, ""),
    "-h": (["-h"], 0, HELP, ""),
    "help": (["help"], 0, HELP, ""),
    "make --help": (["make", "--help"], 0, HELP, ""),
    "make with --help late": (["make", "--tag", "1", "--help"], 0, HELP, ""),
    "check -h": (["check", "-h"], 0, HELP, ""),
    "--version": (["--version"], 0, f"velmorin-release {VERSION}\n", ""),
    "pin": (["pin", "<key>"], 0, "<pin>\n", ""),
    "pin of no file": (["pin", "<dir>/none.pem"], 1, "", P + "cannot read <dir>/none.pem\n"),
    "pin of no key": (["pin", "<dir>/notes.txt"], 1, "",
                      P + "<dir>/notes.txt holds no P-256 private key in unencrypted PEM, as keygen writes it\n"),
    "nothing": ([], 2, "", USAGE),
    "unknown": (["publish"], 2, "", USAGE),
    "--help with more": (["--help", "make"], 2, "", USAGE),
    "--version with more": (["--version", "x"], 2, "", USAGE),
    "make without parts": (["make", "--tag", "1"], 2, "", USAGE),
    "check of nothing": (["check"], 2, "", USAGE),
    "check with only a folder": (["check", "--dir", "<dir>"], 2, "", USAGE),
    "check of two lists": (["check", "a.txt", "b.txt"], 2, "", USAGE),
    "pack without paths": (["pack", "a.zip"], 2, "", USAGE),
    "pack with an option": (["pack", "-x", "a.zip", "b"], 2, "", USAGE),
    "pin without a key": (["pin"], 2, "", USAGE),
    "pin of two keys": (["pin", "<key>", "<key>"], 2, "", USAGE),
}


@pytest.mark.parametrize("case", sorted(TEXTS))
def test_help_version_pin_and_wrong_uses(tmp_path, case):
    args, code, out, err = TEXTS[case]
    pin = keygen(tmp_path / "publisher.pem") if "<key>" in args else "no pin"
    (tmp_path / "notes.txt").write_text("not a key\n")

    def put(text):
        return text.replace("<key>", str(tmp_path / "publisher.pem")).replace("<dir>", str(tmp_path)).replace("<pin>",
                                                                                                            pin)

    r = run(*map(put, args))
    if out == HELP:
        head, usage, rest = r.stdout.partition(USAGE)
        assert (head, usage) == (f"velmorin-release {VERSION}: packs, makes, signs and checks a release of the "
                                 "Velmorin Builder.\n\n", USAGE), r.stdout
        assert re.findall(r"^  (\w+) ", rest, re.M) == ["pack", "make", "check", "keygen", "pin"]
        out = r.stdout
    assert (r.returncode, r.stdout, r.stderr) == (code, put(out), put(err))


def test_the_demos_releases_pass_check_and_install(kit, wine, tmp_path):
    """The releases the demo publishes (its make_release, which runs make
    --sign), checked against the publisher's pin as a publisher would, then
    installed and updated by the test build; 1.1 changed three of the
    Builder's runtime files, which the update fetches in ranges."""
    sys.path.insert(0, str(REPO / "scripts"))
    import demo
    home = wine.user_home
    for tag, changed in (("1.0", ()), ("1.1", (20, 100, 180))):
        folder = demo.make_release(wine, kit.server, tmp_path, tag, "3.11", changed)
        pin = (demo.KEYS / "publisher.pin").read_text().strip()
        r = run("check", "--dir", folder, "--key", pin, folder / "velmorin-setup.txt")
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        summary, _, signed_by = r.stdout.partition("; signed ")
        assert summary.endswith(f"tag {tag}, 3 parts, every archive matches; "
                                f"the install places {15 + demo.RUNTIME_FILES} files and finds the Builder complete")
        assert signed_by.endswith(f" by key 1 ({pin[:12]}...)\n")
        result = kit.install(f"--cli --tag {tag}")
        assert result.exit == 0, result
        version = home / "versions" / tag
        assert (version / "VelmorinBuilder" / "VelmorinBuilder.exe.record.json").exists()
        assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"python 3.11"
        assert (version / "VelmorinBuilder" / "tools" / "cpm" / "CPM.cmake").exists()
        assert (home / "versions" / "current.txt").read_bytes() == tag.encode()
    # 1.1 took the unchanged tools over from 1.0, by the folders check found,
    # and put its Builder together from the archive 1.0 kept.
    assert any("unchanged: kept from the installed version" in line for line in result.status), result.status
    size = (folder / "VelmorinBuilder-1.1.zip").stat().st_size
    assert f"Downloading part 1 of 3 ({size // 1048576} MB, {size // 1048576} MB already here)..." in result.status
    asked = [r for r in kit.server.requests if r.path.endswith("/VelmorinBuilder-1.1.zip")]
    assert asked and all(r.range for r in asked) and sum(r.sent for r in asked) < size // 10, asked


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
    listed = put_release(tmp_path / "release", specs, tag=tag)
    r = run("check", listed)
    assert r.returncode == 1
    assert lines(r.stderr) == [P + 'part 2 (VelmorinBuilder-cpm-1.zip): entry "cpm/../../../evil.txt" has a ".." '
                                   'piece; tar refuses it and the install stops', P + f"{listed}: 1 problem found"]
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
    # Today's setup skips the map lines, as every line it does not know.
    assert [line.split()[0] for line in out.read_text().splitlines()] == ["tag", "run", "part", "map", "part", "map"]
    kit.server.put_release(tag, files)

    r = kit.install(f"--cli --tag {tag}")

    assert r.exit == 0, r
    version = wine.user_home / "versions" / tag
    assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"py"
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == tag.encode()
    assert (version / "VelmorinBuilder" / "VelmorinBuilder.exe.record.json").exists()


# -- the install run in memory: one small broken release per finding ---------

CPM = "part 3 (VelmorinBuilder-cpm-1.zip): entry "
NO_FOLDER = ("the part has no part folder (neither dir and rename_to nor an archive named "
             "VelmorinBuilder-<python|emsdk|cpm|third_party|wgpu-native>-...); it is never taken over and is "
             "downloaded again with every release")
# The longest name under VelmorinBuilder/tools/cpm that fits: the staging path
# C:\Users\<20 letters>\AppData\Local\VelmorinBuilder\versions\2.0.part\VelmorinBuilder\tools\cpm\<name>
# is 104 characters plus the name, and Windows takes at most 259.
LONGEST = 155
ASSUMED = "assumed a per-user home of 59 characters, C:\\Users\\abcdefghijklmnopqrst\\AppData\\Local\\VelmorinBuilder"

INCOMPLETE = ("the setup starts no incomplete Builder, so every install would end with its message that an "
              "antivirus may have quarantined files")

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
        f'setup requires; {INCOMPLETE}'),
    "required-many-missing": (
        [builder_part(missing=REQUIRED[1:]), python_part()], RUN,
        f'part 1 (VelmorinBuilder-2.0.zip): the Builder folder "VelmorinBuilder" lacks {len(REQUIRED) - 1} of the '
        f'{len(REQUIRED)} files the setup requires: {", ".join(REQUIRED[1:])}; {INCOMPLETE}'),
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
                        f"the install places {files} files and finds the Builder complete{UNSIGNED}\n")
    r, out = make_release(tmp_path / "make", parts)
    assert (r.returncode, r.stderr) == (0, "")
    assert without_maps(out.read_text()) == listed.read_text()


def test_a_part_without_a_folder_is_a_warning(tmp_path):
    parts = [builder_part(), python_part(), ("VelmorinBuilder-ffmpeg-6.zip", zip_bytes({"ffmpeg/ffmpeg.exe": b"f"}),
                                             "VelmorinBuilder/tools", "-", "-")]
    r = run("check", put_release(tmp_path, parts))
    assert r.returncode == 0
    assert lines(r.stderr) == [P + "warning: part 3 (VelmorinBuilder-ffmpeg-6.zip): " + NO_FOLDER]


# -- the publisher's key and signed lists ------------------------------------

SIGNED_AT = "2026-12-17T09:30:00Z"
EPOCH = "1797499800"  # SIGNED_AT in seconds since 1970
NOT_VERIFIED = ": the signature does not verify with the given key: the list was changed after it was signed, or " \
               "another key signed it"
FILES = sum(not n.endswith("/") for p in GOOD["builder-and-tools"]
            for n in zipfile.ZipFile(io.BytesIO(p[1])).namelist())


def pin_of(public):
    return base64.b64encode(public.public_bytes(serialization.Encoding.X962,
                                                serialization.PublicFormat.UncompressedPoint)).decode()


def keygen(path):
    r = run("keygen", path)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return lines(r.stdout)[-1]


def split_signature(data):
    """The signed bytes and the signature (r, s) of a signed list."""
    body, sig = data.rsplit(b"signature ", 1)
    raw = base64.b64decode(sig.strip(), validate=True)
    return body, int.from_bytes(raw[:32], "big"), int.from_bytes(raw[32:], "big")


@pytest.fixture
def signed(tmp_path):
    """A release whose list the tool signed with a new key: the list and the pin."""
    pin = keygen(tmp_path / "publisher.pem")
    r, out = make_release(tmp_path / "release", GOOD["builder-and-tools"], sign=tmp_path / "publisher.pem",
                          epoch=EPOCH)
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    return out, pin


def test_keygen_writes_a_private_key_and_prints_its_pin_last(tmp_path):
    key = tmp_path / "publisher.pem"
    r = run("keygen", key)
    assert (r.returncode, r.stderr) == (0, "")
    *said, pin = lines(r.stdout)
    assert said == [f"{key}: a new publisher's key, readable by you only; keep it offline, with a copy in a second "
                    "place",
                    "its pin goes into the setup's CMake cache variable VELMORIN_LIST_KEYS (\"CURRENT,NEW\" while "
                    "moving to a new key):"]
    assert os.stat(key).st_mode & 0o777 == 0o600
    pem = key.read_bytes()
    assert pem.startswith(b"-----BEGIN PRIVATE KEY-----\n")
    private = serialization.load_pem_private_key(pem, password=None)
    assert isinstance(private.curve, ec.SECP256R1)
    assert (len(pin), pin) == (88, pin_of(private.public_key()))
    assert keygen(tmp_path / "second.pem") != pin

    r = run("keygen", key)

    assert (r.returncode, r.stdout, lines(r.stderr)) == (
        1, "", [P + f"{key} exists; keygen never writes over a file, which may hold the only copy of a key"])
    assert key.read_bytes() == pem


def test_make_signs_the_list_and_another_library_verifies_it(tmp_path, signed):
    out, pin = signed
    listed = put_release(tmp_path / "unsigned", GOOD["builder-and-tools"])
    data = out.read_bytes()
    body, r, s = split_signature(data)
    assert without_maps(body.decode()) == listed.read_text() + f"signed {SIGNED_AT}\n"
    assert body.count(b"\nmap ") == 3, "the map lines are signed with the rest"
    assert data.endswith(b"\n") and data.count(b"\n") == body.count(b"\n") + 1
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), base64.b64decode(pin))
    public.verify(encode_dss_signature(r, s), body, ec.ECDSA(hashes.SHA256()))  # raises when it does not verify


@pytest.mark.parametrize("epoch, signed_at", [(EPOCH, SIGNED_AT), ("0", "1970-01-01T00:00:00Z"),
                                              ("253402300799", "9999-12-31T23:59:59Z"), (None, "now")])
def test_make_signs_at_source_date_epoch_or_now(tmp_path, epoch, signed_at):
    pin = keygen(tmp_path / "k.pem")
    r, out = make_release(tmp_path, GOOD["builder-and-tools"], sign=tmp_path / "k.pem", epoch=epoch)
    assert r.returncode == 0, r.stderr
    written = [line for line in lines(out.read_text()) if line.startswith("signed ")][0][len("signed "):]
    if signed_at == "now":
        now = datetime.datetime.now(datetime.timezone.utc)
        at = datetime.datetime.strptime(written, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        assert abs((now - at).total_seconds()) < 60, written
    else:
        assert written == signed_at
    assert r.stdout == (f"{out}: tag 2.0, 3 parts; the install places {FILES} files and finds the Builder complete; "
                        f"signed {written} by {pin[:12]}...\n")


@pytest.mark.parametrize("epoch", ["", "-1", "+5", "1.5", "12abc", " 12", "253402300800", "9" * 30])
def test_make_refuses_a_source_date_epoch_that_is_no_time(tmp_path, epoch):
    keygen(tmp_path / "k.pem")
    r, out = make_release(tmp_path, GOOD["builder-and-tools"], sign=tmp_path / "k.pem", epoch=epoch)
    assert (r.returncode, lines(r.stderr)) == (1, [P + f'SOURCE_DATE_EPOCH "{epoch}" is not a number of seconds '
                                                       'since 1970 (digits only, up to the year 9999)'])
    assert not out.exists()


@pytest.mark.parametrize("content", [b"", b"not a key\n", "rsa", "encrypted"])
def test_make_refuses_a_key_file_that_holds_no_key_it_can_use(tmp_path, content):
    if content == "rsa":
        content = rsa.generate_private_key(65537, 2048).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    elif content == "encrypted":
        content = ec.generate_private_key(ec.SECP256R1()).private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
            serialization.BestAvailableEncryption(b"secret"))
    key = tmp_path / "k.pem"
    key.write_bytes(content)
    r, out = make_release(tmp_path, GOOD["builder-and-tools"], sign=key)
    assert (r.returncode, lines(r.stderr)) == (
        1, [P + f"{key} holds no P-256 private key in unencrypted PEM, as keygen writes it"])
    assert not out.exists()


@pytest.mark.parametrize("keys, by, tail", [
    (["pin"], " by key 1 (PIN...)", b""),
    (["other", "pin"], " by key 2 (PIN...)", b""),
    (["pin", "other"], " by key 1 (PIN...)", b""),
    (["other,pin"], " by key 2 (PIN...)", b""),
    (["pin"], " by key 1 (PIN...)", b"\r\n\n"),  # line ends may follow the signature
    ([], ", not checked (no --key given)", b""),
])
def test_check_names_the_key_that_signed(tmp_path, signed, keys, by, tail):
    out, pin = signed
    other = keygen(tmp_path / "other.pem")
    out.write_bytes(out.read_bytes() + tail)
    pins = {"pin": pin, "other": other}
    args = [a for k in keys for a in ("--key", ",".join(pins[name] for name in k.split(",")))]
    r = run("check", *args, out)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == (f"{out}: tag 2.0, 3 parts, every archive matches; the install places {FILES} files and finds "
                        f"the Builder complete; signed {SIGNED_AT}" + by.replace("PIN", pin[:12]) + "\n")


def part_line(text, k):
    return [line for line in text.splitlines(keepends=True) if line.startswith("part ")][k]


def flip_digit(text):
    line = part_line(text, 0)
    sha = line.split()[1]
    return text.replace(line, line.replace(sha, ("1" if sha[0] == "0" else "0") + sha[1:]))


TAMPERED = {
    "tag-changed": (lambda t: t.replace("tag 2.0\n", "tag 2.1\n"), NOT_VERIFIED),
    "checksum-digit-changed": (flip_digit, NOT_VERIFIED),
    "part-added": (lambda t: t.replace("signed ", part_line(t, 2).replace("cpm-1", "cpm-2") + "signed "),
                   NOT_VERIFIED),
    "part-removed": (lambda t: t.replace(part_line(t, 1), ""), NOT_VERIFIED),
    "signed-time-changed": (lambda t: t.replace(f"signed {SIGNED_AT}", "signed 2027-12-17T09:30:00Z"), NOT_VERIFIED),
    "text-after-signature": (lambda t: t + "run VelmorinBuilder/other.exe\n",
                             ": text follows the signature line, which must come last; a setup built with these "
                             "keys refuses it"),
    "signature-cut": (lambda t: t[:-5] + "\n", ': the signature is malformed (one line "signed '
                                               'YYYY-MM-DDTHH:MM:SSZ", then last "signature" and 88 base64 '
                                               'characters); a setup built with these keys refuses it'),
    "unsigned": (lambda t: t[:t.index("signed ")],
                 ": the list is not signed; a setup built with these keys refuses it"),
}


@pytest.mark.parametrize("case", sorted(TAMPERED))
def test_check_refuses_a_list_that_its_key_did_not_sign_as_it_is(signed, case):
    out, pin = signed
    edit, line = TAMPERED[case]
    out.write_text(edit(out.read_text()))
    r = run("check", "--key", pin, out)
    assert (r.returncode, r.stdout, lines(r.stderr)) == (1, "", [P + f"{out}{line}"])


def test_check_without_a_key_warns_of_signature_lines_that_setups_refuse(signed):
    out, _ = signed
    out.write_text(out.read_text() + "tag 2.1\n")
    r = run("check", out)
    assert (r.returncode, lines(r.stderr)) == (0, [P + f"warning: {out}: text follows the signature line, which must "
                                                       "come last; a setup that pins keys refuses it"])


def test_check_takes_a_signature_of_another_library_by_its_key_only(tmp_path, signed):
    """Signed elsewhere: a foreign key's list is refused under the publisher's
    pin, and accepted under the foreign pin."""
    out, pin = signed
    foreign = ec.generate_private_key(ec.SECP256R1())
    body, _, _ = split_signature(out.read_bytes())
    r, s = decode_dss_signature(foreign.sign(body, ec.ECDSA(hashes.SHA256())))
    out.write_bytes(body + b"signature " + base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")) + b"\n")
    foreign_pin = pin_of(foreign.public_key())

    refused = run("check", "--key", pin, out)
    accepted = run("check", "--key", foreign_pin, out)

    assert (refused.returncode, lines(refused.stderr)) == (1, [P + f"{out}{NOT_VERIFIED}"])
    assert (accepted.returncode, accepted.stderr) == (0, "")
    assert accepted.stdout.endswith(f"; signed {SIGNED_AT} by key 1 ({foreign_pin[:12]}...)\n")


# list -> --key given -> (exit code, the end of the summary or the message)
SIGNED_OR_NOT = {
    ("unsigned", "none"): (0, UNSIGNED),
    ("unsigned", "publisher"): (1, ": the list is not signed; a setup built with these keys refuses it"),
    ("signed by another", "publisher"): (1, NOT_VERIFIED),
    ("signed by another", "none"): (0, f"; signed {SIGNED_AT}, not checked (no --key given)"),
    ("signed by the publisher", "publisher"): (0, f"; signed {SIGNED_AT} by key 1 (PIN...)"),
}


@pytest.mark.parametrize("listed, key", sorted(SIGNED_OR_NOT))
def test_check_says_whether_and_by_which_key_the_list_is_signed(tmp_path, listed, key):
    code, said = SIGNED_OR_NOT[(listed, key)]
    pin = keygen(tmp_path / "publisher.pem")
    keygen(tmp_path / "other.pem")
    signer = {"unsigned": None, "signed by another": tmp_path / "other.pem",
              "signed by the publisher": tmp_path / "publisher.pem"}[listed]
    r, out = make_release(tmp_path / "release", GOOD["builder-and-tools"], sign=signer, epoch=EPOCH)
    assert r.returncode == 0, r.stderr

    r = run("check", *(["--key", pin] if key == "publisher" else []), out)

    if code:
        assert (r.returncode, r.stdout, lines(r.stderr)) == (1, "", [P + f"{out}{said}"])
    else:
        assert (r.returncode, r.stderr) == (0, "")
        assert r.stdout == (f"{out}: tag 2.0, 3 parts, every archive matches; the install places {FILES} files and "
                            f"finds the Builder complete" + said.replace("PIN", pin[:12]) + "\n")


NO_PINS = {
    "empty": lambda pin: [""],
    "not-base64": lambda pin: ["abc"],
    "cut": lambda pin: [pin[:-1]],
    "off-the-curve": lambda pin: [base64.b64encode(b"\x04" + bytes(64)).decode()],
    "compressed": lambda pin: [base64.b64encode(b"\x02" + base64.b64decode(pin)[1:]).decode()],
    "trailing-comma": lambda pin: [pin + ","],
}


@pytest.mark.parametrize("case", sorted(NO_PINS) + ["three-keys"])
def test_check_refuses_a_key_that_is_no_pin(signed, case):
    out, pin = signed
    keys = NO_PINS[case](pin) if case in NO_PINS else [pin, f"{pin},{pin}"]
    said = (f'--key "{keys[0]}" is not a public key (88 base64 characters, as keygen prints it)' if case in NO_PINS
            else "at most 2 keys (the current one and its successor), not 3")
    r = run("check", *[a for k in keys for a in ("--key", k)], out)
    assert (r.returncode, r.stdout, lines(r.stderr)[0]) == (2, "", P + said)
    assert lines(r.stderr)[1].startswith("usage: velmorin-release")


# -- pack, and the maps that let updates fetch only what changed -------------

def noise(n, seed):
    """Bytes that deflate cannot shrink, the same for the same seed."""
    return random.Random(seed).randbytes(n)


STAGE = {
    "VelmorinBuilder-1.0/VelmorinBuilder.exe": b"MZ builder",
    "VelmorinBuilder-1.0/coreclr.dll": noise(300_000, 1),
    "VelmorinBuilder-1.0/lib/a.txt": b"a line\n" * 5000,
    "VelmorinBuilder-1.0/empty/": None,
    "python/python.exe": b"py",
}
STAGE_ENTRIES = ["VelmorinBuilder-1.0/", "VelmorinBuilder-1.0/VelmorinBuilder.exe", "VelmorinBuilder-1.0/coreclr.dll",
                 "VelmorinBuilder-1.0/empty/", "VelmorinBuilder-1.0/lib/", "VelmorinBuilder-1.0/lib/a.txt", "python/",
                 "python/python.exe"]


def stage(folder, files=STAGE, order=sorted):
    """The files {name: bytes} under folder ("/"-ending names with None are
    empty folders), made in the given order of their names."""
    for name in order(files):
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if files[name] is None:
            path.mkdir(exist_ok=True)
        else:
            path.write_bytes(files[name])
    return folder


def test_pack_gives_the_same_bytes_for_the_same_files(tmp_path):
    first = stage(tmp_path / "stage")
    r = run("pack", tmp_path / "one.zip", "VelmorinBuilder-1.0", "python", cwd=first)
    one = (tmp_path / "one.zip").read_bytes()
    assert (r.returncode, r.stderr, r.stdout) == (0, "", f"{tmp_path / 'one.zip'}: 4 files and 4 folders, "
                                                         f"{len(one)} bytes\n")
    z = zipfile.ZipFile(io.BytesIO(one))
    assert z.namelist() == STAGE_ENTRIES
    for info in z.infolist():
        assert info.date_time == (1980, 1, 1, 0, 0, 0), info
        if STAGE.get(info.filename) is not None:
            assert (z.read(info), info.compress_type) == (STAGE[info.filename], zipfile.ZIP_DEFLATED)

    # The same files made in another order in another folder, with other
    # times and modes, packed in another time zone and named another way.
    second = stage(tmp_path / "elsewhere" / "stage", order=lambda f: sorted(f, reverse=True))
    for path in second.rglob("*"):
        os.utime(path, (1_700_000_000, 1_700_000_000))
        path.chmod(0o700 if path.is_dir() else 0o755)
    r = run("pack", tmp_path / "two.zip", "./python/", "VelmorinBuilder-1.0//", cwd=second, tz="Asia/Tokyo")
    assert (r.returncode, r.stderr) == (0, "")
    assert (tmp_path / "two.zip").read_bytes() == one
    # "." packs the folder's contents under their own names.
    r = run("pack", tmp_path / "three.zip", ".", cwd=first, tz="America/New_York")
    assert (r.returncode, (tmp_path / "three.zip").read_bytes()) == (0, one)

    (second / "python" / "python.exe").write_bytes(b"pz")
    r = run("pack", tmp_path / "four.zip", ".", cwd=second)
    assert (r.returncode, (tmp_path / "four.zip").read_bytes() != one) == (0, True)


LINK = "a part holds files and folders only, and a link could lead out of it"
PACK_REFUSED = {
    "a link to a file": (lambda s: os.symlink("coreclr.dll", s / "VelmorinBuilder-1.0/hostfxr.dll"),
                         ["VelmorinBuilder-1.0"], f'"VelmorinBuilder-1.0/hostfxr.dll" is a symbolic link; {LINK}'),
    "a link to a folder": (lambda s: os.symlink("/etc", s / "VelmorinBuilder-1.0/lib/etc"), ["."],
                           f'"VelmorinBuilder-1.0/lib/etc" is a symbolic link; {LINK}'),
    "a link given": (lambda s: os.symlink("python", s / "py"), ["py"], f'"py" is a symbolic link; {LINK}'),
    "a link on the way": (lambda s: os.symlink("python", s / "py"), ["py/python.exe"],
                          f'"py" is a symbolic link; {LINK}'),
    "a dot-dot piece": (None, ["python/../VelmorinBuilder-1.0"],
                        '"python/../VelmorinBuilder-1.0" has a ".." piece; entries are named by paths inside the '
                        'current folder'),
    "an absolute path": (None, ["/etc/hostname"],
                         '"/etc/hostname" is an absolute path; entries are named by paths relative to the current '
                         'folder'),
    "nothing there": (None, ["python", "pyhton"], 'cannot read "pyhton": No such file or directory'),
    "a pipe": (lambda s: os.mkfifo(s / "python/pipe"), ["python"], '"python/pipe" is neither a file nor a folder'),
    "the archive among its files": (None, ["python", "VelmorinBuilder-1.0"],
                                    'the archive "VelmorinBuilder-1.0/lib/x.zip" would lie inside the packed folder '
                                    '"VelmorinBuilder-1.0"; write it elsewhere'),
}


@pytest.mark.parametrize("case", sorted(PACK_REFUSED))
def test_pack_refuses_what_a_part_cannot_hold(tmp_path, case):
    make, paths, line = PACK_REFUSED[case]
    folder = stage(tmp_path / "stage")
    if make:
        make(folder)
    archive = "VelmorinBuilder-1.0/lib/x.zip" if case == "the archive among its files" else "../x.zip"
    r = run("pack", archive, *paths, cwd=folder)
    assert (r.returncode, r.stdout, lines(r.stderr)) == (1, "", [P + line])
    assert not [p for p in tmp_path.rglob("x.zip*")]


def builder_tree(changed=(), added=()):
    """A Builder of 60 files of 1 to 150 KB; changed: the indexes of files
    whose bytes are new; added: files more, named to sort in between."""
    files = {f"{TOP}/{name}": f"{name}\n".encode() for name in REQUIRED}
    files[f"{TOP}/VelmorinBuilder.exe"] = b"MZ builder"
    for i in range(60):
        size = random.Random(i).randrange(1_000, 150_000)
        files[f"{TOP}/lib/f{i:02d}.dll"] = noise(size, 1000 * i + (i in changed))
    for i in added:
        files[f"{TOP}/lib/f{i:02d}x.dll"] = noise(90_000, -i)
    return files


def test_an_update_changes_only_the_pieces_of_its_changed_files(tmp_path):
    """Packed and made twice, a Builder of which one file changed and one
    was added: the new map shares every piece with the old one but those of
    the two files and the central directory, so a setup that keeps the old
    archive fetches about their bytes."""
    maps, archives = [], []
    for version, tree in (("a", builder_tree()), ("b", builder_tree(changed={20}, added={40}))):
        folder = tmp_path / version
        stage(folder / "stage", tree)
        name = "VelmorinBuilder-2.0.zip"
        assert run("pack", folder / name, TOP, cwd=folder / "stage").returncode == 0
        data = (folder / name).read_bytes()
        r, out = make_release(folder, [(name, data, ".", TOP, "VelmorinBuilder")])
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert run("check", out).returncode == 0
        archives.append(data)
        maps.append(map_of((folder / f"{name}.map").read_bytes(), data))
    old = {sha for _, _, sha in maps[0]}
    fetched = [(offset, length) for offset, length, sha in maps[1] if sha not in old]
    z = zipfile.ZipFile(io.BytesIO(archives[1]))
    infos = sorted(z.infolist(), key=lambda i: i.header_offset)
    ends = [i.header_offset for i in infos[1:]] + [z.start_dir]
    changed = [(i.header_offset, end) for i, end in zip(infos, ends)
               if i.filename in (f"{TOP}/lib/f20.dll", f"{TOP}/lib/f40x.dll")]
    assert len(changed) == 2
    central = (z.start_dir, len(archives[1]))
    for offset, length in fetched:
        assert any(start <= offset and offset + length <= end for start, end in changed + [central]), (offset, length)
    # The two files' pieces are all new; of the central directory, the
    # entries before the first change are not.
    in_files = [(offset, length) for offset, length, _ in maps[1]
                if any(start <= offset < end for start, end in changed)]
    assert set(in_files) <= set(fetched)
    files_bytes = sum(end - start for start, end in changed)
    assert files_bytes <= sum(length for _, length in fetched) <= files_bytes + central[1] - central[0]
    assert sum(length for _, length in fetched) < len(archives[1]) // 10


def relist(listed, name, map_data):
    """The list with the map line of the named archive made to fit map_data."""
    text = listed.read_text()
    line = next(line for line in text.splitlines() if line.startswith("map ") and line.endswith(f"/{name}.map"))
    words = line.split()
    words[2:4] = [hashlib.sha256(map_data).hexdigest(), str(len(map_data))]
    listed.write_text(text.replace(line, " ".join(words)))


def flip_piece(data, k):
    """The map with a digit of piece k's checksum (from 0) changed."""
    lines = data.split(b"\n")
    sha = lines[k + 2].split()[3]
    lines[k + 2] = lines[k + 2].replace(sha, (b"1" if sha[:1] == b"0" else b"0") + sha[1:])
    return b"\n".join(lines)


def merge_first_pieces(data, archive):
    lines = data.split(b"\n")
    length = int(lines[2].split()[2]) + int(lines[3].split()[2])
    merged = f"piece 0 {length} {hashlib.sha256(archive[:length]).hexdigest()}".encode()
    return b"\n".join(lines[:2] + [merged] + lines[4:])


MAP = "VelmorinBuilder-2.0.zip.map"
NOT_IN_FORM = ('is not a piece map in form ("velmorin-piece-map 1", the archive\'s line, then its pieces from byte 0 '
               'to the end)')
# case -> (the map's new bytes from (map, archive, the python part's map), whether the list's line follows it,
#          the finding)
ALTERED = {
    "a piece's checksum": (lambda m, a, other: flip_piece(m, 1), True,
                           "{map}: piece 2 (bytes {p2}) has another SHA-256 than the archive's bytes there"),
    "cut short": (lambda m, a, other: m[:len(m) // 2], True, "{map} " + NOT_IN_FORM),
    "another archive's map": (lambda m, a, other: other, True, "{map} is the map of another archive (SHA-256 "
                                                               "{other_sha}..., {other_size} bytes)"),
    "pieces cut elsewhere": (lambda m, a, other: merge_first_pieces(m, a), True,
                             "{map}: piece 1 (bytes {p12}) is not where velmorin-release cuts the archive, so setups "
                             "would not find it in the archives they keep"),
    "changed after make": (lambda m, a, other: flip_piece(m, 1), False,
                           "{map} has another SHA-256 than the list's map line"),
    "longer": (lambda m, a, other: m + b"piece", False, "{map} has {size_plus_5} bytes, the list's map line says "
                                                          "{size}"),
    "missing": (None, False, "cannot read {map}"),
}


@pytest.mark.parametrize("case", sorted(ALTERED))
def test_check_refuses_a_map_that_is_not_its_archives(tmp_path, case):
    edit, follow, finding = ALTERED[case]
    r, listed = make_release(tmp_path, GOOD["builder-and-tools"])
    assert r.returncode == 0, r.stderr
    path, archive = tmp_path / MAP, (tmp_path / "VelmorinBuilder-2.0.zip").read_bytes()
    data, other = path.read_bytes(), (tmp_path / "VelmorinBuilder-python-3.zip.map").read_bytes()
    pieces = read_map(data)[2]
    other_sha, other_size, _ = read_map(other)
    if edit:
        path.write_bytes(edit(data, archive, other))
        if follow:
            relist(listed, "VelmorinBuilder-2.0.zip", path.read_bytes())
    else:
        path.unlink()
    p2 = f"{pieces[1][0]} to {pieces[1][0] + pieces[1][1] - 1}"
    p12 = f"0 to {pieces[1][0] + pieces[1][1] - 1}"
    line = finding.format(map=path, p2=p2, p12=p12, other_sha=other_sha[:12], other_size=other_size,
                          size=len(data), size_plus_5=len(data) + 5)

    r = run("check", listed)

    assert (r.returncode, r.stdout, lines(r.stderr)) == (1, "", [P + "part 1: " + line,
                                                         P + f"{listed}: 1 problem found"])


def test_check_warns_of_map_lines_that_setups_skip(tmp_path):
    r, listed = make_release(tmp_path, GOOD["builder-and-tools"])
    assert r.returncode == 0, r.stderr
    skipped = [f"map {'f' * 64} {'e' * 64} 100 {BASE}/other.zip.map",
               "map " + read_map((tmp_path / MAP).read_bytes())[0] + f" {'e' * 64} 100 http://h/x.map"]
    listed.write_text(listed.read_text() + "\n".join(skipped) + "\n")
    r = run("check", listed)
    said = [P + f'warning: setups skip the line "{line}": it is malformed or names no part of the list'
            for line in skipped]
    assert (r.returncode, lines(r.stderr)) == (0, said)


def test_make_leaves_out_a_map_that_setups_could_not_read(tmp_path):
    """Over a million pieces (a header signature every 4 bytes) would need a
    map past what a setup reads: the part gets none and downloads whole."""
    crowded = ("VelmorinBuilder-cpm-1.zip", zip_bytes({"cpm/CPM.cmake": b"PK\x03\x04" * 1_048_600}, compress=False),
               "VelmorinBuilder/tools", "-", "-")
    r, listed = make_release(tmp_path, GOOD["builder-and-tools"][:2] + [crowded])
    assert r.returncode == 0
    # Its local header, a piece per signature, its central directory.
    pieces = 1 + 1_048_600 + 1
    assert lines(r.stderr) == [P + f"warning: part 3 (VelmorinBuilder-cpm-1.zip): no map: the archive has {pieces} "
                                   "pieces, more than the 1048576 a map may hold; updates download this part whole"]
    assert [line.split()[-1].rsplit("/", 1)[1] for line in lines(listed.read_text()) if line.startswith("map ")] == [
        "VelmorinBuilder-2.0.zip.map", "VelmorinBuilder-python-3.zip.map"]
    assert not (tmp_path / "VelmorinBuilder-cpm-1.zip.map").exists()
    assert run("check", listed).returncode == 0
