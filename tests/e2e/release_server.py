"""A local release server for the end-to-end tests.

It answers what the setup asks of the real release server: release files under
/<owner>/<repo>/releases/download/<tag>/<name> (and .../releases/latest/download/
<name>), and the JSON release API under /api/v1/repos/<owner>/<repo>/releases/.
The API's "browser_download_url" of each file points at a separate address
(/assets/<id>) on the same origin, so a test can tell from the request log
whether a file came by its direct link or through the API.

Like a real release server it lets a broken download go on where it stopped
(RFC 9110): every file goes out with Accept-Ranges: bytes, a strong ETag and a
Last-Modified date, and a GET with one byte range (bytes=N-, bytes=N-M,
bytes=-K) is answered 206 with its Content-Range, or 416 when the range starts
at or past the end. Several ranges or a Range it cannot read get the whole file
(200), as the RFC allows. If-Range holds only for the current ETag compared
strongly (a weak tag never matches) or for exactly the current Last-Modified
text; otherwise the whole file goes out. Every put() is a new version: a new
ETag (a per-path version and a hash of the bytes) and a date one second later
than any before, on a server clock that starts on 2024-05-01 and keeps going
across reset(), so that no two versions ever share a validator.
validators(path, ...) chooses which validators a path's answers carry.

A test can queue faults per path; each request to the path takes the next one,
and once they are used up the path answers normally again:

    srv.put_release("2.3.0", {"velmorin-setup.txt": b"..."})
    srv.fault(srv.link_path("2.3.0", "velmorin-setup.txt"), status(503), cut(10))

The faults: status, cut, stall, redirect, chunked, endless, wrong_bytes, reset,
ignore_range, wrong_range, wrong_total, range_416, change and call. cut, stall and
wrong_bytes work on the body of the answer that would go out, the 206 body
when a range is asked; chunked frames that answer (a 206 too) without a
Content-Length; endless always sends the whole file and its padding. A 416
goes out as it is, whatever fault would shape its body (an empty file has
no range to give: any range of it gets a 416). One fault lasts for every request of a
path until it is cleared: cut_every(path, n).

Every request is logged with its path, headers and how much body went out.
"""
import errno
import hashlib
import json
import re
import socket
import ssl
import struct
import threading
import time
from dataclasses import dataclass, field, replace
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PROJECT = "Velmorin/Velmorin"
WRITE_PIECE = 65536
# 2024-05-01 12:00:00 UTC, the date the release API gives its releases. The
# dates stay in the past, so that every Last-Modified lies at least a second
# before the answer's Date and a client may take it as a strong validator.
CLOCK_START = 1714564800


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
    shift: int = 0  # bytes that wrong_range moves the start by, or wrong_total the total
    call: object = None  # what call() runs
    headers: tuple = ()  # status(): more headers, as (name, value or value(now))

    def __str__(self):
        return self.kind


def status(code: int, body: bytes = b"", headers=()) -> Action:
    """Answer with this status and body instead of the file, and these
    headers: (name, value) pairs, where value may be a function of the
    answer's time (the whole seconds its Date header gives) that returns
    the text, so that a date can lie a given time after the answer."""
    return Action("status", code=code, body=body, headers=tuple(headers))


def cut(nbytes: int) -> Action:
    """Announce the answer's whole Content-Length (of the range when one is
    asked), send nbytes of its body, then close."""
    return Action("cut", nbytes=nbytes)


def stall(seconds: float, after: int | None = None) -> Action:
    """Wait before answering (after=None) or after `after` bytes of the body,
    then answer normally."""
    return Action("stall", seconds=seconds, after=after)


def redirect(location: str, code: int = 302) -> Action:
    """Send the client elsewhere with a 3xx and a Location header."""
    return Action("redirect", code=code, location=location)


def chunked(size: int = 4096) -> Action:
    """Send the answer with Transfer-Encoding: chunked and no Content-Length.
    A range is honoured: a 206 with its Content-Range, chunked."""
    return Action("chunked", size=size)


def endless(pad: bytes, nbytes: int = 64 << 20) -> Action:
    """Send the file with Transfer-Encoding: chunked, then pad over and over,
    until the client stops reading. It ends with nbytes in all, so that a
    client that never stops cannot hold the server for ever. Range is
    ignored: the answer is a 200 from the file's first byte."""
    return Action("endless", body=pad, nbytes=nbytes)


def wrong_bytes() -> Action:
    """Send a body of the answer's length whose every byte differs from it."""
    return Action("wrong_bytes")


def reset() -> Action:
    """Drop the connection without any answer."""
    return Action("reset")


def ignore_range() -> Action:
    """Answer 200 with the whole file whatever Range and If-Range ask, as a
    server without range support does."""
    return Action("ignore_range")


def wrong_range(shift: int) -> Action:
    """Answer 206 for a range that starts shift bytes away from the asked
    start (kept inside the file), with that range's bytes and a Content-Range
    that says so: bytes=1000- with shift -10 gives bytes 990-. Without a
    range that could be read, the asked start is 0."""
    return Action("wrong_range", shift=shift)


def wrong_total(delta: int) -> Action:
    """Answer 206 for the asked range (bytes 0- without one), with a
    Content-Range whose total is off by delta."""
    return Action("wrong_total", shift=delta)


def range_416() -> Action:
    """Answer 416 with Content-Range: bytes */<total>, whatever was asked."""
    return Action("range_416")


def call(fn) -> Action:
    """Run fn() (the test's own step: fill the client's drive, say) when the
    request arrives, then answer normally: something that happens on the
    client's side at the very moment its request reaches the server."""
    return Action("call", call=fn)


def change(data: bytes) -> Action:
    """Put data at the path (a new version: new ETag and Last-Modified) just
    before answering, then answer normally: a file that changed on the server
    between two attempts."""
    return Action("change", body=bytes(data))


# ---- ranges -----------------------------------------------------------------

_RANGE = re.compile(r"bytes=([0-9]*)-([0-9]*)", re.I)


def _range_spec(value):
    """The one range a Range header asks, as (first, last) with last None for
    bytes=N- and first None for bytes=-K; None when there is no header, or it
    asks several ranges, or it cannot be read: the whole file answers those."""
    m = _RANGE.fullmatch(value.strip()) if value is not None else None
    if not m or m.group(1) == m.group(2) == "":
        return None
    first = int(m.group(1)) if m.group(1) else None
    last = int(m.group(2)) if m.group(2) else None
    if first is not None and last is not None and last < first:
        return None
    return first, last


def _span(spec, total):
    """The bytes that spec covers in a file of total bytes, as (first, last);
    first > last when none of it lies in the file."""
    first, last = spec
    if first is None:
        return max(0, total - last), total - 1
    return first, total - 1 if last is None else min(last, total - 1)


def _if_range_holds(value, ent):
    # RFC 9110 13.1.5: entity tags compare strongly, so a weak tag on either
    # side never matches (a W/"..." sent is neither a strong tag nor a date);
    # a date holds only as exactly the Last-Modified text.
    value = value.strip()
    if value.startswith('"'):
        return value == ent.etag
    return value == ent.last_modified


def _choose(ent, headers, kind, shift):
    """The answer to a GET of ent: (status, first, last, the total that
    Content-Range announces). A 200 covers the whole file."""
    total = len(ent.data)
    if kind == "range_416":
        return 416, 0, -1, total
    spec = None if kind == "ignore_range" else _range_spec(headers.get("range"))
    # An empty file has no byte to put in a wrong 206; it answers as usual.
    if kind in ("wrong_range", "wrong_total") and total:
        first, last = _span(spec, total) if spec else (0, total - 1)
        first = min(max(0, first + (shift if kind == "wrong_range" else 0)), last)
        return 206, first, last, total + (shift if kind == "wrong_total" else 0)
    cond = headers.get("if-range")
    if spec is None or (cond is not None and not _if_range_holds(cond, ent)):
        return 200, 0, total - 1, total
    first, last = _span(spec, total)
    if first > last:
        return 416, 0, -1, total
    return 206, first, last, total


# ---- request log ----------------------------------------------------------------

@dataclass
class Request:
    server: str
    method: str
    path: str
    headers: dict  # header name in lower case -> value
    action: str | None = None  # the queued fault, or "cut_every"
    status: int = 0
    sent: int = 0  # body bytes that went out
    done: bool = False  # the whole answer went out
    ended: bool = False  # the server is through with the request: sent and done are final
    time: float = 0.0  # when it arrived, time.monotonic()

    @property
    def user_agent(self):
        return self.headers.get("user-agent")

    @property
    def accept(self):
        return self.headers.get("accept")

    @property
    def range(self):
        return self.headers.get("range")

    @property
    def if_range(self):
        return self.headers.get("if-range")


@dataclass
class Release:
    tag: str | None
    api_path: str
    links: dict = field(default_factory=dict)  # name -> direct download URL
    assets: dict = field(default_factory=dict)  # name -> browser_download_url


@dataclass(frozen=True)
class _File:
    data: bytes
    ctype: str
    etag: str | None  # as sent, quoted; None when not sent
    last_modified: str | None  # HTTP-date as sent; None when not sent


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
        with owner._lock:
            owner.connections += 1
        if owner.tls:
            self.request = owner.context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        pass

    _now = None  # the whole seconds an answer's Date gives, when fixed for it

    def date_time_string(self, timestamp=None):
        return super().date_time_string(self._now if timestamp is None and self._now is not None else timestamp)

    def do_GET(self):
        owner = self.server.owner
        path = urlsplit(self.path).path
        rec = Request(owner.name, self.command, self.path, {k.lower(): v for k, v in self.headers.items()},
                      time=time.monotonic())
        owner._log(rec)
        action = owner._next_action(path)
        every = owner._cut_every_for(path)
        rec.action = str(action) if action else ("cut_every" if every is not None else None)
        if action and action.kind == "change":
            owner._change(path, action.body)
        if action and action.kind == "call":
            action.call()
            action = None
        try:
            self._answer(rec, action, owner._entity(path), every)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
        finally:
            rec.ended = True

    def _head(self, rec, code, headers):
        rec.status = code
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def _send(self, rec, data, chunk=0):
        """Writes data, as chunks of at most `chunk` bytes when chunk is set."""
        step = chunk or WRITE_PIECE
        for i in range(0, len(data), step):
            piece = data[i:i + step]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n" if chunk else piece)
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

    def _answer(self, rec, action, ent, every):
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
            self._now = int(time.time())
            more = [(k, v(self._now) if callable(v) else v) for k, v in action.headers]
            self._head(rec, action.code, [("Content-Type", "text/plain"), ("Content-Length", str(len(action.body)))]
                       + more)
            self._now = None
            self._send(rec, action.body)
            rec.done = True
            return
        if ent is None:
            missing = b"Not Found\n"
            self._head(rec, 404, [("Content-Type", "text/plain"), ("Content-Length", str(len(missing)))])
            self._send(rec, missing)
            rec.done = True
            return
        if kind == "endless":
            self._head(rec, 200, [("Content-Type", ent.ctype), ("Transfer-Encoding", "chunked")])
            piece = ent.data
            filler = action.body * max(1, WRITE_PIECE // len(action.body))
            while rec.sent < action.nbytes and not owner._stop.is_set():
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                rec.sent += len(piece)
                piece = filler
            self.wfile.write(b"0\r\n\r\n")
            rec.done = True
            return
        code, first, last, total = _choose(ent, self.headers, kind, action.shift if action else 0)
        if code == 416:
            # Nothing to cut, stall or frame: the 416 goes out as it is.
            self._head(rec, 416, [("Content-Range", f"bytes */{total}"), ("Content-Length", "0"),
                                  ("Accept-Ranges", "bytes")])
            rec.done = True
            return
        body = ent.data[first:last + 1]
        chunk = action.size if kind == "chunked" else 0
        headers = [("Content-Type", ent.ctype),
                   ("Transfer-Encoding", "chunked") if chunk else ("Content-Length", str(len(body)))]
        if code == 206:
            headers.append(("Content-Range", f"bytes {first}-{last}/{total}"))
        headers.append(("Accept-Ranges", "bytes"))
        if ent.etag is not None:
            headers.append(("ETag", ent.etag))
        if ent.last_modified is not None:
            headers.append(("Last-Modified", ent.last_modified))
        self._head(rec, code, headers)
        # cut() always ends in a broken connection, even after the whole body;
        # cut_every only breaks an answer that is longer than its limit.
        limit = action.nbytes if kind == "cut" else None
        if every is not None and len(body) > every:
            limit = every if limit is None else min(limit, every)
        if limit is not None:
            body = body[:limit]
        if kind == "wrong_bytes":
            body = body.translate(_FLIP)
        if kind == "stall":
            self._send(rec, body[:action.after], chunk)
            self.wfile.flush()
            owner._stop.wait(action.seconds)
            body = body[action.after:]
        self._send(rec, body, chunk)
        if limit is not None:
            self._abort()
            return
        if chunk:
            self.wfile.write(b"0\r\n\r\n")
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
        self._files = {}  # path -> _File, with both validators
        self._versions = {}  # path -> versions put so far; kept across reset()
        self._clock = CLOCK_START  # seconds of the last put; kept across reset()
        self._validators = {}  # path -> (etag kind, last_modified) when not the default
        self._faults = {}
        self._cut_every = {}  # path -> body bytes each answer may send
        self._log_list = []
        self.connections = 0  # accepted, before any TLS handshake; reset() sets 0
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

    def pause(self):
        """Stops listening but keeps everything else, so that another server
        can answer at the test origin for a while; resume() listens again."""
        for ls in self._listen:
            ls.shutdown()
            ls.server_close()
        for t in self._threads:
            t.join(5)
        self._threads = []

    def resume(self):
        self._listen = _listeners(self, self.port)
        return self.start()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- content
    def put(self, path, data: bytes, content_type="application/octet-stream"):
        """Serve data at path (an absolute path, no query). Each put is a new
        version of the path: a new ETag, and a Last-Modified one second later
        than the last put's, even for the same bytes."""
        data = bytes(data)
        with self._lock:
            version = self._versions.get(path, 0) + 1
            self._versions[path] = version
            self._clock += 1
            etag = f'"{version}-{hashlib.sha256(data).hexdigest()[:16]}"'
            self._files[path] = _File(data, content_type, etag, formatdate(self._clock, usegmt=True))

    def validators(self, path, etag="strong", last_modified=True):
        """Choose what answers at path carry: etag "strong" (the default),
        "weak" (the same tag as W/"...", which If-Range never matches) or None,
        and Last-Modified or not. The choice outlives put() and change() of the
        path, until reset()."""
        if etag not in ("strong", "weak", None):
            raise ValueError(f"etag must be 'strong', 'weak' or None, not {etag!r}")
        with self._lock:
            self._validators[path] = (etag, bool(last_modified))

    def content(self, path):
        """The bytes served at path, or None."""
        return self._lookup(path)[0]

    def etag(self, path):
        """The ETag that answers at path carry now, or None."""
        ent = self._entity(path)
        return ent.etag if ent else None

    def last_modified(self, path):
        """The Last-Modified date that answers at path carry now, or None."""
        ent = self._entity(path)
        return ent.last_modified if ent else None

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

    def cut_every(self, path, nbytes):
        """Break every answer at path after nbytes of body (a 206 too; an
        answer with no more body goes out whole), until cut_every(path, None)
        or reset(): a download that only ever gets on by resuming."""
        with self._lock:
            if nbytes is None:
                self._cut_every.pop(path, None)
            else:
                self._cut_every[path] = nbytes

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

    def bytes_sent(self, path) -> int:
        """The body bytes that went out for path over all its requests."""
        return sum(r.sent for r in self.requests_for(path))

    def reset(self):
        """Forget files, validator choices, faults and the log. The clock and
        the versions go on, so a path put again never repeats a validator."""
        with self._lock:
            self._files.clear()
            self._validators.clear()
            self._faults.clear()
            self._cut_every.clear()
            self._log_list.clear()
            self.connections = 0

    def _log(self, rec):
        with self._lock:
            self._log_list.append(rec)

    def _next_action(self, path):
        with self._lock:
            queue = self._faults.get(path)
            return queue.pop(0) if queue else None

    def _cut_every_for(self, path):
        with self._lock:
            return self._cut_every.get(path)

    def _change(self, path, data):
        self.put(path, data, self._lookup(path)[1] or "application/octet-stream")

    def _lookup(self, path):
        with self._lock:
            f = self._files.get(path)
        return (f.data, f.ctype) if f else (None, None)

    def _entity(self, path):
        """The file at path with the validators its answers carry, or None."""
        with self._lock:
            f = self._files.get(path)
            etag, dated = self._validators.get(path, ("strong", True))
        if f is None:
            return None
        return replace(f, etag=None if etag is None else ("W/" if etag == "weak" else "") + f.etag,
                       last_modified=f.last_modified if dated else None)

