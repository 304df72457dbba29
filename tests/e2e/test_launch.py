"""Starting an installed Builder without installing: which installations
count as complete, and that the setup does not wait for what it starts.

The game-launcher mode shows a miss directly: when the installed Builder is
not complete, the launcher starts the game instead, with exit code 0 and
without any network."""

import pytest

from harness import REQUIRED, install_builder, make_game, win_path


def _no_record(home):
    (home / "versions" / "current.txt").unlink()


def _empty_exe(home):
    (home / "versions" / "1.0.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").write_bytes(b"")


def _no_exe(home):
    (home / "versions" / "1.0.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").unlink()


# (installation, what starts)
INSTALLS = {
    "complete": (dict(), "builder"),
    "name-then-crlf-and-more": (dict(current=b"1.0.0\r\nsomething else"), "builder"),
    "name-of-all-allowed-characters": (dict(tag="Az09._+-"), "builder"),
    # Only the first 127 bytes of the record are read.
    "record-of-200-bytes": (dict(tag="a" * 127, current=b"a" * 200), "builder"),
    "no-record": (dict(after=_no_record), "game"),
    "empty-record": (dict(current=b""), "game"),
    "record-starts-with-line-end": (dict(tag="x", current=b"\r\nx"), "game"),
    "name-starts-with-dot": (dict(tag=".x"), "game"),
    "name-with-slash": (dict(tag="a/b"), "game"),
    "name-with-backslash": (dict(tag="a/b", current=b"a\\b\n"), "game"),
    "name-with-space": (dict(tag="a b"), "game"),
    "first-required-missing": (dict(missing=[REQUIRED[0]]), "game"),
    "last-required-missing": (dict(missing=[REQUIRED[-1]]), "game"),
    "last-required-empty": (dict(empty=[REQUIRED[-1]]), "game"),
    "last-required-is-a-folder": (dict(folders=[REQUIRED[-1]]), "game"),
    "builder-exe-empty": (dict(after=_empty_exe), "game"),
    "builder-exe-missing": (dict(after=_no_exe), "game"),
}


@pytest.mark.parametrize("case", list(INSTALLS))
def test_launcher_starts_only_a_complete_builder(wine, tmp, case):
    opts, starts = INSTALLS[case]
    opts = dict(opts)
    after = opts.pop("after", None)
    home = tmp / "home"
    builder = install_builder(wine.build, home, **opts)
    if after:
        after(home)
    folder = tmp / "game"
    game = make_game(wine.build, folder)
    setup = wine.place_setup(folder, "velmorin.exe")

    result = wine.run(setup, env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (result.exit, result.stderr) == (0, b"")
    assert (builder.ran, game.ran) == (starts == "builder", starts == "game")
    if starts == "builder":
        got = builder.only_record()
        assert got.cmdline == f'"{builder.win}" --launch "{win_path(folder)}"'
        assert got.cwd == win_path(builder.path.parent)


@pytest.mark.parametrize("case", ["no-record", "last-required-missing"])
def test_headless_launch_miss_goes_on_to_the_install_run(wine, tmp, case):
    # The test build, with the setup list at a closed port: the install run
    # fails fast instead of asking the real release server.
    home = tmp / "home"
    if case == "no-record":
        builder = install_builder(wine.build, home)
        _no_record(home)
    else:
        builder = install_builder(wine.build, home, missing=[REQUIRED[-1]])
    setup = wine.place_setup(tmp / "setup", which="test")

    result = wine.run(setup, "--cli --launch", timeout=120,
                      env={"VELMORIN_SETUP_BASE": win_path(home),
                           "VELMORIN_SETUP_LIST": "https://localhost:1/velmorin-setup.txt"})

    assert result.exit == 1
    assert result.stderr.startswith(b"error ") and result.stderr.endswith(b"\n")
    assert not builder.ran


@pytest.mark.parametrize("mode", ["headless-launch", "launcher-to-builder", "launcher-to-game"])
def test_setup_does_not_wait_for_what_it_starts(wine, tmp, mode):
    # The stand-in keeps running until the test lets it go; a setup that
    # waited for it would run into the time limit.
    folder = tmp / "game"
    home = tmp / "home"
    if mode == "launcher-to-game":
        child = make_game(wine.build, folder)
    else:
        child = install_builder(wine.build, home)
    name = "VelmorinBuilder-Setup.exe" if mode == "headless-launch" else "velmorin.exe"
    setup = wine.place_setup(folder, name)
    child.hold()
    try:
        result = wine.run(setup, "--cli --launch" if mode == "headless-launch" else "",
                          env={"VELMORIN_SETUP_BASE": win_path(home)}, timeout=20, drain=0)
        assert (result.timed_out, result.exit, result.stderr) == (False, 0, b"")
        child.wait_record()
    finally:
        child.release()
