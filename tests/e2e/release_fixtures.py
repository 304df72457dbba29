"""Fixtures around the local release server, and the runner of probe_http.exe.

conftest.py registers this module as a plugin, so its fixtures serve every
test module; the probe's command helpers (get, link) are imported.

release_server is the server the test build talks to (its origin is the
build's VELMORIN_TEST_ORIGIN, https://localhost:47443 unless configured
otherwise); it is started once per session and emptied around every test. Its
certificate comes from the test CA, which trusted_ca puts into the prefix's
Root store once per session. untrusted_server answers with a certificate of a
CA that the prefix does not trust; flawed_servers one each with such a
certificate, an expired one and one for another host; plain_server speaks
http without TLS.
"""
import json
import re
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from certs import make_authorities, make_flawed
from harness import build_dir, win_path
from release_server import ReleaseServer

DEFAULT_ORIGIN = "https://localhost:47443"


def test_origin():
    """The origin compiled into the test build, from the build's CMake cache."""
    cache = build_dir() / "CMakeCache.txt"
    if cache.exists():
        m = re.search(r"^VELMORIN_TEST_ORIGIN:STRING=(.*)$", cache.read_text(errors="replace"), re.M)
        if m:
            return m.group(1).strip()
    return DEFAULT_ORIGIN


test_origin.__test__ = False  # a helper, not a test


@pytest.fixture(scope="session")
def test_certs():
    """(trusted, untrusted) authorities with their localhost certificates."""
    return make_authorities(build_dir())


@pytest.fixture(scope="session")
def trusted_ca(wine, test_certs):
    """The test CA in the prefix's Root store, so WinHTTP accepts the server."""
    trusted, _ = test_certs
    _, out = wine.wine([wine.tools / "trust_ca.exe", win_path(trusted.ca_der)], timeout=120)
    line = out.decode("utf-8", errors="replace").strip().splitlines()[-1]
    assert json.loads(line)["trusted"] == 1, out
    return trusted


@pytest.fixture(scope="session")
def _release_server_session(test_certs):
    trusted, _ = test_certs
    origin = urlsplit(test_origin())
    assert origin.scheme == "https" and origin.port, f"unexpected test origin {test_origin()}"
    try:
        srv = ReleaseServer(origin.port, trusted.cert, trusted.key, name="release", host=origin.hostname)
    except OSError as e:
        pytest.fail(f"cannot listen on port {origin.port} for the test origin {test_origin()}: {e}")
    assert srv.origin == test_origin()
    srv.start()
    yield srv
    srv.stop()


@pytest.fixture
def release_server(_release_server_session, trusted_ca):
    _release_server_session.reset()
    yield _release_server_session
    _release_server_session.reset()


@pytest.fixture(scope="session")
def _untrusted_session(test_certs):
    _, untrusted = test_certs
    with ReleaseServer(0, untrusted.cert, untrusted.key, name="untrusted") as srv:
        yield srv


@pytest.fixture
def untrusted_server(_untrusted_session):
    _untrusted_session.reset()
    yield _untrusted_session
    _untrusted_session.reset()


@pytest.fixture(scope="session")
def _flawed_sessions(test_certs):
    trusted, untrusted = test_certs
    certs = {"untrusted": (untrusted.cert, untrusted.key)}
    certs.update({name: (cert, trusted.key) for name, cert in make_flawed(trusted).items()})
    servers = {name: ReleaseServer(0, cert, key, name=name).start() for name, (cert, key) in certs.items()}
    yield servers
    for srv in servers.values():
        srv.stop()


@pytest.fixture
def flawed_servers(_flawed_sessions, trusted_ca):
    """Servers whose certificates WinHTTP refuses with the test CA trusted:
    "untrusted" (another CA's), "expired" and "other-host" (the test CA's,
    out of date or for elsewhere.example)."""
    for srv in _flawed_sessions.values():
        srv.reset()
    yield _flawed_sessions
    for srv in _flawed_sessions.values():
        srv.reset()


@pytest.fixture(scope="session")
def _plain_session():
    with ReleaseServer(0, name="plain") as srv:
        yield srv


@pytest.fixture
def plain_server(_plain_session):
    _plain_session.reset()
    yield _plain_session
    _plain_session.reset()


# ---- probe_http.exe -------------------------------------------------------------

def get(url, sink="mem", expected=0, accept=None, percent=-1):
    """A probe command: http_get(url) into sink ("mem"; "file", the
    download's sink; or "refuse2", the download's sink behind one that refuses
    the second chunk), with the bar's percentage preset."""
    return "\t".join(["get", url, sink, str(expected), accept or "-", str(percent)])


def link(url):
    """A probe command: api_link_for(url)."""
    return "\t".join(["link", url])


class HttpProbe:
    def __init__(self, wine, folder):
        self.wine = wine
        self.folder = Path(folder)
        self.runs = 0

    def run(self, *commands):
        """Runs the commands in one probe process; one result dict each."""
        self.runs += 1
        batch = self.folder / f"probe{self.runs}.txt"
        out = self.folder / f"probe{self.runs}.out"
        batch.write_text("\n".join(commands) + "\n", encoding="utf-8")
        self.wine.wine([self.wine.tools / "probe_http.exe", win_path(batch), win_path(out)], timeout=120)
        results = [json.loads(line) for line in out.read_text(encoding="utf-8").splitlines() if line]
        assert len(results) == len(commands), results
        for r in results:
            assert "error" not in r, r
        return results


@pytest.fixture
def probe(wine, tmp):
    return HttpProbe(wine, tmp)
