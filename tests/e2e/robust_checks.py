"""Checks shared by the tests of hard stops, fault storms and hostile input:
what a Builder home may hold after any run, and snapshots of the files
outside it."""
import hashlib
import os
from pathlib import Path

from harness import REQUIRED
# test_release_tool.py takes tar's texts from here.
from messages import TAR_LABEL, tar_refusal  # noqa: F401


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
