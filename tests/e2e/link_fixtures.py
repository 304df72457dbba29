"""Fixtures of the links between the setup and a server: nginx as a second,
independent server, and relays that cut or slow connections.

conftest.py registers this module as a plugin; a test module may also import
the fixtures by name.

    def test_x(nginx, relay_factory, kit):
        path = nginx.put("part.zip", data)
        relay = relay_factory(nginx, cut_after=16 << 20)
        url = relay.url(path)            # https://localhost:<relay port>/part.zip

nginx serves a fresh folder of its own with the trusted test certificate; a
run of the setup against it also needs the test CA in the prefix, which the
kit and release_server fixtures bring (trusted_ca). Neither fixture needs
Wine.
"""
import pytest

from nginx_server import NginxServer, require_nginx
from relay import Relay


@pytest.fixture
def nginx(test_certs):
    """A started nginx serving a fresh, empty folder (nginx.root); stopped and
    its folder removed after the test."""
    binary = require_nginx()
    trusted, _ = test_certs
    web = NginxServer(trusted.cert, trusted.key, binary=binary)
    try:
        web.start()
    except Exception:
        web.stop()
        raise
    yield web
    web.stop()


@pytest.fixture
def relay_factory():
    """make(upstream, **options): a started Relay on a free port in front of
    upstream (a port, or any server with a .port: release_server, nginx);
    options as Relay's (cut_after, delay_ms, connect_delay_ms, reset,
    upstream_host). Every relay made is stopped after the test."""
    made = []

    def make(upstream, **options):
        port = upstream if isinstance(upstream, int) else upstream.port
        relay = Relay(port, **options).start()
        made.append(relay)
        return relay

    yield make
    for relay in made:
        relay.stop()
