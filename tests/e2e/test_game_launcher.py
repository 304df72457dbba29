"""The setup named velmorin.exe in a game's folder is that game's launcher:
it starts the installed Builder for the game when there is one, else the
game's bin\\velmorin.exe."""

import pytest

from harness import install_builder, make_game, win_path, write_marker
from messages import GAME_MISSING

@pytest.mark.parametrize(
    "name, args",
    [("velmorin.exe", ""), ("VELMORIN.EXE", ""), ("Velmorin.Exe", 'level2 -x "a b"')],
)
def test_launcher_starts_the_game(wine, tmp, name, args):
    folder = tmp / "My Game"
    game = make_game(wine.build, folder)
    setup = wine.place_setup(folder, name)
    home = win_path(tmp / "home")

    result = wine.run(setup, args, env={"VELMORIN_SETUP_BASE": home})

    assert (result.exit, result.stderr) == (0, b"")
    got = game.only_record()
    assert got.cmdline == f'"{win_path(folder)}\\bin\\velmorin.exe"'
    assert got.cwd == win_path(folder)
    assert got.getenv("VELMORIN_SETUP_BASE") == home  # the home was published
    assert got.getenv("VELMORIN_NO_UPDATE_CHECK") is None


@pytest.mark.parametrize("args", ["", "ignored words"])
def test_launcher_without_the_game_shows_a_box(wine, tmp, args):
    folder = tmp / "game"
    setup = wine.place_setup(folder, "velmorin.exe")

    pending = wine.start(setup, args, env={"VELMORIN_SETUP_BASE": win_path(tmp / "home")})
    box = wine.dismiss("Velmorin")
    result = pending.wait()

    assert box is not None, result
    assert (box["text"], box["owner"]) == (GAME_MISSING, 0)
    assert (result.exit, result.stderr) == (1, b"")


def _home_for(wine, tmp, folder, kind):
    """A Builder home the launcher finds: by override, per-user, or through the
    game folder's pointer file. Gives the home's folder and the environment."""
    if kind == "override":
        return tmp / "home", {"VELMORIN_SETUP_BASE": win_path(tmp / "home")}
    if kind == "per-user":
        return wine.user_home, {}
    (folder / ".velmorin_builder_home").write_bytes(b"..\\Builder Home\n")
    write_marker(tmp / "Builder Home")
    return tmp / "Builder Home", {}


@pytest.mark.parametrize("kind", ["override", "per-user", "pointer"])
def test_launcher_starts_the_installed_builder_instead(wine, tmp, kind):
    folder = tmp / "My Game"
    game = make_game(wine.build, folder)
    setup = wine.place_setup(folder, "velmorin.exe")
    home, env = _home_for(wine, tmp, folder, kind)
    builder = install_builder(wine.build, home)

    result = wine.run(setup, "words are dropped", env=env)

    assert (result.exit, result.stderr) == (0, b"")
    got = builder.only_record()
    assert got.cmdline == f'"{builder.win}" --launch "{win_path(folder)}"'
    assert got.cwd == win_path(builder.path.parent)
    assert not game.ran


@pytest.mark.parametrize(
    "name, args",
    [("velmorin.exe", "--cli --launch"), ("VELMORIN.EXE", "--cli --launch"), ("velmorin.exe", "x --launch")],
)
def test_any_double_dash_turns_the_launcher_off(wine, tmp, name, args):
    folder = tmp / "game"
    game = make_game(wine.build, folder)
    setup = wine.place_setup(folder, name)
    builder = install_builder(wine.build, tmp / "home")

    result = wine.run(setup, args, env={"VELMORIN_SETUP_BASE": win_path(tmp / "home")})

    assert (result.exit, result.stderr) == (0, b"")
    assert builder.only_record().cmdline == f'"{builder.win}" {args}'
    assert not game.ran


def test_unusable_home_does_not_stop_the_launcher(wine, tmp):
    # A run told it is portable while discovery gives the per-user home has
    # no home at all; the installed per-user Builder is then not started.
    folder = tmp / "game"
    game = make_game(wine.build, folder)
    setup = wine.place_setup(folder, "velmorin.exe")
    builder = install_builder(wine.build, wine.user_home)

    result = wine.run(setup, env={"VELMORIN_BUILDER_PORTABLE": "1"})

    assert (result.exit, result.stderr) == (0, b"")
    assert game.only_record().cmdline == f'"{win_path(folder)}\\bin\\velmorin.exe"'
    assert not builder.ran
