"""Runs the setup under Wine the way a user would, and reads what it left.

The pieces:

* WineSession: the Wine prefix, the X server and the persistent wineserver
  for the whole test session. It reuses what scripts/test.sh exported
  (WINEPREFIX, DISPLAY) and starts only what is missing; it stops only what it
  started.
* WineSession.run / .start: start a program with an exact Windows command
  line through tests/tools/launch.exe (Wine's own argument joining would
  re-quote the line), with a chosen environment, standard handles and time
  limit; the result holds the exit code and what went to standard output and
  standard error.
* Recorder: a copy of tests/tools/recorder.exe standing in for a built game or
  the installed Builder; it reads back what the copy was given.
* install_builder, make_game, write_marker: the files on disk that the setup
  looks for.
* win_path / unix_path: Wine maps Z: to /, so /tmp/x is Z:\\tmp\\x.
"""

import contextlib
import filecmp
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

SETUP_NAME = "VelmorinBuilder-Setup.exe"

REQUIRED = (
    "VelmorinBuilder.dll",
    "VelmorinBuilder.deps.json",
    "VelmorinBuilder.runtimeconfig.json",
    "hostfxr.dll",
    "hostpolicy.dll",
    "coreclr.dll",
    "System.Private.CoreLib.dll",
    "WindowsBase.dll",
    "PresentationCore.dll",
    "PresentationFramework.dll",
    "PresentationNative_cor3.dll",
    "wpfgfx_cor3.dll",
)

MARKER = b"Velmorin Builder portable home v1\n"

# The user's shell folders in the registry, and Wine's own value of the local
# application-data folder among them.
SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"
WINE_LOCAL_APPDATA = r"%USERPROFILE%\AppData\Local"


def headless_error(text):
    """Standard error of a headless run that ended with this message."""
    return b"error " + text.encode("utf-8") + b"\n"


# Variables the setup reads or writes; a run starts without any of them
# unless the test sets them.
SETUP_VARIABLES = (
    "VELMORIN_SETUP_BASE",
    "VELMORIN_BUILDER_PORTABLE",
    "VELMORIN_NO_UPDATE_CHECK",
    "VELMORIN_SETUP_LIST",
)


def build_dir():
    return Path(os.environ.get("VELMORIN_BUILD", REPO / "build")).resolve()


# Unix folders that the setup sees through a drive other than Z:, as
# (unix folder, drive) pairs; the session adds the prefix's C: drive.
DRIVES = []


def win_path(path):
    """The Windows form of a Unix path: through the prefix's C: drive for the
    files inside it, else through Wine's Z: drive, which maps to /. A text that
    already is a Windows drive path is given back unchanged."""
    if isinstance(path, str) and len(path) >= 3 and path[1] == ":" and path[2] == "\\":
        return path
    p = os.path.abspath(str(path))
    for root, drive in DRIVES:
        if p == root or p.startswith(root + "/"):
            return drive + "\\" + p[len(root) + 1 :].replace("/", "\\")
    return "Z:" + p.replace("/", "\\")


# ---------------------------------------------------------------------------
# Recorder stand-ins


def make_gui(exe):
    """Marks a PE file as a GUI program (subsystem 2).

    The test tools are linked as console programs; the game and the Builder
    they stand in for are GUI programs. For a GUI program the loader makes no
    console, so the copy gets exactly the standard handles its parent handed
    over, as the real program would.
    """
    data = bytearray(Path(exe).read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe : pe + 4] != b"PE\0\0":
        raise ValueError(f"{exe} is not a PE file")
    # Optional header starts after the 4-byte signature and the 20-byte file
    # header; Subsystem is at offset 68 in both PE32 and PE32+.
    struct.pack_into("<H", data, pe + 24 + 68, 2)
    Path(exe).write_bytes(bytes(data))


class Record:
    """One run of a recorder copy: what it was given."""

    def __init__(self, data):
        self.data = data
        self.cmdline = data["cmdline"]
        self.cwd = data["cwd"]
        self.exe = data["exe"]
        self.std = data["std"]
        self.parent_windows = data["parent_windows"]
        self.env_block = data["env"]
        self.env = {}
        for entry in data["env"]:
            # Entries such as "=C:=C:\\x" keep the drive's folder; not variables.
            if entry.startswith("="):
                continue
            name, _, value = entry.partition("=")
            self.env[name] = value

    def getenv(self, name):
        """A variable's value (names are not case-sensitive on Windows), or None."""
        for key, value in self.env.items():
            if key.upper() == name.upper():
                return value
        return None

    def __repr__(self):
        return f"Record(cmdline={self.cmdline!r}, cwd={self.cwd!r})"


class Recorder:
    """A copy of recorder.exe at a chosen place."""

    def __init__(self, path):
        self.path = Path(path)

    @property
    def win(self):
        return win_path(self.path)

    @property
    def record_file(self):
        return Path(str(self.path) + ".record.json")

    def records(self):
        if not self.record_file.exists():
            return []
        text = self.record_file.read_text(encoding="ascii")
        # A line without its line feed is still being written.
        return [Record(json.loads(line)) for line in text.split("\n")[:-1] if line]

    @property
    def ran(self):
        return bool(self.records())

    def only_record(self):
        recs = self.records()
        assert len(recs) == 1, f"{self.path.name} ran {len(recs)} times, expected once"
        return recs[0]

    def set_exit(self, code):
        Path(str(self.path) + ".exitcode").write_text(str(code))

    def hold(self):
        Path(str(self.path) + ".hold").write_text("")

    def release(self):
        with contextlib.suppress(FileNotFoundError):
            Path(str(self.path) + ".hold").unlink()

    def wait_record(self, timeout=20.0):
        """For a copy that the test did not wait for: its record once written."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            recs = self.records()
            if recs:
                return recs[-1]
            time.sleep(0.05)
        raise AssertionError(f"{self.path} wrote no record within {timeout} s")


def place_recorder(build, path):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(build / "tools" / "recorder.exe", path)
    make_gui(path)
    return Recorder(path)


def make_game(build, folder):
    """A built game: <folder>\\bin\\velmorin.exe."""
    return place_recorder(build, Path(folder) / "bin" / "velmorin.exe")


def builder_dir(home, tag):
    return Path(home) / "versions" / tag / "VelmorinBuilder"


def install_builder(build, home, tag="1.0.0", current=None, missing=(), empty=(), folders=()):
    """A complete installed Builder in a home, unless told otherwise, with
    the installed.txt that proves the version the setup's.

    current: the bytes of versions\\current.txt (default: the tag and a line
    feed; None with current=b"" writes an empty record). missing / empty /
    folders: names of the required files to leave out, to write with 0 bytes,
    or to create as folders.
    """
    home = Path(home)
    folder = builder_dir(home, tag)
    folder.mkdir(parents=True, exist_ok=True)
    rec = place_recorder(build, folder / "VelmorinBuilder.exe")
    for name in REQUIRED:
        if name in missing:
            continue
        if name in folders:
            (folder / name).mkdir()
        elif name in empty:
            (folder / name).write_bytes(b"")
        else:
            (folder / name).write_bytes(b"stand-in " + name.encode() + b"\n")
    # The setup's proof that the folder is the version of this tag.
    (folder.parent / "installed.txt").write_bytes(tag.encode())
    (home / "versions" / "current.txt").write_bytes(tag.encode() + b"\n" if current is None else current)
    return rec


def write_marker(folder, content=MARKER):
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / ".velmorin-portable").write_bytes(content)


def pad_path(base, total_len, name_char="p"):
    """A Unix folder under base whose Windows path has exactly total_len characters.

    The padding is one or more folder names of name_char, each at most 200
    characters (Linux allows 255 bytes per name).
    """
    base = Path(base)
    need = total_len - len(win_path(base))
    if need < 2:
        raise ValueError(f"{base} is already too long for {total_len} characters")
    parts = []
    while need > 0:
        n = min(200, need - 1)
        if need - (n + 1) == 1:  # never leave a remainder that fits no name
            n -= 1
        parts.append(name_char * n)
        need -= n + 1
    path = base.joinpath(*parts)
    assert len(win_path(path)) == total_len, (win_path(path), total_len)
    return path


# ---------------------------------------------------------------------------
# Runs


class Result:
    def __init__(self, data, stdout, stderr, line):
        self.started = data["started"]
        self.error = data["error"]
        self.exit = data["exit"]
        self.timed_out = data["timed_out"]
        self.drained = data["drained"]
        self.stdout = stdout
        # All of it: a headless failure is exactly one line.
        self.stderr = stderr
        self.line = line

    @property
    def err_text(self):
        return self.stderr.decode("utf-8")

    def __repr__(self):
        return (
            f"Result(exit={self.exit}, timed_out={self.timed_out}, stderr={self.stderr!r}, "
            f"stdout={self.stdout!r}, line={self.line!r})"
        )


class Pending:
    """A run that goes on while the test looks at its windows."""

    def __init__(self, session, rundir, line, timeout):
        self.session = session
        self.rundir = rundir
        self.line = line
        self.log = rundir / "wine.log"
        self.timeout = timeout
        self.tries = 0
        self._launch()

    def _launch(self):
        self.tries += 1
        self.began = time.monotonic()
        with open(self.log, "wb") as f:
            self.proc = subprocess.Popen(
                ["wine", str(self.session.tools / "launch.exe"), win_path(self.rundir / "order.bin")],
                env=self.session.env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                start_new_session=True)

    def wait(self):
        try:
            self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            raise AssertionError(f"the launcher did not end: {self.line!r}")
        result_file = self.rundir / "result.json"
        # Rarely, the Wine loader ends with 1 and no output before launch.exe
        # runs at all. The program under test was not started then (no begun
        # file), so starting again changes nothing a test looks at.
        if self.proc.returncode != 0 and not (self.rundir / "begun").exists() and self.tries < 3:
            self._launch()
            return self.wait()
        if self.proc.returncode != 0 or not result_file.exists():
            files = sorted(p.name for p in self.rundir.iterdir())
            raise AssertionError(
                f"the launcher failed ({self.proc.returncode}) after {time.monotonic() - self.began:.3f} s, "
                f"leaving {files}: {self.log.read_text(errors='replace')}"
            )
        data = json.loads(result_file.read_text())
        # A program that the launcher could not start never ran: its result
        # reads as exit code 0 with no output, which no test may take for the
        # program's own. Wine's process start fails like this on rare
        # occasions under load; start again, as above.
        if not data["started"]:
            if self.tries < 3:
                result_file.unlink()
                self._launch()
                return self.wait()
            raise AssertionError(f"the launcher could not start the program (Windows error {data['error']}): "
                                 f"{self.line!r}")
        out = self.rundir / "stdout.bin"
        err = self.rundir / "stderr.bin"
        return Result(
            data,
            out.read_bytes() if out.exists() else b"",
            err.read_bytes() if err.exists() else b"",
            self.line,
        )


class WineSession:
    def __init__(self, build):
        self.build = Path(build)
        self.tools = self.build / "tools"
        # The real tar: bsdtar from libarchive, as Windows ships it (scripts/bsdtar.sh).
        self.bsdtar = self.build / "bsdtar" / "bsdtar.exe"
        self.base = Path(tempfile.mkdtemp(prefix="vbe", dir="/tmp"))
        self._runs = 0
        self._lock = threading.Lock()
        self._xvfb = None
        self._own_server = None  # the wineserver this session started
        self._keeper = None
        self.env = None
        self.prefix = None
        self.local_appdata = None  # the Windows path, as the setup sees it
        self.temp_win = None  # the temporary folder, as the setup sees it

    # -- session ------------------------------------------------------------

    def open(self):
        for tool in ("launch.exe", "recorder.exe", "inspect.exe"):
            if not (self.tools / tool).exists():
                raise RuntimeError(f"{self.tools / tool} is missing; run scripts/build.sh first")
        if not self.bsdtar.exists():
            raise RuntimeError(f"{self.bsdtar} is missing; run scripts/build.sh first")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("VELMORIN_", "RECORDER_"))}
        given = os.environ.get("WINEPREFIX")
        self.prefix = Path(given) if given else self.build / "wineprefix"
        env["WINEPREFIX"] = str(self.prefix)
        env["WINEDEBUG"] = "-all"
        env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
        env["WINEARCH"] = "win64"
        if not (given and os.environ.get("DISPLAY")):
            env["DISPLAY"] = self._start_xvfb()
        self.env = env
        DRIVES[:] = [(str(self.prefix.resolve() / "drive_c"), "C:")]
        if not (self.prefix / "system.reg").exists():
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
            subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        if not self._server_running():
            self._own_server = subprocess.Popen(
                ["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL, start_new_session=True)
            deadline = time.monotonic() + 10
            while not self._server_running() and time.monotonic() < deadline:
                time.sleep(0.05)
        self._warm_up()
        # A prefix kept from a build of an older setup may hold a temporary
        # folder's log that the setup under test does not take for its own:
        # the log tests start from none.
        for log in (self.temp_log, self.temp_log.with_name(self.temp_log.name + ".1")):
            with contextlib.suppress(FileNotFoundError):
                log.unlink()

    def close(self):
        if self._keeper:
            with contextlib.suppress(FileNotFoundError):
                (self.base / "keeper.stop").unlink()
            try:
                self._keeper.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self._keeper.pid, signal.SIGKILL)
        if self._own_server:
            subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self._own_server.wait(timeout=30)
        if self._xvfb:
            self._xvfb.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self._xvfb.wait(timeout=10)
        if not os.environ.get("VELMORIN_KEEP_TMP"):
            unlock_tree(self.base)
            shutil.rmtree(self.base, ignore_errors=True)

    def _start_xvfb(self):
        r, w = os.pipe()
        self._xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        return ":" + number

    def _server_running(self):
        # Wine's server socket for a prefix is <dir>/server-<dev>-<inode>/socket.
        # Upstream Wine's <dir> is /tmp/.wine-<uid>; Debian's Wine makes a
        # folder with a random name in /tmp and keeps that name in the
        # prefix's "wineserver" file.
        st = os.stat(self.prefix)
        name = f"server-{st.st_dev:x}-{st.st_ino:x}"
        dirs = [Path(f"/tmp/.wine-{os.getuid()}")]
        with contextlib.suppress(OSError):
            dirs.insert(0, Path("/tmp") / (self.prefix / "wineserver").read_text().strip())
        sock = next((d / name / "socket" for d in dirs if (d / name / "socket").exists()), None)
        if sock is None:
            return False
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(sock))
            return True
        except OSError:
            return False
        finally:
            s.close()

    def _warm_up(self):
        # The first program of a Wine session starts Wine's services, and the
        # first window starts its desktop process. Both happen here, outside
        # the job objects of the runs, so that no run waits for them or ends
        # them; one hidden window then keeps the desktop for the session.
        # A session stopped while a test had the local application-data
        # folder pointed elsewhere left it so in the prefix: put it back. The
        # setup's runs see it at once; the LOCALAPPDATA variable that Wine
        # gives programs (read by the probe below) follows from the next
        # Wine session on, so only the one session after such a stop fails.
        self.set_local_appdata()
        probe = place_recorder(self.build, self.base / "probe" / "probe.exe")
        self.wine([probe.path])
        rec = probe.only_record()
        self.local_appdata = rec.getenv("LOCALAPPDATA")
        self.temp_win = rec.getenv("TEMP")
        stop = self.base / "keeper.stop"
        stop.write_text("")
        self._keeper = subprocess.Popen(
            ["wine", str(self.tools / "inspect.exe"), "keep-desktop", win_path(stop)],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        found = self.inspect("find", "Static", "velmorin-test-keeper", "30000")
        if not found.get("found"):
            raise RuntimeError("the desktop keeper window did not appear")

    def wine(self, args, timeout=60, check=True):
        """Runs a program under Wine directly; output goes to a log file (a pipe
        could be held open by Wine's own daemons)."""
        log = self._new_rundir() / "wine.log"
        with open(log, "wb") as f:
            p = subprocess.run(["wine"] + [str(a) for a in args], env=self.env, stdin=subprocess.DEVNULL,
                               stdout=f, stderr=subprocess.STDOUT, timeout=timeout)
        if check and p.returncode != 0:
            raise RuntimeError(f"wine {args} failed ({p.returncode}): {log.read_text(errors='replace')}")
        return p.returncode, log.read_bytes()

    def set_local_appdata(self, folder=None):
        """Points the prefix's local application-data folder (where the
        per-user home lies) at a Windows folder, or back at Wine's own."""
        self.wine(["reg", "add", SHELL_FOLDERS, "/v", "Local AppData", "/t", "REG_EXPAND_SZ",
                   "/d", folder or WINE_LOCAL_APPDATA, "/f"])

    # -- folders ------------------------------------------------------------

    def _new_rundir(self):
        with self._lock:
            self._runs += 1
            n = self._runs
        d = self.base / "runs" / f"{n:04d}"
        d.mkdir(parents=True)
        return d

    def new_folder(self, name):
        d = self.base / name
        d.mkdir(parents=True)
        return d

    def unix_path(self, wpath):
        """The Unix path of a Windows path, through the prefix's drive links."""
        if len(wpath) < 3 or wpath[1] != ":" or wpath[2] != "\\":
            raise ValueError(f"not a drive path: {wpath}")
        link = self.prefix / "dosdevices" / (wpath[0].lower() + ":")
        root = Path(os.path.realpath(link))
        rest = [p for p in wpath[3:].split("\\") if p]
        return root.joinpath(*rest)

    @property
    def user_home_win(self):
        """The per-user Builder home as the setup forms it."""
        return self.local_appdata + "\\VelmorinBuilder"

    @property
    def user_home(self):
        return self.unix_path(self.user_home_win)

    @property
    def temp_log(self):
        """The temporary folder's log, where a run without a usable home (or
        whose home's setup.log is not the setup's) writes."""
        return self.unix_path(self.temp_win.rstrip("\\") + "\\VelmorinBuilder-Setup.log")

    def clean_user_home(self):
        shutil.rmtree(self.user_home, ignore_errors=True)

    @contextlib.contextmanager
    def drive(self, folder):
        """Maps a spare drive letter to a Unix folder; yields "Q:" or the like."""
        dosdevices = self.prefix / "dosdevices"
        for letter in "qponmlkjihgfedrstuvwxy":
            link = dosdevices / f"{letter}:"
            if not os.path.lexists(link):
                break
        else:
            raise RuntimeError("no spare drive letter")
        os.symlink(os.path.abspath(folder), link)
        try:
            yield letter.upper() + ":"
        finally:
            os.unlink(link)

    # -- the program under test -----------------------------------------------

    def setup_exe(self, which="product"):
        if which == "product":
            return self.build / SETUP_NAME
        if which == "test":
            return self.build / "testbuild" / SETUP_NAME
        if which == "signed":
            # The test build that trusts the keys in list-keys (scripts/build.sh).
            return self.build / "testbuild-signed" / SETUP_NAME
        raise ValueError(which)

    def place_setup(self, folder, name=SETUP_NAME, which="product"):
        """A copy of the setup under a chosen name in a chosen folder."""
        folder = Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        dest = folder / name
        # A run of this copy may still be going (two runs a moment apart):
        # rewriting the file in place would cut the pages of its code that
        # Wine has not read yet, and the thread that meets one dies without
        # a word. The copy is renamed over the old one, whose running image
        # keeps its own file.
        source = self.setup_exe(which)
        if dest.exists() and filecmp.cmp(source, dest, shallow=False):
            return dest
        temp = dest.with_name(dest.name + ".copying")
        shutil.copyfile(source, temp)
        os.replace(temp, dest)
        return dest

    def start(self, exe, args="", line=None, env=None, std="files", cwd=None, timeout=30, drain=10, show=None):
        """Starts exe and returns a Pending run.

        args: the text after the program's quoted path (no separator when
        empty); line: the whole command line instead. env: variables to set
        (str) or remove (None); the setup's own variables start unset.
        std: "files" (standard input from NUL, output and error into files),
        "none" (no standard handles at all). timeout: seconds for the program;
        drain: seconds to wait afterwards for the programs it started (0: do
        not wait for them and leave them running).
        """
        rundir = self._new_rundir()
        if line is None:
            line = f'"{win_path(exe)}"' + (f" {args}" if args else "")
        items = [("app", win_path(exe)), ("line", line), ("result", win_path(rundir / "result.json")),
                 ("begun", win_path(rundir / "begun")),
                 ("timeout_ms", str(int(timeout * 1000))), ("drain_ms", str(int(drain * 1000)))]
        if cwd is not None:
            items.append(("dir", win_path(cwd)))
        if std == "files":
            items += [("stdin", "NUL"), ("stdout", win_path(rundir / "stdout.bin")),
                      ("stderr", win_path(rundir / "stderr.bin"))]
        elif std != "none":
            raise ValueError(std)
        if show is not None:
            items.append(("show", str(show)))
        changes = {name: None for name in SETUP_VARIABLES}
        changes.update(env or {})
        for name, value in changes.items():
            items.append(("unset", name) if value is None else ("set", f"{name}={value}"))
        order = rundir / "order.bin"
        order.write_bytes(b"".join(k.encode() + b"\0" + v.encode("utf-8") + b"\0" for k, v in items))
        return Pending(self, rundir, line, timeout + drain + 60)

    def run(self, exe, args="", **kw):
        return self.start(exe, args, **kw).wait()

    @contextlib.contextmanager
    def dll_order(self, orders, app=SETUP_NAME):
        """For the test's time, Wine loads the DLLs named in orders ({"winhttp":
        "native,builtin"}) in that order for programs named app: "native"
        first, as Windows does for a DLL that is not one of its known ones,
        where Wine would take its own builtin."""
        key = rf"HKCU\Software\Wine\AppDefaults\{app}\DllOverrides"
        for dll, order in orders.items():
            self.wine(["reg", "add", key, "/v", dll, "/t", "REG_SZ", "/d", order, "/f"])
        try:
            yield
        finally:
            self.wine(["reg", "delete", key, "/f"], check=False)

    def put_tar(self, which="bsdtar"):
        """Makes the prefix's C:\\windows\\system32\\tar.exe, where the setup looks
        for Windows' own tar: "bsdtar" (the real one) or "scripted" (fails as
        VELMORIN_TAR_* say). Returns its path."""
        source = self.bsdtar if which == "bsdtar" else self.tools / "scripted_tar.exe"
        target = self.prefix / "drive_c" / "windows" / "system32" / "tar.exe"
        target.write_bytes(source.read_bytes())
        return target

    # -- windows --------------------------------------------------------------

    def inspect(self, *args, timeout=60):
        for _ in range(3):
            rc, out = self.wine([self.tools / "inspect.exe"] + list(args), timeout=timeout, check=False)
            # The same rare loader failure as in Pending.wait: no output at
            # all, so the inspector did nothing and can start again.
            if rc == 0 or out:
                break
        text = out.decode("utf-8", errors="replace").strip()
        try:
            return json.loads(text.splitlines()[-1])
        except (ValueError, IndexError):
            raise AssertionError(f"inspect {args} gave no JSON: {text!r}")

    def dismiss(self, caption, timeout_ms=15000):
        """Waits for a message box with this caption, reads it and presses OK.

        Returns {"text": the message, "details": the log's path that a
        failure's box names below it ("Details: <path>"; None without),
        "owner": owner window handle (0 for none), "closed": whether it went
        away, "window": the full description}, or None when no such box
        appeared in time.
        """
        got = self.inspect("dismiss", caption, str(timeout_ms))
        if not got.get("found"):
            return None
        window = got["window"]
        texts = [c["text"] for c in window["children"] if c["class"].lower() == "static" and c["text"]]
        text, _, details = "\n".join(texts).partition("\n\nDetails: ")
        return {"text": text, "details": details or None, "owner": window["owner"], "closed": got["closed"],
                "window": window}


def unlock_tree(path):
    """Clears the immutable flag that a test may have set under path."""
    if not Path(path).exists():
        return
    subprocess.run(["chattr", "-R", "-i", str(path)], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------
# A box that asks, and the progress window's button


def answer_box(session, caption, answer, timeout_ms=15000):
    """Waits for a message box with this caption that asks Yes or No, reads
    it and presses answer ("yes" or "no").

    Returns {"text": the message, "details": the log's path below it (None
    without), "question": the last paragraph, "buttons": the texts of its
    buttons, "owner", "closed", "window"}, or None when no such box appeared.
    """
    got = session.inspect("answer", caption, answer, str(timeout_ms))
    if not got.get("found"):
        return None
    window = got["window"]
    texts = [c["text"] for c in window["children"] if c["class"].lower() == "static" and c["text"]]
    body, _, question = "\n".join(texts).rpartition("\n\n")
    text, _, details = body.partition("\n\nDetails: ")
    buttons = [c["text"] for c in window["children"] if c["class"].lower() == "button"]
    return {"text": text, "details": details or None, "question": question, "buttons": buttons,
            "owner": window["owner"], "closed": got["closed"], "window": window}


def window_button(session, timeout_ms=30000, click=False):
    """Waits until the progress window shows a push button; returns the
    window's description with "button" (that child), and with click=True
    clicks it (BM_CLICK) and says whether the window then went ("closed").
    None when no button appeared in time."""
    got = session.inspect("click" if click else "wait-child", "VelmorinSetup", "Button", str(timeout_ms))
    if not got.get("found"):
        return None
    window = got["window"]
    window["button"] = next(c for c in window["children"] if c["class"].lower() == "button")
    window["closed"] = got.get("closed")
    return window
