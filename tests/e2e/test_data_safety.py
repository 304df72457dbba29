"""Runs that must never lose an installed version, a part's files or anything
outside the versions folder: a tag in another case, records that point
elsewhere, trees whose paths grow past 259 characters by the layout's own
suffixes, a portable marker cut short, and two setups on one home at once.

Each test is named after the fault it shows; the Builder home is the per-user
one or a portable one beside the setup, as install_checks.Home makes it.
"""
import time
from dataclasses import replace

import pytest

from harness import REQUIRED, Recorder, pad_path, place_recorder, win_path
from install_checks import Home, archives_of, downloads_left
from messages import LOOKING, OFFLINE, STARTING, WAITING, downloading, kept, unpacking
from release_server import stall
from robust_checks import builder_complete, snapshot



def versions_left(home):
    return sorted(p.name for p in home.versions.iterdir())


def release_requests(kit, rel, part):
    return len(kit.requests(rel.paths[part.name]))


def launch_finds(kit, home, tag):
    """A start without installing (and without any server) finds and starts
    the Builder of this tag."""
    probe = kit.install(home.args("--cli --launch"), env=OFFLINE)
    assert (probe.exit, probe.stderr) == (0, b""), probe
    rec = Recorder(home.versions / tag / "VelmorinBuilder" / "VelmorinBuilder.exe").wait_record()
    assert rec.cmdline.endswith("\\VelmorinBuilder\\VelmorinBuilder.exe\" --cli --launch")


# ---- names that Windows takes for one folder ------------------------------------

@pytest.mark.parametrize("repair", [False, True], ids=["same-release", "repair"])
@pytest.mark.parametrize("kind", ["user", "portable"])
def test_tag_in_another_case_keeps_the_installed_version(kit, wine, kind, repair):
    home = Home(kind, kit, wine)
    builder = kit.builder_part("Beta-1")
    kit.publish("Beta-1", [builder])
    assert kit.install(home.args()).exit == 0
    # The same release again, its tag now written in lower case.
    again = replace(builder, url="")
    rel = kit.publish("beta-1", [again])

    r = kit.install(home.args("--cli --repair" if repair else "--cli"))

    assert (r.exit, r.stderr) == (0, b""), r
    # The part is not fetched again: a repair unpacks it from the archive the
    # first run kept.
    assert release_requests(kit, rel, again) == 0
    if repair:
        assert r.status == [LOOKING, unpacking(1, 1), STARTING]
    else:
        assert r.status == [LOOKING, STARTING]
    # One version folder, whichever spelling it has on disk, and records that
    # still find it.
    assert [n.lower() for n in versions_left(home)] == ["beta-1", "current.txt"]
    assert (home.versions / "current.txt").read_bytes() == b"Beta-1"
    folder = next(p for p in home.versions.iterdir() if p.is_dir())
    assert builder_complete(folder / "VelmorinBuilder")
    assert downloads_left(home.downloads) == archives_of(builder)
    assert Recorder(folder / "VelmorinBuilder" / "VelmorinBuilder.exe").ran
    launch_finds(kit, home, folder.name)


# ---- records that point outside versions ----------------------------------------

def _python(kit):
    return kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"python 3"},
                    dir="VelmorinBuilder/tools")


# case -> (record, its bytes): nothing a record says may reach outside versions.
HOSTILE_RECORDS = {
    "current-dotdot": ("current.txt", b".."),
    "current-dotdot-x": ("current.txt", b"..\\x"),
    "current-absolute": ("current.txt", b"Z:\\tmp"),
    "current-trailing-dot": ("current.txt", b"1.0."),
    "current-staging-name": ("current.txt", b"2.0.part"),
    "current-empty": ("current.txt", b""),
    "current-200-bytes": ("current.txt", b"1.0" + b"x" * 197),
    "previous-dotdot": ("previous.txt", b".."),
    "previous-dotdot-x": ("previous.txt", b"..\\x"),
    "previous-absolute": ("previous.txt", b"Z:\\tmp"),
    "previous-trailing-dot": ("previous.txt", b"1.0."),
    "previous-empty": ("previous.txt", b""),
    "previous-200-bytes": ("previous.txt", b"1.0" + b"x" * 197),
}


@pytest.mark.parametrize("record, content", HOSTILE_RECORDS.values(), ids=HOSTILE_RECORDS.keys())
def test_hostile_record_reaches_nothing_outside_versions(kit, wine, record, content):
    # A per-user home, where take-over moves folders.
    home = Home("user", kit, wine)
    python = _python(kit)
    kit.publish("1.0", [kit.builder_part("1.0"), python])
    assert kit.install(home.args()).exit == 0
    # What a record holding ".." or "..\x" would lead take-over to: a parts
    # record naming the python part, beside a user's folder of that name.
    for bait in (home.path, home.path / "x"):
        (bait / "VelmorinBuilder" / "tools" / "python").mkdir(parents=True)
        (bait / "VelmorinBuilder" / "tools" / "python" / "mine.txt").write_bytes(b"the user's")
        (bait / "parts.txt").write_bytes(python.sha256.encode() + b"\n")
    (home.versions / record).write_bytes(content)
    # (The run's log grows beside them.)
    outside = snapshot(home.path, skip=["versions", "downloads", "setup.log"])
    # The new release keeps the python part unchanged.
    builder = kit.builder_part("2.0")
    python_again = replace(python, url="")
    rel = kit.publish("2.0", [builder, python_again])

    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    # The python part comes from the installed version or, with no current
    # version to take it from, from the archive the first run kept.
    assert release_requests(kit, rel, python_again) == 0
    assert downloads_left(home.downloads) == archives_of(builder, python)
    assert snapshot(home.path, skip=["versions", "downloads", "setup.log"]) == outside
    assert (home.versions / "2.0" / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"python 3"
    assert not (home.versions / "2.0" / "VelmorinBuilder" / "tools" / "python" / "mine.txt").exists()
    assert (home.versions / "current.txt").read_bytes() == b"2.0"
    if record == "current.txt":
        # No current version to keep parts from. Of a long line the first 127
        # bytes count: a name inside versions that names no version of the
        # setup's, so it never becomes previous.txt's either.
        assert r.status == [LOOKING] + [downloading(1, 2), unpacking(1, 2), unpacking(2, 2), STARTING]
        assert not (home.versions / "previous.txt").exists()
        assert versions_left(home) == ["2.0", "current.txt"]
    else:
        assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2), kept(2, 2), STARTING]
        assert (home.versions / "previous.txt").read_bytes() == b"1.0"
        assert versions_left(home) == ["2.0", "current.txt", "previous.txt"]


# case -> (current.txt, where a start that followed it would look for the
#          Builder, relative to the home)
LAUNCH_RECORDS = {
    "dotdot": (b"..", "VelmorinBuilder"),
    "dotdot-x": (b"..\\x", "x/VelmorinBuilder"),
    "staging-name": (b"1.0.part", "versions/1.0.part/VelmorinBuilder"),
}


@pytest.mark.parametrize("content, decoy", LAUNCH_RECORDS.values(), ids=LAUNCH_RECORDS.keys())
def test_launch_never_follows_a_record_outside_the_versions(kit, wine, content, decoy):
    home = Home("portable", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])
    assert kit.install(home.args()).exit == 0
    # A complete Builder where the record would lead the start.
    folder = home.path / decoy
    exe = place_recorder(wine.build, folder / "VelmorinBuilder.exe")
    for name in REQUIRED:
        (folder / name).write_bytes(b"decoy")
    (home.versions / "current.txt").write_bytes(content)

    probe = kit.install(home.args("--cli --launch"), env=OFFLINE)

    # Nothing to start without installing; the install cannot reach a server.
    assert probe.exit == 1, probe
    assert not exe.ran


# ---- trees whose paths grow past 259 characters ---------------------------------

def _deep_file(version):
    """A file in the version whose Windows path has exactly 259 characters,
    as a Builder's own cache can leave one."""
    folder = pad_path(version / "VelmorinBuilder" / "cache", 257, name_char="c")
    folder.mkdir(parents=True)
    (folder / "f").write_bytes(b"cache")
    assert len(win_path(folder / "f")) == 259


# case -> (home, the tag of the first round, its options); the second round
# repairs the version that the first left.
CASES_LONG = {
    "portable-repair": ("portable", "1.0", "--cli --repair"),
    "portable-update": ("portable", "2.0", "--cli"),
    "user-update": ("user", "2.0", "--cli"),
    "user-repair": ("user", "1.0", "--cli --repair"),
}


@pytest.mark.parametrize("kind, tag, args", CASES_LONG.values(), ids=CASES_LONG.keys())
def test_version_with_259_character_paths_is_replaced_again_and_again(kit, wine, kind, tag, args):
    home = Home(kind, kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])
    assert kit.install(home.args()).exit == 0
    if tag != "1.0":
        kit.publish(tag, [kit.builder_part(tag)])

    for turn, options in enumerate([args, "--cli --repair"]):
        # The backup (".rollback-<pid>-<ticks>") or the ".gone" name makes this
        # path longer than Windows' 259 characters.
        _deep_file(home.versions / (home.versions / "current.txt").read_text())

        r = kit.install(home.args(options))

        assert (r.exit, r.stderr) == (0, b""), (turn, r)
        left = [tag, "current.txt"] + (["previous.txt"] if tag != "1.0" else [])
        assert versions_left(home) == sorted(left), turn
        assert not (home.versions / tag / "VelmorinBuilder" / "cache").exists(), turn
        assert builder_complete(home.versions / tag / "VelmorinBuilder"), turn


# ---- the portable marker ---------------------------------------------------------

def test_marker_write_stopped_leaves_no_partial_marker(kit, wine):
    home = Home("portable", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])

    stop = kit.install(home.args(), env={"VELMORIN_CRASH_AT": "marker"})

    assert (stop.exit, stop.stderr) == (99, b""), stop
    # The marker is whole or absent: a partial one would make the folder
    # "invalid" for every later run.
    assert not (home.path / ".velmorin-portable").exists()

    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    assert (home.path / ".velmorin-portable").read_bytes() == b"Velmorin Builder portable home v1\n"
    assert versions_left(home) == ["1.0", "current.txt"]


# ---- two setups on one home -----------------------------------------------------

@pytest.mark.parametrize("kind", ["user", "portable"])
def test_two_setups_started_a_moment_apart_both_start_the_builder(kit, wine, release_server, kind):
    home = Home(kind, kit, wine)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    # The first run's download stalls, so that the second starts while the
    # first holds the home.
    release_server.fault(rel.paths[builder.name], stall(5))

    first = kit.start(home.args())
    deadline = time.monotonic() + 60
    while downloading(1, 1) not in (first.status_log.read_text(encoding="utf-8")
                                     if first.status_log.exists() else ""):
        assert time.monotonic() < deadline, "the first run never began its download"
        time.sleep(0.05)
    second = kit.start(home.args())
    a, b = first.wait(), second.wait()

    assert (a.exit, a.stderr) == (0, b""), a
    assert (b.exit, b.stderr) == (0, b""), b
    second_status = second.status_log.read_text(encoding="utf-8").splitlines()
    assert second_status == [WAITING, LOOKING, STARTING]
    assert versions_left(home) == ["1.0", "current.txt"]
    assert builder_complete(home.versions / "1.0" / "VelmorinBuilder")
    assert (home.versions / "1.0" / "installed.txt").read_bytes() == b"1.0"
    assert downloads_left(home.downloads) == archives_of(builder)
    assert len(Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").records()) == 2
    assert len(release_server.requests_for(rel.paths[builder.name])) == 1


def test_two_portable_runs_that_create_one_home_both_end_portable(kit, wine):
    home = Home("portable", kit, wine)
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])

    runs = [kit.start(home.args()), kit.start(home.args())]
    results = [p.wait() for p in runs]

    for r in results:
        assert (r.exit, r.stderr) == (0, b""), r
    assert (home.path / ".velmorin-portable").read_bytes() == b"Velmorin Builder portable home v1\n"
    assert versions_left(home) == ["1.0", "current.txt"]
    recs = Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").records()
    assert len(recs) == 2
    assert all(rec.getenv("VELMORIN_BUILDER_PORTABLE") == "1" for rec in recs)
    # No temporary marker left behind by either run.
    assert sorted(p.name for p in home.path.iterdir()) == [".velmorin-portable", "downloads", "setup.log", "versions"]
    assert downloads_left(home.downloads) == archives_of(builder)


# ---- names that the real tar writes and Windows reaches only in the long form ----

# bsdtar writes device names as they are; plain Win32 paths cannot delete
# them (Windows takes "con" for the console), only the \\?\ form can.
ODD_NAMES = {"odd/con": b"device", "odd/aux/x.txt": b"device folder", "odd/nul.txt": b"device with a suffix"}


@pytest.mark.parametrize("kind", ["user", "portable"])
def test_version_with_names_only_the_long_form_reaches_is_replaced(kit, wine, kind):
    home = Home(kind, kit, wine)
    top = "VelmorinBuilder-1.0"
    kit.publish("1.0", [kit.builder_part("1.0", extra={f"{top}/{n}": d for n, d in ODD_NAMES.items()})])
    assert kit.install(home.args()).exit == 0
    odd = home.versions / "1.0" / "VelmorinBuilder"
    assert {n: (odd / n).read_bytes() for n in ODD_NAMES} == ODD_NAMES

    # A repair replaces the folder (per-user: deletes it before staging), an
    # update removes it after publishing the new version.
    r = kit.install(home.args("--cli --repair"))

    assert (r.exit, r.stderr) == (0, b""), r
    assert versions_left(home) == ["1.0", "current.txt"]
    kit.publish("2.0", [kit.builder_part("2.0")])

    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    assert versions_left(home) == ["2.0", "current.txt", "previous.txt"]
