import itertools

import pytest

from harness import WineSession, build_dir, unlock_tree

# Fixtures of the release server and of whole releases, for every test module.
pytest_plugins = ["release_fixtures", "releases", "link_fixtures"]


@pytest.fixture(scope="session")
def wine():
    session = WineSession(build_dir())
    session.open()
    yield session
    session.close()


_folders = itertools.count(1)


@pytest.fixture
def tmp(wine):
    """A fresh folder with a short path (Z:\\tmp\\vbeXXXXXXXX\\tNNN), so that
    tests of path lengths have room to pad."""
    folder = wine.new_folder(f"t{next(_folders):03d}")
    yield folder
    unlock_tree(folder)


@pytest.fixture(autouse=True)
def clean_user_home(request):
    """The per-user Builder home lives in the shared prefix: every test that
    uses Wine starts and ends without one. A test of native tools alone opens
    no Wine session, so it cannot wipe the home of a run in another pytest
    process on the same tree."""
    if "wine" not in request.fixturenames:
        yield
        return
    wine = request.getfixturevalue("wine")
    wine.clean_user_home()
    yield
    wine.clean_user_home()
