"""A small drive for one test: a tmpfs of a chosen size mounted on a folder
of the test, which the setup sees through Wine's Z: drive like any other.
Under Wine a write that a full tmpfs refuses fails with ERROR_DISK_FULL, and
GetDiskFreeSpaceExW reports the tmpfs' free space, as a small NTFS volume
would.

    with small_drive(tmp / "drive", 8 * MIB) as drive:
        drive.fill(300_000)    # a filler file leaves about 300 kB free
        ...
        drive.free()           # the filler goes: the drive is as it was

tmpfs counts whole pages: a file takes its size rounded up to 4 KiB, and a
folder or an empty file takes none. Mounting needs root: elsewhere the test
is skipped and says why.
"""
import contextlib
import errno
import os
import subprocess
import threading
from pathlib import Path

import pytest

PAGE = 4096
FILLER = "filler.bin"
_CHUNK = 1 << 20


class SmallDrive:
    def __init__(self, path, size):
        self.path = Path(path)
        self.size = size
        self.filler = self.path / FILLER
        # The release server fills the drive from its own threads.
        self._lock = threading.Lock()
        self.fills = []  # the free bytes each fill() left, in order

    def free_bytes(self):
        st = os.statvfs(self.path)
        return st.f_bavail * st.f_frsize

    def fill(self, leave_bytes):
        """Grows the filler file until about leave_bytes are free (fewer by
        less than a page); a drive with no more than that free is left as
        it is. Gives the free bytes it left."""
        with self._lock:
            need = self.free_bytes() - leave_bytes
            with open(self.filler, "ab") as f:
                while need > 0:
                    # Whole pages: tmpfs takes a page begun as a page.
                    step = min(_CHUNK, -(-need // PAGE) * PAGE)
                    try:
                        f.write(b"\xa5" * step)
                        f.flush()
                    except OSError as e:
                        if e.errno != errno.ENOSPC:
                            raise
                        break
                    need -= step
            left = self.free_bytes()
            self.fills.append(left)
            return left

    def free(self):
        """The filler goes: what it took is free again."""
        with self._lock:
            with contextlib.suppress(FileNotFoundError):
                self.filler.unlink()


def _mounted(path):
    with open("/proc/self/mounts", encoding="utf-8", errors="replace") as f:
        return any(line.split()[1] == str(path) for line in f if len(line.split()) > 1)


def _unmount(path):
    if not _mounted(path):
        return
    r = subprocess.run(["umount", str(path)], stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0 and _mounted(path):
        # A Wine process of the test that has not ended yet holds a file
        # there: detach now, the kernel frees it when the last file closes.
        subprocess.run(["umount", "-l", str(path)], stdin=subprocess.DEVNULL, capture_output=True)


@contextlib.contextmanager
def small_drive(path, size):
    """A tmpfs of size bytes (a whole number of pages) mounted at path (made
    when missing), unmounted on the way out whatever happened; the test is
    skipped where the machine does not allow the mount."""
    path = Path(path)
    if size % PAGE:
        raise ValueError(f"{size} is not a whole number of {PAGE}-byte pages")
    if os.geteuid() != 0:
        pytest.skip("a small drive is a tmpfs mounted by the test, which needs root")
    path.mkdir(parents=True, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size // 1024}k,mode=0755", "tmpfs", str(path)],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"this machine does not allow a tmpfs mount at {path}: {r.stderr.strip()}")
    try:
        yield SmallDrive(path, size)
    finally:
        _unmount(path)
