"""The clean-up of downloads after a successful install, in the per-user home
(the setup's own folder: its names decide) and in a home the user named with
VELMORIN_SETUP_BASE (any folder, which may hold the user's own files under
names of the setup's shape: only what the bytes prove the setup's goes).

The releases are made as a publisher makes them, with maps, so that the
first install leaves the setup's own archives and maps behind for the
update to clean up.
"""
import hashlib

import pytest

from harness import Recorder, win_path
from install_checks import downloads_left
from mapped_releases import Spec, builder_files, make_release, publish

PYTHON = Spec("VelmorinBuilder-python-3.zip", {"python/python.exe": b"python 3"}, "VelmorinBuilder/tools")


def builder(kit, tag):
    recorder = (kit.wine.tools / "recorder.exe").read_bytes()
    libs = {"engine.dll": f"the engine of {tag}\n".encode() * 2000}
    return Spec(f"VelmorinBuilder-{tag}.zip", builder_files(recorder, tag, "VelmorinBuilder-b", libs), ".",
                "VelmorinBuilder-b", "VelmorinBuilder")


def sha(data):
    return hashlib.sha256(data).hexdigest()


# The user's own files under names of the setup's shape: the checksums are
# those of other bytes, the map is text, the partial has no record.
USERS = {
    f"{sha(b'my photo album')}.zip": b"my photo album, zipped by hand",
    f"{sha(b'my notes')}.zip.map": b"the route of my trip\n",
    f"{sha(b'my download')}.zip.part": b"half of a film I was downloading",
}
# What a download of an earlier list left when its run failed: a partial and
# the record of the answer it came in.
STALE = sha(b"a part of a list never installed")
SETUPS = {
    f"{STALE}.zip.part": b"the first bytes of a part",
    f"{STALE}.zip.resume": b'"etag-7"\nhttps://localhost/Velmorin/Velmorin/releases/download/0.9/p.zip\n',
}


@pytest.mark.parametrize("kind", ["user", "by_hand"])
def test_update_removes_only_what_is_provably_the_setups(kit, wine, kind):
    if kind == "user":
        home, env = wine.user_home, {}
    else:
        home = kit.folder / "profile"
        home.mkdir()
        env = {"VELMORIN_SETUP_BASE": win_path(home)}
    old = make_release(kit.server, kit.folder / "made-1", "1.0", [builder(kit, "1.0"), PYTHON])
    publish(kit.server, old)
    first = kit.install("--cli", env=env)
    assert (first.exit, first.stderr) == (0, b""), first
    downloads = home / "downloads"
    old_builder = old.parts[0].sha256
    # The setup's own: the first release's archives; a first install asks
    # for no map. Beside them the maps an earlier update would have kept.
    assert downloads_left(downloads) == sorted(f"{p.sha256}.zip" for p in old.parts)
    for p in old.parts:
        (downloads / f"{p.sha256}.zip.map").write_bytes(old.maps[p.sha256])
    for name, data in {**USERS, **SETUPS}.items():
        (downloads / name).write_bytes(data)
    new = make_release(kit.server, kit.folder / "made-2", "2.0", [builder(kit, "2.0"), PYTHON])
    assert new.parts[0].sha256 != old_builder and new.parts[1].sha256 == old.parts[1].sha256
    publish(kit.server, new)

    r = kit.install("--cli", env=env)

    assert (r.exit, r.stderr) == (0, b""), r
    assert Recorder(home / "versions" / "2.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran
    # The current list's archives and the maps it names stay; the first
    # Builder's archive and map, and the stale partial with its record, go.
    own = [f"{p.sha256}.zip{end}" for p in new.parts for end in ("", ".map")]
    for p in new.parts:
        assert (downloads / f"{p.sha256}.zip").read_bytes() == p.data
        assert (downloads / f"{p.sha256}.zip.map").read_bytes() == new.maps[p.sha256]
    if kind == "user":
        # The setup's own folder: a name of its shape is its file.
        assert downloads_left(downloads) == sorted(own)
    else:
        assert downloads_left(downloads) == sorted(own + list(USERS))
        for name, data in USERS.items():
            assert (downloads / name).read_bytes() == data, name
