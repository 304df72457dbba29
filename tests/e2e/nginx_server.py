"""nginx from Debian's packages, serving a folder over HTTPS, for the tests of
downloads that break and resume.

Our own release server could share our reading of the rules for ranges and
validators (ETag, Last-Modified, If-Range); a web server that the world uses
cannot. nginx runs as one foreground process (no daemon, no master: nothing
changes user, nothing outlives the test), with its pid, logs and temporary
folders in a private folder; none of the system's nginx configuration is
read, and nothing outside the private folder is written:

    with NginxServer(cert, key) as web:
        web.put("part.zip", data)
        url = web.url("/part.zip")           # https://localhost:<port>/part.zip
        ...
        web.records()                        # [AccessRecord(path, status, range, if_range, sent, ...)]

It listens on 127.0.0.1 and, where the host has IPv6, on ::1, with one free
port, and answers with the given certificate (the test CA's localhost
certificate of certs.py, which the Wine prefix trusts). ETag, Last-Modified
and byte ranges are nginx's defaults, left on. Every request is written to an
access log of JSON lines: method, path, status, the Range and If-Range
headers, and the bytes of body sent (for a connection cut during the answer,
the bytes nginx got out before it saw the break).
"""
import errno
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

# Debian installs it in /usr/sbin, which is not on every user's PATH.
SBIN_NGINX = "/usr/sbin/nginx"

_LOG_FORMAT = ('{"method":"$request_method","path":"$uri","request":"$request_uri","status":$status,'
               '"range":"$http_range","if_range":"$http_if_range","sent":$body_bytes_sent,'
               '"bytes_sent":$bytes_sent,"connection":$connection,"connection_requests":$connection_requests,'
               '"time":$msec}')

# The temporary folders nginx may be built to use; each compiled-in one is
# moved into the private folder, since nginx creates them at its start.
_TEMP_PATHS = ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")


@dataclass(frozen=True)
class AccessRecord:
    method: str
    path: str        # the request's path, without the query
    request: str     # the path as the client sent it, with the query
    status: int
    range: str       # the Range header, "" when none
    if_range: str    # the If-Range header, "" when none
    sent: int        # bytes of body sent
    bytes_sent: int  # bytes sent in all, with the status line and headers
    connection: int  # nginx's serial number of the connection
    connection_requests: int  # the request's number on its connection, from 1
    time: float


def nginx_binary():
    """The path of nginx, or None when it is not installed."""
    found = shutil.which("nginx")
    if found:
        return found
    return SBIN_NGINX if os.access(SBIN_NGINX, os.X_OK) else None


def require_nginx():
    """nginx's path for a test. Outside CI a machine without it skips the test
    with the reason; in CI (CI=true) its absence is a failure, since the test
    command installs it (scripts/setup.sh) and a silent skip would hide that."""
    import pytest

    found = nginx_binary()
    if found:
        return found
    reason = "nginx is not installed (apt-get install nginx-light; scripts/setup.sh installs it)"
    if os.environ.get("CI", "").lower() in ("true", "1", "yes"):
        pytest.fail(f"{reason}, and CI must run every test", pytrace=False)
    pytest.skip(reason)


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _free_port(ipv6):
    """A port free on 127.0.0.1 (and ::1). nginx binds it a moment later;
    another program may take it meanwhile, which start() retries."""
    for _ in range(20):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as v4:
            v4.bind(("127.0.0.1", 0))
            port = v4.getsockname()[1]
            if not ipv6:
                return port
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as v6:
                try:
                    v6.bind(("::1", port))
                except OSError as e:
                    if e.errno != errno.EADDRINUSE:
                        raise
                    continue
                return port
    raise OSError("no free port on both 127.0.0.1 and ::1")


def _compiled_temp_paths(binary):
    """The temporary folders this nginx was built with (from nginx -V)."""
    out = subprocess.run([binary, "-V"], stdin=subprocess.DEVNULL, capture_output=True, text=True).stderr
    found = []
    for name in _TEMP_PATHS:
        module = "client_body" if name == "client_body" else f"http_{name}"
        flag = "--http-client-body-temp-path" if name == "client_body" else f"--http-{name}-temp-path"
        if flag in out and f"--without-{module}_module" not in out:
            found.append(name)
    return found


class NginxServer:
    """nginx serving root (a fresh folder of its own unless given) over HTTPS."""

    def __init__(self, cert, key, root=None, host="localhost", binary=None, port=None):
        self.binary = binary or nginx_binary()
        if not self.binary:
            raise RuntimeError("nginx is not installed (apt-get install nginx-light)")
        self.cert = Path(cert).resolve()
        self.key = Path(key).resolve()
        self.host = host
        self.folder = Path(tempfile.mkdtemp(prefix="vbnginx", dir="/tmp"))
        self.root = Path(root).resolve() if root else self.folder / "www"
        self.root.mkdir(parents=True, exist_ok=True)
        self.ipv6 = _has_ipv6_loopback()
        self.wanted_port = port  # None: any free one
        self.port = None
        self.proc = None
        self._log_read = 0

    # -- addresses and content
    @property
    def origin(self):
        return f"https://{self.host}:{self.port}"

    def url(self, path):
        return self.origin + path

    def put(self, name, data: bytes):
        """Writes a file under the served folder; gives its path on the server."""
        target = self.root / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
        return "/" + name

    @property
    def access_log(self):
        return self.folder / "access.log"

    @property
    def error_log(self):
        return self.folder / "error.log"

    # -- lifetime
    def _config(self, port):
        f = self.folder
        temps = "".join(f"    {name}_temp_path {f / 'temp' / name};\n" for name in _compiled_temp_paths(self.binary))
        listen = f"        listen 127.0.0.1:{port} ssl;\n"
        if self.ipv6:
            listen += f"        listen [::1]:{port} ssl;\n"
        return (
            "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            f"pid {f / 'nginx.pid'};\n"
            f"lock_file {f / 'nginx.lock'};\n"
            f"error_log {self.error_log} info;\n"
            "events { worker_connections 256; }\n"
            "http {\n"
            f"    log_format links escape=json '{_LOG_FORMAT}';\n"
            f"    access_log {self.access_log} links;\n"
            f"{temps}"
            "    default_type application/octet-stream;\n"
            "    keepalive_timeout 65;\n"
            f"{self.server_block(listen)}"
            "}\n")

    def server_block(self, listen):
        """The server { } of the configuration; listen: its listen lines."""
        return ("    server {\n"
                f"{listen}"
                "        server_name localhost;\n"
                f"        ssl_certificate {self.cert};\n"
                f"        ssl_certificate_key {self.key};\n"
                f"        root {self.root};\n"
                "        location / { }\n"
                "    }\n")

    def start(self, timeout=10.0):
        """Starts nginx and waits until it listens. It ends with the thread
        that started it (a test's, the main thread), if stop() is never called."""
        for name in _compiled_temp_paths(self.binary):
            (self.folder / "temp" / name).mkdir(parents=True, exist_ok=True)
        for _ in range(5):
            port = self.wanted_port or _free_port(self.ipv6)
            conf = self.folder / "nginx.conf"
            conf.write_text(self._config(port))
            self.error_log.write_bytes(b"")
            # -e: the error log of the moments before the configuration is
            # read (Debian's build points it at stderr; others at /var/log).
            line = [self.binary, "-p", str(self.folder) + "/", "-e", str(self.error_log), "-c", str(conf)]
            # nginx ends with the process that started it, even one killed
            # before it could stop it: nothing may outlive a test run.
            setpriv = shutil.which("setpriv")
            if setpriv:
                line = [setpriv, "--pdeathsig", "TERM"] + line
            with open(self.folder / "stderr.log", "wb") as stderr:
                self.proc = subprocess.Popen(line, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
            if self._wait_listening(port, timeout):
                self.port = port
                return self
            err = self._ended_with()
            if "Address already in use" in err:
                continue  # another program took the port meanwhile
            raise RuntimeError(f"nginx did not start: {err}")
        raise RuntimeError("nginx found no free port")

    def _wait_listening(self, port, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def _ended_with(self):
        """What nginx said, once it has ended (it is made to end here)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        text = ""
        for log in (self.folder / "stderr.log", self.error_log):
            if log.exists():
                text += log.read_text(errors="replace")
        self.proc = None
        return text.strip()

    def stop(self):
        if self.proc is not None:
            # TERM is nginx's fast shutdown: open connections are closed.
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- the access log
    def records(self):
        """Every request logged so far, in the order nginx finished them."""
        if not self.access_log.exists():
            return []
        out = []
        # A line without its line feed is still being written.
        for line in self.access_log.read_text(errors="replace").split("\n")[:-1]:
            if line:
                d = json.loads(line)
                out.append(AccessRecord(d["method"], d["path"], d["request"], int(d["status"]), d["range"],
                                        d["if_range"], int(d["sent"]), int(d["bytes_sent"]), int(d["connection"]),
                                        int(d["connection_requests"]), float(d["time"])))
        return out

    def records_for(self, path):
        return [r for r in self.records() if r.path == path]

    def wait_records(self, count, timeout=10.0):
        """The records once there are at least count of them. nginx logs a
        request when it is done with it, which for a broken connection is
        when it notices the break, a moment after the client does."""
        deadline = time.monotonic() + timeout
        while True:
            got = self.records()
            if len(got) >= count or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

