"""Where the time of the benchmarks goes: one install, one hash of an
existing archive and a few up-to-date starts, each under a system-wide
`perf record -e cpu-clock` (a software event, so it works in a VM without
hardware counters), with the native baseline of the install likewise.

The samples are split by process (`perf script` gives pid/tid), and the
setup's samples by the shared object they fell in, grouped by what that
object does under Wine: SHA-256 (bcrypt.dll), TLS (secur32/schannel and the
GnuTLS, Nettle and GMP libraries behind it, crypt32, rsaenh), HTTP
(winhttp.dll), the kernel (system calls, copies into the page cache), Wine's
own runtime, the C runtime and the setup's own code. CPU seconds are
samples / frequency; the rest of a phase's wall time was spent waiting (for
the server, for the disk, or for a CPU that another process held).
"""
import os
import re
import signal
import subprocess
import time
from collections import Counter
from pathlib import Path

from benchlib import KINDS, MIB, builder_part, builder_recorder, rmtree, tool_part

FREQ = 997

GROUPS = [
    ("SHA-256 (bcrypt.dll)", ("bcrypt.dll", "bcrypt.so")),
    ("TLS (secur32/schannel, gnutls, nettle, gmp, crypt32, rsaenh)",
     ("secur32", "schannel", "libgnutls", "libnettle", "libhogweed", "libgmp", "crypt32", "rsaenh", "libtasn1",
      "libp11", "libcrypto", "libssl")),
    ("HTTP (winhttp.dll, ws2_32)", ("winhttp", "ws2_32", "wininet")),
    ("kernel (system calls, page cache)", ("[kernel.kallsyms]",)),
    ("setup's own code", ("VelmorinBuilder-Setup.exe",)),
    ("C runtime (libc, ucrtbase, msvcrt)", ("libc.so", "ucrtbase", "msvcrt", "libz")),
    ("Wine runtime (ntdll, kernelbase, loader, user32, X11)",
     ("ntdll", "kernelbase", "kernel32", "win32u", "user32", "gdi32", "winex11", "libX", "ld-linux", "wine64",
      "wine-preloader", "[vdso]", "comctl32", "uxtheme", "advapi32", "libfontconfig", "libfreetype", "imm32",
      "[unknown]", "[JIT]")),
]


def group_of(dso):
    for name, keys in GROUPS:
        if any(k in dso for k in keys):
            return name
    return "other"


class Perf:
    def __init__(self, out):
        self.out = Path(out)
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(["perf", "record", "-a", "-e", "cpu-clock", "-F", str(FREQ), "-o",
                                      str(self.out)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf opens its buffers on every CPU first
        return self

    def __exit__(self, *exc):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()

    def samples(self):
        """[(pid, tid, comm, dso)] of every sample."""
        text = subprocess.run(["perf", "script", "-i", str(self.out), "-F", "comm,pid,tid,ip,dso"],
                              capture_output=True, text=True, errors="replace").stdout
        out = []
        for line in text.splitlines():
            m = re.match(r"\s*(.*?)\s+(\d+)/(\d+)\s+[0-9a-f]+\s+\((.*)\)\s*$", line)
            if m:
                out.append((int(m.group(2)), int(m.group(3)), m.group(1), m.group(4)))
        return out


def perf_works():
    try:
        r = subprocess.run(["perf", "stat", "-e", "cpu-clock", "true"], capture_output=True, timeout=30)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def wineserver_pid(prefix):
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            comm = Path(f"/proc/{name}/comm").read_text().strip()
            env = Path(f"/proc/{name}/environ").read_bytes()
        except OSError:
            continue
        if comm.startswith("wineserver") and b"WINEPREFIX=" + str(prefix).encode() + b"\0" in env + b"\0":
            return int(name)
    return None


def cpu_by(samples, pids):
    """CPU seconds of the given pids."""
    return sum(1 for s in samples if s[0] in pids) / FREQ


def groups(samples, pids):
    c = Counter(group_of(s[3]) for s in samples if s[0] in pids)
    return {k: v / FREQ for k, v in c.most_common()}


def window(run, a, b):
    """CPU seconds the setup spent between two instants, from its own
    /proc samples (utime + stime), and the wall time between them."""
    # The setup's own process: the one followed longest (children forked by
    # it carry its label only until they exec).
    main = max(run.procs.procs.items(), key=lambda kv: len(kv[1]["samples"]) if kv[0][0] == "setup" else -1)[1]
    pts = [(s[0], s[4]) for s in main["samples"]]
    inside = [p for p in pts if a <= p[0] <= b]
    if len(inside) < 2:
        return 0.0, b - a
    return inside[-1][1] - inside[0][1], inside[-1][0] - inside[0][0]


def profile_install(sess, args):
    from run import SIZES, home_paths, native_install  # the release of the install benchmark
    if not perf_works():
        return {"text": "profile: perf cannot sample here (perf stat -e cpu-clock failed)"}
    size, count = SIZES["install"][args.full]
    kit = sess.kit
    work = sess.wine.base / "profile"
    work.mkdir(exist_ok=True)
    parts = [builder_part(kit, "p1")] + [tool_part(KINDS[i], size * MIB, "p") for i in range(count)]
    published = kit.publish("p1", parts)
    server = wineserver_pid(sess.wine.prefix)
    me = os.getpid()
    lines = []

    def procs_of(run, label):
        return {pid for (lab, pid) in run.procs.procs if lab == label}

    # -- install
    sess.fresh_home()
    with Perf(work / "install.data") as perf:
        run = sess.run(builder=builder_recorder(sess.home, "p1"), paths=home_paths(sess, "p1"))
    smp = perf.samples()
    setup_pids = procs_of(run, "setup")
    tar_pids = procs_of(run, "tar")
    wall = run.to_builder
    lines.append(f"Profile of one install, {count} x {size} MiB (wall {wall:.2f} s to the Builder's start):")
    lines.append(f"  CPU seconds: setup {cpu_by(smp, setup_pids):.2f}, tar.exe (bsdtar) {cpu_by(smp, tar_pids):.2f}, "
                 f"wineserver {cpu_by(smp, {server}):.2f}, release server (python) {cpu_by(smp, {me}):.2f}, "
                 f"whole machine {len(smp) / FREQ:.2f} of {2 * wall:.2f} available on {os.cpu_count()} CPUs")
    lines.append("  setup CPU by what it ran: " + ", ".join(f"{k} {v:.2f}" for k, v in groups(smp, setup_pids).items()))
    # The downloads of the big parts: from "Downloading part 2" to the last
    # "Unpacking" line, less the tar runs in between (the setup waits then).
    dl = [(t, run.status[i + 1][0]) for i, (t, line) in enumerate(run.status)
          if line.startswith("Downloading part") and not line.startswith("Downloading part 1 ")]
    cpu = sum(window(run, a, b)[0] for a, b in dl)
    wall_dl = sum(b - a for a, b in dl)
    lines.append(f"  big part downloads: wall {wall_dl:.2f} s, setup CPU {cpu:.2f} s "
                 f"({100 * cpu / wall_dl:.0f}% of one CPU), {count * size / wall_dl:.0f} MiB/s")
    others = Counter(s[2] for s in smp if s[0] not in setup_pids | tar_pids | {server, me})
    lines.append("  other processes on the machine meanwhile (CPU s): " +
                 ", ".join(f"{k} {v / FREQ:.1f}" for k, v in others.most_common(6)))

    # -- the native baseline of the same release
    with Perf(work / "native.data") as perf:
        ph = native_install(sess, published, work / "native")
    smp = perf.samples()
    by_comm = Counter(s[2] for s in smp if s[2] in ("curl", "sha256sum", "bsdtar", "unzip"))
    lines.append(f"Native baseline of the same release (wall {ph['total']:.2f} s): CPU seconds " +
                 ", ".join(f"{k} {v / FREQ:.2f}" for k, v in by_comm.items()) +
                 f", release server (python) {cpu_by(smp, {me}):.2f}; phases " +
                 ", ".join(f"{k} {v:.2f}" for k, v in ph.items()))
    rmtree(work / "native")

    # -- hashing an archive left by an earlier run
    big = parts[1]
    sess.fresh_home()
    downloads = sess.home / "downloads"
    downloads.mkdir(parents=True)
    (downloads / f"{big.sha256}.zip").write_bytes(big.data)
    kit.publish("p2", [builder_part(kit, "p2"), big])
    with Perf(work / "hash.data") as perf:
        run = sess.run(builder=builder_recorder(sess.home, "p2"))
    smp = perf.samples()
    a, b = run.line_at("Unpacking part 1"), run.line_at("Unpacking part 2")
    tar_cpu = cpu_by(smp, procs_of(run, "tar"))
    cpu, w = window(run, a, b)
    lines.append(f"Profile of one reuse of a {size} MiB archive: between the two unpack lines {b - a:.2f} s, "
                 f"setup CPU {cpu:.2f} s (tar.exe of the Builder part {tar_cpu:.2f} s); setup CPU by what it ran: " +
                 ", ".join(f"{k} {v:.2f}" for k, v in groups(smp, procs_of(run, "setup")).items()))

    # -- starts when up to date, against --launch
    kit.publish("p3", [builder_part(kit, "p3")])
    sess.fresh_home()
    builder = builder_recorder(sess.home, "p3")
    sess.run(builder=builder)
    agg = {"--cli": (Counter(), 0.0), "--launch": (Counter(), 0.0)}
    n = 3
    dsos = {}
    for mode in ("--cli", "--launch"):
        with Perf(work / "start.data") as perf:
            walls, pids = 0.0, set()
            for _ in range(n):
                r = sess.run(mode, builder=builder)
                walls += r.to_builder
                pids |= procs_of(r, "setup")
        smp = perf.samples()
        agg[mode] = (Counter(group_of(s[3]) for s in smp if s[0] in pids), walls / n)
        dsos[mode] = Counter(os.path.basename(s[3]) for s in smp if s[0] in pids)
    for mode, (c, w) in agg.items():
        lines.append(f"Start with the release installed, {mode} (mean of {n}, {w:.3f} s to the Builder's start): "
                     f"setup CPU per run {sum(c.values()) / FREQ / n:.3f} s: " +
                     ", ".join(f"{k} {v / FREQ / n:.3f}" for k, v in c.most_common()))
    extra = dsos["--cli"] - dsos["--launch"]
    lines.append("  what the up-to-date run adds, by shared object (CPU s per run): " +
                 ", ".join(f"{k} {v / FREQ / n:.3f}" for k, v in extra.most_common(12)))
    sess.fresh_home()
    sess.server.reset()
    rmtree(work)
    return {"text": "\n".join(lines)}
