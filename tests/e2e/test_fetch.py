"""The front of an install run end to end: the setup list fetched on its retry
schedule, with the release API as the fall-back of a link that got no answer
or a server error, and the checks that a list must pass before anything of
the installation is touched.

The test build waits 20 ms for each second of the schedule, but its status
lines still name the real seconds."""
import json
from urllib.parse import urlsplit

import pytest

from harness import Recorder, headless_error
from messages import (BAD_NAME, LIST_FAILING, LOOKING, NO_SETUP_FILES, OTHER_TAG, REFUSED_401, STARTING, UNREACHABLE,
                      UNREADABLE, downloading, list_retry_wait, unpacking)
from release_server import reset, status
from releases import LIST_NAME

WAITS = (3, 6, 12, 20, 30, 45, 60)

API_ACCEPT = "application/vnd.github+json"
ASSET_ACCEPT = "application/octet-stream"


def fetch_lines(failed):
    """The status lines of a fetch whose attempts before the last one failed
    with these statuses."""
    lines = [LOOKING]
    for code, seconds in zip(failed, WAITS):
        lines += [list_retry_wait(code, seconds), LOOKING]
    return lines


def install_lines(parts=1):
    lines = []
    for k in range(1, parts + 1):
        lines += [downloading(k, parts), unpacking(k, parts)]
    return lines + [STARTING]


class Paths:
    """The server paths that a run without --tag asks for: the nightly list's
    direct link, the release API of nightly and the address the API names for
    the list."""

    def __init__(self, server):
        self.list = server.link_path("nightly", LIST_NAME)
        self.api = server.api_path("nightly")
        self.asset = None
        answer = server.content(self.api)
        if answer is not None:
            for asset in json.loads(answer)["assets"]:
                if asset["name"] == LIST_NAME:
                    self.asset = urlsplit(asset["browser_download_url"]).path

    def counts(self, server):
        return tuple(len(server.requests_for(p)) if p else 0 for p in (self.list, self.api, self.asset))


def publish(kit):
    return kit.publish("1.0", [kit.builder_part("1.0")])


def nothing_installed(home):
    return not (home / "versions").exists()


# ---- runs that end in the fetch ---------------------------------------------

# case -> (publish a release?, faults by path name, env, statuses the wait lines
#          show, message, requests of (list, API, list's asset))
FETCH_FAILS = {
    # The server drops every connection, the API's too: status 0 decides.
    "no-answer": (True, {"list": [reset()] * 8, "api": [reset()] * 8}, {},
                  [0] * 7, UNREACHABLE, (8, 8, 0)),
    # A list address off the release server cannot go through the API, so no
    # request reaches the server at all.
    "closed-port-override": (True, {}, {"VELMORIN_SETUP_LIST": "https://localhost:1/velmorin-setup.txt"},
                             [0] * 7, UNREACHABLE, (0, 0, 0)),
    "list-404": (False, {}, {}, [], NO_SETUP_FILES, (1, 0, 0)),
    # No answer for the list, and the API knows no such release: the API's
    # own 404 decides.
    "no-answer-then-api-404": (False, {"list": [reset()]}, {}, [], NO_SETUP_FILES, (1, 1, 0)),
    "list-401": (True, {"list": [status(401)]}, {}, [], REFUSED_401, (1, 0, 0)),
    # The API names the list but its address fails with 404: the list's own
    # 503 decides, and stays retryable.
    "503-everywhere": (True, {"list": [status(503)] * 8, "asset": [status(404)] * 8}, {},
                       [503] * 7, LIST_FAILING, (8, 8, 8)),
    # An empty body is no list; a 200 does not go through the API.
    "empty-200": (True, {"list": [status(200)] * 8}, {}, [200] * 7, LIST_FAILING, (8, 0, 0)),
}


@pytest.mark.parametrize("case", list(FETCH_FAILS))
def test_setup_list_fetch_gives_up(kit, wine, release_server, case):
    published, faults, env, failed, message, requests = FETCH_FAILS[case]
    if published:
        publish(kit)
    paths = Paths(release_server)
    for name, actions in faults.items():
        release_server.fault(getattr(paths, name), *actions)

    r = kit.install("--cli", env)

    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert r.status == fetch_lines(failed)
    assert paths.counts(release_server) == requests
    assert nothing_installed(wine.user_home)


# case -> (faults by path name, statuses the wait lines show, requests of
#          (list, API, list's asset))
FETCH_RECOVERS = {
    # The API fails as well, so each of the first two attempts fails with 503.
    "503-503-then-list": ({"list": [status(503)] * 2, "api": [status(503)] * 2}, [503, 503], (3, 2, 0)),
    "empty-200-then-list": ({"list": [status(200)]}, [200], (2, 0, 0)),
    # The list's address fails once; the same attempt gets it through the API.
    "503-then-api": ({"list": [status(503)]}, [], (1, 1, 1)),
    "no-answer-then-api": ({"list": [reset()]}, [], (1, 1, 1)),
    # Statuses below 500 that are worth another try never go through the API.
    "403-408-429-then-list": ({"list": [status(403), status(408), status(429)]}, [403, 408, 429], (4, 0, 0)),
    # The API answers but names no list: its 200 decides the attempt.
    "api-without-the-list-then-list": ({"list": [status(503)], "api": [status(200, b'{"assets": []}')]}, [200],
                                       (2, 1, 0)),
}


@pytest.mark.parametrize("case", list(FETCH_RECOVERS))
def test_setup_list_fetch_recovers_and_installs(kit, wine, release_server, case):
    faults, failed, requests = FETCH_RECOVERS[case]
    rel = publish(kit)
    paths = Paths(release_server)
    for name, actions in faults.items():
        release_server.fault(getattr(paths, name), *actions)

    r = kit.install("--cli")

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == fetch_lines(failed) + install_lines()
    assert paths.counts(release_server) == requests
    assert [q.accept for q in release_server.requests_for(paths.list)] == [None] * requests[0]
    assert [q.accept for q in release_server.requests_for(paths.api)] == [API_ACCEPT] * requests[1]
    assert [q.accept for q in release_server.requests_for(paths.asset)] == [ASSET_ACCEPT] * requests[2]
    assert len(release_server.requests_for(rel.paths["VelmorinBuilder-1.0.zip"])) == 1
    assert (wine.user_home / "versions" / "1.0" / "installed.txt").read_bytes() == b"1.0"


# ---- lists that the run refuses ----------------------------------------------

def _no_parts(kit, part):
    return kit.list_text("1.0", [])


def _part_outside_the_version(kit, part):
    part.dir = "VelmorinBuilder/../../outside"
    return kit.list_text("1.0", [part])


# case -> (how the list is written, --tag, message)
BAD_LISTS = {
    "no-part-line": (_no_parts, "", UNREADABLE),
    "part-folder-climbs-out": (_part_outside_the_version, "", BAD_NAME),
    "other-tag-than-asked-for": (None, " --tag 1.0", OTHER_TAG),
}


@pytest.mark.parametrize("case", list(BAD_LISTS))
def test_refused_setup_list_installs_nothing(kit, wine, release_server, case):
    write, tag_option, message = BAD_LISTS[case]
    part = kit.builder_part("1.0")
    part.url = release_server.link("1.0", part.name)
    if write:
        rel = kit.publish("1.0", [part], text=write(kit, part))
    else:
        rel = kit.publish("1.0", [part], list_tag="1.1")

    r = kit.install("--cli" + tag_option)

    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert r.status == [LOOKING]
    assert release_server.requests_for(rel.paths[part.name]) == []
    assert nothing_installed(wine.user_home)


def test_list_override_present_but_empty_takes_the_default_address(kit, wine, release_server):
    # A parent that passes VELMORIN_SETUP_LIST= (present, empty): the setup
    # asks for the nightly list at its own address.
    publish(kit)
    home = wine.user_home

    r = kit.install(env={"VELMORIN_SETUP_LIST": ""})

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING] + install_lines()
    assert Paths(release_server).counts(release_server) == (1, 0, 0)
    # The variable reached the setup present and empty: the Builder it started
    # inherited it so.
    rec = Recorder(home / "versions" / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    assert rec.getenv("VELMORIN_SETUP_LIST") == ""
