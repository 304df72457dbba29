"""The link tools themselves, natively (no Wine, no setup): the tests of
resumed downloads trust that nginx answers ranges and validators as a real
server does, and that a relay cuts at exactly the byte asked for, holds
chunks for the delay asked for and counts what went through."""
import http.client
import random
import socket
import socketserver
import ssl
import threading
import time

import pytest

from relay import Relay

N = 100_000


@pytest.fixture(autouse=True)
def clean_user_home():
    """These tests touch no Builder home: no Wine session for them."""
    yield


def body(n, seed=7):
    return random.Random(seed).randbytes(n)


@pytest.fixture
def tls(test_certs):
    trusted, _ = test_certs
    return ssl.create_default_context(cafile=str(trusted.ca_pem))


class _Upstream(socketserver.ThreadingTCPServer):
    """A plain TCP server: "stream" sends its bytes and closes, "echo" sends
    back what it reads."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, mode, data=b""):
        self.mode, self.data = mode, data
        super().__init__(("127.0.0.1", 0), _UpstreamHandler)
        threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class _UpstreamHandler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            if self.server.mode == "stream":
                self.request.sendall(self.server.data)
                return
            while data := self.request.recv(65536):
                self.request.sendall(data)
        except OSError:
            pass


def read_all(sock):
    """What the socket gives until its end, and how it ended."""
    got = bytearray()
    try:
        while data := sock.recv(65536):
            got += data
    except ConnectionResetError:
        return bytes(got), "reset"
    return bytes(got), "end"


def loopbacks():
    out = ["127.0.0.1"]
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        out.append("::1")
    except OSError:
        pass
    return out


def test_nginx_answers_ranges_by_its_validators(nginx, tls):
    data = body(300_000)
    path = nginx.put("part.zip", data)
    conn = http.client.HTTPSConnection("localhost", nginx.port, context=tls, timeout=10)
    conn.request("GET", path)
    first = conn.getresponse()
    assert (first.status, first.read()) == (200, data)
    etag, modified = first.getheader("ETag"), first.getheader("Last-Modified")
    assert etag and etag.startswith('"') and modified
    rng = f"bytes={N}-"
    # (case, Range, If-Range, status, body, Content-Range)
    table = [
        ("range, its ETag", rng, etag, 206, data[N:], f"bytes {N}-{len(data) - 1}/{len(data)}"),
        ("range, its Last-Modified", rng, modified, 206, data[N:], f"bytes {N}-{len(data) - 1}/{len(data)}"),
        ("range, another ETag", rng, '"0-0"', 200, data, None),
        ("range, its ETag as weak", rng, "W/" + etag, 200, data, None),
        ("range alone", rng, None, 206, data[N:], f"bytes {N}-{len(data) - 1}/{len(data)}"),
    ]
    bad = []
    for case, range_, if_range, status, want, content_range in table:
        headers = {"Range": range_} | ({"If-Range": if_range} if if_range else {})
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        got = r.read()
        row = (case, r.status, len(got), got == want, r.getheader("Content-Range"), r.getheader("ETag"))
        if row[1:] != (status, len(want), True, content_range, etag):
            bad.append(row)
    conn.close()
    assert bad == [], bad
    recs = nginx.wait_records(1 + len(table))
    assert [(r.path, r.status, r.range, r.if_range, r.sent) for r in recs] == \
        [(path, 200, "", "", len(data))] + [(path, t[3], t[1], t[2] or "", len(t[4])) for t in table]


def test_relay_cuts_after_exactly_n_bytes_and_counts(relay_factory):
    data = body(4 * N)
    up = _Upstream("stream", data)
    try:
        relay = relay_factory(up.port, cut_after=N)
        got = []
        for host in loopbacks():
            with socket.create_connection((host, relay.port), timeout=10) as s:
                got.append(read_all(s))
        # A free-running relay gives the whole stream, for contrast.
        whole = relay_factory(up.port)
        with socket.create_connection(("localhost", whole.port), timeout=10) as s:
            full = read_all(s)
    finally:
        up.close()
    assert got == [(data[:N], "end")] * len(got)
    assert (relay.connections, relay.per_connection, relay.bytes_to_client, relay.cuts) == \
        (len(got), [N] * len(got), N * len(got), len(got))
    assert full == (data, "end")
    assert (whole.connections, whole.per_connection, whole.cuts) == (1, [len(data)], 0)


def test_relay_with_reset_cuts_with_a_reset(relay_factory):
    up = _Upstream("stream", body(4 * N))
    try:
        relay = relay_factory(up.port, cut_after=N, reset=True)
        with socket.create_connection(("localhost", relay.port), timeout=10) as s:
            got, how = read_all(s)
    finally:
        up.close()
    assert how == "reset" and len(got) <= N
    assert relay.per_connection == [N]


def test_download_resumes_through_a_cutting_relay_to_nginx(nginx, relay_factory, tls):
    """What the setup will do: each connection breaks after N bytes of TLS,
    and the next asks for the rest with the ETag of the answer that gave
    the bytes."""
    data = body(5 * N)
    path = nginx.put("part.zip", data)
    relay = relay_factory(nginx, cut_after=N)
    got, etag, breaks, asked = b"", None, 0, [""]
    while len(got) < len(data) and relay.connections < 20:
        conn = http.client.HTTPSConnection("localhost", relay.port, context=tls, timeout=10)
        if etag:
            asked.append(f"bytes={len(got)}-")
        conn.request("GET", path, headers={"Range": asked[-1], "If-Range": etag} if etag else {})
        r = conn.getresponse()
        assert r.status == (206 if etag else 200)
        etag = r.getheader("ETag")
        try:
            got += r.read()
        except (http.client.IncompleteRead, ssl.SSLError, ConnectionError) as e:
            got += getattr(e, "partial", b"")
            breaks += 1
        conn.close()
    assert got == data
    assert relay.per_connection[:-1] == [N] * breaks and relay.per_connection[-1] < N
    recs = nginx.wait_records(relay.connections)
    assert [(r.status, r.range, r.if_range) for r in recs] == \
        [(200, "", "")] + [(206, a, etag) for a in asked[1:]]
    assert len(asked) == breaks + 1


def test_relay_holds_each_chunk_for_its_delay(relay_factory):
    up = _Upstream("echo")
    try:
        relay = relay_factory(up.port, delay_ms=50, connect_delay_ms=100)
        with socket.create_connection(("localhost", relay.port), timeout=10) as s:
            trips = []
            for msg in (b"first", b"second"):
                t = time.monotonic()
                s.sendall(msg)
                assert s.recv(100) == msg
                trips.append(time.monotonic() - t)
    finally:
        up.close()
    # The first byte waits for the connection's delay, then each direction's.
    assert trips[0] >= 0.100 + 2 * 0.050 and trips[1] >= 2 * 0.050, trips
    assert (relay.connections, relay.bytes_to_client, relay.bytes_to_upstream) == (1, 11, 11)
