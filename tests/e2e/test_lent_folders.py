"""A per-user update moves the folders of its unchanged parts out of the
installed version into the new one's staging folder: the installed version
lends them. An update that does not get as far as making the new version
current gives them back: when it fails, when its window is closed, and after
a hard stop at the next run of any kind (an install, --launch, a game's
launcher). The installed version is then exactly as it was, and starts with
all its parts; a second failing run changes nothing of that.

The release is the one of the hostile review that found the fault: two tool
parts, unchanged and listed first, and a Builder part that changes.
"""
import subprocess
import time

import pytest

from harness import Recorder, headless_error, unlock_tree, win_path
from install_checks import BUILDER_RUN, Home, assert_current_and_starts, asset_path
from messages import (LOOKING, NO_SETUP_FILES, OFFLINE, STARTING, download_failed, downloading, kept, server_failing,
                      tar_failure, tar_refusal, unpacking)
from release_server import stall, status
from robust_checks import snapshot

TOOLS = ["VelmorinBuilder/tools/python", "VelmorinBuilder/tools/cpm"]


def release(kit, tag, builder=None):
    # The Builder's archive has VelmorinBuilder as its top folder: the tools
    # come first and make that folder, so a rename could not follow.
    return [kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"python 3", "python/lib/os.py": b"nt"},
                     dir="VelmorinBuilder/tools"),
            kit.part("VelmorinBuilder-cpm-1.zip", {"cpm/cpm.cmake": b"cpm 1"}, dir="VelmorinBuilder/tools"),
            builder or kit.builder_part(tag, top="VelmorinBuilder")]


def installed(kit, wine):
    """Release 1.0 installed per-user by the setup; its Builder's record of
    that start is dropped. Gives the home and a snapshot of the version."""
    home = Home("user", kit, wine)
    kit.publish("1.0", release(kit, "1.0"))
    r = kit.install(home.args())
    assert (r.exit, r.stderr) == (0, b""), r
    Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").record_file.unlink()
    return home, snapshot(home.versions / "1.0")


def assert_whole_and_starts(kit, home, before):
    """The installed version is as it was, current and whole, no Builder
    started since, and --launch (no server reachable) starts its Builder;
    the tools are there for it."""
    assert snapshot(home.versions / "1.0") == before
    builder = Recorder(home.versions / "1.0" / BUILDER_RUN)
    assert builder.records() == []
    assert_current_and_starts(kit, home, "1.0")
    builder.record_file.unlink()
    assert snapshot(home.versions / "1.0") == before


def lent_away(home):
    """The tools are out of the installed version (the run took them)."""
    return not any((home.versions / "1.0" / t).exists() for t in TOOLS)


def _download_fails(kit, published):
    kit.server.fault(published.paths["VelmorinBuilder-2.0.zip"], status(404))
    return download_failed(3, 3)


def _server_keeps_failing(kit, published):
    # Every attempt, on the part's address and on the one the release API
    # gives.
    name = "VelmorinBuilder-2.0.zip"
    for path in (published.paths[name], asset_path(kit.server, "2.0", name)):
        kit.server.fault(path, *[status(503)] * 8)
    return server_failing(3, 3)


FAILURES = {"download-404": _download_fails, "server-failing": _server_keeps_failing}


@pytest.mark.parametrize("failure", ["download-404", "server-failing", "unpack"])
def test_a_failed_update_gives_the_kept_folders_back(kit, wine, failure):
    home, before = installed(kit, wine)
    if failure == "unpack":
        builder = kit.builder_part("2.0", top="VelmorinBuilder", extra={"../outside.txt": b"x"})
        published = kit.publish("2.0", release(kit, "2.0", builder))
        message = tar_failure(3, 3, home.archive_win(builder), home.staging_win("2.0"), tar_refusal("../outside.txt"))
    else:
        published = kit.publish("2.0", release(kit, "2.0"))

    # The second failing run used to find nothing to give back.
    for attempt in range(2):
        if failure != "unpack":
            message = FAILURES[failure](kit, published)

        r = kit.install(home.args())

        assert (r.exit, r.stderr) == (1, headless_error(message)), (attempt, r)
        # Both tools were taken before the Builder part failed.
        assert r.status[:3] == [LOOKING, kept(1, 3), kept(2, 3)], r.status
        if failure == "unpack":
            # The archive verified by the first run is used again.
            expected = [downloading(3, 3), unpacking(3, 3)] if attempt == 0 else [unpacking(3, 3)]
            assert r.status[3:] == expected, r.status
        assert_whole_and_starts(kit, home, before)

    # Once the server serves the part, the update takes the tools over again.
    kit.server.reset()
    published = kit.publish("2.0", release(kit, "2.0"))
    r = kit.install(home.args())
    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, kept(1, 3), kept(2, 3), downloading(3, 3), unpacking(3, 3), STARTING]
    assert sorted(p.name for p in home.versions.iterdir()) == ["2.0", "current.txt", "previous.txt"]
    assert (home.versions / "2.0" / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"python 3"
    assert (home.versions / "2.0" / "VelmorinBuilder" / "tools" / "cpm" / "cpm.cmake").read_bytes() == b"cpm 1"


def test_a_window_closed_during_the_update_gives_the_kept_folders_back(kit, wine):
    home, before = installed(kit, wine)
    published = kit.publish("2.0", release(kit, "2.0"))
    # The Builder part's answer waits long enough for the window to be closed.
    kit.server.fault(published.paths["VelmorinBuilder-2.0.zip"], stall(60))

    pending = kit.start("")
    deadline = time.monotonic() + 60
    while downloading(3, 3) not in (pending.status_log.read_text(encoding="utf-8").splitlines()
                                    if pending.status_log.exists() else []):
        assert time.monotonic() < deadline, "the run never reached the Builder part"
        time.sleep(0.1)
    assert lent_away(home)
    closed = wine.inspect("close", "VelmorinSetup", "10000")
    r = pending.wait()

    assert closed == {"found": True, "closed": True}, closed
    assert (r.exit, r.stderr) == (1, b""), r
    assert_whole_and_starts(kit, home, before)


def _heal_by_launch(kit, wine, home):
    r = kit.install(home.args("--cli --launch"), env=OFFLINE)
    assert (r.exit, r.stderr) == (0, b""), r
    builder = Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe")
    assert builder.only_record().cmdline == f'"{home.builder_exe_win("1.0")}" --cli --launch'
    builder.record_file.unlink()


def _heal_by_game(kit, wine, home):
    game = kit.folder / "My Game"
    setup = wine.place_setup(game, "velmorin.exe", which="test")
    r = wine.run(setup, "")
    assert (r.exit, r.stderr) == (0, b""), r
    builder = Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe")
    assert builder.only_record().cmdline == f'"{home.builder_exe_win("1.0")}" --launch "{win_path(game)}"'
    builder.record_file.unlink()


def _heal_by_failing_install(kit, wine, home):
    # The release is gone from the server: the run fails at its first step,
    # and has given the folders back before it.
    kit.server.reset()
    r = kit.install(home.args())
    assert (r.exit, r.stderr) == (1, headless_error(NO_SETUP_FILES)), r


HEALERS = {"launch": _heal_by_launch, "game": _heal_by_game, "install": _heal_by_failing_install}


@pytest.mark.parametrize("step, healer", [("part-2", "launch"), ("part-2", "game"), ("part-2", "install"),
                                          ("tested", "install"), ("parts", "launch")])
def test_a_hard_stop_is_healed_by_the_next_run_of_any_kind(kit, wine, step, healer):
    home, before = installed(kit, wine)
    kit.publish("2.0", release(kit, "2.0"))
    r = kit.install(home.args(), env={"VELMORIN_CRASH_AT": step})
    assert r.exit == 99, r
    assert lent_away(home)
    assert (home.versions / "current.txt").read_bytes() == b"1.0"

    HEALERS[healer](kit, wine, home)

    assert_whole_and_starts(kit, home, before)
    if step == "parts":
        # Published but never current: it gave its tools back, and no longer
        # counts as installed.
        assert not (home.versions / "2.0" / "installed.txt").exists()
    # The next update takes the tools over again and finishes the job.
    kit.server.reset()
    kit.publish("2.0", release(kit, "2.0"))
    r = kit.install(home.args())
    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status[:3] == [LOOKING, kept(1, 3), kept(2, 3)], r.status
    assert sorted(p.name for p in home.versions.iterdir()) == ["2.0", "current.txt", "previous.txt"]
    assert (home.versions / "2.0" / "installed.txt").read_bytes() == b"2.0"


def test_folders_that_cannot_go_back_stop_the_next_run_before_it_deletes_anything(kit, wine):
    home, before = installed(kit, wine)
    kit.publish("2.0", release(kit, "2.0"))
    r = kit.install(home.args(), env={"VELMORIN_CRASH_AT": "part-2"})
    assert r.exit == 99, r
    # Another program holds the staging folder's tools: nothing moves out.
    held = home.versions / "2.0.part" / "VelmorinBuilder" / "tools"
    subprocess.run(["chattr", "+i", str(held)], check=True)
    try:
        staged = snapshot(home.versions / "2.0.part")
        message = (f"The installed version in {home.win}\\versions lent folders to an update that did not finish, "
                   "and they could not be moved back. Close the programs that use them, then run the setup again.")

        # --launch finds the installed version not whole and goes on to
        # install, which stops before it changes anything.
        for args in ("--cli --launch", "--cli"):
            r = kit.install(home.args(args))

            assert (r.exit, r.stderr) == (1, headless_error(message)), (args, r)
            assert snapshot(home.versions / "2.0.part") == staged
            assert lent_away(home)
            assert not Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran
    finally:
        unlock_tree(home.versions)

    _heal_by_launch(kit, wine, home)
    assert_whole_and_starts(kit, home, before)
