"""Folders and files of the user's under a home's versions folder: the setup
deletes, moves aside or writes into nothing there that does not carry its
proof (a version whose installed.txt or record of lent folders names it, or a
folder with the staging mark).

Homes: "base", a folder named by VELMORIN_SETUP_BASE; "portable", a marked
home beside the setup; "user", the per-user home, which is the setup's own
folder. In a home chosen by hand (base, portable) a folder of the user's at
the version's name or its staging folder's ends the run before anything
changes; in any home, so does a link there. In the per-user home what an
older setup left at those names is cleared. Records that name a folder of
the user's lead nothing to it, and the clean-up of an old version takes the
names of links inside it, never their targets.
"""
import os
import shutil

import pytest

from harness import REQUIRED, Recorder, headless_error, place_recorder, win_path
from install_checks import Home, archives_of, assert_current_and_starts, downloads_left, installed_by_hand
from messages import LOOKING, OFFLINE, STARTING, UNREACHABLE, downloading, not_the_setups, unpacking
from robust_checks import snapshot

TAG = "1.0"


class Chosen(Home):
    """A Home of install_checks, or "base": a folder of the user's that
    VELMORIN_SETUP_BASE names. env: what every run in it needs."""

    def __init__(self, kind, kit, wine):
        if kind == "base":
            self.kind = kind
            self.path = kit.folder / "my-folder"
            self.win = win_path(self.path)
            self.option = ""
        else:
            super().__init__(kind, kit, wine)
        self.env = {"VELMORIN_SETUP_BASE": self.win} if kind == "base" else {}

    def prepare(self):
        self.path.mkdir(parents=True, exist_ok=True)
        super().prepare()


def run(kit, home, rest="--cli", env=None):
    return kit.install(home.args(rest), env={**home.env, **(env or {})})


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def builder_exe(home, tag):
    return Recorder(home.versions / tag / "VelmorinBuilder" / "VelmorinBuilder.exe")


def installed_and_starts(kit, home, tag, runs=1):
    """tag is current and whole, with the Builder of its own release, its
    Builder ran runs times in the install runs, and --launch without any
    server starts it once more."""
    assert len(builder_exe(home, tag).records()) == runs, builder_exe(home, tag).records()
    assert_current_and_starts(kit, home, tag, {"VelmorinBuilder/hostfxr.dll": f"hostfxr.dll of {tag}\n".encode()})


def write_files(folder, files):
    for name, data in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


# The user's own files, in a folder of theirs inside the home or outside it.
PHOTOS = {"holiday.jpg": b"the user's photo", "trip/map.pdf": b"the user's map",
          "VelmorinBuilder/my-notes.txt": b"the user's notes on the Builder"}


@pytest.fixture
def outside(kit):
    """A folder of the user's beside the home."""
    folder = kit.folder / "outside"
    write_files(folder, {"report.doc": b"Quarterly figures, second draft.\n" * 88, "album/cat.jpg": b"a cat"})
    return folder


# ---- what stands at the version's names and is not the setup's -------------------

def folder_at(name, extra=None):
    def plant(home, outside):
        write_files(home.path / name, {**PHOTOS, **(extra or {})})
    return plant


def link_at(name):
    def plant(home, outside):
        (home.path / name).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(outside, home.path / name, target_is_directory=True)
    return plant


PLANTS = {
    "folder-at-tag": ("versions/1.0", folder_at("versions/1.0")),
    "folder-at-staging": ("versions/1.0.part", folder_at("versions/1.0.part")),
    # installed.txt, but naming another tag: no proof that this is 1.0.
    "folder-at-tag-recording-another-tag": ("versions/1.0", folder_at("versions/1.0", {"installed.txt": b"0.9"})),
    "link-at-tag": ("versions/1.0", link_at("versions/1.0")),
    "link-at-staging": ("versions/1.0.part", link_at("versions/1.0.part")),
    # Through a link there, every version would be made in (and deleted
    # from) the folder it points at.
    "link-at-versions": ("versions", link_at("versions")),
}

# case -> (home, what is planted): a folder of the user's counts only in a
# home chosen by hand, a link in any home.
REFUSED = {
    "base-folder-at-tag": ("base", "folder-at-tag"),
    "base-folder-at-staging": ("base", "folder-at-staging"),
    "base-folder-at-tag-recording-another-tag": ("base", "folder-at-tag-recording-another-tag"),
    "base-link-at-tag": ("base", "link-at-tag"),
    "base-link-at-staging": ("base", "link-at-staging"),
    "base-link-at-versions": ("base", "link-at-versions"),
    "portable-folder-at-tag": ("portable", "folder-at-tag"),
    "portable-folder-at-staging": ("portable", "folder-at-staging"),
    "portable-link-at-tag": ("portable", "link-at-tag"),
    "portable-link-at-staging": ("portable", "link-at-staging"),
    "user-link-at-tag": ("user", "link-at-tag"),
    "user-link-at-staging": ("user", "link-at-staging"),
}


@pytest.mark.parametrize("kind, plant", REFUSED.values(), ids=REFUSED.keys())
def test_a_folder_or_link_at_a_version_name_that_is_not_the_setups_ends_the_run_before_anything_changes(
        kit, wine, outside, kind, plant):
    home = Chosen(kind, kit, wine)
    home.prepare()
    name, make = PLANTS[plant]
    make(home, outside)
    is_link = plant.startswith("link")
    planted = None if is_link else snapshot(home.path / name)
    builder = kit.builder_part(TAG)
    rel = kit.publish(TAG, [builder])
    # Everything in the home but the run's log, and the user's folder outside.
    inside, theirs = snapshot(home.path, skip=["setup.log"]), snapshot(outside)

    r = run(kit, home)

    path = home.win + "\\" + name.replace("/", "\\")
    assert (r.exit, r.stderr) == (1, headless_error(not_the_setups(path))), r
    # Ended right after the list was read: no part asked for, no downloads
    # folder, no staging folder, nothing written into what is planted.
    assert r.status == [LOOKING]
    assert kit.requests(rel.paths[builder.name]) == []
    assert snapshot(home.path, skip=["setup.log"]) == inside
    assert snapshot(outside) == theirs
    assert not os.path.lexists(home.downloads)
    assert os.path.islink(home.path / name) == is_link

    # The user moves it out of the home; the next run installs.
    moved = kit.folder / "moved-out"
    if is_link:
        os.unlink(home.path / name)
    else:
        shutil.move(str(home.path / name), str(moved))

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]
    assert names(home.versions) == ["1.0", "current.txt"]
    assert downloads_left(home.downloads) == archives_of(builder)
    assert snapshot(outside) == theirs
    if planted is not None:
        assert snapshot(moved) == planted
    installed_and_starts(kit, home, TAG)


# ---- what a setup left at those names: cleared where it is the setup's ------------

# A Builder as a run of an older setup left it: unpacked (under its archive's
# top folder, or renamed already), with a file the release no longer has.
LEFT = {"VelmorinBuilder-1.0/hostfxr.dll": b"half unpacked", "VelmorinBuilder/hostfxr.dll": b"of a stopped run",
        "VelmorinBuilder/old-only.txt": b"of an earlier list"}

# case -> (home, folder, its files): in the per-user home without any mark
# (a setup of the older rules, stopped after its unpack, or between the
# version's publication and its record); in a home chosen by hand with the
# setup's proof.
CLEARED = {
    "user-unmarked-staging": ("user", "1.0.part", LEFT),
    "user-unmarked-version": ("user", "1.0", LEFT),
    "base-marked-staging": ("base", "1.0.part", {**LEFT, ".velmorin-staged": b""}),
    "portable-marked-staging": ("portable", "1.0.part", {**LEFT, ".velmorin-staged": b""}),
    # The version's own record names it; its Builder lacks a required file.
    "base-recorded-version-incomplete": ("base", "1.0", {"installed.txt": b"1.0",
                                                        "VelmorinBuilder/old-only.txt": b"of an earlier list"}),
}


@pytest.mark.parametrize("kind, folder, files", CLEARED.values(), ids=CLEARED.keys())
def test_what_a_setup_left_at_a_version_name_is_cleared_and_the_version_installed(kit, wine, kind, folder, files):
    home = Chosen(kind, kit, wine)
    home.prepare()
    write_files(home.versions / folder, files)
    builder = kit.builder_part(TAG)
    kit.publish(TAG, [builder])

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]
    assert names(home.versions) == ["1.0", "current.txt"]
    assert not (home.versions / TAG / "VelmorinBuilder" / "old-only.txt").exists()
    assert not (home.versions / TAG / "VelmorinBuilder-1.0").exists()
    assert downloads_left(home.downloads) == archives_of(builder)
    installed_and_starts(kit, home, TAG)


# ---- records that name a folder of the user's -------------------------------------

def python(kit, text=b"python 3"):
    return kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": text}, dir="VelmorinBuilder/tools")


def users_builder_copy(wine, folder, python_part):
    """A folder of the user's that looks like a version but carries no
    installed.txt: a copy of a Builder they keep (complete, and a program that
    tells when it is started), with a parts record naming python's part
    beside a python of their own."""
    write_files(folder, {**PHOTOS, "parts.txt": python_part.sha256.encode() + b"\n",
                         "VelmorinBuilder/tools/python/python.exe": b"the user's own python"})
    exe = place_recorder(wine.build, folder / "VelmorinBuilder" / "VelmorinBuilder.exe")
    for name in REQUIRED:
        (folder / "VelmorinBuilder" / name).write_bytes(b"the user's copy of " + name.encode())
    return exe


@pytest.mark.parametrize("record", ["current.txt", "previous.txt"])
@pytest.mark.parametrize("kind", ["base", "portable"])
def test_a_record_naming_a_folder_of_the_users_leads_no_take_over_and_no_clean_up_to_it(kit, wine, kind, record):
    home = Chosen(kind, kit, wine)
    home.prepare()
    py = python(kit)
    theirs = users_builder_copy(wine, home.versions / "backup", py)
    (home.versions / record).write_bytes(b"backup")
    mine = snapshot(home.versions / "backup")
    kit.publish("1.0", [kit.builder_part("1.0"), py])

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    # Nothing taken from the user's folder: python comes from its archive.
    assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2), downloading(2, 2), unpacking(2, 2), STARTING]
    assert (home.versions / "1.0" / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"python 3"
    assert snapshot(home.versions / "backup") == mine
    assert not theirs.ran
    if record == "current.txt":
        # It named no version of the setup's: previous.txt never names it.
        assert not (home.versions / "previous.txt").exists()
        assert names(home.versions) == ["1.0", "backup", "current.txt"]
    kit.publish("2.0", [kit.builder_part("2.0"), python(kit)])

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(home.versions / "backup") == mine
    assert not theirs.ran
    assert names(home.versions) == ["2.0", "backup", "current.txt", "previous.txt"]
    assert (home.versions / "previous.txt").read_bytes() == b"1.0"
    assert (home.versions / "2.0" / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"python 3"
    installed_and_starts(kit, home, "2.0")
    assert snapshot(home.versions / "backup") == mine


@pytest.mark.parametrize("kind", ["base", "portable"])
def test_launch_starts_nothing_in_a_folder_of_the_users_that_current_txt_names(kit, wine, kind):
    home = Chosen(kind, kit, wine)
    home.prepare()
    theirs = users_builder_copy(wine, home.versions / "backup", python(kit))
    (home.versions / "current.txt").write_bytes(b"backup")
    mine = snapshot(home.versions)

    r = run(kit, home, "--cli --launch", env=OFFLINE)

    # No installed Builder: the run goes on to install, which reaches no server.
    assert (r.exit, r.stderr) == (1, headless_error(UNREACHABLE)), r
    assert not theirs.ran
    assert snapshot(home.versions) == mine


# ---- links inside an old version --------------------------------------------------

def link(how, target, name):
    name.parent.mkdir(parents=True, exist_ok=True)
    if how == "hard":
        os.link(target, name)
    else:
        os.symlink(target, name)


# way -> (tag of the second run, its options, what versions holds after it)
WAYS = {
    "update": ("2.0", "--cli", ["2.0", "current.txt", "previous.txt"]),
    "repair": ("1.0", "--cli --repair", ["1.0", "current.txt"]),
}


@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("how", ["hard", "symbolic"])
@pytest.mark.parametrize("kind", ["user", "base", "portable"])
def test_the_old_version_loses_the_names_of_links_to_the_users_files_and_the_files_stay(kit, wine, outside, kind,
                                                                                      how, way):
    home = Chosen(kind, kit, wine)
    home.prepare()
    kit.publish("1.0", [kit.builder_part("1.0")])
    assert run(kit, home).exit == 0
    old = home.versions / "1.0" / "VelmorinBuilder"
    link(how, outside / "report.doc", old / "report.doc")
    link(how, outside / "album" / "cat.jpg", old / "cache" / "thumbs" / "cat.jpg")
    theirs = snapshot(outside)
    tag, args, left = WAYS[way]
    if way == "update":
        kit.publish(tag, [kit.builder_part(tag)])

    r = run(kit, home, args)

    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(outside) == theirs
    assert names(home.versions) == left
    builder = home.versions / tag / "VelmorinBuilder"
    assert not os.path.lexists(builder / "report.doc") and not os.path.lexists(builder / "cache")
    # The home's names are gone; the user's files keep theirs alone.
    assert [os.stat(p).st_nlink for p in (outside / "report.doc", outside / "album" / "cat.jpg")] == [1, 1]
    installed_and_starts(kit, home, tag)


# ---- homes of an older setup --------------------------------------------------------

@pytest.mark.parametrize("kind", ["user", "base", "portable"])
def test_a_home_of_an_older_setup_is_updated_and_its_old_version_removed(kit, wine, kind):
    # installed.txt and current.txt, no parts.txt, no staging mark.
    home = Chosen(kind, kit, wine)
    old = installed_by_hand(wine.build, home, "1.0")
    builder = kit.builder_part("2.0")
    kit.publish("2.0", [builder])

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]
    assert names(home.versions) == ["2.0", "current.txt", "previous.txt"]
    assert (home.versions / "previous.txt").read_bytes() == b"1.0"
    assert downloads_left(home.downloads) == archives_of(builder)
    assert not old.ran
    installed_and_starts(kit, home, "2.0")


def test_a_versions_folder_the_user_moved_to_another_place_serves_the_per_user_home(kit, wine):
    # The per-user home is the setup's own: a link there is the user's way of
    # keeping the versions elsewhere (on a larger drive, say), and it stays
    # in use. Only what the setup proves its own goes from the folder it
    # leads to.
    home = Chosen("user", kit, wine)
    elsewhere = kit.folder / "bigger-drive" / "versions"
    write_files(elsewhere, {"mine/notes.txt": b"the user's notes beside the versions"})
    home.path.mkdir(parents=True, exist_ok=True)
    os.symlink(elsewhere, home.versions, target_is_directory=True)
    kit.publish("1.0", [kit.builder_part("1.0")])
    assert run(kit, home).exit == 0
    builder = kit.builder_part("2.0")
    kit.publish("2.0", [builder])

    r = run(kit, home)

    assert (r.exit, r.stderr) == (0, b""), r
    assert home.versions.is_symlink()
    assert names(elsewhere) == ["2.0", "current.txt", "mine", "previous.txt"]
    assert (elsewhere / "mine" / "notes.txt").read_bytes() == b"the user's notes beside the versions"
    installed_and_starts(kit, home, "2.0")
