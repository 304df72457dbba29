"""--play: the setup starts a built game, waits for it and ends with its exit
code; it touches no Builder home and reports only on standard error."""

import pytest

from harness import headless_error, install_builder, make_game, win_path
from messages import NO_GAME


def game_line(folder):
    return f'"{folder}\\bin\\velmorin.exe"'


@pytest.mark.parametrize("code", [0, 5, 300, 0xC0000005])
def test_game_exit_code_becomes_the_setups(wine, tmp, code):
    game = make_game(wine.build, tmp / "game")
    game.set_exit(code)
    setup = wine.place_setup(tmp / "setup")

    result = wine.run(setup, f"--play {win_path(tmp / 'game')}")

    assert (result.exit, result.stderr) == (code, b"")
    assert game.ran


@pytest.mark.parametrize(
    "args, plays",
    [
        ('--play "{spaced}"', "Game Two"),
        ("--play {spaced}", "Game"),  # unquoted: the text before the space
        ('--play    "{spaced}" --cli more words', "Game Two"),
        ('--play "{spaced}', "Game Two"),  # no closing quote: up to the end
        ("--portable --play {plain}", "Game"),
        ('"--portable" --play "{spaced}"', "Game Two"),
    ],
)
def test_game_receives_its_path_folder_and_variable(wine, tmp, args, plays):
    games = {"Game": make_game(wine.build, tmp / "Game"), "Game Two": make_game(wine.build, tmp / "Game Two")}
    games["Game"].set_exit(11)
    games["Game Two"].set_exit(22)
    setup = wine.place_setup(tmp / "setup")
    folder = win_path(tmp / plays)

    result = wine.run(setup, args.format(spaced=win_path(tmp / "Game Two"), plain=win_path(tmp / "Game")))

    assert (result.exit, result.stderr) == ({"Game": 11, "Game Two": 22}[plays], b"")
    got = games[plays].only_record()
    assert got.cmdline == game_line(folder)
    assert got.cwd == folder
    assert got.getenv("VELMORIN_NO_UPDATE_CHECK") == "1"
    assert got.parent_windows == []  # the setup shows no window while the game runs
    assert [name for name, g in games.items() if g.ran] == [plays]
    # Even after a portable option, playing prepares no home.
    assert not (tmp / "setup" / "VelmorinBuilder").exists()


def test_folder_argument_is_cut_at_259_characters(wine, tmp):
    # A real 259-character folder would make the game's path longer than
    # Windows' MAX_PATH, which CreateProcessW cannot start. The folder is
    # padded with "\." instead: it still names the game's folder, so the game
    # starts, and its command line shows exactly where the cut fell.
    game = make_game(wine.build, tmp / "g")
    base = win_path(tmp / "g")
    folder259 = (base + "\\." * 200)[:259]
    # Whether it ends in a backslash or a dot, one more character of the
    # argument would name a folder "z" or ".z" that does not exist.
    setup = wine.place_setup(tmp / "setup")

    argument = folder259 + "z" * 41
    assert len(argument) == 300

    result = wine.run(setup, "--play " + argument)

    assert (result.exit, result.stderr) == (0, b"")
    got = game.only_record()
    assert got.cmdline == game_line(folder259)
    assert got.cwd == base


@pytest.mark.parametrize(
    "args", ["--play", "--play   ", '--play ""', "--play {missing}", '--play "{nobin}"'],
    ids=["alone", "spaces", "empty-quotes", "missing-folder", "folder-without-game"],
)
def test_no_game_is_reported_on_standard_error(wine, tmp, args):
    (tmp / "nobin").mkdir()
    (tmp / "nobin" / "velmorin.exe").write_bytes(b"not in bin")
    setup = wine.place_setup(tmp / "setup")

    result = wine.run(setup, args.format(missing=win_path(tmp / "missing"), nobin=win_path(tmp / "nobin")),
                      timeout=20)

    # A message box would keep the run from ending before the time limit.
    assert not result.timed_out
    assert (result.exit, result.stderr, result.stdout) == (1, headless_error(NO_GAME), b"")


def test_no_game_without_standard_error_still_ends_with_1(wine, tmp):
    setup = wine.place_setup(tmp / "setup")

    result = wine.run(setup, "--play", std="none", timeout=20)

    assert (result.timed_out, result.exit) == (False, 1)


def test_play_touches_no_home(wine, tmp):
    game = make_game(wine.build, tmp / "game")
    setup = wine.place_setup(tmp / "setup")
    given_base = win_path(tmp / "home").replace("\\", "/") + "/"

    result = wine.run(setup, f"--play {win_path(tmp / 'game')}",
                      env={"VELMORIN_SETUP_BASE": given_base, "VELMORIN_BUILDER_PORTABLE": "yes"})

    assert result.exit == 0
    got = game.only_record()
    # Nothing was published: the game sees the variables as the setup got them.
    assert got.getenv("VELMORIN_SETUP_BASE") == given_base
    assert got.getenv("VELMORIN_BUILDER_PORTABLE") == "yes"
    assert not (tmp / "home").exists()
    assert not wine.user_home.exists()


def test_play_followed_by_a_tab_is_not_play_mode(wine, tmp):
    game = make_game(wine.build, tmp / "game")
    builder = install_builder(wine.build, tmp / "home")
    setup = wine.place_setup(tmp / "setup")
    args = f"--play\t{win_path(tmp / 'game')} --launch"

    result = wine.run(setup, args, env={"VELMORIN_SETUP_BASE": win_path(tmp / "home")})

    assert result.exit == 0
    assert builder.only_record().cmdline == f'"{builder.win}" {args}'
    assert not game.ran
