"""Portable homes: the --portable option, the marker it writes, homes that
cannot be used, and VELMORIN_BUILDER_PORTABLE."""

import subprocess

import pytest

from harness import MARKER, headless_error, install_builder, pad_path, win_path, write_marker
from messages import HOME_UNAVAILABLE, OFFLINE, SETUP_CAPTION, UNREACHABLE


@pytest.mark.parametrize(
    "args, portable, passed",
    [
        ("--portable --launch", True, "--launch"),
        (" \t --portable \t --launch", True, "--launch"),
        ('"--portable" --launch', True, "--launch"),
        ("--portable\t--cli --launch x", True, "--cli --launch x"),
        ("--portablex --launch", False, "--portablex --launch"),
        ("--portable--launch", False, "--portable--launch"),
        ('"--portable"x --launch', False, '"--portable"x --launch'),
        ("--cli --portable --launch", False, "--cli --portable --launch"),
    ],
)
def test_portable_option(wine, tmp, args, portable, passed):
    # Both homes hold a complete Builder; the one that starts shows which home
    # the run chose. The folder beside the setup has no marker yet: only a
    # portable run writes one.
    setup = wine.place_setup(tmp / "setup")
    beside = tmp / "setup" / "VelmorinBuilder"
    portable_builder = install_builder(wine.build, beside, tag="p1")
    user_builder = install_builder(wine.build, wine.user_home, tag="u1")

    result = wine.run(setup, args)

    assert (result.exit, result.stderr) == (0, b"")
    builder, home = (portable_builder, win_path(beside)) if portable else (user_builder, wine.user_home_win)
    got = builder.only_record()
    assert got.cmdline == f'"{builder.win}" {passed}'
    assert got.getenv("VELMORIN_SETUP_BASE") == home
    assert got.getenv("VELMORIN_BUILDER_PORTABLE") == ("1" if portable else None)
    assert not (user_builder if portable else portable_builder).ran
    marker = beside / ".velmorin-portable"
    assert (marker.read_bytes() if marker.exists() else None) == (MARKER if portable else None)


def test_portable_run_creates_its_home_and_marker(wine, tmp):
    setup = wine.place_setup(tmp / "setup", which="test")

    wine.run(setup, "--portable --cli", env=OFFLINE, timeout=120)

    assert (tmp / "setup" / "VelmorinBuilder" / ".velmorin-portable").read_bytes() == MARKER
    assert not wine.user_home.exists()


def _immutable(folder):
    r = subprocess.run(["chattr", "+i", str(folder)], capture_output=True)
    if r.returncode != 0:
        pytest.skip(f"cannot make a folder unwritable here: {r.stderr.decode(errors='replace')}")


@pytest.mark.parametrize("window", [False, True], ids=["headless", "window"])
@pytest.mark.parametrize("kind", ["unwritable-folder", "file-in-place"])
def test_portable_home_that_cannot_be_made(wine, tmp, kind, window):
    # As root under Wine, permissions do not stop a write: the setup's folder
    # is made immutable instead, or a file takes the home folder's name.
    setup = wine.place_setup(tmp / "setup", which="test")
    if kind == "file-in-place":
        (tmp / "setup" / "VelmorinBuilder").write_bytes(b"a file")
    else:
        _immutable(tmp / "setup")

    args = "--portable" if window else "--portable --cli"
    pending = wine.start(setup, args, env=OFFLINE, timeout=60)
    box = wine.dismiss(SETUP_CAPTION) if window else None
    result = pending.wait()

    assert result.exit == 1
    if window:
        assert box is not None, result
        assert (box["text"], box["owner"], result.stderr) == (HOME_UNAVAILABLE, 0, b"")
    else:
        assert result.stderr == headless_error(HOME_UNAVAILABLE)
    if kind == "file-in-place":
        assert (tmp / "setup" / "VelmorinBuilder").read_bytes() == b"a file"
    else:
        assert sorted(p.name for p in (tmp / "setup").iterdir()) == [setup.name]


@pytest.mark.parametrize(
    "content, valid",
    [
        (b"Velmorin Builder portable home v1", True),
        (b"Velmorin Builder portable home v1\r\n", True),
        (b"Velmorin Builder portable home v1\r\n\r\n", False),
        (b"Velmorin Builder portable home v1 ", False),
        (b"velmorin builder portable home v1\n", False),
        (b"\r\n", False),
        (b"", False),
    ],
)
def test_portable_run_checks_an_existing_marker(wine, tmp, content, valid):
    setup = wine.place_setup(tmp / "setup", which="test")
    beside = tmp / "setup" / "VelmorinBuilder"
    builder = install_builder(wine.build, beside)
    write_marker(beside, content)

    result = wine.run(setup, "--portable --cli --launch", env=OFFLINE, timeout=120)

    assert (beside / ".velmorin-portable").read_bytes() == content
    if valid:
        assert (result.exit, result.stderr) == (0, b"")
        assert builder.only_record().getenv("VELMORIN_BUILDER_PORTABLE") == "1"
    else:
        assert (result.exit, result.stderr) == (1, headless_error(HOME_UNAVAILABLE))
        assert not builder.ran


@pytest.mark.parametrize("case", ["override-is-drive-root", "marker-at-drive-root"])
def test_drive_root_is_never_a_portable_home(wine, tmp, case):
    drive_folder = tmp / "drive"
    drive_folder.mkdir()
    with wine.drive(drive_folder) as letter:
        if case == "override-is-drive-root":
            setup = wine.place_setup(tmp / "setup", which="test")
            exe, args, env = setup, "--portable --cli", {"VELMORIN_SETUP_BASE": letter + "\\"}
        else:
            write_marker(drive_folder)
            wine.place_setup(drive_folder / "a", which="test")
            exe, args, env = f"{letter}\\a\\VelmorinBuilder-Setup.exe", "--cli", {}
        result = wine.run(exe, args, env={**OFFLINE, **env}, timeout=120)

    assert (result.exit, result.stderr) == (1, headless_error(HOME_UNAVAILABLE))
    marker = drive_folder / ".velmorin-portable"
    assert (marker.read_bytes() if marker.exists() else None) == (None if case.startswith("override") else MARKER)
    assert not (drive_folder / "VelmorinBuilder").exists()


@pytest.mark.parametrize("value", ["11", "yes", "0", ""])
def test_portable_variable_other_than_1_demands_nothing(wine, tmp, value):
    setup = wine.place_setup(tmp / "setup")
    builder = install_builder(wine.build, wine.user_home)

    result = wine.run(setup, "--cli --launch", env={"VELMORIN_BUILDER_PORTABLE": value})

    assert (result.exit, result.stderr) == (0, b"")
    got = builder.only_record()
    assert got.getenv("VELMORIN_SETUP_BASE") == wine.user_home_win
    assert got.getenv("VELMORIN_BUILDER_PORTABLE") is None


@pytest.mark.parametrize("window", [False, True], ids=["headless", "window"])
def test_portable_variable_1_refuses_a_per_user_home(wine, tmp, window):
    setup = wine.place_setup(tmp / "setup", which="test")
    builder = install_builder(wine.build, wine.user_home)

    pending = wine.start(setup, "--launch" if window else "--cli --launch",
                         env={**OFFLINE, "VELMORIN_BUILDER_PORTABLE": "1"}, timeout=60)
    box = wine.dismiss(SETUP_CAPTION) if window else None
    result = pending.wait()

    assert result.exit == 1
    if window:
        assert box is not None, result
        assert (box["text"], box["owner"], result.stderr) == (HOME_UNAVAILABLE, 0, b"")
    else:
        assert result.stderr == headless_error(HOME_UNAVAILABLE)
    assert not builder.ran


def test_portable_variable_1_with_a_portable_home(wine, tmp):
    setup = wine.place_setup(tmp / "setup")
    builder = install_builder(wine.build, tmp / "setup" / "VelmorinBuilder")

    result = wine.run(setup, "--portable --cli --launch", env={"VELMORIN_BUILDER_PORTABLE": "1"})

    assert (result.exit, result.stderr) == (0, b"")
    assert builder.only_record().getenv("VELMORIN_BUILDER_PORTABLE") == "1"


def test_portable_option_keeps_the_portable_home_discovery_finds(wine, tmp):
    # The Builder's own copy of the setup, three folders below its home.
    home = tmp / "Home"
    write_marker(home)
    builder = install_builder(wine.build, home, tag="0.9")
    setup = wine.place_setup(home / "versions" / "0.9" / "VelmorinBuilder")

    result = wine.run(setup, "--portable --cli --launch")

    assert (result.exit, result.stderr) == (0, b"")
    got = builder.only_record()
    assert got.getenv("VELMORIN_SETUP_BASE") == win_path(home)
    assert got.getenv("VELMORIN_BUILDER_PORTABLE") == "1"
    # No new home beside this copy of the setup.
    assert not (home / "versions" / "0.9" / "VelmorinBuilder" / "VelmorinBuilder").exists()


def test_portable_option_with_an_unmarked_override_marks_the_override(wine, tmp):
    setup = wine.place_setup(tmp / "setup", which="test")
    over = tmp / "elsewhere"

    result = wine.run(setup, "--portable --cli", env={**OFFLINE, "VELMORIN_SETUP_BASE": win_path(over)},
                      timeout=120)

    # The home is made and marked, and the run goes on in it: the install
    # then cannot reach a server (not a home that fails its own check).
    assert (result.exit, result.stderr) == (1, headless_error(UNREACHABLE)), result
    assert (over / ".velmorin-portable").read_bytes() == MARKER
    assert not (tmp / "setup" / "VelmorinBuilder").exists()
    assert not wine.user_home.exists()


@pytest.mark.parametrize("length, made", [(240, True), (241, False)])
def test_new_portable_home_at_the_length_limit(wine, tmp, length, made):
    # The marker's own path must fit in 259 characters.
    setup = wine.place_setup(tmp / "setup", which="test")
    over = pad_path(tmp, length, "h")
    assert len(win_path(over)) == length

    result = wine.run(setup, "--portable --cli", env={**OFFLINE, "VELMORIN_SETUP_BASE": win_path(over)},
                      timeout=120)

    if made:
        # The home is made and marked; the install then cannot reach a server.
        assert (result.exit, result.stderr) == (1, headless_error(UNREACHABLE)), result
        assert (over / ".velmorin-portable").read_bytes() == MARKER
    else:
        assert (result.exit, result.stderr) == (1, headless_error(HOME_UNAVAILABLE)), result
        assert not (over / ".velmorin-portable").exists()
