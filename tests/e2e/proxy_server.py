"""Squid from Debian's packages as the proxy of a school's or office's
network, and the test prefix's proxy settings as Windows keeps them.

Squid runs as one foreground process (squid -N) on a free loopback port with
a configuration of its own: no cache, every log, its pid and (for Basic
sign-in) its password file in a private folder; nothing of the system's
Squid is read and nothing outlives the test. Started as root it works as
its own unprivileged user ("proxy"), so the private folder is open to it.

    with SquidProxy(users={"ada": "s3cret"}) as squid:   # users: Basic sign-in
        squid.address                                    # "127.0.0.1:<port>"
        squid.records()                                  # [ProxyRecord(method, target, status, user)]

windows_proxy(wine, server, bypass) writes the user's settings as Windows
keeps them (Internet Settings' Connections\\DefaultConnectionSettings, which
WinHTTP reads, and ProxyEnable / ProxyServer / ProxyOverride beside it) and
takes them away again.

windows_winhttp(wine) has the setup run on the WinHTTP of scripts/winhttp.sh:
Wine's own, which takes any answer to CONNECT for the tunnel, never shows a
program a proxy's 407. kept_sign_ins(wine) is
what the Credential Manager of the prefix holds, and forgets it afterwards.
"""
import contextlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

SQUID = "/usr/sbin/squid"
NCSA = "/usr/lib/squid/basic_ncsa_auth"
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
CONNECTIONS = INTERNET_SETTINGS + r"\Connections"


def require_squid():
    """Squid's path for a test: a machine without it skips the test, CI
    (CI=true) fails, since the test command installs it (scripts/setup.sh)."""
    import pytest

    if os.access(SQUID, os.X_OK) and os.access(NCSA, os.X_OK):
        return SQUID
    reason = "squid is not installed (apt-get install squid; scripts/setup.sh installs it)"
    if os.environ.get("CI", "").lower() in ("true", "1", "yes"):
        pytest.fail(f"{reason}, and CI must run every test", pytrace=False)
    pytest.skip(reason)


@dataclass(frozen=True)
class ProxyRecord:
    method: str  # CONNECT for an https request
    target: str  # host:port of a CONNECT, the address otherwise
    status: int  # what Squid answered (407: who is there?)
    user: str    # the user it signed in, "-" for none


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _apr1(password):
    """The password as `openssl passwd -apr1` hashes it, a form
    basic_ncsa_auth reads."""
    out = subprocess.run(["openssl", "passwd", "-apr1", password], capture_output=True, text=True, check=True)
    return out.stdout.strip()


class SquidProxy:
    def __init__(self, users=None, port=None):
        """port: the port of an earlier Squid, to be the same proxy for the
        setup (the Credential Manager keeps a sign-in by host:port)."""
        self.users = dict(users or {})
        self.folder = Path(tempfile.mkdtemp(prefix="vbsquid", dir="/tmp"))
        self.port = port
        self.proc = None

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def access_log(self):
        return self.folder / "access.log"

    def _config(self):
        f = self.folder
        lines = [
            f"http_port 127.0.0.1:{self.port}",
            f"pid_filename {f / 'squid.pid'}",
            f"cache_log {f / 'cache.log'}",
            f"access_log stdio:{self.access_log} squid",
            "cache deny all",
            "cache_mem 0 MB",
            "netdb_filename none",
            "shutdown_lifetime 0 seconds",
            f"coredump_dir {f}",
            "visible_hostname velmorin-test-proxy",
        ]
        if self.users:
            lines += [
                f"auth_param basic program {NCSA} {f / 'passwd'}",
                "auth_param basic realm Velmorin test proxy",
                "acl signed_in proxy_auth REQUIRED",
                "http_access allow signed_in",
                "http_access deny all",
            ]
        else:
            lines.append("http_access allow all")
        return "\n".join(lines) + "\n"

    def __enter__(self):
        # Squid started as root works as its own user, which must reach the
        # folder it writes in.
        os.chmod(self.folder, 0o777)
        if self.users:
            passwd = self.folder / "passwd"
            passwd.write_text("".join(f"{u}:{_apr1(p)}\n" for u, p in self.users.items()))
            os.chmod(passwd, 0o644)
        self.port = self.port or _free_port()
        conf = self.folder / "squid.conf"
        conf.write_text(self._config())
        out = open(self.folder / "squid.out", "wb")
        self.proc = subprocess.Popen([SQUID, "-N", "-f", str(conf)], stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"squid ended at its start: {(self.folder / 'squid.out').read_text()}")
            # Its own word that it listens: a connection to try would be a
            # request in its log.
            log = self.folder / "cache.log"
            if log.exists() and "Accepting HTTP Socket connections" in log.read_text(errors="replace"):
                return self
            time.sleep(0.05)
        raise RuntimeError("squid did not listen in time")

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=15)
        if not os.environ.get("VELMORIN_KEEP_TMP"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def records(self):
        """Every request Squid logged so far (its native log format)."""
        if not self.access_log.exists():
            return []
        found = []
        for line in self.access_log.read_text(errors="replace").splitlines():
            f = line.split()
            if len(f) >= 8:
                found.append(ProxyRecord(f[5], f[6], int(f[3].split("/")[-1]), f[7]))
        return found


def _counted(text):
    data = text.encode("ascii")
    return struct.pack("<I", len(data)) + data


def connection_settings(server, bypass):
    """DefaultConnectionSettings as Windows writes it for a proxy named by
    hand: version, change counter, flags (direct | proxy), the proxy, its
    bypass list and no script, then the fields WinHTTP does not read."""
    flags = 0x01 | (0x02 if server else 0)
    return (struct.pack("<III", 0x46, 1, flags) + _counted(server) + _counted(bypass) + _counted("")
            + b"\0" * 32)


def _reg(wine, *args):
    wine.wine(["reg"] + list(args))


@contextlib.contextmanager
def windows_proxy(wine, server, bypass=""):
    """The user's proxy settings naming server (host:port) with its bypass
    list, for the test's time; afterwards none, as in a fresh prefix."""
    _reg(wine, "add", CONNECTIONS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
         connection_settings(server, bypass).hex(), "/f")
    _reg(wine, "add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f")
    _reg(wine, "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/t", "REG_SZ", "/d", server, "/f")
    _reg(wine, "add", INTERNET_SETTINGS, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", bypass, "/f")
    try:
        yield
    finally:
        _reg(wine, "delete", CONNECTIONS, "/v", "DefaultConnectionSettings", "/f")
        for name in ("ProxyEnable", "ProxyServer", "ProxyOverride"):
            _reg(wine, "delete", INTERNET_SETTINGS, "/v", name, "/f")


# Where Wine's advapi32 keeps the Credential Manager's generic credentials.
WINE_CREDENTIALS = r"HKCU\Software\Wine\Credential Manager"


@contextlib.contextmanager
def windows_winhttp(wine):
    """For the test's time, the setup loads the WinHTTP built by
    scripts/winhttp.sh (which answers a proxy's refusal of a tunnel as
    Windows does) from the prefix's system folder, the one place it takes
    WinHTTP from. Wine's own placeholder there comes back afterwards; other
    programs keep Wine's builtin WinHTTP throughout."""
    dll = wine.build / "winhttp" / "winhttp.dll"
    if not dll.exists():
        raise RuntimeError(f"{dll} is missing; run scripts/build.sh first")
    placed = wine.prefix / "drive_c" / "windows" / "system32" / "winhttp.dll"
    before = placed.read_bytes()
    try:
        placed.write_bytes(dll.read_bytes())
        # "native" alone: a run that could not load it fails rather than
        # test Wine's own.
        with wine.dll_order({"winhttp": "native"}):
            yield placed
    finally:
        placed.write_bytes(before)


def _query(wine, key):
    rc, out = wine.wine(["reg", "query", key, "/s"], check=False)
    return out.decode("utf-8", errors="replace") if rc == 0 else ""


class KeptSignIns:
    def __init__(self, wine):
        self.wine = wine

    def names(self):
        """The names of the generic credentials kept (Wine keeps each as a
        key named after its target)."""
        # reg prints the full name of the root key.
        prefix = WINE_CREDENTIALS.replace("HKCU", "HKEY_CURRENT_USER", 1) + "\\"
        found = []
        for line in _query(self.wine, WINE_CREDENTIALS).splitlines():
            line = line.strip()
            if line.upper().startswith(prefix.upper()):
                found.append(line[len(prefix):])
        return found

    def dump(self):
        """All the prefix's registry holds of them, as reg prints it."""
        return _query(self.wine, WINE_CREDENTIALS)


@contextlib.contextmanager
def kept_sign_ins(wine):
    """The prefix's Credential Manager, empty at the start and forgotten at
    the end."""
    _reg_quiet(wine, "delete", WINE_CREDENTIALS, "/f")
    try:
        yield KeptSignIns(wine)
    finally:
        _reg_quiet(wine, "delete", WINE_CREDENTIALS, "/f")


def _reg_quiet(wine, *args):
    wine.wine(["reg"] + list(args), check=False)
