"""A local release server for the end-to-end tests.

It answers what the setup asks of the real release server: release files under
/<owner>/<repo>/releases/download/<tag>/<name> (and .../releases/latest/download/
<name>), and the JSON release API under /api/v1/repos/<owner>/<repo>/releases/.
The API's "browser_download_url" of each file points at a separate address
(/assets/<id>) on the same origin, so a test can tell from the request log
whether a file came by its direct link or through the API.

A test can queue faults per path; each request to the path takes the next one,
and once they are used up the path answers normally again:

    srv.put_release("2.3.0", {"velmorin-setup.txt": b"..."})
    srv.fault(srv.link_path("2.3.0", "velmorin-setup.txt"), status(503), cut(10))

Every request is logged with its path, headers and how much body went out.
"""
import errno
import json
import socket
import ssl
import struct
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PROJECT = "Velmorin/Velmorin"
WRITE_PIECE = 65536


# ---- faults -----------------------------------------------------------------

@dataclass(frozen=True)
class Action:
    kind: str
    code: int = 0
    nbytes: int = 0
    seconds: float = 0.0
    after: int | None = None
    location: str = ""
    body: bytes = b""
    size: int = 0

    def __str__(self):
        return self.kind


def status(code: int, body: bytes = b"") -> Action:
    """Answer with this status and body instead of the file."""
    return Action("status", code=code, body=body)


def cut(nbytes: int) -> Action:
    """Announce the whole file's Content-Length, send nbytes of it, then close."""
    return Action("cut", nbytes=nbytes)


def stall(seconds: float, after: int | None = None) -> Action:
    """Wait before answering (after=None) or after `after` bytes of the body,
    then answer normally."""
    return Action("stall", seconds=seconds, after=after)


def redirect(location: str, code: int = 302) -> Action:
    """Send the client elsewhere with a 3xx and a Location header."""
    return Action("redirect", code=code, location=location)


def chunked(size: int = 4096) -> Action:
    """Send the file with Transfer-Encoding: chunked and no Content-Length."""
    return Action("chunked", size=size)


def endless(pad: bytes, nbytes: int = 64 << 20) -> Action:
    """Send the file with Transfer-Encoding: chunked, then pad over and over,
    until the client stops reading. It ends with nbytes in all, so that a
    client that never stops cannot hold the server for ever."""
    return Action("endless", body=pad, nbytes=nbytes)


def wrong_bytes() -> Action:
    """Send a body of the file's length whose every byte differs from it."""
    return Action("wrong_bytes")


def reset() -> Action:
    """Drop the connection without any answer."""
    return Action("reset")


# ---- request log ----------------------------------------------------------------

@dataclass
class Request:
    server: str
    method: str
    path: str
    headers: dict  # header name in lower case -> value
    action: str | None = None
    status: int = 0
    sent: int = 0  # body bytes that went out
    done: bool = False  # the whole answer went out

    @property
    def user_agent(self):
        return self.headers.get("user-agent")

    @property
    def accept(self):
        return self.headers.get("accept")


@dataclass
class Release:
    tag: str | None
    api_path: str
    links: dict = field(default_factory=dict)  # name -> direct download URL
    assets: dict = field(default_factory=dict)  # name -> browser_download_url


# ---- the HTTP side --------------------------------------------------------------

class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmorinTestRelease/1.0"
    sys_version = ""
    timeout = 120

    def setup(self):
        # The TLS handshake happens here, in the connection's own thread, so a
        # client that refuses the certificate cannot hold up the accept loop.
        owner = self.server.owner
        if owner.tls:
            self.request = owner.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        owner = self.server.owner
        path = urlsplit(self.path).path
        rec = Request(owner.name, self.command, self.path, {k.lower(): v for k, v in self.headers.items()})
        owner._log(rec)
        action = owner._next_action(path)
        rec.action = str(action) if action else None
        body, ctype = owner._lookup(path)
        try:
            self._answer(rec, action, body, ctype)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _head(self, rec, code, headers):
        rec.status = code
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def _send(self, rec, data):
        for i in range(0, len(data), WRITE_PIECE):
            piece = data[i:i + WRITE_PIECE]
            self.wfile.write(piece)
            rec.sent += len(piece)

    def _abort(self):
        # Close at the TCP level without TLS close_notify, as a broken
        # connection would end.
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _answer(self, rec, action, body, ctype):
        owner = self.server.owner
        kind = action.kind if action else None
        if kind == "reset":
            # A zero linger time makes the close send a TCP reset.
            self.close_connection = True
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.request.close()
            return
        if kind == "stall" and action.after is None:
            owner._stop.wait(action.seconds)
            kind = None
        if kind == "redirect":
            self._head(rec, action.code, [("Location", action.location), ("Content-Length", "0")])
            rec.done = True
            return
        if kind == "status":
            self._head(rec, action.code, [("Content-Type", "text/plain"), ("Content-Length", str(len(action.body)))])
            self._send(rec, action.body)
            rec.done = True
            return
        if body is None:
            missing = b"Not Found\n"
            self._head(rec, 404, [("Content-Type", "text/plain"), ("Content-Length", str(len(missing)))])
            self._send(rec, missing)
            rec.done = True
            return
        if kind == "chunked":
            self._head(rec, 200, [("Content-Type", ctype), ("Transfer-Encoding", "chunked")])
            for i in range(0, len(body), action.size):
                piece = body[i:i + action.size]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                rec.sent += len(piece)
            self.wfile.write(b"0\r\n\r\n")
            rec.done = True
            return
        if kind == "endless":
            self._head(rec, 200, [("Content-Type", ctype), ("Transfer-Encoding", "chunked")])
            piece = body
            filler = action.body * max(1, WRITE_PIECE // len(action.body))
            while rec.sent < action.nbytes and not owner._stop.is_set():
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                rec.sent += len(piece)
                piece = filler
            self.wfile.write(b"0\r\n\r\n")
            rec.done = True
            return
        self._head(rec, 200, [("Content-Type", ctype), ("Content-Length", str(len(body)))])
        if kind == "cut":
            self._send(rec, body[:action.nbytes])
            self._abort()
            return
        if kind == "stall":
            self._send(rec, body[:action.after])
            self.wfile.flush()
            owner._stop.wait(action.seconds)
            body = body[action.after:]
        if kind == "wrong_bytes":
            body = body.translate(_FLIP)
        self._send(rec, body)
        rec.done = True


_FLIP = bytes((b ^ 0x5A) for b in range(256))


class _Listener(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, owner, family, addr):
        self.address_family = family
        self.owner = owner
        super().__init__(addr, _Handler, bind_and_activate=False)

    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()

    def handle_error(self, request, client_address):
        # Clients that drop a connection or refuse the certificate are part
        # of the tests; they are not server errors.
        pass


def _listeners(owner, port):
    """One listener on 127.0.0.1 and, where the host has IPv6, one on ::1 with
    the same port: "localhost" may resolve to either, first."""
    for _ in range(20):
        v4 = _Listener(owner, socket.AF_INET, ("127.0.0.1", port))
        try:
            v4.server_bind()
        except OSError:
            v4.server_close()
            raise
        v4.server_activate()
        got = v4.server_address[1]
        try:
            v6 = _Listener(owner, socket.AF_INET6, ("::1", got))
        except OSError:
            return [v4]
        try:
            v6.server_bind()
        except OSError as e:
            v6.server_close()
            if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                return [v4]
            v4.server_close()
            if port:
                raise
            continue  # the ephemeral port was taken on ::1; pick another
        v6.server_activate()
        return [v4, v6]
    raise OSError("no free port on both 127.0.0.1 and ::1")


# ---- the test-facing side -------------------------------------------------------

class ReleaseServer:
    """The release server a test talks to. host is what goes into URLs."""

    def __init__(self, port=0, cert=None, key=None, name="release", host="localhost"):
        self.name = name
        self.tls = cert is not None
        self.context = None
        if self.tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self.host = host
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._files = {}
        self._faults = {}
        self._log_list = []
        self._next_id = 1
        self._latest = None
        self._listen = _listeners(self, port)
        self.port = self._listen[0].server_address[1]
        self._threads = []

    @property
    def scheme(self):
        return "https" if self.tls else "http"

    @property
    def origin(self):
        return f"{self.scheme}://{self.host}:{self.port}"

    def url(self, path):
        return self.origin + path

    # -- lifetime
    def start(self):
        for ls in self._listen:
            t = threading.Thread(target=ls.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for ls in self._listen:
            ls.shutdown()
            ls.server_close()
        for t in self._threads:
            t.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- content
    def put(self, path, data: bytes, content_type="application/octet-stream"):
        """Serve data at path (an absolute path, no query)."""
        with self._lock:
            self._files[path] = (bytes(data), content_type)

    def content(self, path):
        """The bytes served at path, or None."""
        return self._lookup(path)[0]

    def remove(self, path):
        with self._lock:
            self._files.pop(path, None)

    @staticmethod
    def link_path(tag, name, repo=PROJECT):
        if tag is None:
            return f"/{repo}/releases/latest/download/{name}"
        return f"/{repo}/releases/download/{tag}/{name}"

    @staticmethod
    def api_path(tag, repo=PROJECT):
        if tag is None:
            return f"/api/v1/repos/{repo}/releases/latest"
        return f"/api/v1/repos/{repo}/releases/tags/{tag}"

    def link(self, tag, name, repo=PROJECT):
        """The direct download link of a release file (tag None: latest form)."""
        return self.url(self.link_path(tag, name, repo))

    def put_release(self, tag, files: dict, latest=False, repo=PROJECT) -> Release:
        """Publish a release: each file at its direct link and at an asset
        address, and the release API's answer for the tag (and for "latest"
        when latest is true) naming the asset addresses."""
        rel = Release(tag, self.api_path(tag, repo))
        assets = []
        for name, data in files.items():
            with self._lock:
                aid = self._next_id
                self._next_id += 1
            asset_path = f"/assets/{aid}"
            self.put(self.link_path(tag, name, repo), data)
            self.put(asset_path, data)
            rel.links[name] = self.url(self.link_path(tag, name, repo))
            rel.assets[name] = self.url(asset_path)
            assets.append({"id": aid, "name": name, "size": len(data), "download_count": 0,
                           "created_at": "2024-05-01T12:00:00Z", "uuid": f"00000000-0000-4000-8000-{aid:012d}",
                           "browser_download_url": rel.assets[name]})
            if latest:
                self.put(self.link_path(None, name, repo), data)
        with self._lock:
            rid = self._next_id
            self._next_id += 1
        answer = {
            "id": rid, "tag_name": tag, "target_commitish": "main", "name": f"Velmorin {tag}", "body": "",
            "url": self.url(f"/api/v1/repos/{repo}/releases/{rid}"),
            "html_url": self.url(f"/{repo}/releases/tag/{tag}"),
            "tarball_url": self.url(f"/{repo}/archive/{tag}.tar.gz"),
            "zipball_url": self.url(f"/{repo}/archive/{tag}.zip"),
            "draft": False, "prerelease": tag == "nightly",
            "created_at": "2024-05-01T12:00:00Z", "published_at": "2024-05-01T12:00:00Z",
            "author": {"id": 1, "login": "velmorin", "full_name": "Velmorin Team"},
            "assets": assets,
        }
        text = json.dumps(answer, indent=2).encode()
        self.put(rel.api_path, text, "application/json")
        if latest:
            self.put(self.api_path(None, repo), text, "application/json")
        return rel

    # -- faults and log
    def fault(self, path, *actions: Action):
        """Queue actions for the next requests of path, one per request."""
        with self._lock:
            self._faults.setdefault(path, []).extend(actions)

    def pending(self, path):
        """The actions still queued for path."""
        with self._lock:
            return list(self._faults.get(path, []))

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._log_list)

    def requests_for(self, path) -> list:
        return [r for r in self.requests if urlsplit(r.path).path == path]

    def reset(self):
        """Forget files, faults and the log."""
        with self._lock:
            self._files.clear()
            self._faults.clear()
            self._log_list.clear()

    def _log(self, rec):
        with self._lock:
            self._log_list.append(rec)

    def _next_action(self, path):
        with self._lock:
            queue = self._faults.get(path)
            return queue.pop(0) if queue else None

    def _lookup(self, path):
        with self._lock:
            return self._files.get(path, (None, None))
