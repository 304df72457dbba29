"""Bounds on what a release server can make the setup take: a setup list is
held in memory only up to 1 MiB, and a part is not downloaded at all when its
size cannot fit on the drive of the downloads folder."""
import os
import re

import pytest

from harness import headless_error
from install_checks import Home, asset_path
from messages import LIST_FAILING, LOOKING, MIB, no_room
from release_server import endless
from releases import LIST_NAME

PAD = b"# padding, which the list reader skips\n"


def _padded(text):
    """The list followed by comment lines, 1 MiB and one byte in all."""
    body = text.encode()
    fill = MIB + 1 - len(body)
    return body + (PAD * (fill // len(PAD) + 1))[:fill - 1] + b"\n"


# case -> (how the list's own address answers: the whole body with its
#          length, or a chunked one that goes on until the client stops
#          reading; the fault each request took)
LISTS = {
    "one-byte-over": (lambda srv, path, text: srv.put(path, _padded(text)), None),
    "endless": (lambda srv, path, text: srv.fault(path, *[endless(PAD)] * 8), "endless"),
}


@pytest.mark.parametrize("serve, action", LISTS.values(), ids=LISTS.keys())
def test_list_over_1_mib_is_never_taken(kit, wine, release_server, serve, action):
    home = Home("user", kit, wine)
    rel = kit.publish("1.0", [kit.builder_part("1.0")])
    nightly = release_server.link_path("nightly", LIST_NAME)
    serve(release_server, nightly, rel.text)

    r = kit.install(home.args())

    # Each attempt breaks off as a body cut short does, so the run ends as
    # with a server that keeps failing.
    assert (r.exit, r.stderr) == (1, headless_error(LIST_FAILING)), r
    asked = release_server.requests_for(nightly)
    assert [q.action for q in asked] == [action] * 8
    if action == "endless":
        # The setup hung up on every one: the server never came to the end.
        assert not any(q.done for q in asked)
    assert not home.versions.exists()


def _free_mb(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize // MIB


def test_part_larger_than_the_free_space_is_not_downloaded(kit, wine, release_server):
    home = Home("user", kit, wine)
    size = (1 << 50) + 1  # shown rounded up: 2**30 + 1 MB
    tools, builder = kit.part("tools.zip", {"t.txt": b"t"}, dir="extras/tools"), kit.builder_part("1.0")
    for p in (tools, builder):
        p.url = release_server.link("1.0", p.name)
    text = kit.list_text("1.0", [tools, builder]).replace(f" {tools.size} ", f" {size} ", 1)
    rel = kit.publish("1.0", [tools, builder], text=text)
    before = _free_mb(wine.prefix)

    r = kit.install(home.args())

    after = _free_mb(wine.prefix)
    message = no_room(1, 2, home.win + "\\downloads", (1 << 30) + 1, "FREE")
    shape = re.escape(headless_error(message)).replace(b"FREE", rb"(\d+)")
    got = re.fullmatch(shape, r.stderr)
    assert (r.exit, bool(got)) == (1, True), r
    # The free space of a shared drive moves while the run goes: the number
    # the setup read lies near what was free around the run.
    assert min(before, after) - 64 <= int(got[1]) <= max(before, after) + 64, (before, got[1], after)
    assert r.status == [LOOKING]
    for path in (rel.paths[tools.name], asset_path(release_server, "1.0", tools.name), rel.paths[builder.name]):
        assert release_server.requests_for(path) == []
    assert list(home.downloads.iterdir()) == []
