"""The proxy Windows names for this user: the setup reads the settings as
Windows keeps them, goes through the proxy named there (Squid, started by
the test) for the setup list and every part, of an install and of an
update, and goes direct to a host the bypass list names.

A proxy that asks who is there (Squid with Basic sign-in): window mode asks
once in Windows' credential dialog, the sign-in the proxy took is kept in the
Credential Manager when asked to, headless runs use it, and a refusal names
the proxy and says what to do. These runs use the WinHTTP of
scripts/winhttp.sh, which gives the program a proxy's 407 to a tunnel as
Windows does (Wine's own starts a handshake on it)."""
import contextlib

import pytest

from harness import answer_box, headless_error, win_path
from messages import (SETUP_CAPTION, proxy_asks, proxy_none_remembered, proxy_refused, proxy_refused_remembered,
                      proxy_sign_in_name)
from proxy_server import SquidProxy, kept_sign_ins, require_squid, windows_proxy, windows_winhttp
from release_fixtures import test_origin
from test_start_installed import installed_11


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


# A user name as schools hand them out. (Wine's credential dialog puts the
# dialog's target before a name without "@" or "\\", as "<target>\\ada";
# Windows gives generic credentials back as typed.)
USER, PASSWORD = "ada@school.example", "Tunnel-Pa55word"
SIGNED_IN = {USER: PASSWORD}


@contextlib.contextmanager
def signing_in_proxy(kit, wine):
    """A Squid that asks who is there, named in the user's settings; the
    setup on the WinHTTP that shows its 407; an empty Credential Manager."""
    require_squid()
    with SquidProxy(users=SIGNED_IN) as squid, windows_proxy(wine, squid.address, "*.example.invalid"), \
            windows_winhttp(wine), kept_sign_ins(wine) as kept:
        yield squid, kept


@pytest.fixture
def signing_in(kit, wine):
    with signing_in_proxy(kit, wine) as got:
        yield got


def _window_run(kit, wine, password, remember="remember", then=None):
    """A window-mode run whose credential dialog is answered with USER and
    password; then() answers what comes after it before the run ends. The
    dialog's description, then()'s answer and the run's result."""
    pending = kit.start("")
    box = wine.inspect("sign-in", SETUP_CAPTION, USER, password, remember, "60000")
    after = then() if then else None
    result = pending.wait()
    assert box["found"] and box["closed"], box
    return box, after, result


def _dialog_text(box):
    return [c["text"] for c in box["window"]["children"] if c["text"]]


def _no_secret(wine, kept, *texts):
    """The password is nowhere the setup writes: its log, the home's files
    (the Builder's record of its command line and environment among them),
    the registry's copy of the Credential Manager (Wine keeps the password
    there enciphered), the runs' output."""
    needles = [PASSWORD.encode("utf-8"), PASSWORD.encode("utf-16-le")]
    for path in wine.user_home.rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            assert not any(n in data for n in needles), path
    assert PASSWORD not in kept.dump()
    for text in texts:
        assert PASSWORD.encode() not in text


def test_basic_sign_in_asked_once_then_remembered_for_headless_runs(kit, wine, release_server, signing_in):
    squid, kept = signing_in
    proxy = squid.address
    kit.publish("1.0", [kit.builder_part("1.0")])
    box, _, first = _window_run(kit, wine, PASSWORD)
    assert proxy_asks(proxy) in _dialog_text(box)
    assert (first.exit, first.stderr) == (0, b""), first
    assert kept.names() == ["Generic: " + proxy_sign_in_name(proxy)]

    kit.publish("2.0", [kit.builder_part("2.0")])
    update = kit.install("--cli")
    assert (update.exit, update.stderr) == (0, b""), update
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == b"2.0"

    # Every tunnel Squid opened was one it had signed the user in for, and
    # it answered nothing but tunnels and "who is there?".
    records = squid.records()
    opened = [r for r in records if r.status == 200]
    assert opened and all((r.method, r.user) == ("CONNECT", USER) for r in opened), records
    assert {r.status for r in records} <= {200, 407}, records
    # The proxy's credentials went to the proxy alone.
    assert release_server.requests and not any("proxy-authorization" in r.headers for r in release_server.requests)
    log = _log(wine)
    assert log.count(f"Proxy {proxy} took the sign-in asked for") == 1
    assert f"Kept the sign-in for the proxy {proxy} in the Windows Credential Manager" in log
    assert f"Proxy {proxy} took the sign-in remembered in the Windows Credential Manager" in log
    _no_secret(wine, kept, first.stdout, update.stdout)


def test_a_refused_sign_in_names_the_proxy_and_says_what_to_do(kit, wine, signing_in):
    squid, kept = signing_in
    proxy = squid.address
    kit.publish("1.0", [kit.builder_part("1.0")])
    # Headless with nothing remembered: no one to ask.
    headless = kit.install("--cli")
    assert (headless.exit, headless.stderr) == (1, headless_error(proxy_none_remembered(proxy))), headless

    # A wrong password typed in the dialog: asked once, refused, not kept.
    _, refusal, wrong = _window_run(kit, wine, "not-" + PASSWORD, then=lambda: wine.dismiss(SETUP_CAPTION, 60000))
    assert refusal is not None and refusal["text"] == proxy_refused(proxy), refusal
    assert wrong.exit == 1, wrong
    assert kept.names() == []
    assert not (wine.user_home / "versions" / "current.txt").exists()
    log = _log(wine)
    assert f"Proxy {proxy} refused the sign-in asked for" in log
    _no_secret(wine, kept, headless.stdout, wrong.stdout)


def test_a_remembered_sign_in_the_proxy_no_longer_takes(kit, wine, signing_in):
    squid, kept = signing_in
    proxy = squid.address
    kit.publish("1.0", [kit.builder_part("1.0")])
    assert _window_run(kit, wine, PASSWORD)[2].exit == 0
    # The network's administrator changed the password: the same proxy
    # (host and port) with another one.
    squid.__exit__(None, None, None)
    with SquidProxy(users={USER: "changed-" + PASSWORD}, port=squid.port) as changed:
        kit.publish("2.0", [kit.builder_part("2.0")])
        r = kit.install("--cli")
        assert (r.exit, r.stderr) == (1, headless_error(proxy_refused_remembered(proxy))), r
        assert {x.status for x in changed.records()} == {407}
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == b"1.0"


def test_a_refused_sign_in_offers_the_installed_builder(kit, wine):
    # 1.1 installed at home; at school, the proxy refuses what was typed.
    home, builder = installed_11(kit, wine)
    with signing_in_proxy(kit, wine) as (squid, kept):
        kit.publish("1.2", [kit.builder_part("1.2")])
        _, offer, result = _window_run(kit, wine, "not-" + PASSWORD, "once",
                                       then=lambda: answer_box(wine, SETUP_CAPTION, "yes", 60000))
    assert offer is not None, result
    assert (offer["text"], offer["question"]) == (proxy_refused(squid.address),
                                                  "Start the installed Velmorin Builder 1.1 instead?")
    assert (result.exit, result.stderr) == (0, b""), result
    assert builder.only_record().cmdline == f'"{win_path(builder.path)}" '
    assert (home.versions / "current.txt").read_bytes() == b"1.1"
