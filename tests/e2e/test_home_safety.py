"""Runs that must not lose what is not theirs, nor the version that works:
a home chosen by hand that already holds the user's own folders, a home at
the root of a drive, a current.txt that cannot be replaced, a part kept
inside a folder that lost it, links inside the installed version, a failing
window that would hold the home, and a reinstall of the current version that
fails.

Each test is named after the fault it shows.
"""
import subprocess
from dataclasses import replace

import pytest

from harness import Recorder, headless_error, unlock_tree, win_path
from install_checks import Home, archives_of, assert_current_and_starts, downloads_left
from messages import (LOOKING, NO_SETUP_FILES, OFFLINE, SETUP_CAPTION, STARTING, download_failed, downloading, kept,
                      unpacking)
from release_server import status
from robust_checks import builder_complete, snapshot



def python(kit, text=b"python 3"):
    # No rename: its folder (VelmorinBuilder\tools\python) comes from the archive's name.
    return kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": text}, dir="VelmorinBuilder/tools")


def names(folder):
    return sorted(p.name for p in folder.iterdir())


# ---- a home chosen by hand -------------------------------------------------------

@pytest.mark.parametrize("portable", [False, True], ids=["user", "portable"])
def test_home_chosen_by_hand_keeps_the_user_own_downloads_and_versions(kit, wine, portable):
    # A profile-like folder: the user's Downloads and a "versions" folder of
    # their own are already there.
    profile = kit.folder / "profile"
    (profile / "downloads" / "trip").mkdir(parents=True)
    (profile / "downloads" / "holiday.jpg").write_bytes(b"the user's photo")
    (profile / "downloads" / "trip" / "map.pdf").write_bytes(b"the user's map")
    (profile / "versions" / "draft-3").mkdir(parents=True)
    (profile / "versions" / "draft-3" / "essay.txt").write_bytes(b"the user's essay")
    (profile / "versions" / "photos.part").mkdir()
    (profile / "versions" / "photos.part" / "p.jpg").write_bytes(b"the user's half-sorted photos")
    # Names and files that look like the setup's: none of them proves that the
    # setup made the folder.
    look_alikes = {"drafts": {"parts.txt": b"chapter 1\n", "chapter1.doc": b"the user's chapter"},
                   "photos.gone": {"p.jpg": b"the user's photo to delete one day"},
                   "backup.rollback-1-2": {"old.txt": b"the user's backup"},
                   "essay.gone": {"installed.txt": b"1.0", "essay.txt": b"the user's essay, named by a record"}}
    for folder, files in look_alikes.items():
        (profile / "versions" / folder).mkdir()
        for name, data in files.items():
            (profile / "versions" / folder / name).write_bytes(data)
    mine = snapshot(profile)
    env = {"VELMORIN_SETUP_BASE": win_path(profile)}
    args = "--portable --cli" if portable else "--cli"
    kit.publish("1.0", [kit.builder_part("1.0"), python(kit)])
    assert kit.install(args, env=env).exit == 0
    new = [kit.builder_part("2.0"), python(kit, b"python 3.1")]
    kit.publish("2.0", new)

    r = kit.install(args, env=env)

    assert (r.exit, r.stderr) == (0, b""), r
    after = snapshot(profile)
    for path, content in mine.items():
        assert after.get(path) == content, path
    # Of the setup's own things, only the new version, its records and its
    # archives are left.
    assert names(profile / "downloads") == sorted(["holiday.jpg", "trip"] + archives_of(*new))
    assert names(profile / "versions") == sorted(["2.0", "current.txt", "draft-3", "photos.part", "previous.txt"]
                                                 + list(look_alikes))
    assert builder_complete(profile / "versions" / "2.0" / "VelmorinBuilder")
    assert Recorder(profile / "versions" / "2.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran


# ---- a home at the root of a drive -------------------------------------------------

def test_home_at_a_drive_root_replaces_a_failed_run_staging(kit, wine, release_server):
    root = kit.folder / "drive"
    root.mkdir()
    with wine.drive(root) as letter:
        env = {"VELMORIN_SETUP_BASE": letter + "\\"}
        old = kit.builder_part("1.0", extra={"VelmorinBuilder-1.0/old-only.txt": b"of the first list"})
        rel = kit.publish("1.0", [old, python(kit)])
        release_server.fault(rel.paths[python(kit).name], status(404))
        failed = kit.install("--cli", env=env)
        assert failed.exit == 1, failed
        assert (root / "versions" / "1.0.part" / "VelmorinBuilder").is_dir()
        # The release is published again with another Builder: the staging
        # folder of the failed run must not give the old one.
        release_server.reset()
        new = kit.builder_part("1.0")
        kit.publish("1.0", [new, python(kit)])

        r = kit.install("--cli", env=env)

        assert (r.exit, r.stderr) == (0, b""), r
        assert names(root / "versions") == ["1.0", "current.txt"]
        builder = root / "versions" / "1.0" / "VelmorinBuilder"
        assert builder_complete(builder)
        assert not (builder / "old-only.txt").exists()
        assert (builder / "VelmorinBuilder.dll").read_bytes() == b"VelmorinBuilder.dll of 1.0\n"
        # The old Builder's archive, which the failed run fetched, is gone too.
        assert downloads_left(root / "downloads") == archives_of(new, python(kit))
        update = kit.builder_part("2.0")
        kit.publish("2.0", [update, python(kit)])
        r = kit.install("--cli", env=env)
        assert (r.exit, r.stderr) == (0, b""), r
        assert names(root / "versions") == ["2.0", "current.txt", "previous.txt"]
        assert downloads_left(root / "downloads") == archives_of(update, python(kit))


# ---- a current.txt that cannot be replaced ------------------------------------------

def test_record_that_cannot_be_replaced_never_names_a_version_emptied_by_the_take_over(kit, wine):
    home = Home("user", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0"), python(kit)])
    assert kit.install(home.args()).exit == 0
    # The Builder changes, python stays: the update moves python's folder out
    # of 1.0, which then is no longer whole.
    kit.publish("2.0", [kit.builder_part("2.0"), python(kit)])
    current = home.versions / "current.txt"
    subprocess.run(["chattr", "+i", str(current)], check=True)
    try:
        r = kit.install(home.args())

        assert (r.exit, r.stderr) == (0, b""), r
        assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2), kept(2, 2), STARTING]
        assert Recorder(home.versions / "2.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran
        assert current.read_bytes() == b"1.0"
        # What the record still names is gone from under its name; nothing
        # was cleaned up in this run.
        assert names(home.versions) == ["1.0.gone", "2.0", "current.txt", "previous.txt"]
        assert (home.path / "downloads").is_dir()
        # Nothing half is started: --launch finds no Builder where the record
        # points, and without a server it cannot install one.
        gutted = Recorder(home.versions / "1.0.gone" / "VelmorinBuilder" / "VelmorinBuilder.exe")
        runs = len(gutted.records())
        probe = kit.install(home.args("--cli --launch"), env=OFFLINE)
        assert probe.exit == 1, probe
        assert len(gutted.records()) == runs
    finally:
        unlock_tree(home.versions)

    # Once the record can be written, the next run finds 2.0 installed.
    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, STARTING]
    assert names(home.versions) == ["2.0", "current.txt", "previous.txt"]
    assert current.read_bytes() == b"2.0"
    assert_current_and_starts(kit, home, "2.0")


# ---- a part kept inside a folder that lost it ---------------------------------------

@pytest.mark.parametrize("kind", ["user", "portable"])
def test_nested_part_missing_from_the_kept_folder_is_downloaded(kit, wine, kind):
    home = Home(kind, kit, wine)
    # lib's folder (VelmorinBuilder\tools\python\lib) lies inside python's.
    lib = kit.part("python-lib.zip", {"lib-1/os.py": b"import nt\n"}, dir="VelmorinBuilder/tools/python",
                   rename_from="lib-1", rename_to="lib")
    kit.publish("1.0", [kit.builder_part("1.0"), python(kit), lib])
    assert kit.install(home.args()).exit == 0
    # An antivirus (or the user) removed lib from the installed version, and
    # its archive from downloads, which the run would otherwise unpack again.
    lib_folder = home.versions / "1.0" / "VelmorinBuilder" / "tools" / "python" / "lib"
    (lib_folder / "os.py").unlink()
    lib_folder.rmdir()
    home.archive(lib).unlink()
    builder = kit.builder_part("2.0")
    rel = kit.publish("2.0", [builder, python(kit), replace(lib, url="")])

    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 3), unpacking(1, 3), kept(2, 3), downloading(3, 3),
                        unpacking(3, 3), STARTING]
    assert len(kit.requests(rel.paths[lib.name])) == 1
    assert downloads_left(home.downloads) == archives_of(builder, python(kit), lib)
    tools = home.versions / "2.0" / "VelmorinBuilder" / "tools"
    assert (tools / "python" / "lib" / "os.py").read_bytes() == b"import nt\n"
    assert (tools / "python" / "python.exe").read_bytes() == b"python 3"


# ---- links inside the installed version ---------------------------------------------

@pytest.mark.parametrize("kind", ["user", "portable"])
def test_take_over_never_moves_a_folder_reached_through_a_link(kit, wine, kind):
    home = Home(kind, kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0"), python(kit)])
    assert kit.install(home.args()).exit == 0
    # The user linked the version's tools folder to a folder of their own,
    # which holds a python folder of its own.
    outside = kit.folder / "my-tools"
    (outside / "python").mkdir(parents=True)
    (outside / "python" / "python.exe").write_bytes(b"the user's own python")
    (outside / "python" / "notes.txt").write_bytes(b"the user's notes")
    tools = home.versions / "1.0" / "VelmorinBuilder" / "tools"
    subprocess.run(["rm", "-rf", str(tools)], check=True)
    tools.symlink_to(outside, target_is_directory=True)
    mine = snapshot(outside)
    builder = kit.builder_part("2.0")
    rel = kit.publish("2.0", [builder, python(kit)])

    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    # Not taken over, python is unpacked again from the archive the first run
    # kept: nothing of it is fetched.
    assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2), unpacking(2, 2), STARTING]
    assert kit.requests(rel.paths[python(kit).name]) == []
    assert downloads_left(home.downloads) == archives_of(builder, python(kit))
    assert snapshot(outside) == mine
    new_python = home.versions / "2.0" / "VelmorinBuilder" / "tools" / "python"
    assert sorted(p.name for p in new_python.iterdir()) == ["python.exe"]
    assert (new_python / "python.exe").read_bytes() == b"python 3"


# ---- a failing window and the home's lock -------------------------------------------

def test_failing_window_gives_up_the_home_before_its_message_box(kit, wine):
    # No release yet: the windowed run ends with the 404 message and its box
    # stays open while the user is away.
    first = kit.start("")
    box_up = wine.inspect("find", "#32770", SETUP_CAPTION, "30000")
    assert box_up.get("found"), box_up
    kit.publish("1.0", [kit.builder_part("1.0")])
    try:
        second = kit.install("--cli", timeout=60)
    finally:
        box = wine.dismiss(SETUP_CAPTION)
        result = first.wait()

    assert box is not None and box["text"] == NO_SETUP_FILES, box
    assert result.exit == 1, result
    assert (second.exit, second.stderr) == (0, b""), second
    assert second.status == [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]


# ---- a reinstall of the current version that fails -----------------------------------

@pytest.mark.parametrize("kind", ["user", "portable"])
def test_failed_repair_keeps_the_current_version_startable(kit, wine, release_server, kind):
    home = Home(kind, kit, wine)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    assert kit.install(home.args()).exit == 0
    # Without the archive the first run kept, the repair must download the
    # part again.
    home.archive(builder).unlink()
    release_server.fault(rel.paths[builder.name], status(404))

    r = kit.install(home.args("--cli --repair"))

    assert (r.exit, r.stderr) == (1, headless_error(download_failed(1, 1))), r
    assert builder_complete(home.versions / "1.0" / "VelmorinBuilder")
    assert (home.versions / "1.0" / "installed.txt").read_bytes() == b"1.0"
    assert_current_and_starts(kit, home, "1.0")


def test_failed_update_then_the_old_tag_whose_builder_cannot_be_fetched_starts_it_whole(kit, wine, release_server):
    home = Home("user", kit, wine)
    old_builder = kit.builder_part("1.0")
    assets = kit.part("assets.zip", {"assets-1/level.dat": b"level 1"}, dir="Data", rename_from="assets-1",
                      rename_to="assets")
    old = kit.publish("1.0", [old_builder, python(kit), assets])
    assert kit.install(home.args()).exit == 0
    Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").record_file.unlink()
    before = snapshot(home.versions / "1.0")
    # The update takes python over (moved out of 1.0), then its last part
    # cannot be fetched: python goes back.
    new_assets = kit.part("assets-2.zip", {"assets-2/level.dat": b"level 2"}, dir="Data", rename_from="assets-2",
                          rename_to="assets")
    new = kit.publish("2.0", [kit.builder_part("2.0"), python(kit), new_assets])
    release_server.fault(new.paths[new_assets.name], status(404))
    r = kit.install(home.args())
    assert (r.exit, r.stderr) == (1, headless_error(download_failed(3, 3))), r
    assert kept(2, 3) in r.status
    # Back to 1.0 by name, while its Builder cannot be fetched.
    release_server.fault(old.paths[old_builder.name], status(404))

    r = kit.install(home.args("--cli --tag 1.0"))

    # 1.0 is whole and installed: nothing to fetch.
    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, STARTING]
    Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").record_file.unlink()
    assert snapshot(home.versions / "1.0") == before
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    assert_current_and_starts(kit, home, "1.0")
