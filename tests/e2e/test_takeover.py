"""Updates that keep unchanged parts: a part whose archive the current version
was built from, and whose folder that version still holds, is moved (per-user
home) or copied (portable home) into the new version instead of being
downloaded and unpacked again.

Every test installs release 1.0 through the setup first, so that the current
version, its parts.txt, its folders and the archives kept in downloads are the
ones a real install leaves. A part that cannot be kept is unpacked again from
its kept archive when the list names the same one, and downloaded otherwise.
"""
import io
import os
import shutil
import zipfile
from dataclasses import replace
from urllib.parse import urlsplit

import pytest

import install_checks
from harness import Recorder, headless_error
from install_checks import archives_of, assert_current_and_whole, downloads_left
from messages import LOOKING, STARTING, download_failed, downloading, kept, unpacking
from release_server import status
from releases import LIST_NAME

# The Builder lives in a folder of its own (Host\VelmorinBuilder), so that
# its part, too, can be kept by an update.
RUN = "Host/VelmorinBuilder/VelmorinBuilder.exe"
KEPT, FETCHED, REUSED = "kept", "fetched", "reused"  # REUSED: unpacked from the archive in downloads


class Home(install_checks.Home):
    """Where the setup installs: the per-user home, or a portable home beside
    the setup (VelmorinBuilder in the setup's folder, made by --portable)."""

    def __init__(self, kind, kit, wine):
        super().__init__(kind, kit, wine)
        self.portable = kind == "portable"

    def version(self, tag):
        return self.versions / tag


def builder(kit, tag):
    """The Builder's archive, unpacked into Host and renamed to VelmorinBuilder."""
    return replace(kit.builder_part(tag), dir="Host")


def python(kit, text=b"python 3"):
    # No rename: its folder comes from the archive's name.
    return kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": text, "python/lib/os.py": b"import nt\n"},
                    dir="VelmorinBuilder/tools")


def assets(kit, text=b"level 1"):
    return kit.part("assets.zip", {"assets-x/level.dat": text, "assets-x/maps/a.map": b"map"}, dir="Data",
                    rename_from="assets-x", rename_to="assets")


def loose_tools(kit):
    # Unpacked straight into VelmorinBuilder\tools under no name of its own:
    # this part has no folder that an update could keep.
    return kit.part("tools.zip", {"cmake/cmake.exe": b"cmake"}, dir="VelmorinBuilder/tools")


def again(part):
    """The same archive (same bytes, same checksum) in another release."""
    return replace(part, url="")


def expected_files(parts):
    """{path relative to the version folder: bytes} of what the parts unpack to."""
    files = {}
    for p in parts:
        with zipfile.ZipFile(io.BytesIO(p.data)) as z:
            for name in z.namelist():
                if name.endswith("/"):
                    continue
                rel = name
                if p.rename_from != "-" and name.startswith(p.rename_from + "/"):
                    rel = p.rename_to + name[len(p.rename_from):]
                if p.dir != ".":
                    rel = p.dir.replace("\\", "/") + "/" + rel
                files[rel] = z.read(name)
    return files


def part_files(version):
    """{relative path: bytes} of the files in a version folder, less its two
    records and the Builder stand-in's own record of its start."""
    out = {}
    for p in version.rglob("*"):
        rel = p.relative_to(version).as_posix()
        if p.is_symlink() or p.is_dir() or rel in ("installed.txt", "parts.txt") or rel.endswith(".record.json"):
            continue
        out[rel] = p.read_bytes()
    return out


def snapshot(folder):
    """Every entry under folder, links included, with the bytes of its files."""
    return {p.relative_to(folder).as_posix(): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in folder.rglob("*")}


def part_lines(plan):
    n = len(plan)
    lines = []
    for k, how in enumerate(plan, 1):
        if how == KEPT:
            lines.append(kept(k, n))
        elif how == REUSED:
            lines.append(unpacking(k, n))
        else:
            lines += [downloading(k, n), unpacking(k, n)]
    return lines


def run(kit, home, extra=""):
    """One headless run; the result also carries the paths it asked the
    server for."""
    before = len(kit.server.requests)
    r = kit.install(home.args("--cli" + extra))
    r.paths = [urlsplit(q.path).path for q in kit.server.requests[before:]]
    return r


def part_requests(r):
    """What a run asked for besides the setup list."""
    return sorted(p for p in r.paths if not p.endswith("/" + LIST_NAME))


def install_current(kit, home, parts, tag="1.0"):
    """Installs the release that the update starts from, and forgets that its
    Builder ran."""
    kit.publish(tag, parts, run=RUN)
    r = run(kit, home)
    assert r.exit == 0, r
    Recorder(home.version(tag) / RUN).record_file.unlink()
    return home.version(tag)


def assert_installed(home, tag, parts, previous, args="--cli", gone_stays=False):
    """tag is installed alone, current and whole, with previous.txt naming
    previous, exactly its parts' files and archives, and the run started it
    with args. (--launch looks for the Builder in VelmorinBuilder only, so
    the start that counts here is the run's.)"""
    version = home.version(tag)
    left = sorted(p.name for p in home.versions.iterdir() if not (gone_stays and p.name.endswith(".gone")))
    assert left == sorted([tag, "current.txt", "previous.txt"] if previous else [tag, "current.txt"])
    assert_current_and_whole(home, tag, run=RUN)
    if previous:
        assert (home.versions / "previous.txt").read_bytes() == previous.encode()
    # The archives of the new version's parts, downloaded or kept by earlier
    # runs, stay for the next update; no other.
    assert downloads_left(home.path / "downloads") == archives_of(*parts)
    assert part_files(version) == expected_files(parts)
    exe = home.win + f"\\versions\\{tag}\\" + RUN.replace("/", "\\")
    assert Recorder(version / RUN).only_record().cmdline == f'"{exe}" {args}'


@pytest.mark.parametrize(
    "kind, changed",
    [
        ("user", ()),
        ("portable", ()),
        ("user", (1,)),
        ("portable", (0,)),
    ],
    ids=["user-all-kept", "portable-all-kept", "user-python-changed", "portable-builder-changed"],
)
def test_update_keeps_the_unchanged_parts(kit, wine, kind, changed):
    home = Home(kind, kit, wine)
    old = [builder(kit, "1.0"), python(kit), assets(kit)]
    install_current(kit, home, old)
    fresh = [builder(kit, "2.0"), python(kit, b"python 3.1"), assets(kit, b"level 2")]
    new = [fresh[i] if i in changed else again(p) for i, p in enumerate(old)]
    published = kit.publish("2.0", new, run=RUN)

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    plan = [FETCHED if i in changed else KEPT for i in range(3)]
    assert r.status == [LOOKING] + part_lines(plan) + [STARTING]
    assert part_requests(r) == sorted(published.paths[new[i].name] for i in changed)
    assert_installed(home, "2.0", new, previous="1.0")
    parts_txt = "".join(p.sha256 + "\n" for p in new)
    assert (home.version("2.0") / "parts.txt").read_bytes() == parts_txt.encode()


@pytest.mark.parametrize("kind", ["user", "portable"])
def test_update_that_fails_after_keeping_parts_and_its_next_run(kit, wine, kind):
    home = Home(kind, kit, wine)
    old = [builder(kit, "1.0"), python(kit), assets(kit)]
    current = install_current(kit, home, old)
    before = snapshot(current)
    new = [again(old[0]), again(old[1]), assets(kit, b"level 2")]
    published = kit.publish("2.0", new, run=RUN)
    kit.server.fault(published.paths["assets.zip"], status(404))

    r = run(kit, home)

    assert (r.exit, r.stderr) == (1, headless_error(download_failed(3, 3))), r
    assert r.status == [LOOKING] + part_lines([KEPT, KEPT, FETCHED])[:3]
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    # Copied (portable), or moved and given back when the run failed
    # (per-user): the installed version is as whole as it was.
    assert snapshot(current) == before
    if not home.portable:
        staged = home.versions / "2.0.part"
        assert not (staged / RUN).exists()
        assert not (staged / "VelmorinBuilder" / "tools" / "python").exists()

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    plan = [KEPT, KEPT, FETCHED]
    assert r.status == [LOOKING] + part_lines(plan) + [STARTING]
    assert part_requests(r) == sorted(published.paths[p.name] for p, how in zip(new, plan) if how == FETCHED)
    assert_installed(home, "2.0", new, previous="1.0")


def _list_loose_part(version, parts):
    with open(version / "parts.txt", "ab") as f:
        f.write(parts[2].sha256.encode() + b"\n")


def _drop_parts_record(version, parts):
    (version / "parts.txt").unlink()


def _drop_python_folder(version, parts):
    shutil.rmtree(version / "VelmorinBuilder" / "tools" / "python")


@pytest.mark.parametrize(
    "kind, tag, change, plan",
    [
        # A portable repair leaves the version in place until the swap, so
        # only the tag check keeps it from giving parts to itself.
        # Every part not kept comes from the archive the first install kept.
        ("portable", "1.0", None, [REUSED, REUSED, REUSED]),
        ("user", "2.0", _list_loose_part, [KEPT, KEPT, REUSED]),
        ("user", "2.0", _drop_parts_record, [REUSED, REUSED, REUSED]),
        ("user", "2.0", _drop_python_folder, [KEPT, REUSED, REUSED]),
    ],
    ids=["repair", "loose-part-listed", "no-parts-record", "folder-missing"],
)
def test_parts_that_are_not_kept(kit, wine, kind, tag, change, plan):
    home = Home(kind, kit, wine)
    old = [builder(kit, "1.0"), python(kit), loose_tools(kit)]
    current = install_current(kit, home, old)
    assert (current / "parts.txt").read_bytes() == (old[0].sha256 + "\n" + old[1].sha256 + "\n").encode()
    if change:
        change(current, old)
    new = [again(p) for p in old]
    published = kit.publish(tag, new, run=RUN)

    r = run(kit, home, " --repair" if tag == "1.0" else "")

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING] + part_lines(plan) + [STARTING]
    assert part_requests(r) == sorted(published.paths[p.name] for p, how in zip(new, plan) if how == FETCHED)
    # "--repair" leaves the line, and the blank before it stays.
    assert_installed(home, tag, new, previous=None if tag == "1.0" else "1.0",
                     args="--cli " if tag == "1.0" else "--cli")


def test_portable_copy_that_meets_a_link_leaves_nothing_and_downloads(kit, wine, tmp):
    home = Home("portable", kit, wine)
    old = [builder(kit, "1.0"), python(kit), loose_tools(kit)]
    current = install_current(kit, home, old)
    # A folder link one level down: the copy has made python\deep before it
    # meets the link, whatever order the listing comes in.
    outside = tmp / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"not part of any version")
    deep = current / "VelmorinBuilder" / "tools" / "python" / "deep"
    deep.mkdir()
    os.symlink(outside, deep / "link", target_is_directory=True)
    # Without python's archive in downloads the broken copy must end in a
    # download; the loose tools, never kept, come from their kept archive.
    (home.path / "downloads" / f"{old[1].sha256}.zip").unlink()
    new = [again(p) for p in old]
    published = kit.publish("2.0", new, run=RUN)

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    plan = [KEPT, FETCHED, REUSED]
    assert r.status == [LOOKING] + part_lines(plan) + [STARTING]
    assert part_requests(r) == [published.paths[new[1].name]]
    # Exactly the archive's files: no python\deep left from the broken copy.
    assert snapshot(home.version("2.0") / "VelmorinBuilder" / "tools" / "python") == {
        "python.exe": b"python 3", "lib": None, "lib/os.py": b"import nt\n"}
    # Wine cannot remove a Unix folder link with RemoveDirectoryW, so the old
    # version's ".gone" folder keeps the link and the folders above it.
    assert_installed(home, "2.0", new, previous="1.0", gone_stays=True)
    # Neither the copy nor the removal of the old version went through the link.
    assert snapshot(outside) == {"keep.txt": b"not part of any version"}


def python_pair(kit, extras=b"extras 1"):
    """Two archives of one tool: both map to VelmorinBuilder\\tools\\python."""
    return [kit.part("VelmorinBuilder-python-3.12.zip", {"python/python.exe": b"python 3.12"},
                     dir="VelmorinBuilder/tools"),
            kit.part("VelmorinBuilder-python-extras.zip", {"python/extras/tk.py": extras},
                     dir="VelmorinBuilder/tools")]


# case -> (which of the two python parts change in the update, how the two
#          come into the new version). The first python part brings the whole
#          folder, with the second's files: the second is kept with it. Once
#          the first changed, the second is unpacked beside it, from the
#          archive the first install kept.
SHARED = {
    "both-unchanged": ((), [KEPT, KEPT]),
    "first-changed": ((0,), [FETCHED, REUSED]),
    "second-changed": ((1,), [KEPT, FETCHED]),
}


@pytest.mark.parametrize("changed, plan", SHARED.values(), ids=SHARED.keys())
@pytest.mark.parametrize("kind", ["user", "portable"])
def test_update_of_two_parts_that_share_a_folder_keeps_both(kit, wine, kind, changed, plan):
    home = Home(kind, kit, wine)
    old = [builder(kit, "1.0")] + python_pair(kit)
    install_current(kit, home, old)
    fresh = python_pair(kit, extras=b"extras 2")
    fresh[0] = kit.part("VelmorinBuilder-python-3.12.zip", {"python/python.exe": b"python 3.12.1"},
                        dir="VelmorinBuilder/tools")
    new = [builder(kit, "2.0")] + [fresh[i] if i in changed else again(old[1 + i]) for i in range(2)]
    kit.publish("2.0", new, run=RUN)

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING] + part_lines([FETCHED] + plan) + [STARTING]
    assert_installed(home, "2.0", new, previous="1.0")


@pytest.mark.parametrize("kind", ["user", "portable"])
def test_old_tag_after_a_failed_update_installs_whole(kit, wine, kind):
    home = Home(kind, kit, wine)
    old = [builder(kit, "1.0"), python(kit), assets(kit)]
    install_current(kit, home, old)
    # The Builder changes, so the installed one stays where it is; python is
    # kept (per-user: moved out of the installed version) before the last
    # part fails.
    new = [builder(kit, "2.0"), again(old[1]), assets(kit, b"level 2")]
    published = kit.publish("2.0", new, run=RUN)
    kit.server.fault(published.paths["assets.zip"], status(404))
    assert run(kit, home).exit == 1
    # The list goes back to the old release (or the user asks for its tag).
    kit.publish("1.0", [again(p) for p in old], run=RUN)

    r = run(kit, home, " --tag 1.0")

    assert (r.exit, r.stderr) == (0, b""), r
    # Copied, or moved and given back: the installed version is whole and
    # up to date.
    assert r.status == [LOOKING, STARTING]
    assert_installed(home, "1.0", old, previous=None, args="--cli --tag 1.0")
