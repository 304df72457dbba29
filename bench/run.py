"""The benchmarks of the setup, each measured side by side with its baseline
in one run and printed as one table of medians and ratios.

    /usr/bin/python3 bench/run.py [--full] [--runs N] [--only NAME,...] [--profile]

The install figure has two baselines: the native pipeline (curl, sha256sum,
bsdtar) and the platform's floor under Wine (tests/tools/floor.exe: WinHTTP,
CNG and the system tar.exe, nothing else; beside it the same floor hashing
with the setup's own SHA-256, against which the setup's overhead shows
without its faster hash). The setup against the floor is the setup's own
overhead; the floor against the native pipeline is what Wine
costs; the product of the two is the setup against the native pipeline.
The resume and latency figures put a relay (tests/e2e/relay.py) between the
setup and the server: one that breaks every connection after 16 MiB, one
that holds every chunk 50 ms each way.

scripts/bench.sh runs it inside the build tree's Wine prefix (BUILD_DIR).
See bench/README.md for what each figure means and how it is measured.
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchlib import (KINDS, MIB, BenchSession, BigPart, again, builder_part, builder_recorder,  # noqa: E402
                      median, random_zip, rmtree, tool_part)
from mapped_releases import Spec, builder_files, held_bytes, make_release, publish  # noqa: E402
from nginx_server import NginxServer, require_nginx  # noqa: E402
from relay import Relay  # noqa: E402  (tests/e2e, on the path through benchlib)
from releases import LIST_NAME  # noqa: E402

LOOKING = "Looking for the latest Velmorin Builder..."
STARTING = "Starting the Velmorin Builder..."
KEPT = "unchanged: kept from the installed version"

# Sizes in MiB: (default, full). The defaults keep the whole bench within a
# few minutes on a 2-core machine that also runs other work.
SIZES = {
    "install": ((64, 4), (64, 4)),        # (part size, parts)
    "memory": ((64, 512), (64, 1024)),    # (small part, big part)
    "update": ((32, 128), (64, 256)),     # part size of the small and the big release, 4 parts each
    "hash": (256, 1024),                  # archive size
    "resume": (64, 256),                  # part size, over a link that breaks every BREAK_EVERY MiB
    "delta": (64, 256),                   # part size, of files of DELTA_FILE bytes, DELTA_CHANGED of them changed
}

# The breaking link of the resume figure, and the distant one of the latency
# figure: every chunk held 50 ms each way (a 100 ms round trip), and a new
# connection 100 ms more before its first byte.
BREAK_EVERY = 16
DELAY_MS = 50
CONNECT_DELAY_MS = 100
ROUND_TRIP = 2 * DELAY_MS / 1000
SMALL_PARTS = 8
# The delta figure's part: files of 200 KiB, so 64 MiB holds 327 of them, and
# 1% of them changed in the update.
DELTA_FILE = 200 * 1024
DELTA_CHANGED = 0.01
# The delta figure's line: 100 Mbit/s, a home connection, so that the whole
# download it is held against takes what it would on such a line (over
# loopback it would take what TLS and the relay cost, and nothing for the
# bytes the update saves).
DELTA_RATE = 100e6 / 8
SMALL_SIZE = 64 * 1024
# Wine's trace of WinHTTP calls, and nothing else: each session the setup
# opens shows as one "WinHttpOpen returning <handle>" line.
TRACE = {"WINEDEBUG": "-all,trace+winhttp"}


def log(*args):
    print(*args, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The native baseline of an install: the same files from the same server


def extractor():
    if shutil.which("bsdtar"):
        return "bsdtar", lambda archive, dest: ["bsdtar", "-xf", archive, "-C", dest]
    return "unzip", lambda archive, dest: ["unzip", "-q", "-o", archive, "-d", dest]


def native_install(sess, published, work):
    """curl (with the test CA) + sha256sum + bsdtar, part after part, into a
    home laid out as the setup lays it out; gives {phase: seconds}."""
    rmtree(work)
    downloads = work / "downloads"
    staging = work / "versions" / f"{published.tag}.part"
    downloads.mkdir(parents=True)
    staging.mkdir(parents=True)
    _, unpack = extractor()
    curl = ["curl", "-sS", "--fail", "--cacert", str(sess.ca.ca_pem)]
    ph = {"setup list": 0.0, "download": 0.0, "hash": 0.0, "unpack": 0.0, "publish + clean-up": 0.0}
    t0 = time.time()
    subprocess.run(curl + [sess.server.url(published.list_path)], check=True, stdout=subprocess.DEVNULL)
    t1 = time.time()
    ph["setup list"] = t1 - t0
    for p in published.parts:
        archive = downloads / f"{p.sha256}.zip"
        part = Path(str(archive) + ".part")
        a = time.time()
        subprocess.run(curl + ["-o", str(part), p.url], check=True)
        b = time.time()
        out = subprocess.run(["sha256sum", str(part)], check=True, capture_output=True).stdout
        if out.split()[0].decode() != p.sha256:
            raise RuntimeError(f"native download of {p.name} has another checksum")
        os.replace(part, archive)
        c = time.time()
        dest = staging if p.dir == "." else staging / p.dir
        dest.mkdir(parents=True, exist_ok=True)
        subprocess.run(unpack(str(archive), str(dest)), check=True)
        if p.rename_from != "-" and p.rename_to != "-":
            os.rename(dest / p.rename_from, dest / p.rename_to)
        d = time.time()
        ph["download"] += b - a
        ph["hash"] += c - b
        ph["unpack"] += d - c
    e = time.time()
    os.rename(staging, work / "versions" / published.tag)
    rmtree(downloads)
    ph["publish + clean-up"] = time.time() - e
    ph["total"] = time.time() - t0
    return ph


# ---------------------------------------------------------------------------
# The platform's floor of an install under Wine: the same files from the same
# server, through floor.exe


def floor_install(sess, published, own_hash=False):
    """floor.exe under Wine on the release's parts, in the setup's order, into
    a staging folder laid out as the setup's, beside the per-user home (the
    same drive and file system); gives {phase: seconds}. Its unpack time is
    taken from the tar.exe processes seen, as the setup's is; its own clock's
    figure (CreateProcessW to the end of the wait, so with Wine's process
    start and exit of each tar) is given beside it."""
    root_win = sess.wine.local_appdata + "\\VelmorinFloor"
    root = sess.wine.unix_path(root_win)
    rmtree(root)
    staging = f"{root_win}\\versions\\{published.tag}.part"
    lines = [f"{p.url}\t{p.sha256}\t" + (staging if p.dir == "." else staging + "\\" + p.dir.replace("/", "\\"))
             for p in published.parts]
    run = sess.floor(lines, own_hash=own_hash)
    rmtree(root)
    d = run.data
    if d["parts"] != len(published.parts) or d["bytes"] != sum(p.size for p in published.parts):
        raise RuntimeError(f"floor.exe did other work than asked: {d}")
    return {"process start": run.total - d["total"],
            "download + hash": d["download_hash"],
            "of it the big parts": sum(d["download_hash_parts"][1:]),
            "unpack (tar.exe)": sum(b - a for a, b in tar_spans(run.procs)),
            "unpack (floor's clock)": d["unpack"],
            "total": run.total}


# ---------------------------------------------------------------------------
# Phases of a setup run, from its status lines and the tar processes seen


def tar_spans(procs):
    """(first, last) sample time of each tar.exe process seen, in order; each
    tar run lasts from its first to its last sample (10 ms apart)."""
    return sorted((s[0][0], s[-1][0]) for s in
                  (procs.procs[k]["samples"] for k in procs.procs if k[0] == "tar") if s)


def setup_phases(run):
    """{phase: seconds} of an install run."""
    lines = run.status
    tars = tar_spans(run.procs)
    ph = {"process start + window": 0.0, "setup list": 0.0, "download + hash": 0.0, "of it the big parts": 0.0,
          "unpack (tar.exe)": 0.0, "publish": 0.0, "records + clean-up": 0.0, "Builder start": 0.0}
    looking = run.line_at(LOOKING)
    starting = run.line_at(STARTING)
    ph["process start + window"] = looking - run.begun
    first = next((t for t, line in lines if line.startswith(("Downloading part", "Part ", "Unpacking part"))), starting)
    ph["setup list"] = first - looking
    for i, (t, line) in enumerate(lines):
        nxt = lines[i + 1][0] if i + 1 < len(lines) else starting
        if line.startswith("Downloading part"):
            ph["download + hash"] += nxt - t
            # Part 1 is the small Builder part; the big parts compare
            # between the setup and the floor without the first
            # connection, which the setup opens for its setup list and the
            # floor for its part 1.
            if not line.startswith("Downloading part 1 "):
                ph["of it the big parts"] += nxt - t
    ph["unpack (tar.exe)"] = sum(b - a for a, b in tars)
    last_tar = max(tars[-1][1] if tars else first, first)
    # The version folder appears when the staging folder is moved into place;
    # the downloads folder goes last, with the clean-up.
    published = run.event_at("version", True) or last_tar
    ph["publish"] = published - last_tar
    ph["records + clean-up"] = starting - published
    ph["Builder start"] = run.builder_at - starting
    ph["total"] = run.to_builder
    return ph


def home_paths(sess, tag):
    return {"staging": sess.home / "versions" / f"{tag}.part", "version": sess.home / "versions" / tag,
            "downloads": sess.home / "downloads"}


def median_phases(runs):
    keys = list(runs[0].keys())
    return {k: median([r[k] for r in runs]) for k in keys}


# ---------------------------------------------------------------------------
# The benchmarks; each gives rows of the table and notes on its phases


def bench_install(sess, args, out):
    size, count = SIZES["install"][args.full]
    kit = sess.kit
    parts = [builder_part(kit, "1.0")] + [tool_part(KINDS[i], size * MIB) for i in range(count)]
    published = kit.publish("1.0", parts)
    total = sum(p.size for p in parts)
    work = sess.wine.new_folder("native-install")
    setup_runs, native_runs, floor_runs, own_runs = [], [], [], []
    for i in range(args.runs):
        sess.fresh_home()
        run = sess.run(builder=builder_recorder(sess.home, "1.0"), paths=home_paths(sess, "1.0"))
        check_lines(run, [LOOKING] + sum(([f"Downloading part {k}", f"Unpacking part {k}"]
                                          for k in range(1, len(parts) + 1)), []) + [STARTING])
        setup_runs.append(setup_phases(run))
        native_runs.append(native_install(sess, published, work))
        floor_runs.append(floor_install(sess, published))
        # The same floor hashing as fast as the setup, which hashes itself:
        # its overhead without that gain.
        own_runs.append(floor_install(sess, published, own_hash=True))
        log(f"install run {i + 1}: setup {setup_runs[-1]['total']:.2f} s, native {native_runs[-1]['total']:.2f} s, "
            f"floor {floor_runs[-1]['total']:.2f} s, floor with the setup's hash {own_runs[-1]['total']:.2f} s")
    sess.fresh_home()
    rmtree(work)
    s, n, f = median_phases(setup_runs), median_phases(native_runs), median_phases(floor_runs)
    o = median_phases(own_runs)
    name = f"install {count} x {size} MiB"
    native = f"curl+sha256sum+{extractor()[0]}"
    mib = total / MIB
    out["rows"].append(row(name, "setup --cli, start to Builder start", s["total"], native, n["total"], "s",
                           f"Wine and the setup together; {mib / s['total']:.0f} vs {mib / n['total']:.0f} MiB/s",
                           args.runs))
    out["rows"].append(row(f"{name}, against the floor", "setup --cli, start to Builder start", s["total"],
                           "floor.exe under Wine", f["total"], "s",
                           f"the setup's own overhead; big parts' download + hash "
                           f"{ratio(s['of it the big parts'], f['of it the big parts'])}, unpack (tar.exe) "
                           f"{ratio(s['unpack (tar.exe)'], f['unpack (tar.exe)'])}", args.runs))
    out["rows"].append(row(f"{name}, against the floor hashing as the setup does", "setup --cli, start to Builder start",
                           s["total"], "floor.exe --own-hash under Wine", o["total"], "s",
                           f"the overhead without the faster hash; big parts' download + hash "
                           f"{ratio(s['of it the big parts'], o['of it the big parts'])}", args.runs))
    out["rows"].append(row(f"floor of the {name}", "floor.exe under Wine", f["total"], native, n["total"], "s",
                           f"what Wine costs; {mib / f['total']:.0f} vs {mib / n['total']:.0f} MiB/s", args.runs))
    out["phases"][name] = {"setup": s, "floor": f, "floor --own-hash": o, "native": n, "mib": mib}


def bench_memory(sess, args, out):
    small, big = SIZES["memory"][args.full]
    kit = sess.kit
    peaks = {}
    tar_peaks = {}
    for size in (small, big):
        tag = f"m{size}"
        parts = [builder_part(kit, tag), tool_part("python", size * MIB, tag)]
        kit.publish(tag, parts)
        del parts
        vals, tvals = [], []
        for i in range(args.runs):
            sess.fresh_home()
            run = sess.run(builder=builder_recorder(sess.home, tag))
            vals.append(run.procs.peak_kib("setup") / 1024)
            tvals.append(run.procs.peak_kib("tar") / 1024)
            log(f"memory {size} MiB run {i + 1}: setup peak {vals[-1]:.1f} MiB, tar.exe peak {tvals[-1]:.1f} MiB")
        peaks[size] = median(vals)
        tar_peaks[size] = median(tvals)
        sess.server.reset()
    sess.fresh_home()
    out["rows"].append(row(f"peak RSS, {big} MiB part vs {small} MiB part", f"{big} MiB part", peaks[big],
                           f"{small} MiB part", peaks[small], "MiB",
                           f"VmHWM of the setup process; of tar.exe (bsdtar) {tar_peaks[big]:.1f} vs "
                           f"{tar_peaks[small]:.1f} MiB", args.runs))
    out["phases"]["memory"] = {"setup": peaks, "tar.exe (bsdtar)": tar_peaks}


def bench_start(sess, args, out):
    kit = sess.kit
    kit.publish("1.0", [builder_part(kit, "1.0")])
    sess.fresh_home()
    builder = builder_recorder(sess.home, "1.0")
    sess.run(builder=builder)  # the install that the runs below find
    cli, launch, phases = [], [], []
    runs = cheap_runs(args)
    for i in range(runs):
        r = sess.run(builder=builder)
        check_lines(r, [LOOKING, STARTING])
        cli.append(r.to_builder)
        phases.append({"process start + window": r.line_at(LOOKING) - r.begun,
                       "setup list + up-to-date check": r.line_at(STARTING) - r.line_at(LOOKING),
                       "Builder start": r.builder_at - r.line_at(STARTING), "total": r.to_builder})
        r = sess.run("--launch", builder=builder)
        if r.status:
            raise RuntimeError(f"--launch showed status lines: {r.status}")
        launch.append(r.to_builder)
        log(f"start run {i + 1}: up to date {cli[-1]:.3f} s, --launch {launch[-1]:.3f} s")
    sess.fresh_home()
    sess.server.reset()
    out["rows"].append(row("start when up to date", "--cli, installed", median(cli), "--launch", median(launch),
                           "s", "start to Builder start", runs))
    out["phases"]["start when up to date"] = {"setup": median_phases(phases), "launch": median(launch)}


def exited_at(run):
    """When the setup's process ended: the launcher writes its result file
    once the setup and what it started are done (the Builder stand-in has
    ended long before a window-mode run does)."""
    return (run.rundir / "result.json").stat().st_mtime


def close_window_run(sess):
    """One run of tests/tools/close_window.exe: its result line (ms)."""
    result = sess.wine.run(sess.wine.tools / "close_window.exe", timeout=60, drain=0)
    if result.exit != 0:
        raise RuntimeError(f"close_window.exe failed: {result!r}")
    return json.loads(result.stdout.decode("ascii").strip().splitlines()[-1])


def bench_window(sess, args, out):
    """The start when up to date in window mode against the same run
    headless, to the process's end; beside it, how long a plain Win32
    program's shown window takes to go."""
    kit = sess.kit
    kit.publish("1.0", [builder_part(kit, "1.0")])
    sess.fresh_home()
    builder = builder_recorder(sess.home, "1.0")
    sess.run(builder=builder)  # the install that the runs below find
    sides = {"window": ("", []), "cli": ("--cli", [])}
    after_builder = {"window": [], "cli": []}
    runs = cheap_runs(args)
    for i in range(runs):
        for side, (argv, times) in sides.items():
            r = sess.run(argv, builder=builder)
            check_lines(r, [LOOKING, STARTING])
            times.append(exited_at(r) - r.begun)
            after_builder[side].append(exited_at(r) - r.builder_at)
        log(f"window run {i + 1}: window mode {sides['window'][1][-1]:.3f} s, --cli {sides['cli'][1][-1]:.3f} s")
    closes = []
    for i in range(args.runs):
        closes.append(close_window_run(sess))
        log(f"close_window run {i + 1}: {closes[-1]}")
    sess.fresh_home()
    sess.server.reset()
    window, cli = median(sides["window"][1]), median(sides["cli"][1])
    gone = {k.removesuffix("_ms"): median([c[k] for c in closes]) / 1000 for k in closes[0]}
    out["rows"].append(row("start when up to date, window mode", "window mode, installed", window,
                           "--cli, installed", cli, "s",
                           f"start to process exit; Builder start to exit {median(after_builder['window']):.3f} "
                           f"vs {median(after_builder['cli']):.3f} s", runs))
    out["rows"].append(row("a plain Win32 window going (close_window.exe)", "DestroyWindow, shown",
                           gone["shown_destroy"], "DestroyWindow, never shown", gone["never_shown_destroy"],
                           "s", f"ShowWindow(SW_HIDE) of a shown one {gone['hide']:.3f} s, its DestroyWindow "
                           f"then {gone['hidden_destroy']:.3f} s", args.runs))
    out["phases"]["start when up to date, window mode"] = {
        "window mode": {"total": window, "Builder start to exit": median(after_builder["window"])},
        "--cli": {"total": cli, "Builder start to exit": median(after_builder["cli"])},
        "close_window.exe": gone}


def bench_update(sess, args, out):
    small, big = SIZES["update"][args.full]
    kit = sess.kit
    times, phases = {}, {}
    for size in (small, big):
        tools = [tool_part(KINDS[i], size * MIB, f"u{size}") for i in range(4)]
        tag = f"u{size}.0"
        kit.publish(tag, [builder_part(kit, tag)] + tools)
        sess.fresh_home()
        sess.run(builder=builder_recorder(sess.home, tag))
        vals, ph = [], []
        for i in range(cheap_runs(args)):
            tag = f"u{size}.{i + 1}"
            kit.publish(tag, [builder_part(kit, tag)] + [again(p) for p in tools])
            r = sess.run(builder=builder_recorder(sess.home, tag))
            check_lines(r, [LOOKING, "Downloading part 1", "Unpacking part 1"] + [f"Part {k} of 5 {KEPT}"
                                                                                  for k in range(2, 6)] + [STARTING])
            vals.append(r.to_builder)
            kept = [t for t, line in r.status if KEPT in line]
            ph.append({"process start + window": r.line_at(LOOKING) - r.begun,
                       "setup list": r.line_at("Downloading part 1") - r.line_at(LOOKING),
                       "Builder part: download + unpack": kept[0] - r.line_at("Downloading part 1"),
                       "4 folder moves": kept[-1] - kept[0],
                       "publish + clean-up": r.line_at(STARTING) - kept[-1],
                       "Builder start": r.builder_at - r.line_at(STARTING), "total": r.to_builder})
            log(f"update 4 x {size} MiB run {i + 1}: {vals[-1]:.3f} s")
        times[size] = median(vals)
        phases[f"4 x {size} MiB"] = median_phases(ph)
        del tools
        sess.server.reset()
    sess.fresh_home()
    moves = [phases[f"4 x {n} MiB"]["4 folder moves"] * 1000 for n in (big, small)]
    out["rows"].append(row("update, every part unchanged", f"4 x {big} MiB", times[big], f"4 x {small} MiB",
                           times[small], "s", f"start to Builder start; the 4 moves {moves[0]:.0f} vs {moves[1]:.0f} ms",
                           cheap_runs(args)))
    out["phases"]["update"] = phases


def bench_hash(sess, args, out):
    size = SIZES["hash"][args.full]
    kit = sess.kit
    big = tool_part("python", size * MIB, "h")
    published = kit.publish("h1", [builder_part(kit, "h1"), big])
    setup, native = [], []
    for i in range(args.runs):
        sess.fresh_home()
        downloads = sess.home / "downloads"
        downloads.mkdir(parents=True)
        archive = downloads / f"{big.sha256}.zip"
        archive.write_bytes(big.data)
        r = sess.run(builder=builder_recorder(sess.home, "h1"))
        check_lines(r, [LOOKING, "Downloading part 1", "Unpacking part 1", "Unpacking part 2", STARTING])
        setup.append(hash_time(r, big.size))
        # The same file, as the setup found it: in the page cache.
        copy = sess.wine.base / "hash-native.zip"
        copy.write_bytes(big.data)
        a = time.time()
        got = subprocess.run(["sha256sum", str(copy)], check=True, capture_output=True).stdout.split()[0].decode()
        native.append(time.time() - a)
        copy.unlink()
        if got != big.sha256:
            raise RuntimeError("sha256sum disagrees")
        log(f"hash {size} MiB run {i + 1}: setup {setup[-1]:.3f} s, sha256sum {native[-1]:.3f} s")
    sess.fresh_home()
    sess.server.reset()
    del published
    s, n = median(setup), median(native)
    out["rows"].append(row(f"hash an existing {size} MiB archive", "setup (reuse path)", s, "sha256sum", n, "s",
                           f"{size / s:.0f} vs {size / n:.0f} MiB/s", args.runs))
    out["phases"]["hash"] = {"setup": s, "native": n, "mib": size}


def hash_time(run, size):
    """How long the setup took to read and hash the archive, from the bytes
    it read (rchar) over time: reads start after the "Unpacking part 1"
    line (the Builder part, unpacked by tar), and the archive is hashed
    before "Unpacking part 2". The span from the first sample that shows
    the file being read to the sample that shows all of it read, widened by
    the samples' spacing at either end, is the hashing time."""
    after = run.line_at("Unpacking part 1")
    until = run.line_at("Unpacking part 2")
    samples = [s for s in run.procs.samples("setup") if after - 0.02 <= s[0] <= until + 0.02]
    if len(samples) < 3:
        raise RuntimeError("too few samples of the setup while it hashed")
    base = samples[0][2]
    begin = next(s for s in samples if s[2] - base >= MIB)
    done = next((s for s in samples if s[2] - base >= size), samples[-1])
    prev = samples[samples.index(begin) - 1] if samples.index(begin) else begin
    # The first MiB was read between the sample before `begin` and `begin`.
    return done[0] - prev[0]


def sessions_opened(run):
    """WinHTTP sessions the run opened, from Wine's trace. Wine writes its
    trace to the Unix standard error of the process, which the setup shares
    with the launcher (rundir/wine.log), not to the setup's own standard error
    handle (stderr.bin stays as the setup wrote it)."""
    text = (run.rundir / "wine.log").read_text(errors="replace")
    return sum(1 for line in text.splitlines()
               if ":trace:winhttp:WinHttpOpen returning " in line and not line.endswith("returning 0000000000000000"))


def failure(run):
    """The message of a failed run, or "" for one that started the Builder."""
    if run.result.exit == 0:
        return ""
    text = run.result.stderr.decode("utf-8", "replace").strip()
    # The headless message's first sentence says what failed; the rest is
    # advice to the user.
    return text.removeprefix("error ").split(". ")[0] or f"exit code {run.result.exit}, no message"


def run_time(run):
    """Start to the Builder's start, or to the end of a run that failed."""
    return run.to_builder if run.builder_at is not None else run.ended - run.begun


def bench_resume(sess, args, out):
    size = SIZES["resume"][args.full]
    kit = sess.kit
    tag = "r1"
    big = tool_part("python", size * MIB, tag)
    # The big part comes from nginx: the Python test server copies what is
    # left of the file for every range it answers and encrypts what it pushes
    # into a broken connection, which on two cores costs more than anything
    # the setup does after a break.
    web = NginxServer(sess.ca.cert, sess.ca.key, binary=require_nginx())
    web.start()
    link = web.put(big.name, big.data)
    # The same release over two links: one that breaks every BREAK_EVERY MiB
    # and one that does not; both through a relay, so that the relay's own
    # cost is on both sides. Only the big part goes over them.
    broken = Relay(web.port, cut_after=BREAK_EVERY * MIB).start()
    clean = Relay(web.port).start()
    builder = builder_part(kit, tag)
    sides = {"broken": (broken, [again(builder), again(big)]), "unbroken": (clean, [again(builder), again(big)])}
    for relay, parts in sides.values():
        parts[1].url = relay.url(link)
    runs = {"broken": [], "unbroken": []}
    try:
        for i in range(args.runs):
            for side, (relay, parts) in sides.items():
                kit.publish(tag, parts)
                seen, conns = len(web.records_for(link)), relay.connections
                sess.fresh_home()
                r = sess.run(builder=builder_recorder(sess.home, tag), check=False)
                answers = web.wait_records(seen + relay.connections - conns)[seen:]
                answers = [a for a in answers if a.path == link]
                runs[side].append({
                    "time": run_time(r), "failed": failure(r), "link MiB": sum(relay.per_connection[conns:]) / MIB,
                    "connections": relay.connections - conns, "server body MiB": sum(a.sent for a in answers) / MIB,
                    "answers": [a.status for a in answers],
                    "attempts": sum(1 for _, line in r.status if line.startswith("Downloading part 2 ")),
                    "waiting": sum(b[0] - a[0] for a, b in zip(r.status, r.status[1:]) if "Trying again" in a[1])})
                x = runs[side][-1]
                log(f"resume {side} run {i + 1}: {x['time']:.2f} s, {x['link MiB']:.1f} MiB over "
                    f"{x['connections']} connections, {x['attempts']} attempts"
                    + (f", FAILED: {x['failed']}" if x["failed"] else ""))
    finally:
        broken.stop()
        clean.stop()
        web.stop()
    sess.fresh_home()
    sess.server.reset()
    b, c = runs["broken"], runs["unbroken"]
    failed = next((x["failed"] for x in b + c if x["failed"]), "")
    mid = {k: median([x[k] for x in b]) for k in ("time", "link MiB", "connections", "server body MiB",
                                                     "attempts", "waiting")}
    statuses = sorted(set(s for x in b for s in x["answers"]))
    fails = [sum(1 for x in side if x["failed"]) for side in (b, c)]
    fail_note = (f"; the install FAILED in {fails[0]} of {len(b)} runs on the broken link"
                 + (f" and {fails[1]} of {len(c)} on the unbroken one" if fails[1] else "")) if failed else ""
    name = f"{size} MiB part, link broken every {BREAK_EVERY} MiB"
    out["rows"].append(row(f"resume: bytes for a {name}", "bytes to the setup over the link", mid["link MiB"],
                           "the part", big.size / MIB, "MiB",
                           f"goal <= 1.01; {mid['connections']:.0f} connections, {mid['attempts']:.0f} attempts; "
                           f"nginx wrote {mid['server body MiB']:.1f} MiB of body (statuses "
                           f"{', '.join(map(str, statuses))}){fail_note}", args.runs))
    out["rows"].append(row(f"resume: install of a {name}", "broken link, start to Builder start", mid["time"],
                           "unbroken link", median([x["time"] for x in c]), "s",
                           f"goal <= 1.1; of it waiting to try again {mid['waiting']:.2f} s"
                           + (f"{fail_note}: {failed}" if failed else ""), args.runs, failed=any(fails)))
    out["phases"][f"resume, {name}"] = {
        "broken": mid, "unbroken": {k: median([x[k] for x in c]) for k in ("time", "link MiB", "connections")}}


def delta_log(home):
    """(taken, fetched, ranges) of the last part that the support log says
    was put together from kept pieces, or None; and the last fallback line."""
    log = Path(home) / "setup.log"
    text = log.read_text(encoding="utf-8", errors="replace") if log.exists() else ""
    put = re.findall(r"part \d+ of \d+: (\d+) bytes taken from kept archives, (\d+) bytes fetched in (\d+) ranges?",
                     text)
    fell = re.findall(r"(part \d+ of \d+: .*; the whole part is downloaded)", text)
    return (tuple(map(int, put[-1])) if put else None), (fell[-1] if fell else "")


def log_time(line):
    """The UTC time at the head of a support log line, in seconds."""
    return datetime.datetime.strptime(line[:23], "%Y-%m-%dT%H:%M:%S.%f").timestamp()


def delta_phases(home, k, n, name):
    """Where the time of part k's put-together went, from the support log's
    stamped lines (milliseconds apart): the map's GET, the indexing of the
    kept archives (to the line that counts the pieces they hold), the
    ranges' GETs, and the rest of the put-together (reading and checking the
    kept pieces, writing and hashing the new archive) up to its checksum."""
    lines = (Path(home) / "setup.log").read_text(encoding="utf-8", errors="replace").splitlines()
    start = max(i for i, line in enumerate(lines) if f"/{name}.map: " in line)
    lines = lines[start:]
    gets = [(line, int(re.search(r" in (\d+) ms", line).group(1)) / 1000) for line in lines if " GET " in line]
    held = next(line for line in lines if f"part {k} of {n}: " in line and "are in kept archives" in line)
    done = next(line for line in lines if f"part {k} of {n}: downloaded, checksum" in line)
    ranges = sum(ms for line, ms in gets if re.search(rf"/{re.escape(name)}( bytes \d+-\d+| from byte \d+)?: ", line))
    map_ms = gets[0][1]
    return {"map": map_ms, "index": log_time(held) - log_time(gets[0][0]), "ranges": ranges,
            "pieces + hash + write": log_time(done) - log_time(held) - ranges}


def delta_releases(sess, size, origin):
    """The release 1 (addressed on the server) and 2 (on origin, the slow
    link), each made by pack and make: the Builder and a part of files of
    DELTA_FILE random bytes (nothing compresses) under python/, of which 2
    changes DELTA_CHANGED of the files."""
    rng = random.Random(size)
    files = {f"python/lib/f{i:04d}.bin": rng.randbytes(DELTA_FILE) for i in range(size * MIB // DELTA_FILE)}
    newer = dict(files)
    for name in rng.sample(sorted(files), max(1, round(len(files) * DELTA_CHANGED))):
        newer[name] = rng.randbytes(DELTA_FILE)
    recorder = (sess.wine.tools / "recorder.exe").read_bytes()
    made = []
    for tag, tree, at in (("d1", files, None), ("d2", newer, origin)):
        folder = sess.wine.new_folder(f"delta-{tag}")
        specs = [Spec(f"VelmorinBuilder-{tag}.zip", builder_files(recorder, tag, "VelmorinBuilder-b", {}), ".",
                      "VelmorinBuilder-b", "VelmorinBuilder"),
                 Spec("VelmorinBuilder-python-3.zip", tree, "VelmorinBuilder/tools")]
        m = make_release(sess.server, folder, tag, specs, origin=at)
        m.parts = [BigPart(p.name, p.data, p.dir, p.rename_from, p.rename_to, p.url) for p in m.parts]
        rmtree(folder)
        made.append(m)
    changed = len(files) - sum(1 for k in files if files[k] == newer[k])
    return made[0], made[1], len(files), changed


def bench_delta(sess, args, out):
    size = SIZES["delta"][args.full]
    relay = Relay(sess.server.port, delay_ms=DELAY_MS, connect_delay_ms=CONNECT_DELAY_MS, rate=DELTA_RATE).start()
    old, new, count, changed = delta_releases(sess, size, relay.origin)
    big = new.parts[1]
    held = held_bytes([old.maps[old.parts[1].sha256]], new.maps[big.sha256])
    part_path = sess.server.link_path(new.tag, big.name)
    map_path = sess.server.link_path(new.tag, big.name + ".map")
    far_env = {"VELMORIN_SETUP_LIST": relay.url(sess.server.link_path(new.tag, LIST_NAME))}
    expected = [LOOKING, "Downloading part 1", "Unpacking part 1", "Downloading part 2", "Unpacking part 2", STARTING]
    builder = builder_recorder(sess.home, new.tag)
    runs = []
    try:
        publish(sess.server, old)
        publish(sess.server, new, also_nightly=False)
        for i in range(args.runs):
            x = {}
            for side in ("delta", "whole"):
                sess.fresh_home()
                if side == "delta":
                    # The installed release 1, whose archives downloads keeps.
                    sess.run(env={"VELMORIN_SETUP_LIST": sess.server.url(sess.server.link_path(old.tag, LIST_NAME))},
                             builder=builder_recorder(sess.home, old.tag))
                seen = len(sess.server.requests)
                r = sess.run(builder=builder, env=far_env)
                check_lines(r, expected)
                asked = [q for q in sess.server.requests[seen:]]
                x[side] = r.line_at("Unpacking part 2") - r.line_at("Downloading part 2")
                x[side + " total"] = r.to_builder
                if side == "delta":
                    x["part bytes"] = sum(q.sent for q in asked if q.path == part_path)
                    x["map bytes"] = sum(q.sent for q in asked if q.path == map_path)
                    x["part requests"] = sum(1 for q in asked if q.path == part_path)
                    x["requests"] = len(asked)
                    x["status"] = next(line for _, line in r.status if line.startswith("Downloading part 2"))
                    x["log"], x["fallback"] = delta_log(sess.home)
                    x["phases"] = delta_phases(sess.home, 2, 2, big.name) if x["log"] else {}
            runs.append(x)
            log(f"delta run {i + 1}: {x['part bytes'] / MIB:.2f} MiB of the part in {x['part requests']} requests "
                f"(+ map {x['map bytes'] / 1024:.0f} KiB), {x['requests']} requests in all; its download "
                f"{x['delta']:.3f} s against {x['whole']:.3f} s whole over the slow link; log {x['log']}"
                + (f"; {x['fallback']}" if x["fallback"] else "")
                + (f"; {', '.join(f'{k} {v:.3f}' for k, v in x['phases'].items())}" if x["phases"] else ""))
    finally:
        relay.stop()
    sess.fresh_home()
    sess.server.reset()
    mid = {k: median([x[k] for x in runs]) for k in ("delta", "whole", "delta total", "whole total", "part bytes",
                                                     "map bytes", "part requests", "requests")}
    keys = runs[0]["phases"].keys()
    parts_of = {k: median([x["phases"][k] for x in runs if x["phases"]]) for k in keys} if keys else {}
    name = f"{size} MiB part of {count} files, {changed} changed"
    fetched = (mid["part bytes"] + mid["map bytes"]) / MIB
    out["rows"].append(row(f"delta: bytes for an update of a {name}", "part ranges + map", fetched, "the part",
                           big.size / MIB, "MiB",
                           f"goal <= 0.05; {mid['part requests']:.0f} requests for the part, "
                           f"{mid['requests']:.0f} requests in all; the map {mid['map bytes'] / 1024:.0f} KiB; the old "
                           f"archive holds {held / MIB:.1f} MiB of the new one's pieces; "
                           f"status \"{runs[-1]['status']}\"", args.runs))
    out["rows"].append(row(f"delta: update of a {name} over a 100 ms link", "part 2 put together",
                           mid["delta"], "part 2 downloaded whole", mid["whole"], "s",
                           "goal <= 0.2; from its Downloading to its Unpacking line"
                           + (f", of it (support log) {', '.join(f'{k} {v:.3f}' for k, v in parts_of.items())}"
                              if parts_of else "") + "; start to Builder start "
                           f"{mid['delta total']:.3f} vs {mid['whole total']:.3f} s; {DELAY_MS} ms each way, new "
                           f"connections {CONNECT_DELAY_MS} ms, {DELTA_RATE * 8 / 1e6:.0f} Mbit/s", args.runs))
    out["phases"][f"delta, {name}"] = dict(mid, **{f"put together: {k}": v for k, v in parts_of.items()})


def small_part(i, tag):
    """A small part of its own folder, VelmorinBuilder\\tools\\small<i>."""
    data = random_zip({f"small{i}-{tag}/small{i}.bin": SMALL_SIZE})
    return BigPart(f"VelmorinBuilder-small{i}-{tag}.zip", data, "VelmorinBuilder/tools", f"small{i}-{tag}",
                   f"small{i}")


def bench_latency(sess, args, out):
    kit = sess.kit
    tag = "l1"
    relay = Relay(sess.server.port, delay_ms=DELAY_MS, connect_delay_ms=CONNECT_DELAY_MS).start()
    parts = [builder_part(kit, tag)] + [small_part(i, tag) for i in range(1, SMALL_PARTS + 1)]
    far = [again(p) for p in parts]
    for p in far:
        p.url = relay.url(sess.server.link_path(tag, p.name))
    near = [again(p) for p in parts]
    far_env = dict(TRACE, VELMORIN_SETUP_LIST=relay.url(sess.server.link_path(tag, LIST_NAME)))
    expected = [LOOKING] + sum(([f"Downloading part {k}", f"Unpacking part {k}"] for k in range(1, len(parts) + 1)),
                               []) + [STARTING]
    installs, starts = [], []
    try:
        for i in range(args.runs):
            kit.publish(tag, near)
            sess.fresh_home()
            r = sess.run(builder=builder_recorder(sess.home, tag), env=TRACE)
            check_lines(r, expected)
            direct = r.to_builder
            kit.publish(tag, far)
            sess.fresh_home()
            conns, seen = relay.connections, len(sess.server.requests)
            r = sess.run(builder=builder_recorder(sess.home, tag), env=far_env)
            check_lines(r, expected)
            installs.append({"far": r.to_builder, "direct": direct, "connections": relay.connections - conns,
                             "sessions": sessions_opened(r), "requests": len(sess.server.requests) - seen})
            x = installs[-1]
            log(f"latency install run {i + 1}: {x['far']:.3f} s over the slow link, {x['direct']:.3f} s direct; "
                f"{x['connections']} connections, {x['sessions']} sessions, {x['requests']} requests")
        # The release stays installed from the last run: the starts find it up to date.
        builder = builder_recorder(sess.home, tag)
        for i in range(cheap_runs(args)):
            conns = relay.connections
            r = sess.run(builder=builder, env=far_env)
            check_lines(r, [LOOKING, STARTING])
            x = {"far": r.to_builder, "connections": relay.connections - conns, "sessions": sessions_opened(r)}
            r = sess.run(builder=builder, env=TRACE)
            check_lines(r, [LOOKING, STARTING])
            x["direct"] = r.to_builder
            r = sess.run("--launch", builder=builder, env=TRACE)
            if r.status:
                raise RuntimeError(f"--launch showed status lines: {r.status}")
            x["launch"] = r.to_builder
            starts.append(x)
            log(f"latency start run {i + 1}: {x['far']:.3f} s over the slow link, {x['direct']:.3f} s direct, "
                f"--launch {x['launch']:.3f} s; {x['connections']} connections, {x['sessions']} sessions")
    finally:
        relay.stop()
    sess.fresh_home()
    sess.server.reset()
    ins = {k: median([x[k] for x in installs]) for k in installs[0]}
    st = {k: median([x[k] for x in starts]) for k in starts[0]}
    link = f"{DELAY_MS} ms each way, new connections {CONNECT_DELAY_MS} ms"
    out["rows"].append(row(f"latency: install, Builder + {SMALL_PARTS} small parts", "over a 100 ms link", ins["far"],
                           "direct link", ins["direct"], "s",
                           f"{link}; the link adds {(ins['far'] - ins['direct']) / ROUND_TRIP:.1f} round trips for "
                           f"{ins['requests']:.0f} requests", args.runs))
    out["rows"].append(row("latency: start when up to date", "--cli over a 100 ms link", st["far"], "--launch",
                           st["launch"], "s",
                           f"goal <= 2 round trips above --launch: {(st['far'] - st['launch']) / ROUND_TRIP:.1f}; "
                           f"--cli direct {st['direct']:.3f} s, so the link adds "
                           f"{(st['far'] - st['direct']) / ROUND_TRIP:.1f}", cheap_runs(args)))
    out["rows"].append(row("latency: TLS connections per run", "install", ins["connections"], "goal", 1, "",
                           f"seen by the relay; the up-to-date start: {st['connections']:.0f}", args.runs))
    out["rows"].append(row("latency: WinHTTP sessions per run", "install", ins["sessions"], "goal", 1, "",
                           f"WinHttpOpen in Wine's trace, for {ins['requests']:.0f} requests; the up-to-date start: "
                           f"{st['sessions']:.0f}", args.runs))
    out["phases"]["latency"] = {"install": ins, "start when up to date": st}


# ---------------------------------------------------------------------------
# Output


def row(name, a_label, a, b_label, b, unit, note="", runs=0, failed=False):
    """failed: the measured side did not finish its work (its figure is the
    time to its failure), so the ratio means nothing and reads "failed"."""
    return {"name": name, "a_label": a_label, "a": a, "b_label": b_label, "b": b, "unit": unit,
            "ratio": a / b if b else float("nan"), "note": note, "runs": runs, "failed": failed}


def ratio(a, b):
    return f"{a / b:.2f}" if b else "n/a"


def cheap_runs(args):
    """Runs of the benchmarks that take about a second each: more of them,
    since their figures are small against the noise of a shared machine."""
    return max(args.runs, 2 * args.runs + 1)


def check_lines(run, expected):
    got = [line for _, line in run.status]
    ok = len(got) == len(expected) and all(g.startswith(e) for g, e in zip(got, expected))
    if not ok:
        raise RuntimeError(f"unexpected status lines: {got}")


def fmt(v, unit):
    if not unit:
        return f"{v:g}"  # a count
    return f"{v:.1f} {unit}" if unit == "MiB" else f"{v:.3f} {unit}"


def table(rows):
    lines = ["| benchmark | measured | median | against | median | ratio | runs | note |",
             "|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(f"| {r['name']} | {r['a_label']} | {fmt(r['a'], r['unit'])} | {r['b_label']} | "
                     f"{fmt(r['b'], r['unit'])} | {'failed' if r.get('failed') else format(r['ratio'], '.2f')} | "
                     f"{r['runs']} | {r['note']} |")
    return "\n".join(lines)


def phase_text(phases):
    out = []
    for name, data in phases.items():
        out.append(f"{name}:")
        for side, ph in data.items():
            if isinstance(ph, dict):
                out.append(f"  {side}: " + ", ".join(f"{k} {v:.3f}" for k, v in ph.items()))
            else:
                out.append(f"  {side}: {ph:.3f}" if isinstance(ph, float) else f"  {side}: {ph}")
    return "\n".join(out)


BENCHES = {"install": bench_install, "memory": bench_memory, "start": bench_start, "window": bench_window,
           "update": bench_update, "hash": bench_hash, "resume": bench_resume, "latency": bench_latency,
           "delta": bench_delta}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", default=os.environ.get("BENCH_FULL") == "1",
                    help="the full sizes (1 GiB part, 4 x 256 MiB update, 1 GiB hash, 256 MiB resume); also "
                         "BENCH_FULL=1")
    ap.add_argument("--runs", type=int, default=int(os.environ.get("BENCH_RUNS", "3")))
    ap.add_argument("--only", default=os.environ.get("BENCH_ONLY", ""),
                    help="comma-separated: " + ",".join(BENCHES) + ",profile")
    ap.add_argument("--profile", action="store_true", help="also profile one install with perf (see profile.py)")
    ap.add_argument("--json", help="write the rows and phases to this file")
    args = ap.parse_args()
    args.full = int(args.full)
    chosen = [n for n in (args.only.split(",") if args.only else BENCHES) if n]
    if "profile" in chosen:
        chosen.remove("profile")
        args.profile = True
    unknown = [n for n in chosen if n not in BENCHES]
    if unknown:
        ap.error(f"unknown benchmark {unknown}; choose from {','.join(BENCHES)},profile")
    build = Path(os.environ.get("BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
    sess = BenchSession(build).open()
    out = {"rows": [], "phases": {}}
    try:
        for name in chosen:
            log(f"== {name}")
            BENCHES[name](sess, args, out)
        if args.profile:
            from profile_run import profile_install
            log("== profile")
            out["profile"] = profile_install(sess, args)
    finally:
        sess.close()
    print(table(out["rows"]))
    print()
    print("Phases (medians, seconds):")
    print(phase_text(out["phases"]))
    if out.get("profile"):
        print()
        print(out["profile"]["text"])
    if args.json:
        Path(args.json).write_text(json.dumps(out, indent=2, default=str))


if __name__ == "__main__":
    main()
