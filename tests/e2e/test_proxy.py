"""The proxy Windows names for this user: the setup reads the settings as
Windows keeps them, goes through the proxy named there (Squid, started by
the test) for the setup list and every part, of an install and of an
update, and goes direct to a host the bypass list names."""
import pytest

from proxy_server import SquidProxy, require_squid, windows_proxy
from release_fixtures import test_origin


@pytest.fixture
def squid():
    require_squid()
    with SquidProxy() as proxy:
        yield proxy


def _log(wine):
    return (wine.user_home / "setup.log").read_text(encoding="utf-8", errors="replace")


# bypass list -> whether the release server is reached through the proxy
BYPASS = {
    "another-domain": ("*.example.invalid", True),
    # localhost has no dot: <local> names it.
    "local": ("*.example.invalid;<local>", False),
    "by-name": ("localhost", False),
}


@pytest.mark.parametrize("case", list(BYPASS))
def test_install_and_update_through_the_proxy_windows_names(kit, wine, squid, case):
    bypass, proxied = BYPASS[case]
    host_port = test_origin().split("://", 1)[1]
    with windows_proxy(wine, squid.address, bypass):
        kit.publish("1.0", [kit.builder_part("1.0")])
        first = kit.install("--cli")
        assert (first.exit, first.stderr) == (0, b""), first
        after_install = squid.records()
        kit.publish("2.0", [kit.builder_part("2.0")])
        update = kit.install("--cli")
        assert (update.exit, update.stderr) == (0, b""), update

    assert (wine.user_home / "versions" / "current.txt").read_bytes() == b"2.0"
    assert (wine.user_home / "versions" / "previous.txt").read_bytes() == b"1.0"
    every = squid.records()
    if proxied:
        # The list and the part of each run came through tunnels to the
        # release server, and nothing else went through the proxy.
        assert after_install and len(every) > len(after_install)
        assert {(r.method, r.target, r.status) for r in every} == {("CONNECT", host_port, 200)}
    else:
        assert every == []
    log = _log(wine)
    assert log.count(f"Proxy: {squid.address}, as Windows names it for this user (not for: {bypass})") == 2


def test_without_proxy_settings_the_run_says_so(kit, wine, release_server):
    kit.publish("1.0", [kit.builder_part("1.0")])
    r = kit.install("--cli")
    assert (r.exit, r.stderr) == (0, b""), r
    assert "Proxy: none named in Windows' settings (automatic detection on); the system's automatic proxy" in _log(
        wine)
