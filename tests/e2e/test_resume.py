"""Downloads that break off go on where they stopped: in the next attempt of
the same run (Range with If-Range), and in the next run from the partial
download and its record in downloads. Whatever the server answers, bytes of
two versions of a file are never joined into an installed part."""
import random
import time

import pytest

from harness import headless_error
from install_checks import Home, archives_of, assert_current_and_starts, asset_path, downloads_left, tree
from messages import LOOKING, MIB, STARTING, downloading, downloading_here, server_failing, unpacking
from release_server import (change, cut, ignore_range, range_416, stall, status, wrong_bytes, wrong_range,
                            wrong_total)



def random_part(kit, size, seed=7):
    """A part of random bytes (nothing compresses) of about size bytes."""
    data = random.Random(seed).randbytes(size)
    return kit.part("big.zip", {"big.bin": data}, dir="extras/big")


def publish(kit, part, mirror=False):
    """Publishes the part first and the Builder second; gives the release and
    the part's direct and asset paths. A part on a mirror (no release link,
    so the release API cannot resolve it) is asked for at its own address
    only."""
    if mirror:
        part.url = kit.server.url("/mirror/big.zip")
        kit.server.put("/mirror/big.zip", part.data)
    rel = kit.publish("1.0", [part, kit.builder_part("1.0")])
    if mirror:
        return rel, "/mirror/big.zip", None
    return rel, rel.paths[part.name], asset_path(kit.server, "1.0", part.name)


def assert_installed(kit, home, rel, part):
    """The part is in the version, which is current, whole and starts
    without the network, and downloads keeps the list's archives, the
    part's whole and verified, and no partial download or record."""
    assert (home.versions / "1.0" / "extras" / "big" / "big.bin").exists()
    assert downloads_left(home.downloads) == archives_of(*rel.parts)
    assert home.archive(part).read_bytes() == part.data
    assert_current_and_starts(kit, home, "1.0")


def resume_files(home, part):
    return home.downloads / f"{part.sha256}.zip.part", home.downloads / f"{part.sha256}.zip.resume"


def test_a_link_that_breaks_every_1_5_mib_delivers_a_12_mib_part_in_one_run_sending_it_about_once(kit, wine,
                                                                                                   release_server):
    home = Home("user", kit, wine)
    part = random_part(kit, 12 * MIB)
    rel, direct, asset = publish(kit, part)
    every = 3 * MIB // 2
    release_server.cut_every(direct, every)
    release_server.cut_every(asset, every)

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert_installed(kit, home, rel, part)
    asked = [q for q in release_server.requests if q.path in (direct, asset)]
    # More attempts than the eight a failing link gets: each brought 1.5 MiB,
    # so none counted as a failure.
    assert len(asked) == -(-part.size // every) > 8
    # Every attempt after the first asks for the rest, with the validator of
    # the answer that brought what is here.
    assert asked[0].range is None
    etag = release_server.etag(direct)
    assert [(q.range, q.if_range, q.status) for q in asked[1:]] == [
        (f"bytes={k * every}-", etag, 206) for k in range(1, len(asked))]
    sent = release_server.bytes_sent(direct) + release_server.bytes_sent(asset)
    assert part.size <= sent <= part.size * 1.01
    # A break after 1.5 MiB is no failure of the link: the rest is asked for
    # at once, without a wait.
    assert r.status[:3] == [LOOKING, downloading(1, 2, 12), downloading_here(1, 2, 12, 1)]
    assert downloading_here(1, 2, 12, 10) in r.status
    assert not [line for line in r.status if "Trying again" in line]


@pytest.mark.parametrize("stop", ["crash-point", "kill"])
def test_a_run_stopped_half_way_is_continued_by_the_next(kit, wine, release_server, stop):
    home = Home("user", kit, wine)
    part = random_part(kit, 6 * MIB)
    rel, direct, asset = publish(kit, part)
    partial, record = resume_files(home, part)

    if stop == "crash-point":
        first = kit.install(env={"VELMORIN_CRASH_AT": "download-1"})
        assert first.exit == 99, first
    else:
        # The server holds the answer after 2 MiB; the run is ended then, as
        # the task manager ends a process (TerminateProcess).
        release_server.fault(direct, stall(60, after=2 * MIB))
        pending = kit.start()
        deadline = time.monotonic() + 60
        while not (partial.exists() and partial.stat().st_size >= 2 * MIB) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert partial.exists() and partial.stat().st_size >= 2 * MIB
        wine.wine(["taskkill", "/F", "/IM", "VelmorinBuilder-Setup.exe"])
        # (Wine's taskkill ends it with code 0.)
        pending.wait()
        assert not (home.versions / "1.0").exists()
    have = partial.stat().st_size
    assert 0 < have < part.size
    assert record.read_text().splitlines()[1] == part.url
    before = release_server.bytes_sent(direct)

    second = kit.install()

    assert (second.exit, second.stderr) == (0, b""), second
    assert_installed(kit, home, rel, part)
    last = release_server.requests_for(direct)[-1]
    assert (last.range, last.if_range, last.status) == (f"bytes={have}-", release_server.etag(direct), 206)
    assert release_server.bytes_sent(direct) - before == part.size - have
    assert second.status[:2] == [LOOKING, downloading_here(1, 2, 6, have // MIB)]


# case -> the faults of the part's address after a first answer cut off at
#         1 MiB
ANSWERS_THAT_DO_NOT_CONTINUE = {
    # The server sends the whole file again: it is taken from its first byte.
    "ignores-range": [ignore_range()],
    # A 206 that starts elsewhere, ends short of the file or a 416: the attempt
    # fails and the next asks for the whole file.
    "206-starts-elsewhere": [wrong_range(-10)],
    "206-other-total": [wrong_total(1)],
    "416": [range_416()],
    # The file changed on the server between two attempts: its new validator
    # does not match, and the whole (new) file comes.
    "file-changed": ["change"],
}


@pytest.mark.parametrize("case", ANSWERS_THAT_DO_NOT_CONTINUE, ids=ANSWERS_THAT_DO_NOT_CONTINUE.keys())
def test_an_answer_that_does_not_continue_the_bytes_is_never_joined_to_them(kit, wine, release_server, case):
    home = Home("user", kit, wine)
    part = random_part(kit, 3 * MIB)
    # Where the list points, the file is first an older build of the part.
    old = random_part(kit, 3 * MIB, seed=8)
    rel, direct, _ = publish(kit, part, mirror=True)
    faults = ANSWERS_THAT_DO_NOT_CONTINUE[case]
    if faults == ["change"]:
        release_server.put(direct, old.data)
        faults = [change(part.data)]
    release_server.fault(direct, cut(MIB), *faults)

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert_installed(kit, home, rel, part)
    asked = [(q.range, q.status) for q in release_server.requests_for(direct)]
    if case in ("ignores-range", "file-changed"):
        assert asked == [(None, 200), (f"bytes={MIB}-", 200)]
    else:
        code = 416 if case == "416" else 206
        assert asked == [(None, 200), (f"bytes={MIB}-", code), (None, 200)]


def test_a_continued_part_whose_checksum_differs_is_fetched_once_more_from_its_first_byte(kit, wine,
                                                                                           release_server):
    # A server that changed the file without a new validator: the joined bytes
    # fail the checksum, and the part comes again whole.
    home = Home("user", kit, wine)
    part = random_part(kit, 3 * MIB)
    rel, direct, _ = publish(kit, part, mirror=True)
    release_server.fault(direct, cut(MIB), wrong_bytes())

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert_installed(kit, home, rel, part)
    asked = [(q.range, q.status) for q in release_server.requests_for(direct)]
    assert asked == [(None, 200), (f"bytes={MIB}-", 206), (None, 200)]


def test_a_run_whose_retries_were_used_up_keeps_the_bytes_and_the_next_run_continues(kit, wine, release_server):
    home = Home("user", kit, wine)
    part = random_part(kit, 3 * MIB)
    rel, direct, asset = publish(kit, part)
    partial, record = resume_files(home, part)
    # 512 KiB arrive, then the server fails for the rest of the run.
    release_server.fault(direct, cut(MIB // 2), *[status(503)] * 3)
    release_server.fault(asset, *[status(503)] * 4)

    first = kit.install()

    assert (first.exit, first.stderr) == (1, headless_error(server_failing(1, 2))), first
    assert partial.stat().st_size == MIB // 2
    assert tree(home.downloads) == sorted([partial.name, record.name])

    second = kit.install()

    assert (second.exit, second.stderr) == (0, b""), second
    assert_installed(kit, home, rel, part)
    last = release_server.requests_for(direct)[-1]
    assert (last.range, last.status, last.sent) == (f"bytes={MIB // 2}-", 206, part.size - MIB // 2)
    assert second.status == [LOOKING, downloading_here(1, 2, 3, 0), unpacking(1, 2), downloading(2, 2), unpacking(2, 2),
                             STARTING]


def test_a_file_that_changed_on_the_server_between_runs_comes_whole(kit, wine, release_server):
    home = Home("user", kit, wine)
    part = random_part(kit, 3 * MIB)
    old = random_part(kit, 3 * MIB, seed=8)
    rel, direct, asset = publish(kit, part)
    # The first run meets an older build under the part's address and stops
    # half-way through it.
    release_server.put(direct, old.data)
    first = kit.install(env={"VELMORIN_CRASH_AT": "download-1"})
    assert first.exit == 99, first
    old_etag = release_server.etag(direct)
    release_server.put(direct, part.data)

    second = kit.install()

    assert (second.exit, second.stderr) == (0, b""), second
    assert_installed(kit, home, rel, part)
    last = release_server.requests_for(direct)[-1]
    assert (last.if_range, last.status, last.sent) == (old_etag, 200, part.size)


def test_one_winhttp_session_serves_a_whole_run(kit, wine, release_server):
    home = Home("user", kit, wine)
    parts = [kit.part(f"p{k}.zip", {f"f{k}.txt": b"x" * k}, dir=f"extras/p{k}") for k in range(8)]
    kit.publish("1.0", parts + [kit.builder_part("1.0")])

    pending = kit.start(env={"WINEDEBUG": "trace+winhttp"})
    r = pending.wait()

    assert (r.exit, r.stderr.count(b"error")) == (0, 0), r
    assert len(list((home.versions / "1.0" / "extras").iterdir())) == 8
    # Wine traces each call with its arguments (and again with its result):
    # the list, the API answers and nine parts all went through one session.
    trace = pending.log.read_text(errors="replace")
    assert trace.count(':WinHttpOpen L"VelmorinBuilder-Setup/1.0"') == 1
    assert trace.count(":WinHttpOpenRequest ") >= 10


def test_nginx_behind_a_link_that_breaks_every_1_5_mib_delivers_the_part_by_its_own_validators(kit, wine, nginx,
                                                                                                relay_factory):
    # Our own server could share a misreading of the ranges' rules: a real
    # web server answers the continuations here.
    home = Home("user", kit, wine)
    part = random_part(kit, 6 * MIB)
    path = nginx.put("big.zip", part.data)
    every = 3 * MIB // 2
    relay = relay_factory(nginx, cut_after=every)
    part.url = relay.url(path)
    rel = kit.publish("1.0", [part, kit.builder_part("1.0")])

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    assert_installed(kit, home, rel, part)
    # nginx logs a broken request when it notices the break, which may come
    # after the next request: in the order of the bytes asked for. The relay
    # counts TLS bytes, so each connection brings a little less than 1.5 MiB
    # of the part.
    records = nginx.wait_records(-(-part.size // every))
    starts = sorted(int(q.range[6:-1]) if q.range else 0 for q in records)
    assert [q.status for q in sorted(records, key=lambda q: bool(q.range))] == [200] + [206] * (len(records) - 1)
    assert len(set(starts)) == len(starts) and all(0 < b - a <= every for a, b in zip(starts, starts[1:]))
    assert len(records) <= -(-part.size // (every - 64 * 1024))
    # nginx's own ETag came back with every continuation.
    tags = {q.if_range for q in records if q.range}
    assert len(tags) == 1 and tags.pop().startswith('"')
    # The setup got every byte of the part about once: what a break costs is
    # at most the read under way (64 KiB) and a TLS record cut in two.
    assert part.size <= relay.bytes_to_client <= part.size + len(records) * (64 + 16 + 4) * 1024
