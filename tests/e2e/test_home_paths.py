"""Path lengths under a portable home: a path of 259 characters is used, one
of 260 ends the run with a message; under a per-user home the start of the
installed Builder just does not happen.

The runs use the game-launcher mode where they can: when the installed
Builder is not started, the launcher starts the game, so a run that passed a
path check shows it with exit code 0 and no network is involved."""

import pytest

from harness import headless_error, install_builder, make_game, pad_path, win_path, write_marker
from messages import HOME_UNAVAILABLE, PATH_TOO_LONG, SETUP_CAPTION, home_path_too_long

# "\versions\" and "\VelmorinBuilder\VelmorinBuilder.exe" around the tag.
EXE_AROUND_TAG = len("\\versions\\") + len("\\VelmorinBuilder\\VelmorinBuilder.exe")


def _home(tmp, length, marked=True):
    home = pad_path(tmp, length, "h")
    if marked:
        write_marker(home)
    else:
        home.mkdir(parents=True)
    return home


def _launcher(wine, tmp):
    folder = tmp / "g"
    return wine.place_setup(folder, "velmorin.exe"), make_game(wine.build, folder)


@pytest.mark.parametrize("length, fits", [(238, True), (239, False)])
def test_current_record_path_at_the_limit(wine, tmp, length, fits):
    home = _home(tmp, length)
    assert len(win_path(home) + "\\versions\\current.txt") == length + 21
    setup, game = _launcher(wine, tmp)

    pending = wine.start(setup, env={"VELMORIN_SETUP_BASE": win_path(home)}, timeout=60)
    box = None if fits else wine.dismiss(SETUP_CAPTION)
    result = pending.wait()

    if fits:
        assert (result.exit, game.ran) == (0, True)
    else:
        assert box is not None, result
        assert (box["text"], result.exit, game.ran) == (PATH_TOO_LONG, 1, False)


@pytest.mark.parametrize("exe_len, fits", [(259, True), (260, False)])
def test_builder_path_at_the_limit(wine, tmp, exe_len, fits):
    # Whether or not the path fits, the Builder does not start: its folder is
    # too deep for the longest required file name. Only the end differs.
    home = _home(tmp, 120)
    builder = install_builder(wine.build, home, tag="t" * (exe_len - 120 - EXE_AROUND_TAG))
    assert len(builder.win) == exe_len
    setup, game = _launcher(wine, tmp)

    pending = wine.start(setup, env={"VELMORIN_SETUP_BASE": win_path(home)}, timeout=60)
    box = None if fits else wine.dismiss(SETUP_CAPTION)
    result = pending.wait()

    if fits:
        assert (result.exit, game.ran, builder.ran) == (0, True, False)
    else:
        assert box is not None, result
        assert (box["text"], result.exit, game.ran, builder.ran) == (PATH_TOO_LONG, 1, False, False)


def test_builder_path_too_long_headless(wine, tmp):
    home = _home(tmp, 120)
    builder = install_builder(wine.build, home, tag="t" * (260 - 120 - EXE_AROUND_TAG))
    setup = wine.place_setup(tmp / "setup")

    result = wine.run(setup, "--cli --launch", env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (result.exit, result.stderr) == (1, headless_error(PATH_TOO_LONG))
    assert not builder.ran


def test_long_path_under_a_per_user_home_is_only_a_miss(wine, tmp):
    # The same 260-character path under a home without a marker: no message,
    # the launcher goes on to the game.
    home = _home(tmp, 120, marked=False)
    builder = install_builder(wine.build, home, tag="t" * (260 - 120 - EXE_AROUND_TAG))
    setup, game = _launcher(wine, tmp)

    result = wine.run(setup, env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (result.exit, result.stderr, game.ran, builder.ran) == (0, b"", True, False)


@pytest.mark.parametrize("exe_len, starts", [(244, "builder"), (245, "game")])
def test_longest_required_file_at_the_limit(wine, tmp, exe_len, starts):
    # "VelmorinBuilder.runtimeconfig.json" beside an executable path of 244
    # characters makes 259 characters; one more and the Builder is incomplete.
    home = _home(tmp, 100)
    builder = install_builder(wine.build, home, tag="t" * (exe_len - 100 - EXE_AROUND_TAG))
    assert len(builder.win) == exe_len
    setup, game = _launcher(wine, tmp)

    result = wine.run(setup, env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (result.exit, result.stderr) == (0, b"")
    assert (builder.ran, game.ran) == (starts == "builder", starts == "game")


@pytest.fixture
def local_appdata_at(wine):
    """Points the prefix's local application-data folder elsewhere for one
    test and puts Wine's own back afterwards."""
    def point(folder):
        folder.mkdir(parents=True, exist_ok=True)
        wine.set_local_appdata(win_path(folder))

    yield point
    wine.set_local_appdata()


@pytest.mark.parametrize("length, found", [(243, True), (244, False)])
def test_local_application_data_folder_at_the_limit(wine, tmp, local_appdata_at, length, found):
    # Up to 243 characters the per-user home is that folder's VelmorinBuilder
    # (259 characters): it is chosen, and the first path formed under it does
    # not fit, which the message shows cut to the home. One more and there is
    # no per-user default at all: no marker is near the setup, so no home.
    appdata = pad_path(tmp, length, "a")
    local_appdata_at(appdata)
    setup = wine.place_setup(tmp / "setup")

    result = wine.run(setup, "--cli")

    home = win_path(appdata) + "\\VelmorinBuilder"
    expected = home_path_too_long(home) if found else HOME_UNAVAILABLE
    assert len(home) == length + 16
    assert (result.exit, result.stderr) == (1, headless_error(expected))

