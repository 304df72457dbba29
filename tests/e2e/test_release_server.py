"""The release server itself, as a client sees it: validators, byte ranges,
If-Range and the faults of resumed downloads. Plain http with http.client; no
Wine, so these tests need no build either.
"""
import http.client
import re
import time
from dataclasses import dataclass, fields
from email.utils import formatdate, parsedate_to_datetime
from urllib.parse import urlsplit

import pytest

from release_server import (Action, ReleaseServer, change, chunked, cut, ignore_range, range_416, stall, wrong_bytes,
                            wrong_range, wrong_total)

PATH = "/Velmorin/Velmorin/releases/download/1.0/builder.zip"
FILE = bytes(range(256)) * 8  # 2048 bytes; a slice in the wrong place shows
OTHER = b"another build " * 100
OLD_DATE = "Thu, 01 Jan 2015 00:00:00 GMT"


@pytest.fixture(autouse=True)
def clean_user_home():
    """Stands in for conftest's fixture of the same name, which opens the Wine
    session for every test: these tests only talk to the server."""
    yield


@pytest.fixture(scope="module")
def server():
    with ReleaseServer(0, name="plain") as srv:
        yield srv


@pytest.fixture
def srv(server):
    server.reset()
    server.put(PATH, FILE)
    yield server
    server.reset()


@dataclass(frozen=True)
class Answer:
    status: int
    headers: dict  # header name in lower case -> value
    body: bytes
    whole: bool  # the body arrived as long as announced


def get(srv, headers=None, path=PATH):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    try:
        conn.request("GET", path, headers=headers or {})
        resp = conn.getresponse()
        try:
            body, whole = resp.read(), True
        except http.client.IncompleteRead as e:
            body, whole = e.partial, False
        return Answer(resp.status, {k.lower(): v for k, v in resp.getheaders()}, body, whole)
    finally:
        conn.close()


def settled(srv, path=PATH):
    """The log of path once the server is through with every request of it:
    the client may have the last byte before the server counts it."""
    deadline = time.monotonic() + 5
    while not all(q.ended for q in srv.requests_for(path)) and time.monotonic() < deadline:
        time.sleep(0.01)
    return srv.requests_for(path)


@dataclass(frozen=True)
class Row:
    name: str
    range: str | None = None
    # If-Range: "etag" or "date" send what the answer before the request
    # carried, "weak" that ETag as W/"...", "strong" it without W/; anything
    # else goes out as it is.
    if_range: str | None = None
    status: int = 206
    body: tuple = (None, None)  # slice of the file that the server holds after the answer
    content_range: str | None = None
    faults: tuple = ()
    put: bytes | None = None  # a new version put between learning the validators and asking
    etag: str | None = "strong"  # the validators the path carries: validators(path, ...)
    last_modified: bool = True
    sent: int | None = None  # body bytes that arrive before the connection breaks
    flipped: bool = False  # every byte differs from the file's
    slow: float = 0  # seconds the answer takes at least

    def __str__(self):
        # Every field on one line, short enough that pytest shows it whole.
        return "Row(" + ", ".join(f"{f.name}={_short(getattr(self, f.name))}" for f in fields(self)) + ")"


def _short(value):
    if isinstance(value, bytes):
        return f"<{len(value)} bytes>"
    if isinstance(value, Action):
        args = [_short(getattr(value, f.name)) for f in fields(value)[1:] if getattr(value, f.name) != f.default]
        return f"{value.kind}({', '.join(args)})"
    if isinstance(value, tuple) and any(isinstance(v, Action) for v in value):
        return "(" + ", ".join(_short(v) for v in value) + ")"
    return repr(value)


ROWS = [
    Row("whole file", status=200),
    Row("open range", "bytes=1000-", body=(1000, None), content_range="bytes 1000-2047/2048"),
    Row("closed range", "bytes=10-19", body=(10, 20), content_range="bytes 10-19/2048"),
    Row("closed range past the end", "bytes=2000-4000", body=(2000, None), content_range="bytes 2000-2047/2048"),
    Row("last byte", "bytes=2047-", body=(2047, None), content_range="bytes 2047-2047/2048"),
    Row("suffix", "bytes=-100", body=(-100, None), content_range="bytes 1948-2047/2048"),
    Row("suffix longer than the file", "bytes=-5000", content_range="bytes 0-2047/2048"),
    Row("unit in capitals", "BYTES=5-9", body=(5, 10), content_range="bytes 5-9/2048"),
    Row("start at the end", "bytes=2048-", status=416, body=(0, 0), content_range="bytes */2048"),
    Row("start past the end", "bytes=9000-9999", status=416, body=(0, 0), content_range="bytes */2048"),
    Row("empty suffix", "bytes=-0", status=416, body=(0, 0), content_range="bytes */2048"),
    Row("two ranges", "bytes=0-9,20-29", status=200),
    Row("last before first", "bytes=20-10", status=200),
    Row("other unit", "items=0-9", status=200),
    Row("no numbers", "bytes=-", status=200),
    Row("if-range current etag", "bytes=1000-", "etag", body=(1000, None), content_range="bytes 1000-2047/2048"),
    Row("if-range etag of the version before", "bytes=1000-", "etag", status=200, put=OTHER),
    Row("if-range etag of the same bytes put again", "bytes=1000-", "etag", status=200, put=FILE),
    Row("if-range weak form of the etag", "bytes=1000-", "weak", status=200),
    Row("if-range the weak etag served", "bytes=1000-", "etag", status=200, etag="weak"),
    Row("if-range the weak etag served, as a strong one", "bytes=1000-", "strong", status=200, etag="weak"),
    Row("if-range exact date", "bytes=1000-", "date", body=(1000, None), content_range="bytes 1000-2047/2048"),
    Row("if-range date of the version before", "bytes=1000-", "date", status=200, put=FILE),
    Row("if-range another date", "bytes=1000-", OLD_DATE, status=200),
    Row("if-range etag, etag only served", "bytes=1000-", "etag", body=(1000, None),
        content_range="bytes 1000-2047/2048", last_modified=False),
    Row("if-range date, last-modified only served", "bytes=1000-", "date", body=(1000, None),
        content_range="bytes 1000-2047/2048", etag=None),
    Row("if-range without range", None, "etag", status=200),
    Row("no validators", "bytes=5-9", body=(5, 10), content_range="bytes 5-9/2048", etag=None,
        last_modified=False),
    Row("unsatisfiable, if-range fails", "bytes=9000-", "weak", status=200),
    Row("ignore_range", "bytes=1000-", "etag", status=200, faults=(ignore_range(),)),
    Row("wrong_range back", "bytes=1000-", faults=(wrong_range(-10),), body=(990, None),
        content_range="bytes 990-2047/2048"),
    Row("wrong_range on", "bytes=1000-1099", faults=(wrong_range(10),), body=(1010, 1100),
        content_range="bytes 1010-1099/2048"),
    Row("wrong_total", "bytes=1000-", faults=(wrong_total(5),), body=(1000, None),
        content_range="bytes 1000-2047/2053"),
    Row("range_416", "bytes=1000-", faults=(range_416(),), status=416, body=(0, 0), content_range="bytes */2048"),
    Row("change between attempts", "bytes=10-", "etag", status=200, faults=(change(OTHER),)),
    Row("change, no if-range", "bytes=10-", faults=(change(OTHER),), body=(10, None),
        content_range=f"bytes 10-{len(OTHER) - 1}/{len(OTHER)}"),
    Row("cut a range", "bytes=1000-", faults=(cut(100),), body=(1000, None), content_range="bytes 1000-2047/2048",
        sent=100),
    Row("cut a whole file", faults=(cut(100),), status=200, sent=100),
    Row("wrong_bytes of a range", "bytes=1000-", faults=(wrong_bytes(),), body=(1000, None),
        content_range="bytes 1000-2047/2048", flipped=True),
    Row("stall inside a range", "bytes=1000-", faults=(stall(0.2, after=10),), body=(1000, None),
        content_range="bytes 1000-2047/2048", slow=0.2),
    Row("chunked range", "bytes=1000-", faults=(chunked(100),), body=(1000, None),
        content_range="bytes 1000-2047/2048"),
    Row("416 under cut", "bytes=9000-", faults=(cut(10),), status=416, body=(0, 0), content_range="bytes */2048"),
]


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_answers(srv, row):
    srv.validators(PATH, etag=row.etag, last_modified=row.last_modified)
    before = get(srv)
    if row.put is not None:
        srv.put(PATH, row.put)
    srv.fault(PATH, *row.faults)
    headers = {}
    if row.range is not None:
        headers["Range"] = row.range
    if row.if_range is not None:
        etag = before.headers.get("etag") or '""'
        learnt = {"etag": before.headers.get("etag"), "date": before.headers.get("last-modified"),
                  "weak": "W/" + etag, "strong": etag.removeprefix("W/")}
        headers["If-Range"] = learnt.get(row.if_range, row.if_range)
        assert headers["If-Range"] is not None, f"{row}: the path carries no such validator"
    start = time.monotonic()
    got = get(srv, headers)
    took = time.monotonic() - start
    why = f"{row}\nasked {headers}, answer {got.status} {got.headers} in {took:.3f} s"

    want = srv.content(PATH)[slice(*row.body)]
    if row.flipped:
        want = bytes(b ^ 0x5A for b in want)
    assert (got.status, got.headers.get("content-range")) == (row.status, row.content_range), why
    assert (got.body, got.whole) == (want[:row.sent], row.sent is None), why
    assert took >= row.slow, why
    if row.faults and row.faults[0].kind == "chunked":
        assert (got.headers.get("transfer-encoding"), got.headers.get("content-length")) == ("chunked", None), why
    else:
        assert got.headers.get("content-length") == str(len(want)), why
    assert got.headers.get("accept-ranges") == "bytes", why
    if got.status != 416:
        # The validators of the version that answered, those the path was told to carry.
        etag, date = got.headers.get("etag"), got.headers.get("last-modified")
        assert (etag, date) == (srv.etag(PATH), srv.last_modified(PATH)), why
        assert (etag is None, date is None) == (row.etag is None, not row.last_modified), why
        assert etag is None or re.fullmatch(r'(W/)?"[^"]+"', etag), why
        assert etag is None or etag.startswith("W/") == (row.etag == "weak"), why
    log = settled(srv)[-1]
    assert (log.range, log.if_range, log.status, log.sent, log.done) == \
           (headers.get("Range"), headers.get("If-Range"), row.status, len(got.body), row.sent is None), why


def test_each_put_is_a_new_version(srv):
    answers = [get(srv)]
    for data in (FILE, OTHER):
        srv.put(PATH, data)
        answers.append(get(srv))
    tags = [a.headers["etag"] for a in answers]
    dates = [parsedate_to_datetime(a.headers["last-modified"]) for a in answers]
    assert len(set(tags)) == 3, tags
    assert dates[0] < dates[1] < dates[2] <= parsedate_to_datetime(answers[2].headers["date"]), dates
    assert [formatdate(d.timestamp(), usegmt=True) for d in dates] == [a.headers["last-modified"] for a in answers]


def test_release_files_and_api_answers_resume_alike(srv):
    rel = srv.put_release("1.0", {"a.zip": FILE}, latest=True)
    for url in (rel.links["a.zip"], rel.assets["a.zip"], srv.link(None, "a.zip"), srv.url(rel.api_path)):
        path = urlsplit(url).path
        got = get(srv, {"Range": "bytes=1-"}, path)
        assert (got.status, got.headers.get("etag"), got.headers.get("last-modified"), got.body) == \
               (206, srv.etag(path), srv.last_modified(path), srv.content(path)[1:]), path
        assert got.headers["etag"].startswith('"'), path


def test_cut_every_breaks_each_answer_until_cleared(srv):
    srv.cut_every(PATH, 300)
    asks = [
        # (Range, status, body that arrives, whole)
        (None, 200, FILE[:300], False),
        ("bytes=300-", 206, FILE[300:600], False),
        ("bytes=-200", 206, FILE[-200:], True),  # shorter than the limit
        ("bytes=4000-", 416, b"", True),
    ]
    for rng, status, body, whole in asks:
        got = get(srv, {"Range": rng} if rng else {})
        assert (got.status, got.body, got.whole) == (status, body, whole), rng
    srv.cut_every(PATH, None)
    got = get(srv, {"Range": "bytes=600-"})
    assert (got.status, got.body, got.whole) == (206, FILE[600:], True)

    log = settled(srv)
    assert [(q.range, q.status, q.sent, q.done, q.action) for q in log] == [
        (None, 200, 300, False, "cut_every"),
        ("bytes=300-", 206, 300, False, "cut_every"),
        ("bytes=-200", 206, 200, True, "cut_every"),
        ("bytes=4000-", 416, 0, True, "cut_every"),
        ("bytes=600-", 206, len(FILE) - 600, True, None),
    ]
    assert srv.bytes_sent(PATH) == 300 + 300 + 200 + len(FILE) - 600
    srv.cut_every(PATH, 10)
    srv.reset()
    srv.put(PATH, FILE)
    assert get(srv).body == FILE
