"""Updates that fetch only what changed: a home keeps the archives of its
current version (and their maps) in downloads, and an update of a part whose
list names a map takes every piece a kept archive holds and fetches the rest
in a few byte ranges. Whatever goes wrong on the way (a kept archive altered,
a map or a range answered wrongly, a host without ranges, a broken range), the
update ends in exactly the new release's files.

The releases are made as a publisher makes them: the Builder of a few hundred
files packed by velmorin-release pack and listed by make, so the list carries
a map line for every part."""
import hashlib
import io
import random
import re
import shutil
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from harness import REQUIRED, build_dir
from install_checks import Home, assert_current_and_starts, asset_path
from messages import LOOKING, MIB, STARTING, downloading, downloading_here, kept, unpacking
from release_server import cut, ignore_range, range_416, wrong_bytes, wrong_range
from releases import LIST_NAME, RUN
from test_release_tool import read_map
from test_release_tool import run as release_tool

# One top folder in every release, as a nightly build stages it: entries keep
# their names from release to release, so their pieces can match.
TOP = "VelmorinBuilder-nightly"
PYTHON = "VelmorinBuilder-python-3.zip"
LIBS = 300
# The lib files that 1.1 changes, removes and adds (far apart, so that each
# is its own range).
CHANGED, REMOVED, ADDED = (40, 150, 260), (100,), (200,)
RANGE = re.compile(r"bytes=(\d+)-(\d+)")
FALLBACK = re.compile(r"part 1 of 2: .+; the whole part is downloaded")
# taken, fetched, ranges, and the bytes of held pieces that came again inside
# a merged range ("" for none).
PUT_TOGETHER = re.compile(r"part 1 of 2: (\d+) bytes taken from kept archives, (\d+) bytes fetched in (\d+) ranges?"
                          r"(?: \((\d+) of them held too: fetched with the missing pieces around them\))?$", re.M)
HELD = re.compile(r"part 1 of 2: \d+ of its \d+ pieces \((\d+) of \d+ bytes\) are in kept archives")


def noise(n, seed):
    """Bytes that deflate cannot shrink, the same for the same seed."""
    return random.Random(seed).randbytes(n)


def lib(i, added=False):
    return f"{TOP}/lib/m{i:03d}{'x' if added else ''}.dll"


def builder_tree(changed=(), removed=(), added=(), libs=LIBS):
    """The Builder as staged for packing: the recorder as its exe, the files
    the setup requires, and libs libraries of 8 to 48 KB."""
    files = {f"{TOP}/VelmorinBuilder.exe": (build_dir() / "tools" / "recorder.exe").read_bytes()}
    files.update({f"{TOP}/{req}": f"{req}\n".encode() for req in REQUIRED})
    for i in range(libs):
        if i not in removed:
            files[lib(i)] = noise(random.Random(i).randrange(8_000, 48_000), f"{i}{'+' if i in changed else ''}")
    for i in added:
        # Named to sort right after lib i: it lands in the middle of the archive.
        files[lib(i, added=True)] = noise(30_000, f"added {i}")
    return files


def pieces(map_data):
    return read_map(map_data)[2]


@dataclass
class Build:
    """A release's archives and maps in a folder, as make leaves them."""
    tag: str
    folder: Path
    builder: str      # the Builder's archive name
    # path in the version folder -> bytes, of every file the install leaves
    installed: dict = field(repr=False)

    @property
    def names(self):
        return (self.builder, PYTHON)

    def archive(self, name):
        return (self.folder / name).read_bytes()

    def map(self, name):
        return (self.folder / f"{name}.map").read_bytes()

    def sha(self, name):
        return hashlib.sha256(self.archive(name)).hexdigest()

    def listed(self, base):
        """The setup list that make writes for the archives at base."""
        out = self.folder / f"list-{hashlib.sha256(base.encode()).hexdigest()[:8]}.txt"
        r = release_tool("make", "--tag", self.tag, "--run", RUN, "--base", base, "--out", out,
                         "--part", self.folder / self.builder, ".", TOP, "VelmorinBuilder",
                         "--part", self.folder / PYTHON, "VelmorinBuilder/tools", "-", "-")
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        return out.read_text()


def stage(folder, files):
    for name, data in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    return folder


def pack(folder, name, files, top):
    r = release_tool("pack", folder / name, top, cwd=stage(folder / f"stage-{name}", files))
    assert r.returncode == 0, r.stderr


def zip_with_times(folder, name, files, date_time):
    """The archive as python's zipfile writes it: each file's time in its
    headers, and deflate at zlib's default level."""
    with zipfile.ZipFile(folder / name, "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files.items():
            info = zipfile.ZipInfo(path, date_time=date_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)


def make_build(folder, tag, tree, packer):
    """A release of the Builder (tree) and an unchanged python part."""
    folder.mkdir(parents=True)
    builder = f"VelmorinBuilder-{tag}.zip"
    python = {"python/python.exe": b"python 3\n"}
    packer(folder, builder, tree, TOP)
    pack(folder, PYTHON, python, "python")
    installed = {"VelmorinBuilder" + name[len(TOP):]: data for name, data in tree.items()}
    installed.update({f"VelmorinBuilder/tools/{name}": data for name, data in python.items()})
    build = Build(tag, folder, builder, installed)
    # make writes the maps beside the archives; the list itself is made per
    # server address.
    build.listed("https://localhost/none")
    return build


@pytest.fixture(scope="module")
def builds(tmp_path_factory):
    """Release 1.0, and 1.1 in which three libraries changed, one was removed
    and one added, both packed by velmorin-release."""
    folder = tmp_path_factory.mktemp("delta")
    old = make_build(folder / "1.0", "1.0", builder_tree(), pack)
    new = make_build(folder / "1.1", "1.1", builder_tree(CHANGED, REMOVED, ADDED), pack)
    return old, new


@pytest.fixture(scope="module")
def zipfile_builds(tmp_path_factory):
    """Release 1.0 and 1.1 zipped by python's zipfile, every file with the
    time of its build: 1.1 changed one of ten large libraries and every
    entry's time."""
    folder = tmp_path_factory.mktemp("zipfile")

    def tree(changed):
        files = builder_tree(libs=0)
        files.update({lib(i): noise(500_000 + 1000 * i, f"big {i}{'+' if i == changed else ''}") for i in range(10)})
        return files

    def packer(day):
        return lambda folder, name, files, top: zip_with_times(folder, name, files, (2026, 3, day, 2, 0, 0))

    return (make_build(folder / "1.0", "1.0", tree(None), packer(1)),
            make_build(folder / "1.1", "1.1", tree(5), packer(2)))


# ---- the runs -------------------------------------------------------------------

def publish(server, build, base=None, edit=None):
    """The build's archives and maps at the server's release addresses (or
    only its list, when its archives are at base elsewhere); the list, made
    over by edit when given, also as the nightly one, which a run without
    --tag asks for."""
    text = build.listed(base or server.link(build.tag, "").rstrip("/"))
    text = edit(text) if edit else text
    files = {} if base else {n: build.archive(n) for n in build.names} | {f"{n}.map": build.map(n) for n in build.names}
    files[LIST_NAME] = text.encode()
    server.put_release(build.tag, files)
    server.put_release("nightly", {LIST_NAME: text.encode()})
    return text


def install(kit):
    r = kit.install()
    assert (r.exit, r.stderr) == (0, b""), r
    return r


def version_files(home, tag):
    """{path: bytes} of the files of an installed version, less its records
    and the Builder stand-in's record of its start."""
    version = home.versions / tag
    return {p.relative_to(version).as_posix(): p.read_bytes() for p in version.rglob("*")
            if p.is_file() and p.name not in ("installed.txt", "parts.txt") and not p.name.endswith(".record.json")}


def assert_installed(kit, home, build):
    """The build's version holds exactly its files, alone in versions, and
    is current, whole and starts without the network."""
    got = version_files(home, build.tag)
    # The names first: a missing or left-over file reads better than a diff of bytes.
    assert sorted(got) == sorted(build.installed)
    assert [name for name in got if got[name] != build.installed[name]] == []
    # No other version is left beside it.
    assert [p.name for p in home.versions.iterdir() if p.is_dir()] == [build.tag]
    assert_current_and_starts(kit, home, build.tag)


def assert_downloads(home, build, archives=("builder", "python"), maps=("builder",), may_lack=()):
    """downloads holds exactly the archives of the version now current and
    the maps of those an update put together, as the list names them:
    nothing older, nothing partial. The parts are "builder" and "python" (an
    update changes only the Builder's); a map in may_lack may be missing, but
    when it is there it is the list's."""
    names = {"builder": build.builder, "python": PYTHON}
    have = {p.name: p.read_bytes() for p in home.downloads.iterdir()} if home.downloads.exists() else {}
    expected = {f"{build.sha(names[p])}.zip": build.archive(names[p]) for p in archives}
    for p in list(maps) + [p for p in may_lack if f"{build.sha(names[p])}.zip.map" in have]:
        expected[f"{build.sha(names[p])}.zip.map"] = build.map(names[p])
    assert sorted(have) == sorted(expected)
    assert [name for name in have if have[name] != expected[name]] == []


def support_log(home):
    return (home.path / "setup.log").read_text(encoding="utf-8")


@dataclass
class Update:
    """A home with 1.0 installed through the setup, and 1.1 published."""
    kit: object
    home: Home
    old: Build
    new: Build
    before: int   # the server's requests before the update's run

    @property
    def server(self):
        return self.kit.server

    @property
    def direct(self):
        return self.server.link_path(self.new.tag, self.new.builder)

    @property
    def map_path(self):
        return self.server.link_path(self.new.tag, self.new.builder + ".map")

    def part_requests(self):
        """The update's requests for the Builder's archive, by its own
        address or the one the release API gives, in order."""
        paths = (self.direct, asset_path(self.server, self.new.tag, self.new.builder))
        return [q for q in self.server.requests[self.before:] if urlsplit(q.path).path in paths]

    def put_together(self, r):
        return assert_put_together(self.home, self.old, self.new, r, asked_of(self.part_requests()),
                                   self.server.etag(self.direct))


def missing(old, new):
    """The pieces of the new Builder archive that none of the old release's
    archives holds."""
    held = {sha for name in old.names for _, _, sha in pieces(old.map(name))}
    return [(offset, length) for offset, length, sha in pieces(new.map(new.builder)) if sha not in held]


def updated_home(kit, wine, builds):
    old, new = builds
    home = Home("user", kit, wine)
    publish(kit.server, old)
    first = install(kit)
    assert downloading(1, 2, len(old.archive(old.builder)) // MIB) in first.status
    assert_installed(kit, home, old)
    # A first install keeps no archive to take pieces from: it asks for the
    # parts alone, no map, and keeps the archives without maps.
    assert [q.path for q in kit.server.requests if urlsplit(q.path).path.endswith(".map")] == []
    assert_downloads(home, old, maps=())
    publish(kit.server, new)
    return Update(kit, home, old, new, len(kit.server.requests))


@dataclass(frozen=True)
class Asked:
    """A request for the archive as either server logged it."""
    range: str | None
    if_range: str | None
    status: int
    sent: int
    done: bool   # the whole answer went out


def asked_of(requests):
    return [Asked(q.range, q.if_range, q.status, q.sent, q.done) for q in requests]


def assert_put_together(home, old, new, r, asked, etag):
    """The Builder's archive was put together from kept pieces and ranges:
    every range asked once, from its first byte or from where a broken answer
    stopped, the later ones under If-Range with the first answer's ETag, and
    the log and the status line tell what the server saw. Gives the ranges
    and the bytes they hold."""
    size = len(new.archive(new.builder))
    assert asked and all(q.range and RANGE.fullmatch(q.range) for q in asked), asked
    assert [q.if_range for q in asked] == [None] + [etag] * (len(asked) - 1)
    # broken: the range's first byte, the byte where an answer broke off and
    # its last byte, until the rest of the range is asked.
    ranges, broken = [], None
    for q in asked:
        first, last = map(int, RANGE.fullmatch(q.range).groups())
        assert q.status == 206, asked
        if broken and broken[1:] == (first, last):
            # The rest of a broken answer, and not a byte of it again.
            start = broken[0]
        else:
            assert broken is None, asked
            start = first
            ranges.append((first, last))
        broken = None if q.done else (start, first + q.sent, last)
    assert broken is None and ranges == sorted(ranges)
    assert all(a[1] < b[0] for a, b in zip(ranges, ranges[1:])), ranges
    fetched = sum(last - first + 1 for first, last in ranges)
    assert sum(q.sent for q in asked) == fetched
    # Every piece that no kept archive holds lies in a range.
    for offset, length in missing(old, new):
        assert any(first <= offset and offset + length - 1 <= last for first, last in ranges), (offset, length)
    log = support_log(home)
    # A range asked again after a break counts as one more.
    said = PUT_TOGETHER.findall(log)
    assert [s[:3] for s in said] == [(str(size - fetched), str(fetched), str(len(asked)))]
    # The held bytes are those taken and those that came again with a range:
    # the numbers a supporter reads add up.
    assert int(said[0][0]) + int(said[0][3] or 0) == int(HELD.search(log).group(1)), log
    assert f"fetched in {len(asked)} {'range' if len(asked) == 1 else 'ranges'}" in log
    assert not FALLBACK.search(log)
    assert downloading_here(1, 2, size // MIB, (size - fetched) // MIB) in r.status
    return ranges, fetched


def test_an_update_of_a_few_files_fetches_about_their_bytes_in_a_few_ranges(kit, wine, release_server, builds):
    u = updated_home(kit, wine, builds)

    r = install(kit)

    ranges, fetched = u.put_together(r)
    # The map of the changed part came whole, once; the unchanged part's
    # was not asked for.
    got_map = u.server.requests[u.before:]
    assert [(urlsplit(q.path).path, q.range, q.status, q.sent) for q in got_map if urlsplit(q.path).path.endswith(".map")] == [
        (u.map_path, None, 200, len(u.new.map(u.new.builder)))]
    size = len(u.new.archive(u.new.builder))
    needed = sum(length for _, length in missing(u.old, u.new))
    # The changed and added files and the central directory, each its own
    # range at most; what lies between them came from the kept archive.
    assert 1 <= len(ranges) <= len(CHANGED) + len(ADDED) + 1
    assert needed <= fetched < size // 10
    assert r.status == [LOOKING, downloading_here(1, 2, size // MIB, (size - fetched) // MIB), unpacking(1, 2),
                        kept(2, 2), STARTING]
    assert_installed(u.kit, u.home, u.new)
    assert "VelmorinBuilder/lib/m100.dll" not in version_files(u.home, u.new.tag)
    assert_downloads(u.home, u.new)


def alter_kept_archive(u):
    # A byte of a library that 1.1 did not change, in the middle of its data.
    archive = u.home.downloads / f"{u.old.sha(u.old.builder)}.zip"
    data = bytearray(archive.read_bytes())
    at = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo(lib(10)).header_offset + 1000
    data[at] ^= 0xFF
    archive.write_bytes(bytes(data))


def serve_altered_map(u):
    data = bytearray(u.new.map(u.new.builder))
    # A digit of the last piece's checksum: still a map in form, of the same
    # size, but not the one the list names.
    data[-2] = ord("0") if data[-2] != ord("0") else ord("1")
    u.server.put(u.map_path, bytes(data))


def keep_old_map(u):
    # As an earlier update leaves it: the map kept beside its archive.
    (u.home.downloads / f"{u.old.sha(u.old.builder)}.zip.map").write_bytes(u.old.map(u.old.builder))


def break_first_range(u):
    u.server.fault(u.direct, cut(missing(u.old, u.new)[0][1] // 2))


def list_without_maps(u):
    publish(u.server, u.new, edit=lambda text: "".join(
        line for line in text.splitlines(keepends=True) if not line.startswith("map ")))


def list_another_archives_map(u):
    # A publisher's slip: the list names the python part's map, with its true
    # checksum and size, as the Builder's.
    other = u.new.map(PYTHON)

    def edit(text):
        line = next(line for line in text.splitlines() if line.startswith(f"map {u.new.sha(u.new.builder)} "))
        words = line.split()
        words[2:4] = [hashlib.sha256(other).hexdigest(), str(len(other))]
        return text.replace(line, " ".join(words))

    publish(u.server, u.new, edit=edit)
    u.server.put(u.map_path, other)


def home_before_kept_archives(u):
    # As a setup that removed every archive after its install left the home.
    shutil.rmtree(u.home.downloads)


PIECES, FELL_BACK, TAKEN_WHOLE, PLAIN = "pieces", "fell back", "taken whole", "plain"
EVERY = {}
NO_BUILDER_MAP = {"maps": ()}
# case -> (what happens after 1.0 was installed and 1.1 published, how the
#          Builder's archive then comes, what downloads holds afterwards as
#          assert_downloads' options; EVERY: each part's archive and the
#          Builder's new map)
UPDATES = {
    # A kept archive is cut into pieces here unless a map kept beside it
    # names them (as an earlier update leaves it).
    "kept map beside the archive": (keep_old_map, PIECES, EVERY),
    "range broken off": (break_first_range, PIECES, EVERY),
    # Each kept piece is checked before it is used: a map kept beside the
    # archive still names the bytes it had.
    "kept archive altered": (lambda u: (keep_old_map(u), alter_kept_archive(u)), FELL_BACK, EVERY),
    # Cut here, the altered piece is simply not held.
    "kept archive altered, no map kept": (alter_kept_archive, PIECES, EVERY),
    # Only the map the list names is kept.
    "map served altered": (serve_altered_map, FELL_BACK, NO_BUILDER_MAP),
    "map of another archive": (list_another_archives_map, FELL_BACK, NO_BUILDER_MAP),
    "map not found": (lambda u: u.server.remove(u.map_path), FELL_BACK, NO_BUILDER_MAP),
    "range starts elsewhere": (lambda u: u.server.fault(u.direct, wrong_range(-10)), FELL_BACK, EVERY),
    "range refused with 416": (lambda u: u.server.fault(u.direct, range_416()), FELL_BACK, EVERY),
    "range of wrong bytes": (lambda u: u.server.fault(u.direct, wrong_bytes()), FELL_BACK, EVERY),
    "host ignores Range": (lambda u: u.server.fault(u.direct, ignore_range()), TAKEN_WHOLE, EVERY),
    # What a release and a home from before maps have: the whole part, as
    # before. The python part's map from 1.0 is the map of an archive still
    # current, which the clean-up may keep; a home without kept archives
    # takes the python part over and never fetches its archive.
    "list without map lines": (list_without_maps, PLAIN, {"maps": ()}),
    # Nothing kept: the update asks for no map, as a first install.
    "home without kept archives": (home_before_kept_archives, PLAIN, {"archives": ("builder",), "maps": ()}),
}


@pytest.mark.parametrize("case", UPDATES, ids=UPDATES.keys())
def test_an_update_ends_in_exactly_the_new_files_whatever_goes_wrong(kit, wine, release_server, builds, case):
    arrange, how, downloads = UPDATES[case]
    u = updated_home(kit, wine, builds)
    arrange(u)

    r = install(kit)

    # The answer the case meant to spoil was asked for.
    assert release_server.pending(u.direct) == []
    assert_installed(u.kit, u.home, u.new)
    assert_downloads(u.home, u.new, **downloads)
    if how == PIECES:
        u.put_together(r)
        return
    log = support_log(u.home)
    size = len(u.new.archive(u.new.builder))
    # What the log says of the bytes of a part put together adds up to the
    # part: taken and fetched, each byte once.
    assert [int(taken) + int(fetched) for taken, fetched, *_ in PUT_TOGETHER.findall(log)] in ([], [size]), log
    asked = [(q.range is not None, q.if_range, q.status, q.sent) for q in u.part_requests()]
    if how == TAKEN_WHOLE:
        # The 200 to the range request brought the whole archive: it is used.
        assert asked == [(True, None, 200, size)]
        assert not FALLBACK.search(log)
    elif how == FELL_BACK:
        # Said once; then the whole archive came to a plain GET.
        assert len(FALLBACK.findall(log)) == 1, log
        assert asked[-1] == (False, None, 200, size)
    else:
        # Nothing kept to take pieces from, or no map to find them by: one
        # plain download, as before.
        assert asked == [(False, None, 200, size)]
        assert not PUT_TOGETHER.search(log) and not FALLBACK.search(log)
        assert r.status == [LOOKING, downloading(1, 2, size // MIB), unpacking(1, 2),
                            kept(2, 2), STARTING]


def test_an_archive_of_another_zip_tool_updates_with_the_pieces_its_map_shares(kit, wine, release_server,
                                                                              zipfile_builds):
    # Every entry's time changed, so the first piece of every entry is new;
    # the rest of each large library is held by the kept archive.
    u = updated_home(kit, wine, zipfile_builds)

    r = install(kit)

    ranges, fetched = u.put_together(r)
    size = len(u.new.archive(u.new.builder))
    assert sum(length for _, length in missing(u.old, u.new)) <= fetched < size // 2
    assert_installed(u.kit, u.home, u.new)
    assert_downloads(u.home, u.new)


def nginx_etag(path):
    """The ETag nginx gives a file: its modification time and size in hex."""
    st = path.stat()
    return f'"{int(st.st_mtime):x}-{st.st_size:x}"'


def test_nginx_answers_an_update_with_its_own_ranges_and_validators(kit, wine, release_server, nginx, builds):
    # Our own server could share a misreading of the rules for ranges: a
    # real web server answers here. The lists still come from the release
    # server; the archives and maps from nginx.
    old, new = builds
    home = Home("user", kit, wine)
    for build in builds:
        for name in build.names:
            nginx.put(f"{build.tag}/{name}", build.archive(name))
            nginx.put(f"{build.tag}/{name}.map", build.map(name))
    publish(kit.server, old, base=nginx.url(f"/{old.tag}"))
    install(kit)
    assert_installed(kit, home, old)
    publish(kit.server, new, base=nginx.url(f"/{new.tag}"))
    before = len(nginx.records())

    r = install(kit)

    path = f"/{new.tag}/{new.builder}"
    records = [q for q in nginx.records()[before:] if q.path == path]
    asked = [Asked(q.range or None, q.if_range or None, q.status, q.sent, True) for q in records]
    ranges, fetched = assert_put_together(home, old, new, r, asked, nginx_etag(nginx.root / path[1:]))
    assert fetched < len(new.archive(new.builder)) // 10
    assert_installed(kit, home, new)
    assert_downloads(home, new)
