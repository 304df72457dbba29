"""Fault storms: an update of three parts against a release server that mixes
dropped connections, short stalls, 5xx answers, bodies cut short (which later
attempts and runs continue), wrong bytes and answers to a continuation that
do not continue it, on every address the run uses. Each seed drives up to three faulted
runs and then a clean one against one home. Whatever a run meets, it ends
installed and correct, or with one of the system's own messages; and after
every run the home keeps its promises: no half-published version, the
current version still whole, no unverified archive in the downloads folder
(a partial download only beside its record, and only a beginning of its
archive), and no archive fetched again once it was verified.

Three seeds in four update releases made by velmorin-release pack and make,
whose parts carry maps, from one in which a few files changed, so that the
update takes pieces from the archives that downloads keeps: the storms then
also serve maps with other bytes or cut short, cut, ignore (a 200 with the
whole part) and misanswer (a wrong Content-Range, a 416) the ranges, and
change kept archives on disk. After a run that installs, the version folder
holds exactly the release's files and downloads exactly the current parts'
archives (those fetched and those already there) with their maps. The fourth
seed's releases have no map lines, as releases made before maps.

Both storms also meet the disk: the home lies on a small drive (a tmpfs the
test mounts), and some faulted runs fill it when one of their requests
arrives, leaving a few bytes to a few MB free. Such a run installs, or ends
with the drive's message (nothing else says the drive is full), having
removed its staging folder and what it downloaded; the current version stays
whole and starts; the user's files on the drive stay as they were. The space
comes back before the next run.

VELMORIN_STORM_RUNS sets the number of seeds (6 by default); the figures are
printed at the end of the module.
"""
import contextlib
import io
import os
import random
import re
import zipfile
from collections import Counter

import pytest

from harness import Recorder, headless_error, win_path, write_marker
from install_checks import Home, assert_current_and_starts, asset_path, installed_by_hand
from mapped_releases import OWN_NAME, Spec, builder_files, changed, make_release, noise_files, publish
from messages import (LIST_FAILING, UNREACHABLE, UNREADABLE, checksum_differs, download_failed, part_messages,
                      server_failing, space_message)
from release_server import call, cut, ignore_range, range_416, reset, stall, status, wrong_bytes, wrong_range
from releases import LIST_NAME, Part, zip_bytes
from robust_checks import bad_archives, builder_complete, snapshot, version_problems
from small_drive import FILLER, small_drive

SEEDS = range(int(os.environ.get("VELMORIN_STORM_RUNS", "6")))
FAULTED_RUNS = 3
OLD, NEW = "1.0", "2.0"

# Every message a faulted run of this release may end with.
N = 3
MESSAGES = {UNREACHABLE: "unreachable", LIST_FAILING: "list-failing", UNREADABLE: "list-unreadable"}
for _k in range(1, N + 1):
    MESSAGES[checksum_differs(_k, N)] = f"checksum-differs-{_k}"
    MESSAGES[download_failed(_k, N)] = f"download-failed-{_k}"
    MESSAGES[server_failing(_k, N)] = f"server-failing-{_k}"

FIGURES = {"seeds": 0, "runs": 0, "faults": Counter(), "outcomes": Counter(), "parts": Counter(), "filled": 0}

# The home's drive: room for both releases several times over, until a run
# fills it.
DRIVE = 32 << 20
# The share of faulted runs that fill the drive at one of their requests.
FILL_SHARE = 0.5


@pytest.fixture(scope="module", autouse=True)
def figures(request):
    yield
    if not FIGURES["runs"]:
        return
    faults = FIGURES["faults"]
    line = (f"fault storm: {FIGURES['seeds']} seeds, {FIGURES['runs']} runs, {sum(faults.values())} faults met "
            f"({', '.join(f'{k} {v}' for k, v in sorted(faults.items()))}); outcomes: "
            f"{', '.join(f'{k} {v}' for k, v in sorted(FIGURES['outcomes'].items()))}; parts by maps: "
            f"{', '.join(f'{k} {v}' for k, v in sorted(FIGURES['parts'].items())) or 'none'}; drive filled "
            f"{FIGURES['filled']} times")
    # Shown even when pytest captures the output of tests.
    capture = request.config.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print("\n" + line)


def tool_part(rng, name, folder):
    # Incompressible content, so that a cut or a stall falls inside the body
    # of a transfer of several chunks.
    data = rng.randbytes(rng.randint(150_000, 400_000))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        z.writestr(f"VelmorinBuilder/tools/{folder}/blob.bin", data)
    return Part(name, buf.getvalue())


def random_fault(rng, size, ranged):
    roll = rng.random() * (1 if ranged else 0.90)
    if roll < 0.20:
        return reset()
    if roll < 0.36:
        return stall(0.5)
    if roll < 0.47:
        return stall(0.5, after=rng.randrange(1, size)) if size > 1 else stall(0.5)
    if roll < 0.67:
        return status(rng.choice((500, 502, 503)))
    if roll < 0.85:
        return cut(rng.randrange(0, size)) if size else reset()
    if roll < 0.90:
        return wrong_bytes()
    # Answers to a continuation that do not continue it, on the parts'
    # addresses (to a request for the whole file, the last two are plain
    # wrong answers).
    if roll < 0.94:
        return ignore_range()
    if roll < 0.97:
        return wrong_range(rng.choice((-10, 10)))
    return range_416()


def queue_faults(rng, server, paths, ranged=False, fill=None):
    """A random run of faults for each address; most runs of them are short
    enough for the retries, a few are not. ranged: the addresses of parts,
    whose downloads are continued. fill: the drive's filling, put among the
    faults of its address (plan_fill)."""
    for path in paths:
        size = len(server.content(path) or b"")
        count = rng.choice((0, 1, 2, 4, 6, 8))
        server.fault(path, *with_fill(path, [random_fault(rng, size, ranged) for _ in range(count)], fill))


def plan_fill(disk, drive, paths):
    """Where a run fills the drive: at a request of one of its addresses
    (paths: those it asks for unless it fails first), the first or one
    after some of its faults, leaving nothing to a few MB free (a download that does not fit, or one that fits and files that do
    not). From its own generator: the faults of a seed stay the ones it
    always met."""
    path = disk.choice(sorted(paths))
    leave = disk.choice((0, disk.randrange(0, 64 << 10), disk.randrange(64 << 10, 1 << 20),
                         disk.randrange(1 << 20, 3 << 20)))
    at = disk.choice((0.0, 0.0, disk.random()))
    return {"path": path, "at": at, "leave": leave, "action": call(lambda: drive.fill(leave))}


def with_fill(path, faults, fill):
    if fill and fill["path"] == path:
        faults.insert(int(fill["at"] * (len(faults) + 1)), fill["action"])
    return faults


def part_files(parts):
    """{path in the version folder: bytes} of the unpacked parts' files."""
    files = {}
    for p in parts:
        under = "" if p.dir == "." else p.dir.replace("\\", "/").strip("/") + "/"
        with zipfile.ZipFile(io.BytesIO(p.data)) as z:
            for name in z.namelist():
                if name.endswith("/"):
                    continue
                pieces = name.split("/")
                if pieces[0] == p.rename_from:
                    pieces[0] = p.rename_to
                files[under + "/".join(pieces)] = z.read(name)
    return files


def version_files(version):
    """The files of a version folder, less its records and the Builder
    stand-in's record of its starts."""
    return sorted(p.relative_to(version).as_posix() for p in version.rglob("*")
                  if p.is_file() and p.name not in ("installed.txt", "parts.txt")
                  and not p.name.endswith(".record.json"))


def mapped_seed(seed):
    # One seed in four keeps releases without map lines: homes and releases
    # from before maps must go on installing as they did.
    return seed % 4 != 3


def bad_downloads(downloads, archives, maps, planted):
    """bad_archives, where a map named after its archive's checksum may also
    lie, the very map its list names (maps: {sha256: bytes}), and where what
    the storm itself put there (planted: {name: bytes}) may still lie as it
    was put: a changed kept archive, a kept map cut short. A part put
    together from kept pieces has no record until its first range answers:
    stopped before, its partial download may lie alone, holding a beginning
    of its archive (the next run starts it over)."""
    def fine(n):
        p = downloads / n
        if not p.is_file():
            return False
        data = p.read_bytes()
        if n.endswith(".zip.part") and n[:64] in maps and n[:64] in archives and archives[n[:64]].startswith(data):
            return True
        return data in (maps.get(n[:64]) if n.endswith(".zip.map") else None, planted.get(n))
    return [n for n in bad_archives(downloads, archives) if not fine(n)]


def check_kept(home, parts, maps, before, fetched, where, planted=None):
    """After an install, downloads holds the current parts' archives, those
    the run fetched (fetched: their checksums) and those already there
    (before: names in downloads before the run), each verified, and beside
    them their maps as their list names them; nothing else of the setup's.
    An archive the storm changed on disk under a current part's name may
    stay as it was put (planted): a part taken over does not read it, and
    every later use checks it (a repair's checksum, an update's pieces).
    In a home chosen by hand the clean-up deletes only what its bytes prove
    the setup's: what the storm planted there (an archive changed on disk,
    a map cut short) may stay as it was put, whatever its name."""
    current = {p.sha256: p for p in parts}
    names = {p.name for p in home.downloads.iterdir()} if home.downloads.exists() else set()
    own = {n for n in names if OWN_NAME.fullmatch(n)}
    if home.kind == "portable":
        own -= {n for n in own if n in (planted or {}) and not (n.endswith(".zip") and n[:64] in current)
                and (home.downloads / n).read_bytes() == planted[n]}
    zips = {n for n in own if n.endswith(".zip")}
    assert zips <= {f"{sha}.zip" for sha in current}, (where, sorted(own))
    assert {f"{sha}.zip" for sha in fetched} | (before & {f"{sha}.zip" for sha in current}) <= zips, (
        where, sorted(own), sorted(before))
    for n in zips:
        data = (home.downloads / n).read_bytes()
        assert current[n[:64]].data == data or (planted or {}).get(n) == data, (where, n)
    for n in own - zips:
        assert n.endswith(".zip.map") and n[:-4] in zips, (where, sorted(own))
        assert (home.downloads / n).read_bytes() == maps[n[:64]], (where, n)


def check_exact(home, tag, parts, where):
    """The version folder holds exactly the release's files."""
    assert version_files(home.versions / tag) == sorted(part_files(parts)), where


LOG_LINE = re.compile(r"part (\d+) of (\d+): (?:(\d+) bytes taken from kept archives, (\d+) bytes fetched in (\d+) "
                      r"ranges?(?: \(\d+ of them held too: fetched with the missing pieces around them\))?|"
                      r"(.*); the whole part is downloaded)$")


def log_since(home, start):
    """The support log's lines from offset start on (all of it when it was
    begun anew), and the offset of its end."""
    log = home.path / "setup.log"
    data = log.read_bytes() if log.exists() else b""
    if len(data) < start:
        start = 0
    return data[start:].decode("utf-8", "replace").splitlines(), len(data)


def fallback(why):
    """A fallback's reason without its paths and numbers, for the figures."""
    return "fell back: " + re.sub(r" \(\d+\)", "", re.sub(r" of .*? does", " does", why))


def pieces_used(lines):
    """{k: (taken, fetched, ranges)} of the parts put together from kept
    pieces, and {k: why} of those that fell back to the whole part, from the
    support log's lines."""
    put, fell = {}, {}
    for line in lines:
        m = LOG_LINE.search(line)
        if m and m.group(3) is not None:
            put[int(m.group(1))] = (int(m.group(3)), int(m.group(4)), int(m.group(5)))
        elif m:
            fell[int(m.group(1))] = m.group(6)
    return put, fell


def check_put_together(where, k, part, source, before, planted, requests, direct, map_path, put):
    """A part whose map and direct address met no fault in the run, and whose
    archive in the release before (source) lay intact in downloads, is put
    together from it: what the log says was fetched is what the server sent,
    in as many ranges, each answered 206. Only for a part the run started
    (its map was asked for) from nothing (no archive of its own, whole or
    partial, in downloads before the run)."""
    own = [q for q in requests if q.path in (direct, map_path)]
    if (not [q for q in own if q.path == map_path] or [q for q in own if q.action]
            or f"{source.sha256}.zip" not in before or f"{source.sha256}.zip" in planted
            or {f"{part.sha256}.zip", f"{part.sha256}.zip.part"} & before):
        return 0
    asked = [q for q in own if q.path == direct]
    assert k in put, (where, k, put)
    taken, fetched, ranges = put[k]
    assert (taken + fetched, taken > 0) == (part.size, True), (where, k, put[k])
    assert (fetched, ranges) == (sum(q.sent for q in asked), len(asked)), (where, k, put[k], asked)
    assert [q.status for q in asked] == [206] * len(asked), (where, k)
    return 1


def storm_specs(kit, tag, libs, tools):
    """The Builder (its top folder the same in every release, so that an
    unchanged file is an unchanged piece) and a tool part per {name: files}."""
    recorder = (kit.wine.tools / "recorder.exe").read_bytes()
    specs = [Spec(f"VelmorinBuilder-{tag}.zip", builder_files(recorder, tag, "VelmorinBuilder-b", libs), ".",
                  "VelmorinBuilder-b", "VelmorinBuilder")]
    for name, files in tools.items():
        specs.append(Spec(f"VelmorinBuilder-{name}-1.zip", {f"{name}/{f}": d for f, d in files.items()},
                          "VelmorinBuilder/tools"))
    return specs


MAP_FAULTS = ("wrong_bytes", "cut", "reset", "status", "stall")


def map_fault(drng, size):
    kind = drng.choice(MAP_FAULTS)
    if kind == "wrong_bytes":
        return wrong_bytes()
    if kind == "cut":
        return cut(drng.randrange(0, size))
    if kind == "reset":
        return reset()
    if kind == "status":
        return status(drng.choice((404, 500, 503)))
    return stall(0.5, after=drng.randrange(0, size))


def range_fault(drng, size):
    """The faults of an answer to a range: cut inside it, ignored (the whole
    part), answered for another range, or refused with a 416."""
    return drng.choice((lambda: cut(drng.randrange(0, 65536)), ignore_range,
                        lambda: wrong_range(drng.choice((-10, 10, 4096))), range_416))()


def queue_delta_faults(drng, server, map_paths, part_paths, fill=None):
    for path in map_paths:
        size = len(server.content(path) or b"")
        server.fault(path, *with_fill(path, [map_fault(drng, size) for _ in range(drng.choice((0, 0, 1, 2, 4)))],
                                      fill))
    for path in part_paths:
        size = len(server.content(path) or b"")
        # After the faults queue_faults put there: answers to the ranges that
        # follow them.
        server.fault(path, *[range_fault(drng, size) for _ in range(drng.choice((0, 1, 2, 3)))])


def change_kept(drng, home, keep_shas, planted):
    """A kept archive of another release changed on disk: a piece source
    that no longer holds what its map or its name says."""
    held = sorted(p for p in home.downloads.glob("*.zip")
                  if OWN_NAME.fullmatch(p.name) and p.name[:64] not in keep_shas) if home.downloads.exists() else []
    if not held:
        return None
    victim = drng.choice(held)
    data = bytearray(victim.read_bytes())
    at = drng.randrange(0, max(1, len(data) - 64))
    for i in range(at, min(len(data), at + 64)):
        data[i] ^= 0xA5
    victim.write_bytes(bytes(data))
    planted[victim.name] = bytes(data)
    return victim.name


def keep_wrong_bytes(home, requests, planted):
    """An answer of wrong bytes (on the part's address or the release API's)
    is kept by a download beside its record, like any bytes, until the
    checksum over the whole part finds it: a run that stops or fails after
    one may leave it. Such partial downloads count as planted, as they are."""
    if home.downloads.exists() and any(q.action == "wrong_bytes" for q in requests):
        for partial in home.downloads.glob("*.zip.part"):
            planted[partial.name] = partial.read_bytes()


def check_home(home, parts, maps=None, planted=None):
    """What any run leaves: whole versions only, a current version that
    starts, verified archives and beginnings of them only, and maps as their
    lists name them."""
    assert version_problems(home.versions) == []
    current = (home.versions / "current.txt").read_bytes().decode()
    assert builder_complete(home.versions / current / "VelmorinBuilder"), current
    assert bad_downloads(home.downloads, {p.sha256: p.data for p in parts}, maps or {}, planted or {}) == []


def check_installed(kit, home, parts, previous=OLD, maps=None, before=frozenset(), fetched=(), planted=None):
    """The install run made NEW current, with exactly its parts' files and
    the archives the run should keep, and started it; it then starts
    without the network."""
    assert sorted(p.name for p in home.versions.iterdir()) == sorted(
        [NEW, "current.txt"] + (["previous.txt"] if previous else []))
    assert (home.versions / "current.txt").read_bytes() == NEW.encode()
    if previous:
        assert (home.versions / "previous.txt").read_bytes() == previous.encode()
    version = home.versions / NEW
    for rel, data in part_files(parts).items():
        assert (version / rel).read_bytes() == data, rel
    check_exact(home, NEW, parts, "installed")
    check_kept(home, parts, maps or {}, before, fetched, "installed", planted)
    started = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").records()[-1]
    assert started.cmdline == f'"{home.builder_exe_win(NEW)}" --cli'
    assert_current_and_starts(kit, home, NEW)


def storm_release(kit, drng, home):
    """An update made by the tool from a release made the same way, whose
    archives downloads keeps as an earlier install leaves them, each beside
    its map, a map cut short or none (the setup then cuts the archive
    itself). Of the Builder one file of its lib folder changed, of cpm one
    file, of emsdk one or none (its archive then is the kept one)."""
    libs = noise_files(drng, 8, 20_000, 90_000)
    tools = {"cpm": noise_files(drng, 6, 20_000, 120_000), "emsdk": noise_files(drng, 6, 20_000, 120_000)}
    old = make_release(kit.server, kit.folder / "made-old", OLD, storm_specs(kit, OLD, libs, tools))
    new_tools = {"cpm": changed(drng, tools["cpm"], 1), "emsdk": changed(drng, tools["emsdk"], drng.choice((0, 1)))}
    new = make_release(kit.server, kit.folder / "made-new", NEW,
                       storm_specs(kit, NEW, changed(drng, libs, 1), new_tools))
    planted = {}
    home.downloads.mkdir(parents=True, exist_ok=True)
    for p in old.parts:
        (home.downloads / f"{p.sha256}.zip").write_bytes(p.data)
        how = drng.choice(("map", "map", "map", "cut map", "none"))
        if how != "none":
            m = old.maps[p.sha256]
            m = m if how == "map" else m[:drng.randrange(1, len(m))]
            (home.downloads / f"{p.sha256}.zip.map").write_bytes(m)
            if how != "map":
                planted[f"{p.sha256}.zip.map"] = m
    return old, new, planted


@pytest.fixture
def home_on_drive(wine, kit):
    """make(kind): the storm's home (Home of that kind) on a small drive of
    its own, a portable one already marked, with files of the user's beside
    it (per-user) or in it (portable); gives (drive, home). The drive is
    unmounted, and the per-user folder put back, afterwards."""
    with contextlib.ExitStack() as stack:
        def make(kind):
            home = Home(kind, kit, wine)
            if kind == "user":
                drive = stack.enter_context(small_drive(kit.folder / "drive", DRIVE))
                stack.callback(wine.set_local_appdata)
                local = drive.path / "Users" / "ann" / "AppData" / "Local"
                local.mkdir(parents=True)
                wine.set_local_appdata(win_path(local))
                home.path = local / "VelmorinBuilder"
                home.win = win_path(home.path)
                mine = drive.path / "Mine"
            else:
                drive = stack.enter_context(small_drive(home.path, DRIVE))
                write_marker(home.path)
                mine = home.path / "Projects"
            mine.mkdir()
            (mine / "notes.txt").write_bytes(b"buy milk\r\n")
            (mine / "level.dat").write_bytes(random.Random(kind).randbytes(20_000))
            return drive, home
        yield make


def users_files(drive, home):
    """What lies on the drive besides the filler and the setup's own
    folders and log in the home: the user's files, and anything a run left
    outside its folders (its lock file, say)."""
    rel = home.path.relative_to(drive.path)
    return snapshot(drive.path, skip=[FILLER] + [str(rel / n) for n in ("versions", "downloads", "setup.log",
                                                                       "setup.log.1")])


def drive_checks(kit, drive, home, tag, n, mine, zips, filled, message, where, launch=True):
    """After every run: the user's files as they were. After one that the
    full drive stopped (message is one of its; n parts): the run's staging
    folder and its partial downloads are gone, no archive is left that was
    not there before the run (zips), and the current version starts without
    the network (launch: checked here). Then the drive gets its space back."""
    assert users_files(drive, home) == mine, where
    if filled and message is not None and space_message(home.win, tag, n).fullmatch(message):
        assert not (home.versions / f"{tag}.part").exists(), where
        left = {p.name for p in home.downloads.iterdir()} if home.downloads.exists() else set()
        assert not [n for n in left if n.endswith((".zip.part", ".zip.resume"))], (where, sorted(left))
        assert {n for n in left if n.endswith(".zip")} <= zips, (where, sorted(left), sorted(zips))
    # The space comes back first: the Builder's stand-in records its start on
    # the same drive. A record it began on the full drive is cut short, and
    # the next one would be appended to it: the stand-in's own write is not
    # what the storm looks at, so what it could not finish goes.
    drive.free()
    for record in home.versions.rglob("*.record.json"):
        text = record.read_bytes()
        if not text.endswith(b"\n"):
            record.write_bytes(text[:text.rfind(b"\n") + 1])
    if launch and filled and message is not None and space_message(home.win, tag, n).fullmatch(message):
        assert_current_and_starts(kit, home, (home.versions / "current.txt").read_bytes().decode(), where=where)


@pytest.mark.parametrize("seed", SEEDS)
def test_fault_storm(kit, wine, release_server, home_on_drive, seed):
    rng = random.Random(seed)
    drive, home = home_on_drive("portable" if seed % 2 else "user")
    disk = random.Random(f"disk {seed}")
    installed_by_hand(wine.build, home, OLD)
    mapped = mapped_seed(seed)
    # The choices that only releases with maps make come from their own
    # generator, so a seed without maps meets the faults it always met.
    drng = random.Random(f"maps {seed}")
    maps, planted, old = {}, {}, None
    if mapped:
        old, made, planted = storm_release(kit, drng, home)
        parts = made.parts
        maps = {**old.maps, **made.maps}
    else:
        parts = [kit.builder_part(NEW), tool_part(rng, "VelmorinBuilder-cpm-1.zip", "cpm"),
                 tool_part(rng, "VelmorinBuilder-emsdk-3.zip", "emsdk")]
    archives = {p.sha256: p.data for p in parts}
    FIGURES["seeds"] += 1
    log_at = 0
    mine = users_files(drive, home)

    for run in range(FAULTED_RUNS + 1):
        faulted = run < FAULTED_RUNS
        if run in (0, FAULTED_RUNS):
            # The clean run starts from a server without queued faults.
            release_server.reset()
            if mapped:
                publish(release_server, made)
                list_path = release_server.link_path(NEW, LIST_NAME)
            else:
                list_path = kit.publish(NEW, parts).list_path
            addresses = {p.name: [release_server.link_path(NEW, p.name), asset_path(release_server, NEW, p.name)]
                         for p in parts}
            map_paths = {p.name: [release_server.link_path(NEW, p.name + ".map")] if mapped else [] for p in parts}
            list_paths = [list_path, release_server.link_path("nightly", LIST_NAME),
                          asset_path(release_server, "nightly", LIST_NAME), release_server.api_path("nightly"),
                          release_server.api_path(NEW)]
        fill = None
        if faulted and disk.random() < FILL_SHARE:
            fill = plan_fill(disk, drive, [release_server.link_path("nightly", LIST_NAME)] +
                             [m for p in parts for m in addresses[p.name][:1] + map_paths[p.name]])
        if faulted:
            queue_faults(rng, release_server, list_paths, fill=fill)
            queue_faults(rng, release_server, [a for p in parts for a in addresses[p.name]], ranged=True, fill=fill)
            if mapped:
                queue_delta_faults(drng, release_server, [m for p in parts for m in map_paths[p.name]],
                                   [addresses[p.name][0] for p in parts], fill=fill)
                if drng.random() < 0.3:
                    change_kept(drng, home, set(archives), planted)
        kept = {p.name for p in parts if (home.downloads / f"{p.sha256}.zip").exists()}
        before = {p.name for p in home.downloads.iterdir()} if home.downloads.exists() else set()
        seen = len(release_server.requests)
        fills = len(drive.fills)

        r = kit.install(home.args("--cli"))

        filled = len(drive.fills) > fills
        FIGURES["filled"] += filled
        requests = release_server.requests[seen:]
        lines, log_at = log_since(home, log_at)
        put, fell = pieces_used(lines)
        FIGURES["runs"] += 1
        FIGURES["faults"].update(q.action for q in requests if q.action)
        FIGURES["parts"].update({"put together": len(put)})
        FIGURES["parts"].update(fallback(why) for why in fell.values())
        where = f"seed {seed}, run {run + 1}, {fill and (fill['path'], fill['leave'])}"
        message = None
        if r.exit == 0:
            assert r.stderr == b"", (where, r)
            FIGURES["outcomes"]["installed on a filled drive" if filled else "installed"] += 1
        else:
            assert r.exit == 1, (where, r)
            message = r.err_text[len("error "):-1]
            # Only a run that met the full drive says so.
            full = filled and space_message(home.win, NEW, N).fullmatch(message)
            assert r.stderr == headless_error(message) and (message in MESSAGES or full), (where, r)
            assert faulted, (where, "the clean run failed", r)
            FIGURES["outcomes"]["drive full" if full else MESSAGES[message]] += 1
        keep_wrong_bytes(home, requests, planted)
        check_home(home, parts, maps, planted)
        # An archive verified by an earlier run is used again, not fetched,
        # and nor is its map.
        for name in kept:
            assert not [q for q in requests if q.path in addresses[name] + map_paths[name]], (where, name)
        if mapped:
            for k, p in enumerate(parts, 1):
                FIGURES["parts"]["checked"] += check_put_together(
                    where, k, p, old.parts[k - 1], before, planted, requests, addresses[p.name][0],
                    map_paths[p.name][0], put)
        drive_checks(kit, drive, home, NEW, N, mine, {n for n in before if n.endswith(".zip")}, filled, message, where)
        if r.exit == 0:
            fetched = {p.sha256 for p in parts if [q for q in requests if q.path in addresses[p.name]]}
            check_installed(kit, home, parts, maps=maps, before=before, fetched=fetched, planted=planted)
            break


def test_setup_list_cut_short_is_fetched_again(kit, wine, release_server):
    home = Home("user", kit, wine)
    parts = [kit.builder_part(NEW), tool_part(random.Random(1), "VelmorinBuilder-cpm-1.zip", "cpm")]
    rel = kit.publish(NEW, parts)
    # The connection breaks right after the first part's line: what arrived
    # reads as a list of one part.
    text = rel.text.encode()
    release_server.fault(release_server.link_path("nightly", LIST_NAME), cut(text.index(b"\npart ", 0) + 1 +
                                                                            len(parts[0].line()) + 1))

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    # The list was fetched again after the cut answer: the server saw the cut
    # request and a whole one.
    fetches = release_server.requests_for(release_server.link_path("nightly", LIST_NAME))
    assert len(fetches) == 2, fetches
    assert fetches[0].sent < len(text) and fetches[1].sent == len(text)
    check_installed(kit, home, parts, previous=None)


def python_pair():
    """Two archives of one tool, unpacked into one folder,
    VelmorinBuilder\\tools\\python: unchanged in an update, the first is
    taken over with the whole folder and the second with it."""
    return [Part("VelmorinBuilder-python-3.12.zip", zip_bytes({"VelmorinBuilder/tools/python/python.exe": b"3.12"})),
            Part("VelmorinBuilder-python-extras.zip",
                 zip_bytes({"VelmorinBuilder/tools/python/extras/tk.py": b"extras"}))]


def storm_messages(n):
    return {UNREACHABLE, LIST_FAILING, UNREADABLE} | part_messages(n)


def whole_versions(home, releases):
    """Every version folder that holds its installed record holds all the
    files of its release."""
    for tag, parts in releases.items():
        version = home.versions / tag
        if not (version / "installed.txt").exists():
            continue
        for rel, data in part_files(parts).items():
            assert (version / rel).read_bytes() == data, (tag, rel)


# Where a faulted run of the take-over storm may also stop hard: after a part
# was kept or unpacked, after the staged Builder was tested, and between
# publication and the records that make the new version current.
STOPS = ["part-1", "part-2", "part-3", "part-4", "tested", "swapped", "installed", "parts"]


@pytest.mark.parametrize("seed", SEEDS)
def test_fault_storm_over_a_take_over_and_the_old_tag(kit, wine, release_server, home_on_drive, seed):
    """An update that keeps two parts sharing one folder, and runs that go
    back to the old tag after a failed update, under faults and hard stops:
    no run leaves a version that counts as installed without all its files; a
    run that fails leaves the current version whole (per-user: it gets back
    the folders the run took over), a run stopped hard leaves it whole after
    the next run (a --launch, which then starts it); and the last, clean run
    installs the update whole. With maps, both releases are made by the
    tool, the update changes a file of the Builder and one of cpm, and the
    runs (to either tag) take pieces from the archives the earlier installs
    kept, some changed on disk, while the maps and ranges meet their faults;
    a hard stop may also fall in the middle of a part's download."""
    rng = random.Random(1000 + seed)
    drng = random.Random(f"maps {1000 + seed}")
    mapped = mapped_seed(seed)
    drive, home = home_on_drive("portable" if seed % 2 else "user")
    disk = random.Random(f"disk {1000 + seed}")
    pythons = python_pair()
    maps, planted, made = {}, {}, {}
    if mapped:
        libs = noise_files(drng, 8, 20_000, 90_000)
        cpm = noise_files(drng, 6, 20_000, 120_000)
        specs = {OLD: storm_specs(kit, OLD, libs, {"cpm": cpm}),
                 NEW: storm_specs(kit, NEW, changed(drng, libs, 1), {"cpm": changed(drng, cpm, 1)})}
        for tag in (OLD, NEW):
            # make refuses two parts that share a folder: the list names
            # them without maps.
            made[tag] = make_release(kit.server, kit.folder / f"made-{tag}", tag, specs[tag], unmapped=pythons)
            maps.update(made[tag].maps)
        releases = {tag: made[tag].parts for tag in (OLD, NEW)}
        publish(release_server, made[OLD])
    else:
        releases = {OLD: [kit.builder_part(OLD)] + pythons}
        kit.publish(OLD, releases[OLD])
    first = kit.install(home.args("--cli"))
    assert first.exit == 0, first
    if mapped:
        check_kept(home, releases[OLD], maps, set(), {p.sha256 for p in releases[OLD]}, "first install")
    else:
        releases[NEW] = ([kit.builder_part(NEW)] + [Part(p.name, p.data) for p in pythons]
                         + [tool_part(rng, "VelmorinBuilder-cpm-1.zip", "cpm")])
    stops = STOPS + (["download-1", "download-4"] if mapped else [])
    FIGURES["seeds"] += 1
    _, log_at = log_since(home, 0)
    current, previous = OLD, None
    mine = users_files(drive, home)

    for run in range(FAULTED_RUNS + 1):
        faulted = run < FAULTED_RUNS
        tag = NEW if run in (0, FAULTED_RUNS) else rng.choice((OLD, NEW))
        release_server.reset()
        for t in (OLD, NEW):
            if mapped:
                publish(release_server, made[t], also_nightly=(t == NEW))
            else:
                kit.publish(t, releases[t], also_nightly=(t == NEW))
        part_paths = {p.name: release_server.link_path(tag, p.name) for p in releases[tag]}
        fill = None
        if faulted:
            paths = [release_server.link_path(tag, LIST_NAME), release_server.api_path(tag)]
            if tag == NEW:
                paths += [release_server.link_path("nightly", LIST_NAME), release_server.api_path("nightly")]
            map_paths = [release_server.link_path(tag, p.name + ".map") for p in releases[tag] if p.sha256 in maps]
            if disk.random() < FILL_SHARE:
                asked = paths[2] if tag == NEW else paths[0]
                fill = plan_fill(disk, drive, [asked] + list(part_paths.values()) + map_paths)
            queue_faults(rng, release_server, paths, fill=fill)
            queue_faults(rng, release_server, list(part_paths.values()), ranged=True, fill=fill)
            if mapped:
                queue_delta_faults(drng, release_server, map_paths, list(part_paths.values()), fill=fill)
                if drng.random() < 0.3:
                    change_kept(drng, home, {p.sha256 for p in releases[tag]}, planted)
        seen = len(release_server.requests)
        before = {p.name for p in home.downloads.iterdir()} if home.downloads.exists() else set()
        env = {"VELMORIN_CRASH_AT": rng.choice(stops)} if faulted and rng.random() < 0.3 else {}
        fills = len(drive.fills)

        r = kit.install(home.args("--cli" if tag == NEW else f"--cli --tag {OLD}"), env=env)

        filled = len(drive.fills) > fills
        FIGURES["filled"] += filled
        requests = release_server.requests[seen:]
        lines, log_at = log_since(home, log_at)
        put, fell = pieces_used(lines)
        FIGURES["runs"] += 1
        FIGURES["faults"].update(q.action for q in requests if q.action)
        FIGURES["parts"].update({"put together": len(put)})
        FIGURES["parts"].update(fallback(why) for why in fell.values())
        where = f"seed {seed}, run {run + 1}, tag {tag}, {env}, {fill and (fill['path'], fill['leave'])}"
        message = None
        if mapped and not env:
            other = releases[OLD if tag == NEW else NEW]
            for k, p in enumerate(releases[tag], 1):
                if p.sha256 in maps:
                    FIGURES["parts"]["checked"] += check_put_together(
                        where, k, p, other[k - 1], before, planted, requests, part_paths[p.name],
                        release_server.link_path(tag, p.name + ".map"), put)
        # Stopped or failed after an answer of wrong bytes, a download keeps
        # them beside its record: nothing can tell them from the archive's
        # before its checksum, which the run that continues them checks (and
        # then starts the part over).
        keep_wrong_bytes(home, requests, planted)
        if r.exit == 99:
            assert env and r.stderr == b"", (where, r)
            FIGURES["outcomes"]["stopped"] += 1
            FIGURES["faults"]["stop"] += 1
        elif r.exit == 0:
            assert r.stderr == b"", (where, r)
            FIGURES["outcomes"]["installed on a filled drive" if filled else "installed"] += 1
            assert (home.versions / "current.txt").read_bytes() == tag.encode(), where
            assert (home.versions / tag / "installed.txt").read_bytes() == tag.encode(), where
            check_exact(home, tag, releases[tag], where)
            if tag != current:
                # An install (not a start of the version already current)
                # leaves downloads to the new version's parts.
                check_kept(home, releases[tag], maps, before, {
                    p.sha256 for p in releases[tag] if [q for q in requests if q.path == part_paths[p.name]]}, where,
                    planted)
                current, previous = tag, current
        else:
            assert r.exit == 1 and faulted, (where, r)
            message = r.err_text[len("error "):-1]
            # Only a run that met the full drive says so.
            full = filled and space_message(home.win, tag, len(releases[tag])).fullmatch(message)
            assert r.stderr == headless_error(message) and (message in storm_messages(len(releases[tag])) or full), (
                where, r)
            FIGURES["outcomes"]["drive full" if full else "failed"] += 1
        # The Builder changes with every release, so the current version's
        # Builder is never taken over: it always starts.
        assert (home.versions / "current.txt").read_bytes() == current.encode(), where
        assert builder_complete(home.versions / current / "VelmorinBuilder"), where
        # --launch is checked below after every run that did not install, on
        # a drive with its space back (the Builder's stand-in records its
        # start there).
        drive_checks(kit, drive, home, tag, len(releases[tag]), mine, {n for n in before if n.endswith(".zip")}, filled,
                     message, where, launch=False)
        if r.exit != 0:
            # After a hard stop, this start gives back what the run borrowed.
            assert_current_and_starts(kit, home, current, part_files(releases[current]), stopped_hard=r.exit == 99,
                                      where=where)
        whole_versions(home, releases)
        assert bad_downloads(home.downloads, {p.sha256: p.data for ps in releases.values() for p in ps}, maps,
                             planted) == [], (where, lines[-6:])
        if not faulted:
            assert r.exit == 0, (where, "the clean run failed", r)
            check_installed(kit, home, releases[NEW], previous=previous, maps=maps, planted=planted)
