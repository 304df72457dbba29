"""Part downloads: archives that an earlier run left, the retry schedule with
its alternation between the direct link and the release API's address, and
the answers that end a run at once."""
from dataclasses import dataclass, field

import pytest

from harness import headless_error
from install_checks import Home, archives_of, asset_path, downloads_left, route, tree
from messages import (LOOKING, STARTING, checksum_differs, download_failed, downloading, downloading_here, retry_wait,
                      server_failing, unpacking)
from release_server import cut, status, wrong_bytes


def test_archive_left_by_a_failed_run_is_used_again(kit, wine, release_server):
    home = Home("user", kit, wine)
    builder, tools = kit.builder_part("1.0"), kit.part("tools.zip", {"t.txt": b"t"}, dir="VelmorinBuilder/tools")
    rel = kit.publish("1.0", [builder, tools])
    # An archive under the Builder part's name that is not that archive.
    home.downloads.mkdir(parents=True)
    home.archive(builder).write_bytes(b"not the archive")
    release_server.fault(rel.paths[tools.name], status(404))

    first = kit.install()

    assert (first.exit, first.stderr) == (1, headless_error(download_failed(2, 2)))
    assert first.status == [LOOKING, downloading(1, 2), unpacking(1, 2), downloading(2, 2)]
    assert home.archive(builder).read_bytes() == builder.data
    assert tree(home.downloads) == [home.archive(builder).name]
    assert len(release_server.requests_for(rel.paths[tools.name])) == 1

    second = kit.install()

    assert (second.exit, second.stderr) == (0, b""), second
    assert second.status == [LOOKING, unpacking(1, 2), downloading(2, 2), unpacking(2, 2), STARTING]
    assert route(release_server, rel.paths[builder.name], "1.0", builder.name) == ["direct"]
    assert (home.versions / "1.0" / "VelmorinBuilder" / "tools" / "t.txt").read_bytes() == b"t"
    assert downloads_left(home.downloads) == archives_of(builder, tools)


@dataclass
class Case:
    direct: list  # faults of the part's own address, one per request
    asset: list = field(default_factory=list)  # faults of the address the release API gives
    waits: list = field(default_factory=list)  # (status, seconds) of each wait line
    route: list = field(default_factory=list)
    error: str | None = None  # the message that ends the run, or None for an install
    mirror: bool = False  # the part's address is no release link, so the API cannot resolve it
    resumed: bool = False  # the attempts after the first go on from the bytes that came


def _tries(n):
    """The route of n attempts that all resolve through the API on even ones."""
    return [step for k in range(1, n + 1) for step in (["direct"] if k % 2 else ["api", "asset"])]


CASES = {
    "503 three times": Case([status(503)] * 2, [status(503)], [(503, 3), (503, 6), (503, 12)], _tries(4)),
    "body cut short": Case([cut(100)], [], [(200, 3)], _tries(2), resumed=True),
    "503 eight times": Case([status(503)] * 4, [status(503)] * 4,
                            [(503, s) for s in (3, 6, 12, 20, 30, 45, 60)], _tries(8), server_failing(1, 2)),
    "408 then a lasting 404": Case([status(408)], [status(404)], [(408, 3)], _tries(2), download_failed(1, 2)),
    "404": Case([status(404)], [], [], ["direct"], download_failed(1, 2)),
    "wrong checksum": Case([wrong_bytes()], [], [], ["direct"], checksum_differs(1, 2)),
    "no release link": Case([status(503), status(500)], [], [(503, 3), (500, 6)], ["direct"] * 3, mirror=True),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_part_download_attempts(kit, wine, release_server, case):
    home = Home("user", kit, wine)
    # The faulted part comes first; its folder lies beside the Builder's, whose
    # top folder is renamed when it is unpacked second.
    tools, builder = kit.part("tools.zip", {"t.txt": b"t"}, dir="extras/tools"), kit.builder_part("1.0")
    if case.mirror:
        tools.url = release_server.url("/mirror/tools.zip")
        release_server.put("/mirror/tools.zip", tools.data)
    rel = kit.publish("1.0", [tools, builder])
    direct = "/mirror/tools.zip" if case.mirror else rel.paths[tools.name]
    release_server.fault(direct, *case.direct)
    release_server.fault(asset_path(release_server, "1.0", tools.name), *case.asset)

    r = kit.install()

    lines = [downloading(1, 2)]
    again = downloading_here(1, 2, 0, 0) if case.resumed else downloading(1, 2)
    for code, seconds in case.waits:
        lines += [retry_wait(1, 2, code, seconds), again]
    if case.error:
        assert (r.exit, r.stderr) == (1, headless_error(case.error))
        assert r.status == [LOOKING] + lines
        # The archive never reached its name, and no download file is left.
        assert tree(home.downloads) == []
    else:
        assert (r.exit, r.stderr) == (0, b""), r
        assert r.status == [LOOKING] + lines + [unpacking(1, 2), downloading(2, 2), unpacking(2, 2), STARTING]
        assert (home.versions / "1.0" / "extras" / "tools" / "t.txt").read_bytes() == b"t"
    assert route(release_server, direct, "1.0", tools.name) == case.route
    assets = release_server.requests_for(asset_path(release_server, "1.0", tools.name))
    assert [q.accept for q in assets] == ["application/octet-stream"] * len(assets)


# case -> (what is in the downloads folder under the part's names before the
#          run, the message, given the downloads folder)
DOWNLOADS_IN_THE_WAY = {
    # A folder under the name of the file being downloaded: nothing can be
    # written there.
    "folder-as-partial": (".zip.part", lambda d: f"Could not write to {d}."),
    # A folder under the archive's own name: the verified download cannot be
    # put in its place.
    "folder-as-archive": (".zip", lambda d: f"Could not place part 1 of 1 in {d} (Windows error 5)."),
}


@pytest.mark.parametrize("suffix, message", DOWNLOADS_IN_THE_WAY.values(), ids=DOWNLOADS_IN_THE_WAY.keys())
def test_download_that_cannot_be_written_or_placed(kit, wine, suffix, message):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])
    blocker = home.downloads / (builder.sha256 + suffix)
    (blocker / "inside").mkdir(parents=True)

    r = kit.install()

    assert (r.exit, r.stderr) == (1, headless_error(message(home.win + "\\downloads"))), r
    assert r.status == [LOOKING, downloading(1, 1)]
    assert (blocker / "inside").is_dir()
    assert not (home.versions / "1.0").exists()
