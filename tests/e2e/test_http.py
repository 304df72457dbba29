"""The download code (http_get with its sinks, and api_link_for, of the test
build) against the local release server: what the caller gets back (result,
the answer's status, the sink's bytes, the progress the download's sink
posted) and what the server received."""
import hashlib
import json
import random
import socket

import pytest

from release_fixtures import get, link
from release_server import chunked, cut, redirect, reset, status

AGENT = "VelmorinBuilder-Setup/1.0"
API_ACCEPT = "application/vnd.github+json"
ASSET_ACCEPT = "application/octet-stream"
LIST = "velmorin-setup.txt"


def body(n, seed=1):
    return random.Random(seed).randbytes(n)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def paths(server):
    return [r.path for r in server.requests]


@pytest.mark.parametrize("code", [404, 403, 503])
def test_status_other_than_200_gives_0_without_reading_the_body(release_server, probe, code):
    if code != 404:  # 404 is what the server answers for a missing file
        release_server.put("/f", body(1000))
        # An error page shorter than the expected size, so that nothing but
        # the status keeps it from the sink.
        release_server.fault("/f", status(code, b"error page\n" * 40))

    r, = probe.run(get(release_server.url("/f"), expected=1000))

    assert (r["result"], r["status"]) == (0, code)
    assert (r["chunks"], r["data_null"], r["posts"], r["percent"]) == (0, 1, 0, -1)
    assert [(q.path, q.status) for q in release_server.requests] == [("/f", code)]


@pytest.fixture
def closed_port():
    # A bound socket that does not listen: connections to it are refused.
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


NO_ANSWER = ["refused", "reset", "untrusted-certificate", "https-to-http"]


@pytest.mark.parametrize("case", NO_ANSWER)
def test_no_answer_gives_status_0(release_server, untrusted_server, plain_server, probe,
                                                          closed_port, case):
    data = body(1000)
    for srv in (release_server, untrusted_server, plain_server):
        srv.put("/f", data)
    url = {
        "refused": f"https://localhost:{closed_port}/f",
        "reset": release_server.url("/f"),
        "untrusted-certificate": untrusted_server.url("/f"),
        "https-to-http": release_server.url("/moved"),
    }[case]
    release_server.fault("/f", reset())
    release_server.fault("/moved", redirect(plain_server.url("/f")))

    r, = probe.run(get(url))

    assert (r["result"], r["status"], r["chunks"], r["data_null"]) == (0, 0, 0, 1)
    # No request reaches a server whose certificate was refused, nor the
    # http address behind the refused redirect.
    assert untrusted_server.requests == []
    assert plain_server.requests == []


def test_empty_body_succeeds_with_no_data(release_server, probe):
    release_server.put("/empty", b"")

    r, = probe.run(get(release_server.url("/empty")))

    assert (r["result"], r["status"], r["chunks"], r["data_null"]) == (1, 200, 0, 1)


@pytest.mark.parametrize(
    "expected, result, percent",
    [(1000, 1, 100), (1001, 0, 99)],
    ids=["exact", "one-short"],
)
def test_expected_size_decides_result_and_progress(release_server, probe, expected, result, percent):
    data = body(1000)
    release_server.put("/f", data)

    r, = probe.run(get(release_server.url("/f"), sink="file", expected=expected))

    assert (r["result"], r["status"], r["percent"]) == (result, 200, percent)
    # Every byte reaches the sink, and each chunk is posted once.
    assert (r["bytes"], r["sha256"]) == (1000, sha(data))
    assert r["posts"] == r["chunks"] >= 1
    assert r["seen"][0] == -1


@pytest.mark.parametrize("expected", [999, 100_000], ids=["one-byte-over", "several-chunks-over"])
def test_body_longer_than_expected_stops_before_the_excess(release_server, probe, expected):
    # A server that sends more than announced must not be able to fill the
    # disk: the chunk that would pass the size never reaches the sink, and the
    # bar never shows more than 100 %.
    data = body(300_000)
    release_server.put("/f", data)

    r, = probe.run(get(release_server.url("/f"), sink="file", expected=expected))

    assert (r["result"], r["status"]) == (0, 200)
    assert r["bytes"] == sum(r["lens"]) <= expected
    assert all(p <= 100 for p in r["seen"]) and r["percent"] <= 100
    assert r["posts"] == r["chunks"]


def test_without_expected_size_no_progress_is_posted(release_server, probe):
    data = body(300_000)
    release_server.put("/f", data)

    r, = probe.run(get(release_server.url("/f"), sink="file", percent=42))

    assert (r["result"], r["sha256"]) == (1, sha(data))
    assert r["chunks"] >= 2
    assert (r["posts"], r["percent"]) == (0, 42)
    assert set(r["seen"]) == {42}


@pytest.mark.parametrize("transfer", ["content-length", "chunked"])
def test_large_body_into_hashed_file(release_server, probe, transfer):
    data = body(5 * 1024 * 1024 + 123)
    release_server.put("/part.zip", data)
    if transfer == "chunked":
        release_server.fault("/part.zip", chunked(30000))

    r, = probe.run(get(release_server.url("/part.zip"), sink="file", expected=len(data)))

    assert (r["result"], r["status"]) == (1, 200)
    assert (r["file_size"], r["sha256"]) == (len(data), sha(data))
    # The body passes through one 64 KiB buffer, filled by each read.
    assert r["chunks"] >= 2 and max(r["lens"]) == 65536
    # The bar moves once per chunk, to the bytes so far * 100 / size.
    assert r["posts"] == r["chunks"]
    assert r["percent"] == 100
    before = [sum(r["lens"][:k]) for k in range(r["chunks"])]
    assert r["seen"] == [-1] + [b * 100 // len(data) for b in before[1:]]


def test_chunked_body_without_expected_size(release_server, probe):
    data = body(200_000)
    release_server.put("/list", data)
    release_server.fault("/list", chunked(7000))

    r, = probe.run(get(release_server.url("/list")))

    assert (r["result"], r["status"], r["sha256"], r["terminated"]) == (1, 200, sha(data), 1)
    assert release_server.requests[0].action == "chunked"


@pytest.mark.parametrize(
    "sink, size, sent",
    [("file", 3 * 1024 * 1024, 100_000), ("mem", 50_000, 1000), ("mem", 50_000, 0)],
    ids=["file-after-100000", "mem-after-1000", "mem-headers-only"],
)
def test_body_cut_short_fails_with_200(release_server, probe, sink, size, sent):
    data = body(size)
    release_server.put("/f", data)
    release_server.fault("/f", cut(sent))

    r, = probe.run(get(release_server.url("/f"), sink=sink, expected=size))

    assert (r["result"], r["status"], r["bytes"]) == (0, 200, sent)
    # What arrived stays with the sink: the partial file or text.
    assert r["sha256"] == sha(data[:sent])
    if sink == "file":
        assert r["file_size"] == sent
    else:
        assert r["data_null"] == (sent == 0)


def test_sink_refusing_the_second_chunk_ends_the_transfer(release_server, probe):
    data = body(1024 * 1024)
    release_server.put("/f", data)

    r, = probe.run(get(release_server.url("/f"), sink="refuse2", expected=len(data)))

    assert (r["result"], r["status"], r["chunks"]) == (0, 200, 2)
    first = r["lens"][0]
    assert r["bytes"] == first and r["sha256"] == sha(data[:first])
    # Only the accepted chunk moved the bar.
    assert (r["posts"], r["percent"]) == (1, first * 100 // len(data))


@pytest.mark.parametrize("code", [301, 302, 307])
def test_https_redirect_is_followed(release_server, probe, code):
    data = body(5000)
    release_server.put("/new/f", data)
    release_server.fault("/old/f", redirect(release_server.url("/new/f"), code))

    r, = probe.run(get(release_server.url("/old/f"), expected=len(data)))

    assert (r["result"], r["status"], r["sha256"]) == (1, 200, sha(data))
    assert paths(release_server) == ["/old/f", "/new/f"]


@pytest.mark.parametrize("accept", [None, API_ACCEPT, ASSET_ACCEPT], ids=["none", "api", "asset"])
def test_request_carries_agent_and_accept(release_server, probe, accept):
    release_server.put("/f", b"x")

    r, = probe.run(get(release_server.url("/f"), accept=accept))

    assert r["result"] == 1
    q, = release_server.requests
    assert (q.method, q.path, q.user_agent, q.accept) == ("GET", "/f", AGENT, accept)
    assert q.headers.get("content-length") in (None, "0")


# ---- release API -------------------------------------------------------------------

def foreign_answer(srv, address):
    """A release answer whose setup list lives at another address."""
    rel = srv.put_release("2.3.0", {"other.zip": b"z", LIST: b"list"})
    answer = json.loads(srv.content(rel.api_path))
    for asset in answer["assets"]:
        if asset["name"] == LIST:
            asset["browser_download_url"] = address
    srv.put(rel.api_path, json.dumps(answer).encode(), "application/json")
    return rel


# Each case: how the server is set up, the link asked for, then what the caller
# sees (result; "asset": the release's asset address of the list, None: no
# address; the API's status, 0 when no request was made) and the API path
# requested, if any.
API_CASES = {
    "tag": (lambda s: s.put_release("2.3.0", {"other.zip": b"z", LIST: b"list"}),
            lambda s: s.link("2.3.0", LIST), 1, "asset", 200, "/api/v1/repos/Velmorin/Velmorin/releases/tags/2.3.0"),
    "latest": (lambda s: s.put_release("2.4.0", {LIST: b"list"}, latest=True),
               lambda s: s.link(None, LIST), 1, "asset", 200, "/api/v1/repos/Velmorin/Velmorin/releases/latest"),
    "address-on-other-host": (lambda s: foreign_answer(s, "https://downloads.example.net/velmorin-setup.txt"),
                              lambda s: s.link("2.3.0", LIST), 0, None, 200,
                              "/api/v1/repos/Velmorin/Velmorin/releases/tags/2.3.0"),
    "address-on-lookalike-host": (lambda s: foreign_answer(s, s.origin + ".example.net/assets/1"),
                                  lambda s: s.link("2.3.0", LIST), 0, None, 200,
                                  "/api/v1/repos/Velmorin/Velmorin/releases/tags/2.3.0"),
    "file-not-in-release": (lambda s: s.put_release("2.3.0", {"other.zip": b"z"}),
                            lambda s: s.link("2.3.0", LIST), 0, None, 200,
                            "/api/v1/repos/Velmorin/Velmorin/releases/tags/2.3.0"),
    "no-such-release": (lambda s: None, lambda s: s.link("9.9.9", LIST), 0, None, 404,
                        "/api/v1/repos/Velmorin/Velmorin/releases/tags/9.9.9"),
    "link-on-other-host": (lambda s: s.put_release("2.3.0", {LIST: b"list"}),
                           lambda s: "https://downloads.example.net/Velmorin/Velmorin/releases/download/2.3.0/"
                                     + LIST, 0, None, 0, None),
    "not-a-release-link": (lambda s: s.put_release("2.3.0", {LIST: b"list"}),
                           lambda s: s.url("/Velmorin/Velmorin/archive/2.3.0/" + LIST), 0, None, 0, None),
}


@pytest.mark.parametrize("case", list(API_CASES))
def test_api_link_for(release_server, probe, case):
    prepare, make_link, result, address, status_after, api_path = API_CASES[case]
    rel = prepare(release_server)

    r, = probe.run(link(make_link(release_server)))

    assert (r["result"], r["status"]) == (result, status_after)
    if address == "asset":
        assert r["out"] == rel.assets[LIST]
    # One API request with the API's Accept type, or none at all; the file
    # itself is not fetched.
    expected_requests = [(api_path, API_ACCEPT, AGENT)] if api_path else []
    assert [(q.path, q.accept, q.user_agent) for q in release_server.requests] == expected_requests
