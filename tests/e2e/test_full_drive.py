"""A drive that fills: the Builder home on a small drive (a tmpfs the test
mounts), which the release server fills at the moment a chosen request
arrives, so that the run meets a full drive where a user's would: while a
part downloads, while one is put together from the pieces of kept archives,
and before a part's files are unpacked.

Whatever the run meets, it ends at once (no retries, no waits) with the
drive's message, having removed what it made (the staging folder, the
archives and partial downloads of this run); the installed version stays
whole and starts without the network, in the per-user home (which lends
the update its unchanged parts' folders and gets them back) as in a home
chosen by hand (which copies them); nothing of the user's on the drive
changes; and once space is freed, the next run installs.
"""
import contextlib
import io
import random
import zipfile
from dataclasses import replace

import pytest

from harness import Recorder, headless_error, win_path, write_marker
from install_checks import Home, archives_of, assert_current_and_starts, asset_path, downloads_left
from mapped_releases import Spec, builder_files, changed, make_release, noise_files, publish
from messages import LOOKING, MIB, STARTING, downloading, drive_full, kept, no_room, unpacking
from release_server import call
from robust_checks import snapshot, version_problems
from small_drive import FILLER, small_drive

OLD, NEW = "1.0", "2.0"
# The room a file takes beyond its bytes that the setup counts before it
# unpacks: one cluster.
CLUSTER = 4096


def noise(n, seed):
    """Bytes that deflate cannot shrink."""
    return random.Random(seed).randbytes(n)


class DriveHome(Home):
    """A Builder home on the small drive. "user": the per-user home (the
    local application-data folder points at the drive); "base": a folder
    named by VELMORIN_SETUP_BASE; "portable": such a folder with a portable
    marker, whose updates copy unchanged parts instead of moving them."""

    def __init__(self, kind, wine, drive):
        self.kind = kind
        self.option = ""
        if kind == "user":
            local = drive.path / "Users" / "ann" / "AppData" / "Local"
            local.mkdir(parents=True)
            wine.set_local_appdata(win_path(local))
            # As the Builder's folder of an earlier setup leaves it: the
            # user's files are all outside.
            self.path = local / "VelmorinBuilder"
            self.path.mkdir()
            self.env = {}
        else:
            self.path = drive.path / "Velmorin"
            self.path.mkdir()
            self.env = {"VELMORIN_SETUP_BASE": win_path(self.path)}
            if kind == "portable":
                write_marker(self.path)
        self.win = win_path(self.path)

    def prepare(self):
        pass


@pytest.fixture
def drive_home(wine, tmp):
    """make(kind, size): a small drive of size bytes with a home of that kind
    on it, and files of the user's beside it (and in it, for a home chosen
    by hand); gives (drive, home). The drive is unmounted and the per-user
    folder put back afterwards."""
    with contextlib.ExitStack() as stack:
        def make(kind, size):
            drive = stack.enter_context(small_drive(tmp / "drive", size))
            if kind == "user":
                stack.callback(wine.set_local_appdata)
            home = DriveHome(kind, wine, drive)
            (drive.path / "Mine" / "photos").mkdir(parents=True)
            (drive.path / "Mine" / "notes.txt").write_bytes(b"buy milk\r\n")
            (drive.path / "Mine" / "photos" / "lake.jpg").write_bytes(noise(30_000, "lake"))
            if kind != "user":
                (home.path / "my notes.txt").write_bytes(b"the setup must not touch this\n")
                (home.path / "Projects").mkdir()
                (home.path / "Projects" / "game.vbp").write_bytes(b"project 1\n")
            return drive, home
        yield make


def users_view(drive, home):
    """Everything on the drive but the filler and what the setup keeps in
    the home: the user's files, and whatever a run left outside its own
    folders (a lock file, say)."""
    rel = home.path.relative_to(drive.path)
    return snapshot(drive.path, skip=[FILLER] + [str(rel / n) for n in ("versions", "downloads", "setup.log")])


def unpacked(part):
    """(bytes, files) that a part's archive unpacks to, as its central
    directory lists them: the sum of the sizes and the number of files."""
    with zipfile.ZipFile(io.BytesIO(part.data)) as z:
        infos = [i for i in z.infolist() if not i.filename.endswith("/")]
    return sum(i.file_size for i in infos), len(infos)


def need_mb(part):
    size, files = unpacked(part)
    need = size + files * CLUSTER
    return need // MIB + (need % MIB != 0)


def expected_files(parts):
    """{path in the version folder: bytes} of what the parts unpack to."""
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


def version_files(version):
    return {p.relative_to(version).as_posix(): p.read_bytes() for p in version.rglob("*")
            if p.is_file() and p.name not in ("installed.txt", "parts.txt") and not p.name.endswith(".record.json")}


def install(kit, home, args="--cli", env=None):
    return kit.install(args, env={**home.env, **(env or {})})


def no_retries(r):
    assert not [s for s in r.status if "Trying again" in s], r.status


def installed(kit, home, tag, parts, previous, kept=()):
    """The version is current, holds exactly the release's files and
    started, and starts again without the network; downloads keeps its
    archives (and the maps of kept: part checksums) and nothing else."""
    assert version_problems(home.versions) == []
    assert (home.versions / "current.txt").read_bytes() == tag.encode()
    assert sorted(p.name for p in home.versions.iterdir()) == sorted(
        [tag, "current.txt"] + (["previous.txt"] if previous else []))
    assert version_files(home.versions / tag) == expected_files(parts)
    assert downloads_left(home.downloads) == sorted(archives_of(*parts) + [f"{sha}.zip.map" for sha in kept])
    builder = Recorder(home.versions / tag / "VelmorinBuilder" / "VelmorinBuilder.exe")
    assert builder.records()[-1].cmdline == f'"{home.builder_exe_win(tag)}" --cli'
    assert_current_and_starts(kit, home, tag)


# ---------------------------------------------------------------------------
# A first install onto a drive that holds the archive but not its files


@pytest.mark.parametrize("kind", ["user", "base"])
def test_first_install_onto_a_drive_too_small_for_the_builder(kit, drive_home, kind):
    drive, home = drive_home(kind, 8 * MIB)
    # 3 MB of the Builder's files deflate to a few kB: the archive fits, its
    # files do not.
    builder = kit.builder_part(OLD, extra={f"VelmorinBuilder-{OLD}/lib/atlas.bin": b"\0" * (3 * MIB)})
    rel = kit.publish(OLD, [builder])
    mine = users_view(drive, home)
    # After the archive lies in downloads, 1.5 MB stay free.
    drive.fill(-(-builder.size // 4096) * 4096 + 3 * MIB // 2)

    r = install(kit, home)

    assert (r.exit, r.stderr) == (1, headless_error(no_room(1, 1, home.staging_win(OLD), need_mb(builder), 1))), r
    no_retries(r)
    assert r.status == [LOOKING, downloading(1, 1)]
    assert len(kit.server.requests_for(rel.paths[builder.name])) == 1
    # What the run made is gone: the archive it downloaded, its staging.
    assert downloads_left(home.downloads) == []
    assert not (home.versions / f"{OLD}.part").exists()
    assert version_problems(home.versions) == []
    assert users_view(drive, home) == mine

    drive.free()
    r = install(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    installed(kit, home, OLD, [builder], previous=None)
    assert users_view(drive, home) == mine


# ---------------------------------------------------------------------------
# Updates: a Builder that changes, a tool that stays (lent by the per-user
# home, copied by a home chosen by hand) and a tool that changes, last.


def builder(kit, tag):
    # Incompressible: its download spans many writes.
    return kit.builder_part(tag, extra={f"VelmorinBuilder-{tag}/lib/core.bin": noise(500_000, f"core {tag}")})


def python(kit):
    return kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"python 3",
                                                      "python/lib/os.py": b"import nt\n"},
                    dir="VelmorinBuilder/tools")


def cpm(kit, tag):
    # 300 kB to download, 3.3 MB to unpack.
    return kit.part("VelmorinBuilder-cpm-1.zip", {"cpm/cpm.exe": noise(300_000, f"cpm {tag}"),
                                                   "cpm/index.db": b"\0" * (3 * MIB)},
                    dir="VelmorinBuilder/tools")


def fill_at_download(drive, part):
    # The part's first bytes meet a drive with 64 kB free.
    return 64 * 1024, lambda home, k, n: drive_full(home.win + "\\downloads", 0, k, n)


def fill_at_unpack(drive, part):
    # The archive fits, with 256 kB to spare: its files do not.
    leave = -(-part.size // 4096) * 4096 + 256 * 1024
    return leave, lambda home, k, n: no_room(k, n, home.staging_win(NEW), need_mb(part), 0)


WHEN = {"download": fill_at_download, "unpack": fill_at_unpack}


def failed_update_left_all_as_it_was(kit, drive, home, before, r, expected):
    assert (r.exit, r.stderr) == (1, headless_error(expected)), r
    no_retries(r)
    versions, downloads, mine = before
    # The installed version byte for byte, with what it lent back and no
    # record of a loan; no staging folder; downloads as the install left it.
    assert snapshot(home.versions) == versions
    assert snapshot(home.downloads) == downloads
    assert users_view(drive, home) == mine
    assert_current_and_starts(kit, home, OLD)


def before_update(drive, home):
    return snapshot(home.versions), snapshot(home.downloads), users_view(drive, home)


@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("kind", ["user", "base", "portable"])
def test_update_that_fills_the_drive(kit, drive_home, kind, when):
    drive, home = drive_home(kind, 16 * MIB)
    old = [builder(kit, OLD), python(kit), cpm(kit, OLD)]
    kit.publish(OLD, old)
    assert install(kit, home).exit == 0
    new = [builder(kit, NEW), replace(old[1], url=""), cpm(kit, NEW)]
    rel = kit.publish(NEW, new)
    before = before_update(drive, home)
    leave, message = WHEN[when](drive, new[2])
    kit.server.fault(rel.paths[new[2].name], call(lambda: drive.fill(leave)))

    r = install(kit, home)

    failed_update_left_all_as_it_was(kit, drive, home, before, r, message(home, 3, 3))
    assert r.status == [LOOKING, downloading(1, 3), unpacking(1, 3), kept(2, 3), downloading(3, 3)]
    # One request, no retry, no detour through the release API.
    assert len(kit.server.requests_for(rel.paths[new[2].name])) == 1
    assert kit.server.requests_for(asset_path(kit.server, NEW, new[2].name)) == []

    drive.free()
    r = install(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 3), unpacking(1, 3), kept(2, 3), downloading(3, 3),
                        unpacking(3, 3), STARTING]
    installed(kit, home, NEW, new, previous=OLD)
    assert users_view(drive, home) == before[2]


# ---------------------------------------------------------------------------
# An update put together from the pieces of the archives the install kept


def mapped_specs(kit, tag, libs, cpm_files):
    recorder = (kit.wine.tools / "recorder.exe").read_bytes()
    return [Spec(f"VelmorinBuilder-{tag}.zip", builder_files(recorder, tag, "VelmorinBuilder-b", libs), ".",
                 "VelmorinBuilder-b", "VelmorinBuilder"),
            Spec("VelmorinBuilder-cpm-1.zip", {f"cpm/{f}": d for f, d in cpm_files.items()}, "VelmorinBuilder/tools")]


@pytest.mark.parametrize("at", ["map", "range"])
@pytest.mark.parametrize("kind", ["user", "portable"])
def test_update_put_together_from_kept_pieces_meets_a_full_drive(kit, drive_home, kind, at):
    drive, home = drive_home(kind, 16 * MIB)
    rng = random.Random(7)
    libs, tools = noise_files(rng, 8, 20_000, 60_000), noise_files(rng, 8, 40_000, 90_000)
    made = {OLD: make_release(kit.server, kit.folder / "made-old", OLD, mapped_specs(kit, OLD, libs, tools),
                              unmapped=[python(kit)]),
            NEW: make_release(kit.server, kit.folder / "made-new", NEW,
                              mapped_specs(kit, NEW, changed(rng, libs, 1), changed(rng, tools, 1)),
                              unmapped=[python(kit)])}
    publish(kit.server, made[OLD])
    assert install(kit, home).exit == 0
    publish(kit.server, made[NEW])
    new = made[NEW].parts
    cpm_path = kit.server.link_path(NEW, new[2].name)
    before = before_update(drive, home)
    # The map comes into memory; then the pieces taken from the kept archive
    # and the ranges fetched meet a drive with nothing free.
    kit.server.fault(cpm_path + ".map" if at == "map" else cpm_path, call(lambda: drive.fill(0)))

    r = install(kit, home)

    failed_update_left_all_as_it_was(kit, drive, home, before, r, drive_full(home.win + "\\downloads", 0, 3, 3))
    asked = kit.server.requests_for(cpm_path)
    # Ranges only (never the whole part again), at most the one answered
    # onto the full drive, and no detour through the release API.
    assert [q.range is not None for q in asked] == ([True] if at == "range" else [True] * len(asked)), asked
    assert len(asked) <= 1
    assert kit.server.requests_for(asset_path(kit.server, NEW, new[2].name)) == []

    drive.free()
    r = install(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    installed(kit, home, NEW, new, previous=OLD, kept=[p.sha256 for p in new if p.sha256 in made[NEW].maps])
    assert users_view(drive, home) == before[2]
