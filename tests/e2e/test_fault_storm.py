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

VELMORIN_STORM_RUNS sets the number of seeds (6 by default); the figures are
printed at the end of the module.
"""
import io
import os
import random
import zipfile
from collections import Counter

import pytest

from harness import Recorder, headless_error
from install_checks import (LOOKING, Home, asset_path, checksum_differs, download_failed, installed_by_hand,
                            server_failing)
from release_server import cut, ignore_range, range_416, reset, stall, status, wrong_bytes, wrong_range
from releases import LIST_NAME, Part, zip_bytes
from robust_checks import (LIST_FAILING, OFFLINE, UNREACHABLE, UNREADABLE, bad_archives, builder_complete,
                           part_messages, version_problems)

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

FIGURES = {"seeds": 0, "runs": 0, "faults": Counter(), "outcomes": Counter()}


@pytest.fixture(scope="module", autouse=True)
def figures(request):
    yield
    if not FIGURES["runs"]:
        return
    faults = FIGURES["faults"]
    line = (f"fault storm: {FIGURES['seeds']} seeds, {FIGURES['runs']} runs, {sum(faults.values())} faults met "
            f"({', '.join(f'{k} {v}' for k, v in sorted(faults.items()))}); outcomes: "
            f"{', '.join(f'{k} {v}' for k, v in sorted(FIGURES['outcomes'].items()))}")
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


def queue_faults(rng, server, paths, ranged=False):
    """A random run of faults for each address; most runs of them are short
    enough for the retries, a few are not. ranged: the addresses of parts,
    whose downloads are continued."""
    for path in paths:
        size = len(server.content(path) or b"")
        count = rng.choice((0, 1, 2, 4, 6, 8))
        server.fault(path, *[random_fault(rng, size, ranged) for _ in range(count)])


def part_files(parts):
    """{path in the version folder: bytes} of the unpacked parts."""
    files = {}
    for p in parts:
        with zipfile.ZipFile(io.BytesIO(p.data)) as z:
            for name in z.namelist():
                pieces = name.split("/")
                if pieces[0] == p.rename_from:
                    pieces[0] = p.rename_to
                files["/".join(pieces)] = z.read(name)
    return files


def check_home(home, parts):
    """What any run leaves: whole versions only, a current version that
    starts, verified archives and beginnings of them only."""
    assert version_problems(home.versions) == []
    current = (home.versions / "current.txt").read_bytes().decode()
    assert builder_complete(home.versions / current / "VelmorinBuilder"), current
    assert bad_archives(home.downloads, {p.sha256: p.data for p in parts}) == []


def check_installed(home, parts, previous=OLD):
    assert sorted(p.name for p in home.versions.iterdir()) == sorted(
        [NEW, "current.txt"] + (["previous.txt"] if previous else []))
    assert (home.versions / "current.txt").read_bytes() == NEW.encode()
    if previous:
        assert (home.versions / "previous.txt").read_bytes() == previous.encode()
    version = home.versions / NEW
    for rel, data in part_files(parts).items():
        assert (version / rel).read_bytes() == data, rel
    assert not home.downloads.exists()
    started = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").records()[-1]
    assert started.cmdline == f'"{home.builder_exe_win(NEW)}" --cli'


@pytest.mark.parametrize("seed", SEEDS)
def test_fault_storm(kit, wine, release_server, seed):
    rng = random.Random(seed)
    home = Home("portable" if seed % 2 else "user", kit, wine)
    installed_by_hand(wine.build, home, OLD)
    parts = [kit.builder_part(NEW), tool_part(rng, "VelmorinBuilder-cpm-1.zip", "cpm"),
             tool_part(rng, "VelmorinBuilder-emsdk-3.zip", "emsdk")]
    FIGURES["seeds"] += 1

    for run in range(FAULTED_RUNS + 1):
        faulted = run < FAULTED_RUNS
        if run in (0, FAULTED_RUNS):
            # The clean run starts from a server without queued faults.
            release_server.reset()
            rel = kit.publish(NEW, parts)
            addresses = {p.name: [rel.paths[p.name], asset_path(release_server, NEW, p.name)] for p in parts}
            list_paths = [rel.list_path, release_server.link_path("nightly", LIST_NAME),
                          asset_path(release_server, "nightly", LIST_NAME), release_server.api_path("nightly"),
                          release_server.api_path(NEW)]
        if faulted:
            queue_faults(rng, release_server, list_paths)
            queue_faults(rng, release_server, [a for p in parts for a in addresses[p.name]], ranged=True)
        kept = {p.name for p in parts if (home.downloads / f"{p.sha256}.zip").exists()}
        seen = len(release_server.requests)

        r = kit.install(home.args("--cli"))

        requests = release_server.requests[seen:]
        FIGURES["runs"] += 1
        FIGURES["faults"].update(q.action for q in requests if q.action)
        where = f"seed {seed}, run {run + 1}"
        if r.exit == 0:
            assert r.stderr == b"", (where, r)
            FIGURES["outcomes"]["installed"] += 1
        else:
            assert r.exit == 1, (where, r)
            message = r.err_text[len("error "):-1]
            assert r.stderr == headless_error(message) and message in MESSAGES, (where, r)
            assert faulted, (where, "the clean run failed", r)
            FIGURES["outcomes"][MESSAGES[message]] += 1
        check_home(home, parts)
        # An archive verified by an earlier run is used again, not fetched.
        for name in kept:
            assert not [q for q in requests if q.path in addresses[name]], (where, name)
        if r.exit == 0:
            check_installed(home, parts)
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
    check_installed(home, parts, previous=None)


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


def whole_current(home, releases, current, where):
    """The current version counts as installed and holds every file of its
    release."""
    version = home.versions / current
    assert (home.versions / "current.txt").read_bytes() == current.encode(), where
    assert (version / "installed.txt").read_bytes() == current.encode(), where
    assert not (version / ".velmorin-lent").exists(), where
    for rel, data in part_files(releases[current]).items():
        assert (version / rel).read_bytes() == data, (where, rel)


def launch_starts_current(kit, home, releases, current, where):
    """--launch with no server to fall back on starts the current version's
    Builder, with all its parts there."""
    probe = kit.install(home.args("--cli --launch"), env=OFFLINE)
    assert (probe.exit, probe.stderr) == (0, b""), (where, probe)
    started = Recorder(home.versions / current / "VelmorinBuilder" / "VelmorinBuilder.exe").records()[-1]
    assert started.cmdline == f'"{home.builder_exe_win(current)}" --cli --launch', where
    whole_current(home, releases, current, where)


@pytest.mark.parametrize("seed", SEEDS)
def test_fault_storm_over_a_take_over_and_the_old_tag(kit, wine, release_server, seed):
    """An update that keeps two parts sharing one folder, and runs that go
    back to the old tag after a failed update, under faults and hard stops:
    no run leaves a version that counts as installed without all its files; a
    run that fails leaves the current version whole (per-user: it gets back
    the folders the run took over), a run stopped hard leaves it whole after
    the next run (a --launch, which then starts it); and the last, clean run
    installs the update whole."""
    rng = random.Random(1000 + seed)
    home = Home("portable" if seed % 2 else "user", kit, wine)
    pythons = python_pair()
    releases = {OLD: [kit.builder_part(OLD)] + pythons}
    kit.publish(OLD, releases[OLD])
    assert kit.install(home.args("--cli")).exit == 0
    releases[NEW] = ([kit.builder_part(NEW)] + [Part(p.name, p.data) for p in pythons]
                     + [tool_part(rng, "VelmorinBuilder-cpm-1.zip", "cpm")])
    FIGURES["seeds"] += 1
    current, previous = OLD, None

    for run in range(FAULTED_RUNS + 1):
        faulted = run < FAULTED_RUNS
        tag = NEW if run in (0, FAULTED_RUNS) else rng.choice((OLD, NEW))
        release_server.reset()
        published = {t: kit.publish(t, releases[t], also_nightly=(t == NEW)) for t in (OLD, NEW)}
        if faulted:
            rel = published[tag]
            paths = [rel.list_path, release_server.api_path(tag)]
            if tag == NEW:
                paths += [release_server.link_path("nightly", LIST_NAME), release_server.api_path("nightly")]
            queue_faults(rng, release_server, paths)
            queue_faults(rng, release_server, [rel.paths[p.name] for p in releases[tag]], ranged=True)
        seen = len(release_server.requests)
        env = {"VELMORIN_CRASH_AT": rng.choice(STOPS)} if faulted and rng.random() < 0.3 else {}

        r = kit.install(home.args("--cli" if tag == NEW else f"--cli --tag {OLD}"), env=env)

        FIGURES["runs"] += 1
        FIGURES["faults"].update(q.action for q in release_server.requests[seen:] if q.action)
        where = f"seed {seed}, run {run + 1}, tag {tag}, {env}"
        if r.exit == 99:
            assert env and r.stderr == b"", (where, r)
            FIGURES["outcomes"]["stopped"] += 1
            FIGURES["faults"]["stop"] += 1
        elif r.exit == 0:
            assert r.stderr == b"", (where, r)
            FIGURES["outcomes"]["installed"] += 1
            assert (home.versions / "current.txt").read_bytes() == tag.encode(), where
            assert (home.versions / tag / "installed.txt").read_bytes() == tag.encode(), where
            if tag != current:
                current, previous = tag, current
        else:
            assert r.exit == 1 and faulted, (where, r)
            message = r.err_text[len("error "):-1]
            assert r.stderr == headless_error(message) and message in storm_messages(len(releases[tag])), (
                where, r)
            FIGURES["outcomes"]["failed"] += 1
        # The Builder changes with every release, so the current version's
        # Builder is never taken over: it always starts.
        assert (home.versions / "current.txt").read_bytes() == current.encode(), where
        assert builder_complete(home.versions / current / "VelmorinBuilder"), where
        if r.exit == 1:
            whole_current(home, releases, current, where)
        if r.exit != 0:
            launch_starts_current(kit, home, releases, current, where)
        whole_versions(home, releases)
        assert bad_archives(home.downloads, {p.sha256: p.data for ps in releases.values() for p in ps}) == [], where
        if not faulted:
            assert r.exit == 0, (where, "the clean run failed", r)
            check_installed(home, releases[NEW], previous=previous)
