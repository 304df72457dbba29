"""What the Builder receives when "--launch" starts it: its command line,
working folder and the home published in the environment."""

import pytest

from harness import install_builder, win_path, write_marker

ARGS = '--cli --launch a "b  c"\t--tag 2.0 \u00e9'


def _arrange(wine, tmp, kind):
    """Places the setup and a Builder home of the given kind. Gives the
    setup's path, the Builder's home (Unix), the environment for the run, the
    home's path as the setup publishes it and whether it is portable."""
    setup = wine.place_setup(tmp / "setup")
    if kind == "per-user":
        # A portable value other than "1" is removed for a per-user home.
        return setup, wine.user_home, {"VELMORIN_BUILDER_PORTABLE": "yes"}, wine.user_home_win, False
    if kind == "marked-beside":
        home = tmp / "setup" / "VelmorinBuilder"
        write_marker(home)
        return setup, home, {}, win_path(home), True
    if kind == "marked-above":
        # The Builder's own copy of the setup: the home is three folders up.
        home = tmp / "Home"
        write_marker(home)
        setup = wine.place_setup(home / "versions" / "0.9" / "VelmorinBuilder")
        return setup, home, {}, win_path(home), True
    home = tmp / "home"
    if kind == "override-marked":
        write_marker(home)
    # Forward slashes and a trailing separator: the published path is normalised.
    given = win_path(home).replace("\\", "/") + "/"
    return setup, home, {"VELMORIN_SETUP_BASE": given}, win_path(home), kind == "override-marked"


@pytest.mark.parametrize("kind", ["per-user", "marked-beside", "marked-above", "override", "override-marked"])
def test_builder_receives_line_folder_and_home(wine, tmp, kind):
    setup, home, env, published, portable = _arrange(wine, tmp, kind)
    builder = install_builder(wine.build, home, tag="2.0")

    result = wine.run(setup, ARGS, env=env)

    assert (result.exit, result.stderr) == (0, b"")
    got = builder.only_record()
    assert got.cmdline == f'"{published}\\versions\\2.0\\VelmorinBuilder\\VelmorinBuilder.exe" {ARGS}'
    assert got.cwd == f"{published}\\versions\\2.0\\VelmorinBuilder"
    assert got.getenv("VELMORIN_SETUP_BASE") == published
    assert got.getenv("VELMORIN_BUILDER_PORTABLE") == ("1" if portable else None)
    assert got.parent_windows == []  # started before any window


def test_builder_line_without_further_arguments(wine, tmp):
    # Only "--launch" is left after the portable option: the Builder gets it
    # after its quoted path and one space.
    setup = wine.place_setup(tmp / "setup")
    builder = install_builder(wine.build, tmp / "setup" / "VelmorinBuilder")

    result = wine.run(setup, '"--portable"\t--launch')

    assert result.exit == 0
    assert builder.only_record().cmdline == f'"{builder.win}" --launch'
