#!/usr/bin/env python3
"""The main job, shown end to end under Wine: a sample release made and signed
with the release tooling and served over HTTPS from this machine, installed by
the setup in window mode (with a screenshot of its progress window) and
started; then started again headless (up to date); then updated to a new tag,
with the unchanged parts taken over and the changed Builder put together from
the pieces of the archive the first install kept, fetching only the changed
files' bytes in a few ranges; last, a list changed on the server after
it was signed is refused. The setup is the test build that trusts the
publisher's keys made by scripts/build.sh. First, the product exe is signed
as a publisher signs it, with a test certificate made on the spot and a time
stamp from a local authority, and the signature is verified. Prints what a
person wants to see.

Run through scripts/demo.sh, which builds everything and starts Wine."""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from certs import make_authorities  # noqa: E402
from code_signing import TimestampAuthority, make_signing_kit  # noqa: E402
from harness import SETUP_NAME, Recorder, WineSession, build_dir, win_path  # noqa: E402
from release_fixtures import test_origin  # noqa: E402
from mapped_releases import builder_files, stage, tool  # noqa: E402
from release_server import ReleaseServer, stall  # noqa: E402
from urllib.parse import urlsplit  # noqa: E402

NATIVE = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native"))
KEYS = build_dir() / "list-keys"
ARTIFACTS = REPO / "artifacts"


def title(text):
    print(f"\n=== {text}", flush=True)


# The Builder's top folder keeps its name from release to release: entries
# named alike let an update take the unchanged files' pieces from the archive
# it kept.
TOP = "VelmorinBuilder-nightly"
RUNTIME_FILES = 200


def runtime_libs(tag, changed):
    """The Builder's runtime libraries, 8 to 48 KB each that deflate cannot
    shrink: the same bytes from release to release, but for those in
    changed, which differ in tag."""
    libs = {}
    for i in range(RUNTIME_FILES):
        size = random.Random(f"runtime {i}").randrange(8_000, 48_000)
        seed = f"runtime {i} of {tag}" if i in changed else f"runtime {i}"
        libs[f"lib{i:03d}.dll"] = random.Random(seed).randbytes(size)
    return libs


def pack(folder, name, files, top):
    """A part archive packed by velmorin-release from files staged on disk."""
    staged = folder / f"stage-{name}"
    stage(staged, files)
    tool("pack", folder / name, top, cwd=staged)
    shutil.rmtree(staged)


def make_release(wine, server, work, tag, python_version, changed=()):
    """Part archives packed by velmorin-release (the Builder with changed
    runtime files changed), the setup list and the archives' maps written
    and signed by it, and everything put on the server."""
    folder = work / tag
    folder.mkdir(parents=True)
    builder = f"VelmorinBuilder-{tag}.zip"
    python = f"VelmorinBuilder-python-{python_version}.zip"
    recorder = (wine.tools / "recorder.exe").read_bytes()
    pack(folder, builder, builder_files(recorder, tag, TOP, runtime_libs(tag, changed)), TOP)
    pack(folder, python, {"python/python.exe": b"python " + python_version.encode()}, "python")
    pack(folder, "VelmorinBuilder-cpm-1.zip", {"cpm/CPM.cmake": b"# package manager\n" * 2000}, "cpm")
    parts = [(builder, ".", TOP, "VelmorinBuilder"), (python, "VelmorinBuilder/tools", "-", "-"),
             ("VelmorinBuilder-cpm-1.zip", "VelmorinBuilder/tools", "-", "-")]
    args = [str(NATIVE / "velmorin-release"), "make", "--tag", tag, "--run", "VelmorinBuilder/VelmorinBuilder.exe",
            "--base", server.url(f"/Velmorin/Velmorin/releases/download/{tag}"),
            "--out", str(folder / "velmorin-setup.txt"), "--sign", str(KEYS / "publisher.pem")]
    for name, d, frm, to in parts:
        args += ["--part", str(folder / name), d, frm, to]
    subprocess.run(args, check=True)
    files = {p.name: p.read_bytes() for p in folder.iterdir()}
    server.put_release(tag, files)
    server.put_release("nightly", {"velmorin-setup.txt": files["velmorin-setup.txt"]})
    print((folder / "velmorin-setup.txt").read_text(), end="")
    return folder


def sign_exe(work):
    """The product exe signed by scripts/sign-exe.sh and checked by the release
    tool; without its signature it is the built exe again, byte for byte."""
    kit = make_signing_kit(work)
    roots = kit.folder / "roots.pem"
    roots.write_bytes(kit.publisher.ca.read_bytes() + kit.tsa.ca.read_bytes())
    built = build_dir() / SETUP_NAME
    signed = work / "release-exe" / SETUP_NAME
    signed.parent.mkdir()
    with TimestampAuthority(kit) as tsa:
        print(f"  a test CA and its code-signing certificate ({kit.publisher.subject}) in {kit.folder};")
        print(f"  an RFC 3161 time-stamp authority at {tsa.url}", flush=True)
        subprocess.run(["bash", str(REPO / "scripts" / "sign-exe.sh"), "--cert", str(kit.publisher.chain), "--key",
                        str(kit.publisher.key), "--timestamp", tsa.url, "--ca", str(roots), str(built), str(signed)],
                       check=True)
    print("  the release tool's check:", flush=True)
    subprocess.run([str(NATIVE / "velmorin-release"), "check", "--exe", str(signed), "--ca", str(roots)], check=False)
    stripped = work / "release-exe" / "without-signature.exe"
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(stripped)], check=True,
                   stdout=subprocess.DEVNULL)
    same = stripped.read_bytes() == built.read_bytes()
    print(f"  {built.stat().st_size} bytes built, {signed.stat().st_size} signed; without its signature the exe is "
          f"{'byte for byte' if same else 'NOT'} the built one")


def show_home(home):
    for path in sorted(home.rglob("*")):
        rel = path.relative_to(home)
        depth = len(rel.parts) - 1
        if depth > 3:
            continue
        size = "" if path.is_dir() else f"  ({path.stat().st_size} bytes)"
        print("    " + "  " * depth + path.name + ("/" if path.is_dir() else "") + size)
    for record in ("current.txt", "previous.txt"):
        p = home / "versions" / record
        print(f"  versions\\{record}: {p.read_bytes()!r}" if p.exists() else f"  versions\\{record}: (none)")


def show_builder(home, tag):
    rec = Recorder(home / "versions" / tag / "VelmorinBuilder" / "VelmorinBuilder.exe").wait_record()
    print(f"  command line:   {rec.cmdline}")
    print(f"  working folder: {rec.cwd}")
    print(f"  VELMORIN_SETUP_BASE={rec.getenv('VELMORIN_SETUP_BASE')}  "
          f"VELMORIN_BUILDER_PORTABLE={rec.getenv('VELMORIN_BUILDER_PORTABLE')}")


def run(wine, exe, args, work, name, **kw):
    log = work / f"{name}.status"
    env = {"VELMORIN_STATUS_LOG": win_path(log)}
    result = wine.run(exe, args, env=env, timeout=180, **kw)
    print("  status lines:")
    for line in (log.read_text(encoding="utf-8").splitlines() if log.exists() else []):
        print(f"    {line}")
    print(f"  exit code: {result.exit}" + (f"; standard error: {result.err_text!r}" if result.stderr else ""))
    return result


def main():
    build = build_dir()
    wine = WineSession(build)
    wine.open()
    work = Path(tempfile.mkdtemp(prefix="vdemo", dir="/tmp"))
    trusted, _ = make_authorities(build)
    wine.wine([wine.tools / "trust_ca.exe", win_path(trusted.ca_der)], timeout=120)
    wine.put_tar("bsdtar")
    origin = urlsplit(test_origin())
    server = ReleaseServer(origin.port, trusted.cert, trusted.key, host=origin.hostname).start()
    wine.clean_user_home()
    home = wine.user_home
    setup = wine.place_setup(work / "setup", which="signed")
    try:
        title("The setup's exe, signed as a publisher signs it (test certificate, local time-stamp authority)")
        sign_exe(work)

        title(f"Release 1.0, written by velmorin-release and served at {server.origin}")
        make_release(wine, server, work, "1.0", "3.11")
        # Slow the Builder's archive down a little, so the window can be seen working.
        server.fault("/Velmorin/Velmorin/releases/download/1.0/VelmorinBuilder-1.0.zip", stall(4))

        title("First install, in window mode (a screenshot is taken while it works)")
        pending = wine.start(setup, "", env={"VELMORIN_STATUS_LOG": win_path(work / "window.status")}, timeout=180)
        ARTIFACTS.mkdir(exist_ok=True)
        shot = ARTIFACTS / "demo-progress-window.png"
        crop = []
        for _ in range(20):
            found = wine.inspect("find", "VelmorinSetup", "-", "30000")
            if not found.get("found"):
                break
            children = found["window"]["children"]
            if children and children[0]["text"].startswith("Downloading"):
                left, top, right, bottom = found["window"]["rect"]
                crop = ["-crop", f"{right - left}x{bottom - top}+{left}+{top}"]
                break
        subprocess.run(["import", "-display", wine.env["DISPLAY"], "-window", "root"] + crop + [str(shot)],
                       check=False)
        result = pending.wait()
        for line in (work / "window.status").read_text(encoding="utf-8").splitlines():
            print(f"    {line}")
        print(f"  exit code: {result.exit}; screenshot: {shot if shot.exists() else '(none)'}")
        print("  the Builder received:")
        show_builder(home, "1.0")
        print(f"  the Builder home {wine.user_home_win}:")
        show_home(home)

        title("Second run, headless: the release is installed, the Builder starts at once")
        run(wine, setup, "--cli --open-project demo", work, "second")
        show_builder(home, "1.0")

        title("Release 1.1: a new Builder in which 3 of its 200 runtime files changed, the same python and cpm "
              "parts")
        folder = make_release(wine, server, work, "1.1", "3.11", changed=(20, 100, 180))
        before = len(server.requests)
        logged = (home / "setup.log").read_bytes()
        run(wine, setup, "--cli", work, "update")
        asked = server.requests[before:]
        parts = [r.path for r in asked if r.path.endswith(".zip") or "/assets/" in r.path]
        print(f"  part archives asked for: {parts}")
        size = (folder / "VelmorinBuilder-1.1.zip").stat().st_size
        got = [r for r in asked if r.path.endswith("VelmorinBuilder-1.1.zip")]
        print(f"  the Builder's archive: {size} bytes; the server sent {sum(r.sent for r in got)} of them in "
              f"{len(got)} ranges ({', '.join(r.range or 'whole' for r in got)}), the rest came from the archive "
              f"1.0 left in downloads")
        # The update's own lines: what the log gained in this run.
        log = (home / "setup.log").read_bytes()[len(logged):].decode("utf-8", "replace").splitlines()
        for line in log:
            if "taken from kept archives" in line or "are in kept archives" in line:
                print(f"  setup.log: {line.split(' ', 2)[2]}")
        show_builder(home, "1.1")
        show_home(home)

        title("Release 1.2, its list changed on the server after signing: refused, nothing changes")
        folder = make_release(wine, server, work, "1.2", "3.12")
        text = (folder / "velmorin-setup.txt").read_text()
        # Whoever can change the files on the server would have the setup start another program.
        forged = text.replace("run VelmorinBuilder/VelmorinBuilder.exe", "run VelmorinBuilder/tools/python/python.exe")
        server.put_release("nightly", {"velmorin-setup.txt": forged.encode()})
        before = len(server.requests)
        run(wine, setup, "--cli", work, "forged")
        parts = [r.path for r in server.requests[before:] if r.path.endswith(".zip") or "/assets/" in r.path]
        print(f"  part archives downloaded: {parts or 'none'}")
        print(f"  versions\\current.txt: {(home / 'versions' / 'current.txt').read_bytes()!r}")
    finally:
        server.stop()
        wine.close()


if __name__ == "__main__":
    main()
