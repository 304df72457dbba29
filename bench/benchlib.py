"""Shared pieces of the benchmarks: one Wine session with the local HTTPS
release server and the test CA trusted, releases of incompressible parts, and
watchers that time a run of the setup from outside.

Timing: every instant is wall-clock time (time.time() or a file's mtime), so
that the launcher's "begun" file, the Builder stand-in's record file and the
status lines polled here share one clock. The setup's start is the mtime of
the "begun" file, which tests/tools/launch.exe creates just before it calls
CreateProcessW; the Builder's start is the mtime of the record that the
stand-in Builder writes as its first act.
"""
import dataclasses
import hashlib
import io
import json
import os
import re
import shutil
import statistics
import sys
import threading
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from certs import make_authorities  # noqa: E402
from harness import Recorder, WineSession, win_path  # noqa: E402
from release_server import ReleaseServer  # noqa: E402
from releases import Part, ReleaseKit  # noqa: E402

MIB = 1 << 20

# The four kinds of part that part_folder maps to VelmorinBuilder\tools\<kind>;
# their folders are what an update can take over from the installed version.
KINDS = ("python", "emsdk", "cpm", "wgpu-native")


# ---------------------------------------------------------------------------
# Parts


@dataclasses.dataclass
class BigPart(Part):
    """A Part whose checksum is computed once (Part.sha256 hashes on every use)."""

    digest: str = ""

    @property
    def sha256(self):
        if not self.digest:
            self.digest = hashlib.sha256(self.data).hexdigest()
        return self.digest


def random_zip(entries):
    """A zip of stored (uncompressed) entries of random bytes: {name: size}.
    Random bytes do not compress, so no stage can win by compression."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
        for name, size in entries.items():
            with z.open(zipfile.ZipInfo(name, (2024, 5, 1, 12, 0, 0)), "w", force_zip64=size >= (1 << 31)) as f:
                left = size
                while left:
                    n = min(left, 16 * MIB)
                    f.write(os.urandom(n))
                    left -= n
    return buf.getvalue()


def tool_part(kind, size, version="1"):
    """VelmorinBuilder-<kind>-<version>.zip: one folder <kind>/ holding a blob
    of `size` random bytes, unpacked into VelmorinBuilder/tools, so that its
    part folder is VelmorinBuilder\\tools\\<kind>."""
    data = random_zip({f"{kind}/{kind}.bin": size})
    return BigPart(f"VelmorinBuilder-{kind}-{version}.zip", data, "VelmorinBuilder/tools")


def builder_part(kit, tag):
    p = kit.builder_part(tag)
    return BigPart(p.name, p.data, p.dir, p.rename_from, p.rename_to)


def again(part):
    """The same archive in another release (publish sets its address anew)."""
    return dataclasses.replace(part, url="")


# ---------------------------------------------------------------------------
# Watchers


class StatusWatch:
    """Polls a status log (VELMORIN_STATUS_LOG) and stamps each new line with
    the time it was first seen. Polling every 5 ms costs little and the
    phases timed with it last tens of milliseconds or more."""

    def __init__(self, path, period=0.005, paths=None):
        self.path = Path(path)
        self.period = period
        self.lines = []  # (time, text)
        # Paths under the home whose appearing and disappearing is timed
        # too: {label: path} -> events [(time, label, exists)].
        self.paths = dict(paths or {})
        self.events = []
        self._exists = {k: os.path.lexists(v) for k, v in self.paths.items()}
        self._stop = threading.Event()
        self._seen = 0
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        self._poll()  # lines of the last moments
        return self.lines

    def _poll(self):
        now = time.time()
        try:
            text = self.path.read_bytes()
        except FileNotFoundError:
            self._poll_paths(now)
            return
        self._poll_paths(now)
        done = text.split(b"\n")[:-1]  # a line without its line feed is still being written
        for line in done[self._seen:]:
            self.lines.append((now, line.decode("utf-8", "replace")))
        self._seen = len(done)

    def _poll_paths(self, now):
        for label, path in self.paths.items():
            e = os.path.lexists(path)
            if e != self._exists[label]:
                self._exists[label] = e
                self.events.append((now, label, e))

    def _loop(self):
        while not self._stop.is_set():
            self._poll()
            time.sleep(self.period)

    def first(self, prefix):
        for t, line in self.lines:
            if line.startswith(prefix):
                return t
        return None


def _read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def proc_sample(pid):
    """(VmHWM in KiB, VmRSS in KiB, rchar, wchar, cpu seconds) of a live
    process, or None once it is gone."""
    status = _read(f"/proc/{pid}/status")
    io_ = _read(f"/proc/{pid}/io")
    stat = _read(f"/proc/{pid}/stat")
    if status is None or io_ is None or stat is None:
        return None
    hwm = re.search(rb"VmHWM:\s+(\d+)", status)
    rss = re.search(rb"VmRSS:\s+(\d+)", status)
    rchar = re.search(rb"rchar:\s+(\d+)", io_)
    wchar = re.search(rb"wchar:\s+(\d+)", io_)
    if not (hwm and rss and rchar and wchar):
        return None  # a zombie has no memory lines left
    fields = stat[stat.rindex(b")") + 2:].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
    return int(hwm.group(1)), int(rss.group(1)), int(rchar.group(1)), int(wchar.group(1)), cpu


class ProcWatch:
    """Follows every process whose command line holds one of the tokens until
    it ends: its peak resident size (VmHWM, which the kernel keeps as a
    high-water mark, so the last reading before the exit is the peak up to
    that moment), and a timeline of its read/written bytes and CPU time.

    The token must name the run's own copy of a program, and the process
    must carry this session's WINEPREFIX, so that programs of other test runs
    on the same machine are never counted.

    Cheap on purpose, since it shares the CPUs with what it measures: /proc
    is listed every 10 ms, but a command line is read only for a process
    seen for the first time, and again while that process is younger than a
    second (between fork and exec a new process still shows its parent's
    command line); a matched process is then sampled through its own files
    only."""

    def __init__(self, tokens, prefix=None, period=0.01):
        self.prefix = str(prefix).encode() if prefix else None
        self.tokens = {k: v.encode() if isinstance(v, str) else v for k, v in tokens.items()}
        self.period = period
        self.procs = {}  # (label, pid) -> {"hwm": KiB, "samples": [(t, rss, rchar, wchar, cpu)]}
        self._young = {}  # pid -> first seen, for unmatched processes still worth a look
        self._known = set()
        self._live = {}  # pids being sampled
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        # Processes that exist already are not ours to follow.
        self._known = {int(n) for n in os.listdir("/proc") if n.isdigit()}
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self

    def _match(self, pid):
        cmd = _read(f"/proc/{pid}/cmdline")
        if not cmd:
            return None
        for label, token in self.tokens.items():
            if token in cmd:
                if self.prefix is not None:
                    env = _read(f"/proc/{pid}/environ") or b""
                    if b"WINEPREFIX=" + self.prefix + b"\0" not in env + b"\0":
                        return None
                return label
        return None

    def _discover(self, now):
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            if pid in self._known:
                continue
            self._known.add(pid)
            self._young[pid] = now
        for pid, seen in list(self._young.items()):
            if self._match(pid):
                self._live[pid] = True
                del self._young[pid]
            elif now - seen > 1.0 or not os.path.exists(f"/proc/{pid}"):
                del self._young[pid]

    def _loop(self):
        while not self._stop.is_set():
            now = time.time()
            self._discover(now)
            for pid in list(self._live):
                # A child forked by the setup shows the setup's command line
                # until it execs (tar.exe, the Builder): label each sample by
                # the command line of that moment. exec starts a new address
                # space, so VmHWM starts again from there.
                label = self._match(pid)
                s = proc_sample(pid)
                if s is None:
                    del self._live[pid]
                    continue
                if label is None:
                    continue
                rec = self.procs.setdefault((label, pid), {"hwm": 0, "samples": []})
                rec["hwm"] = max(rec["hwm"], s[0])
                rec["samples"].append((now,) + s[1:])
            time.sleep(self.period)

    def peak_kib(self, label):
        """The largest VmHWM of any process with this label (0 if none seen)."""
        return max((r["hwm"] for (lab, _), r in self.procs.items() if lab == label), default=0)

    def cpu(self, label):
        """CPU seconds of all processes with this label, as last seen."""
        return sum(r["samples"][-1][4] for (lab, _), r in self.procs.items() if lab == label and r["samples"])

    def samples(self, label):
        out = []
        for (lab, _), r in self.procs.items():
            if lab == label:
                out.extend(r["samples"])
        return sorted(out)


# ---------------------------------------------------------------------------
# The session


def origin_of(build):
    cache = Path(build) / "CMakeCache.txt"
    m = re.search(r"^VELMORIN_TEST_ORIGIN:STRING=(.*)$", cache.read_text(errors="replace"), re.M)
    if not m:
        raise SystemExit(f"{cache} has no VELMORIN_TEST_ORIGIN; configure the build tree first")
    return m.group(1).strip()


class Run:
    """One timed run of the test build: its result, status lines with their
    times, its start (begun), the Builder's start and the processes seen."""

    def __init__(self, result, begun, builder_at, ended, status, procs, events=(), rundir=None):
        self.events = list(events)
        self.rundir = rundir
        self.result = result
        self.begun = begun
        self.builder_at = builder_at
        self.ended = ended
        self.status = status
        self.procs = procs

    @property
    def to_builder(self):
        return self.builder_at - self.begun

    def event_at(self, label, exists):
        """When a watched path appeared (exists=True) or went, or None."""
        for t, lab, e in self.events:
            if lab == label and e == exists:
                return t
        return None

    def line_at(self, prefix):
        for t, line in self.status:
            if line.startswith(prefix):
                return t
        return None

    def phases(self):
        """(status line, seconds until the next line or the Builder's start)."""
        out = []
        marks = self.status + [(self.builder_at, "(Builder started)")]
        prev_t, prev = self.begun, "(setup start)"
        for t, line in marks:
            out.append((prev, t - prev_t))
            prev_t, prev = t, line
        return out


class FloorRun:
    """One run of floor.exe: its own timings (its result line: "total",
    "download_hash", "unpack" and per-part lists, in seconds of its own
    clock), its start (begun) and end (its result file written) on the
    wall clock, and the processes seen."""

    def __init__(self, data, begun, ended, procs):
        self.data = data
        self.begun = begun
        self.ended = ended
        self.procs = procs

    @property
    def total(self):
        return self.ended - self.begun


class BenchSession:
    def __init__(self, build):
        self.build = Path(build).resolve()
        os.environ["VELMORIN_BUILD"] = str(self.build)
        self.origin = origin_of(self.build)
        self.wine = WineSession(self.build)
        self.server = None
        self.kit = None
        self.ca = None
        self.floor_exe = None  # this session's copy of tests/tools/floor.exe
        self._floor_runs = 0

    def open(self):
        self.wine.open()
        trusted, _ = make_authorities(self.build)
        self.ca = trusted
        _, out = self.wine.wine([self.wine.tools / "trust_ca.exe", win_path(trusted.ca_der)], timeout=120)
        if json.loads(out.decode("utf-8", "replace").strip().splitlines()[-1])["trusted"] != 1:
            raise RuntimeError(f"the test CA was not trusted: {out!r}")
        # The real tar (bsdtar), where the setup looks for Windows' own.
        self.wine.put_tar("bsdtar")
        port = int(self.origin.rsplit(":", 1)[1])
        self.server = ReleaseServer(port, trusted.cert, trusted.key, host="localhost").start()
        if self.server.origin != self.origin:
            raise RuntimeError(f"server at {self.server.origin}, build expects {self.origin}")
        self.kit = ReleaseKit(self.wine, self.server, self.wine.new_folder("kit"))
        # One copy of the test build for every run: its folder is the token
        # by which the process watcher tells our setup from other runs'.
        self.setup = self.kit.setup()
        self.kit.setup = lambda: self.setup
        return self

    def close(self):
        if self.server:
            self.server.stop()
        self.wine.close()

    def fresh_home(self):
        self.wine.clean_user_home()

    @property
    def home(self):
        return self.wine.user_home

    def run(self, args="--cli", builder=None, timeout=900, watch=True, paths=None, env=None, check=True):
        """A headless run of the test build against the per-user home.
        builder: the Recorder of the Builder that the run should start (its
        record's mtime marks the Builder's start). env: variables for the
        setup. check=False gives back a failed run too (its builder_at is
        None) instead of raising."""
        token = win_path(self.setup).encode()
        procs = ProcWatch({"setup": token, "tar": b"tar.exe\0-xf\0"}, self.wine.prefix) if watch else None
        if procs:
            procs.start()
        pending = self.kit.start(args, env=env, timeout=timeout, drain=20)
        sw = StatusWatch(pending.status_log, paths=paths).start()
        result = pending.wait()
        ended = time.time()
        status = sw.stop()
        if procs:
            procs.stop()
        if result.exit != 0 and check:
            raise RuntimeError(f"the setup failed: {result!r}")
        begun = (pending.rundir / "begun").stat().st_mtime
        builder_at = builder.record_file.stat().st_mtime if builder and result.exit == 0 else None
        return Run(result, begun, builder_at, ended, status, procs, sw.events, pending.rundir)

    def floor(self, lines, timeout=900, own_hash=False):
        """A run of floor.exe (tests/tools/floor.cpp: the platform's floor of
        an install's part downloads) on batch lines "URL<TAB>SHA256<TAB>DEST"
        (DEST a Windows path), started by the same launcher as the setup;
        own_hash: it hashes with the setup's own SHA-256 instead of CNG's.
        Its start is the launcher's "begun" file, as for the setup; its end
        is the mtime of its result file, which it writes as its last act."""
        if self.floor_exe is None:
            built = self.wine.tools / "floor.exe"
            if not built.exists():
                raise RuntimeError(f"{built} is missing; run scripts/build.sh first")
            # A copy in a folder of this session, as for the setup: its path
            # is the token by which the process watcher finds this floor.
            self.floor_exe = self.wine.new_folder("floor") / "floor.exe"
            shutil.copyfile(built, self.floor_exe)
        self._floor_runs += 1
        batch = self.floor_exe.parent / f"batch{self._floor_runs}.txt"
        out = self.floor_exe.parent / f"result{self._floor_runs}.json"
        batch.write_bytes("".join(line + "\n" for line in lines).encode("utf-8"))
        procs = ProcWatch({"floor": win_path(self.floor_exe).encode(), "tar": b"tar.exe\0-xf\0"}, self.wine.prefix)
        procs.start()
        args = ("--own-hash " if own_hash else "") + f'"{win_path(batch)}" "{win_path(out)}"'
        pending = self.wine.start(self.floor_exe, args, timeout=timeout, drain=5)
        result = pending.wait()
        procs.stop()
        if result.exit != 0 or not out.exists():
            raise RuntimeError(f"floor.exe failed: {result!r}")
        begun = (pending.rundir / "begun").stat().st_mtime
        return FloorRun(json.loads(out.read_text()), begun, out.stat().st_mtime, procs)


def builder_recorder(home, tag):
    return Recorder(Path(home) / "versions" / tag / "VelmorinBuilder" / "VelmorinBuilder.exe")


def median(values):
    return statistics.median(values)


def rmtree(path):
    shutil.rmtree(path, ignore_errors=True)
