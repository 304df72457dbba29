"""Links at the names the setup uses in a home: a hard link (one file with two
names, which any user can make on NTFS and which Wine shows exactly so) or a
symbolic link (Wine follows a Unix one in its deletions and moves) must never
let the setup write into, move, lock or delete a file outside the home. Each
test keeps a folder of the user's outside the home and checks it byte for
byte, and that the right version is installed and starts (or, where the run
must refuse, that nothing was installed)."""
import os

import pytest

from harness import Recorder, headless_error
from install_checks import BUILDER_RUN, Home, archives_of, assert_current_and_starts, downloads_left
from robust_checks import snapshot

# A document of the user's, about 2,900 bytes.
DOCUMENT = b"Quarterly figures, second draft.\n" * 88
KINDS = ["hard", "symbolic"]


def link(kind, target, name):
    name.parent.mkdir(parents=True, exist_ok=True)
    if kind == "hard":
        os.link(target, name)
    else:
        os.symlink(target, name)


@pytest.fixture
def outside(kit):
    """A folder of the user's beside the home, holding a document."""
    folder = kit.folder / "outside"
    folder.mkdir()
    (folder / "report.doc").write_bytes(DOCUMENT)
    return folder


def installed_and_starts(kit, home, tag):
    """The run started the Builder of tag, which is current, whole and
    starts again without the network."""
    assert Recorder(home.versions / tag / BUILDER_RUN).ran
    assert_current_and_starts(kit, home, tag)


@pytest.mark.parametrize("kind", KINDS)
def test_a_link_at_a_partial_download_never_gets_the_archive_written_into_its_file(kit, wine, release_server,
                                                                                  outside, kind):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    path = rel.paths[builder.name]
    # The record says the bytes came in the server's current answer, so an
    # earlier setup would go on from them.
    link(kind, outside / "report.doc", home.downloads / f"{builder.sha256}.zip.part")
    (home.downloads / f"{builder.sha256}.zip.resume").write_bytes(
        f"{release_server.etag(path)}\n{release_server.url(path)}\n".encode())
    before = snapshot(outside)

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(outside) == before
    installed_and_starts(kit, home, "1.0")
    assert downloads_left(home.downloads) == archives_of(builder)


# The records' temporary files, each made new in the run that writes it.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("where", ["versions/current.txt.tmp", "downloads/{sha}.zip.resume.tmp"])
def test_a_link_at_a_record_temporary_file_never_gets_the_record_written_into_its_file(kit, wine, outside, where,
                                                                                      kind):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])
    link(kind, outside / "report.doc", home.path / where.format(sha=builder.sha256))
    before = snapshot(outside)

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(outside) == before
    installed_and_starts(kit, home, "1.0")
    assert not (home.path / where.format(sha=builder.sha256)).exists()


# A link under an archive's name, to a copy of that very archive (which the
# run uses, its checksum matching, and keeps as the current version's) or to
# another file (which a download replaces): the clean-up of an update removes
# the name only.
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("content", ["the-archive", "a-document"])
def test_a_link_at_an_archive_name_loses_only_its_name(kit, wine, outside, content, kind):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])
    if content == "the-archive":
        (outside / "report.doc").write_bytes(builder.data)
    link(kind, outside / "report.doc", home.archive(builder))
    before = snapshot(outside)

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(outside) == before
    installed_and_starts(kit, home, "1.0")
    assert downloads_left(home.downloads) == archives_of(builder)
    assert os.path.samefile(home.archive(builder), outside / "report.doc") == (content == "the-archive")
    assert home.archive(builder).read_bytes() == builder.data

    update = kit.builder_part("2.0")
    kit.publish("2.0", [update])
    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(outside) == before
    installed_and_starts(kit, home, "2.0")
    assert downloads_left(home.downloads) == archives_of(update)


def test_a_downloads_folder_that_is_a_link_is_refused_before_anything_is_written_through_it(kit, wine, outside):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])
    # The user's folder holds a file with an archive's kind of name.
    (outside / ("0" * 64 + ".zip")).write_bytes(b"an archive of the user's")
    home.path.mkdir(parents=True)
    os.symlink(outside, home.downloads)
    before = snapshot(outside)

    r = kit.install()

    message = (f"The downloads folder {home.win}\\downloads is a link to another place (a junction or symbolic "
               "link). The setup keeps its downloads only in a folder of its own: remove the link, then run the "
               "setup again.")
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert snapshot(outside) == before
    assert home.downloads.is_symlink()
    assert not (home.versions / "current.txt").exists()

    # Once the link is gone, the run installs.
    home.downloads.unlink()
    r = kit.install()
    assert (r.exit, r.stderr) == (0, b""), r
    assert snapshot(outside) == before
    installed_and_starts(kit, home, "1.0")


def lock_folder(outside, lock):
    lock.mkdir()


def lock_folder_link(outside, lock):
    os.symlink(outside, lock)


def lock_hard(outside, lock):
    os.link(outside / "report.doc", lock)


def lock_symbolic(outside, lock):
    os.symlink(outside / "report.doc", lock)


@pytest.mark.parametrize("make", [lock_folder, lock_folder_link, lock_hard, lock_symbolic],
                         ids=["folder", "folder-link", "hard", "symbolic"])
def test_a_lock_name_that_is_no_lock_file_ends_the_run_and_keeps_what_it_names(kit, wine, outside, make):
    home = Home("user", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])
    home.path.mkdir(parents=True)
    lock = home.path / ".velmorin-lock"
    make(outside, lock)
    before = snapshot(outside)

    r = kit.install()

    message = (f"Could not lock the Builder home: {home.win}\\.velmorin-lock cannot be made the setup's lock file "
               "(Windows error 80). If a folder, a link or a file of your own has that name, move it out of the "
               "home; then run the setup again.")
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert snapshot(outside) == before
    assert os.path.lexists(lock)
    assert not home.versions.exists() and not home.downloads.exists()


def test_a_lock_file_left_by_a_run_that_stopped_is_taken_over(kit, wine):
    home = Home("user", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])
    home.path.mkdir(parents=True)
    (home.path / ".velmorin-lock").write_bytes(b"")

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    installed_and_starts(kit, home, "1.0")
    assert not (home.path / ".velmorin-lock").exists()
