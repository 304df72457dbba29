"""A setup on an imperfect network: a secure connection that cannot be
checked (a sign-in page, an inspecting proxy, a certificate not trusted,
expired or for another host) ends the attempts at once with what to do; a
busy server's Retry-After sets the next wait, and when it asks for longer
than the waits left, the run ends at once saying when to come back. For the
setup list and for a part alike.

The test build counts a second of the waits in a few milliseconds (its
VELMORIN_TEST_WAIT_UNIT_MS); its status lines still name the real seconds."""
import re
from email.utils import formatdate
from time import asctime, gmtime

import pytest

from harness import build_dir, headless_error
from messages import (LOOKING, SECURE_CHANNEL, downloading, list_busy, list_retry_wait, part_busy, retry_wait,
                      untrusted)
from release_server import status
from releases import LIST_NAME

# The servers whose certificates WinHTTP refuses: another CA's, the test
# CA's but expired, the test CA's but for elsewhere.example. Measured with
# Wine 8.0: its WinHTTP folds the certificate check into
# ERROR_WINHTTP_SECURE_CHANNEL_ERROR for all three and reports no
# certificate flags (Windows gives ERROR_WINHTTP_SECURE_FAILURE with them, and
# the message then names the certificate's fault: the unit tests of the
# reasons hold that table), so the message gives the channel's reason
# (SECURE_CHANNEL) here.
CERTIFICATES = ["untrusted", "expired", "other-host"]
LOGGED = "ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157)"


def wait_unit_ms():
    """The length of a retry-wait second in the test build."""
    cache = (build_dir() / "CMakeCache.txt").read_text(errors="replace")
    return int(re.search(r"^VELMORIN_TEST_WAIT_UNIT_MS:STRING=(\d+)$", cache, re.M).group(1))


def support_log(wine):
    return (wine.user_home / "setup.log").read_text(encoding="utf-8")


def no_answer_lines(log, address):
    return re.findall(rf"GET {re.escape(address)}: no answer \((.*)\) after \d+ ms", log)


@pytest.mark.parametrize("where", ["list", "part"])
@pytest.mark.parametrize("server", CERTIFICATES)
def test_a_certificate_refused_ends_the_attempts_at_once(kit, wine, release_server, flawed_servers, where, server):
    srv = flawed_servers[server]
    builder = kit.builder_part("1.0")
    env = {}
    if where == "list":
        srv.put("/" + LIST_NAME, kit.list_text("1.0", [builder]).encode())
        address = srv.url("/" + LIST_NAME)
        env["VELMORIN_SETUP_LIST"] = address
        kit.publish("1.0", [builder])
    else:
        address = builder.url = srv.url("/" + builder.name)
        srv.put("/" + builder.name, builder.data)
        kit.publish("1.0", [builder])

    r = kit.install("--cli", env)

    assert (r.exit, r.stderr) == (1, headless_error(untrusted("localhost", SECURE_CHANNEL))), r
    # One handshake, refused: no request ever reached the server, and no
    # other address (the release API) was asked instead.
    assert (srv.connections, srv.requests) == (1, [])
    if where == "list":
        assert r.status == [LOOKING]
        assert release_server.requests == []
    else:
        assert r.status == [LOOKING, downloading(1, 1)]
        assert [q.path for q in release_server.requests] == [release_server.link_path("nightly", LIST_NAME)]
    assert no_answer_lines(support_log(wine), address) == [LOGGED]
    assert not (wine.user_home / "versions" / "1.0").exists()


def retry_after(form, seconds):
    """The Retry-After header of an answer that asks for seconds, in one of
    its forms; a date counts from the answer's own Date."""
    if form == "seconds":
        return ("Retry-After", str(seconds))
    if form == "imf-date":
        return ("Retry-After", lambda now: formatdate(now + seconds, usegmt=True))
    if form == "rfc850-date":
        return ("Retry-After", lambda now: _rfc850(now + seconds))
    return ("Retry-After", lambda now: asctime(gmtime(now + seconds)))


def _rfc850(t):
    g = gmtime(t)
    days = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    return (f"{days[g.tm_wday]}, {g.tm_mday:02d}-{months[g.tm_mon - 1]}-{g.tm_year % 100:02d} "
            f"{g.tm_hour:02d}:{g.tm_min:02d}:{g.tm_sec:02d} GMT")


# case -> (where, status, Retry-After form, seconds asked)
SHORT = {
    "list-503-seconds": ("list", 503, "seconds", 30),
    "list-429-imf-date": ("list", 429, "imf-date", 40),
    "part-503-rfc850-date": ("part", 503, "rfc850-date", 25),
    "part-429-asctime-date": ("part", 429, "asctime-date", 20),
}


@pytest.mark.parametrize("case", list(SHORT))
def test_a_short_retry_after_sets_the_next_wait(kit, wine, release_server, case):
    where, code, form, seconds = SHORT[case]
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    list_path = release_server.link_path("nightly", LIST_NAME)
    path = list_path if where == "list" else rel.paths[builder.name]
    release_server.fault(path, status(code, b"busy\n", [retry_after(form, seconds)]))

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    if where == "list":
        # The busy server is not asked again through its API in the same
        # attempt: the next request is the list's, after the wait.
        wait = list_retry_wait(code, seconds)
        assert r.status[:3] == [LOOKING, wait, LOOKING]
        asked = [q for q in release_server.requests if q.path in (list_path, release_server.api_path("nightly"))]
        assert [q.path for q in asked] == [list_path, list_path]
    else:
        wait = retry_wait(1, 1, code, seconds)
        assert r.status[1:4] == [downloading(1, 1), wait, downloading(1, 1)]
        # The second attempt goes through the release API, as after any
        # failed one.
        asked = [q for q in release_server.requests if q.path != list_path]
        assert [q.path for q in asked] == [path, release_server.api_path("1.0"),
                                           urlpath(rel.assets[builder.name])]
    # What was asked, not the schedule's 3 s, lay between the two requests.
    assert asked[1].time - asked[0].time >= seconds * wait_unit_ms() / 1000
    address = re.escape(release_server.url(path))
    assert re.search(rf"GET {address}: {code}, 0 bytes in \d+ ms, failed, Retry-After {seconds} s\n", support_log(wine))


def urlpath(url):
    return "/" + url.split("/", 3)[3]


# case -> (where, status, Retry-After form, seconds asked, minutes shown)
BEYOND = {
    # The waits left after a first failure are 3+6+12+20+30+45+60 = 176 s.
    "list-503-seconds": ("list", 503, "seconds", 177, 3),
    "list-429-imf-date": ("list", 429, "imf-date", 3600, 60),
    "part-503-seconds": ("part", 503, "seconds", 86400 * 400, 527040),
    "part-503-asctime-date": ("part", 503, "asctime-date", 3601, 61),
}


@pytest.mark.parametrize("case", list(BEYOND))
def test_a_retry_after_past_the_schedule_ends_at_once(kit, wine, release_server, case):
    where, code, form, seconds, minutes = BEYOND[case]
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    list_path = release_server.link_path("nightly", LIST_NAME)
    path = list_path if where == "list" else rel.paths[builder.name]
    release_server.fault(path, status(code, b"busy\n", [retry_after(form, seconds)]))

    r = kit.install()

    message = list_busy(minutes) if where == "list" else part_busy(1, 1, minutes)
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert not any("Trying again" in line for line in r.status), r.status
    # One request, then the message: neither the address again nor the API.
    expected = [list_path] if where == "list" else [list_path, path]
    assert [q.path for q in release_server.requests] == expected
    assert not (wine.user_home / "versions" / "1.0").exists()
