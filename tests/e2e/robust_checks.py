"""Checks shared by the tests of hard stops, fault storms and hostile input:
the system's own messages, what a Builder home may hold after any run, and
snapshots of the files outside it."""
import hashlib
import os
from pathlib import Path
from urllib.parse import urlsplit

from harness import REQUIRED
from install_checks import checksum_differs, download_failed, server_failing
from release_fixtures import test_origin

ORIGIN = test_origin()
HOST = urlsplit(ORIGIN).hostname
RELEASES_PAGE = ORIGIN + "/Velmorin/Velmorin/releases/latest"

UNREACHABLE = (f"Could not reach {HOST} to get the Velmorin Builder. "
               "Check your internet connection and try again.")
LIST_FAILING = ("The download server is failing right now (an error 500 or above, tried 8 times over 3 minutes). "
                "This is on the server's side: try again in a few minutes, or later today.")
NO_SETUP_FILES = ("The latest Velmorin release has no setup files yet. Download VelmorinBuilder.zip from the "
                  "releases page for now: " + RELEASES_PAGE)
UNREADABLE = "The release's setup list could not be read. Try again later."
BAD_NAME = "The release's setup list has a name this setup does not accept. Try again later."
PORTABLE_TOO_LONG = ("A path in this portable installation is too long for the Windows setup. Use a shorter "
                     "Builder home.")
TAR_LABEL = "Tar stderr excerpt (up to 511 bytes captured)"

# What bsdtar (libarchive 3.6, built for Windows) writes of an entry whose name
# holds a ".." piece, and at its end when it skipped an entry; its exit code is then 1.
def tar_refusal(entry):
    return f"{entry}: Path contains '..': Unknown error\r\ntar.exe: Error exit delayed from previous errors.\r\n"

# With this list address a run fails fast without asking any server: a run
# that does not start the installed Builder at once cannot install anything.
OFFLINE = {"VELMORIN_SETUP_LIST": "https://localhost:1/velmorin-setup.txt"}


def part_messages(n):
    """Every message with which a run of n parts may end because of its
    downloads."""
    out = set()
    for k in range(1, n + 1):
        out |= {checksum_differs(k, n), download_failed(k, n), server_failing(k, n)}
    return out


def tar_failure(k, n, archive, dest, excerpt, code=1):
    return (f"Unpacking part {k} of {n} failed: Windows' tar.exe exited with code {code}.\nArchive: {archive}\n"
            f"Destination: {dest}\n{TAR_LABEL}:\n{excerpt}")


def builder_complete(folder):
    """The test the setup makes of a Builder folder: the executable and the
    twelve files, each a file of at least one byte."""
    folder = Path(folder)
    names = ("VelmorinBuilder.exe",) + REQUIRED
    return all((folder / n).is_file() and (folder / n).stat().st_size > 0 for n in names)


def sha256_of(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def bad_archives(downloads, archives=None):
    """Entries of a downloads folder that break its promise: every archive in
    it is verified and named after its own SHA-256; a partial download is
    kept only beside its record (what the next run needs to continue it),
    and holds a beginning of its archive when archives ({sha256: bytes}) tells
    what that is; the record is left by a download under way only."""
    downloads = Path(downloads)
    if not downloads.exists():
        return []
    bad = []
    names = {p.name for p in downloads.iterdir()}
    for p in sorted(downloads.iterdir()):
        sha = p.name[:64]
        if p.is_file() and p.name.endswith(".zip") and p.name[:-4] == sha256_of(p):
            continue
        if p.is_file() and p.name == sha + ".zip.part" and sha + ".zip.resume" in names:
            if archives is None or archives.get(sha, b"").startswith(p.read_bytes()):
                continue
        if p.is_file() and p.name == sha + ".zip.resume" and sha + ".zip.part" in names:
            continue
        bad.append(p.name)
    return bad


def version_problems(versions):
    """Version folders (no staging, backup or ".gone" suffix) that are not a
    whole published version: installed.txt naming the folder and a complete
    Builder."""
    versions = Path(versions)
    if not versions.exists():
        return []
    out = []
    for p in sorted(versions.iterdir()):
        if not p.is_dir() or p.name.endswith((".part", ".gone")) or ".rollback-" in p.name:
            continue
        installed = p / "installed.txt"
        if not installed.is_file() or installed.read_bytes() != p.name.encode():
            out.append(f"{p.name}: installed.txt")
        if not builder_complete(p / "VelmorinBuilder"):
            out.append(f"{p.name}: Builder incomplete")
    return out


def snapshot(root, skip=()):
    """{relative path: bytes, or None for a folder} of everything under root,
    leaving out the given subtrees (relative paths)."""
    root = Path(root)
    skip = {Path(s) for s in skip}
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = Path(dirpath).relative_to(root)
        dirnames[:] = [d for d in dirnames if rel / d not in skip]
        for d in dirnames:
            out[str(rel / d)] = None
        for f in filenames:
            if rel / f not in skip:
                out[str(rel / f)] = (Path(dirpath) / f).read_bytes()
    return out


def healed(versions, snap):
    """The snapshot of the versions area after a run that gives the current
    version back the folders it lent (its record .velmorin-lent: its tag, the
    borrower's, then "<sha256> <folder>" lines), from the snapshot before:
    each folder comes back from the borrower's staging folder, or from the
    borrower itself (whose installed.txt then becomes its staging mark); the
    version gets its installed.txt back (from .velmorin-installed, where the
    lending put it) and drops the record."""
    versions = Path(versions)
    current = (versions / "current.txt").read_bytes().decode()
    record = snap.get(f"{current}/.velmorin-lent")
    if record is None:
        return dict(snap)
    lines = record.decode().splitlines()
    borrower = lines[1]
    out = dict(snap)
    for line in lines[2:]:
        folder = line.split(" ", 1)[1].replace("\\", "/")
        if f"{current}/{folder}" in out:
            continue
        for holder in (f"{borrower}.part", borrower):
            if f"{holder}/{folder}" not in out:
                continue
            for key in [k for k in out if k == f"{holder}/{folder}" or k.startswith(f"{holder}/{folder}/")]:
                out[current + key[len(holder):]] = out.pop(key)
            parent = f"{current}/{folder}".rsplit("/", 1)[0]
            while parent != current and parent not in out:
                out[parent] = None
                parent = parent.rsplit("/", 1)[0]
            if holder == borrower:
                # It stays the setup's: its installed.txt becomes its
                # staging mark.
                installed = out.pop(f"{borrower}/installed.txt", None)
                if installed is not None:
                    out[f"{borrower}/.velmorin-staged"] = installed
            break
    out.pop(f"{current}/.velmorin-lent")
    # Its installed.txt comes back from where the lending put it aside.
    out.pop(f"{current}/.velmorin-installed", None)
    out[f"{current}/installed.txt"] = current.encode()
    return out


import re  # noqa: E402 (for the patterns of the messages below)


# The two messages of a run that a full drive stops: a write that the drive
# refused (folder: downloads or the staging folder), and a part that cannot
# fit there (before its download, or before its files are unpacked).
def drive_full(folder, free_mb, k, n):
    return (f"The drive of {folder} is full ({free_mb} MB free): part {k} of {n} could not be written there. "
            "Free some space on that drive, then run the setup again.")


def no_room(k, n, folder, need_mb, free_mb):
    return (f"Not enough free space for part {k} of {n} in {folder}: it needs {need_mb} MB and {free_mb} MB are "
            "free. Free some space on that drive, then run the setup again.")


def space_message(home_win, tag, n):
    """A pattern of the messages of a run that a full drive stopped, for any
    part of n, in the home's downloads or the tag's staging folder; and the
    one of a version's records that could not be written (in versions or
    the version's folder)."""
    # tar's failure names the part's own folder, which may lie deeper in
    # staging.
    folder = (f"(?:{re.escape(home_win + chr(92) + 'downloads')}"
              f"|{re.escape(home_win + chr(92) + 'versions' + chr(92) + tag + '.part')}(?:\\\\[^\\\\:]+)*)")
    records = "(?:" + "|".join(re.escape(f) for f in (home_win + "\\versions", home_win + "\\versions\\" + tag)) + ")"
    part = f"part [1-{n}] of {n}"
    tail = re.escape(" Free some space on that drive, then run the setup again.")
    return re.compile(rf"The drive of {folder} is full \(\d+ MB free\): {part} could not be written there\.{tail}"
                      rf"|Not enough free space for {part} in {folder}: it needs \d+ MB and \d+ MB are free\.{tail}"
                      rf"|The drive of {records} is full \(\d+ MB free\): the setup could not finish writing "
                      rf"there\.{tail}")
