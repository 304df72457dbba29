"""Hard stops along an install: the test build ends itself (exit 99) at a
named step, as a crash or a power loss would end it there. What the stop left
is checked against the order of the install's steps; a `--cli --launch` run
right after it (with no release server reachable, so that it can only start
what is installed) shows which Builder the home still starts; then an
ordinary run of the same command must finish the job: it reuses the archives verified before the
stop, leaves only the new version, its records and its parts' archives, and starts the Builder.
"""
import io
import zipfile
from dataclasses import dataclass, replace

import pytest

from harness import Recorder, headless_error
from install_checks import Home, archives_of, asset_path, downloads_left, installed_by_hand, tree
from messages import OFFLINE, UNREACHABLE
from robust_checks import bad_archives, builder_complete, healed, snapshot

# The order in which an install passes its steps; the test build can stop at
# each of them.
STEPS = ["archive-1", "part-1", "archive-2", "part-2", "tested", "backup", "swapped", "backup-removed",
         "installed", "parts", "records", "old-versions", "downloads"]


STAGED = ".velmorin-staged"


def at(step):
    return STEPS.index(step)


@dataclass(frozen=True)
class Scenario:
    kind: str          # "user" or "portable"
    old: str | None    # the version installed before the run
    tag: str           # the version the run installs
    repair: bool = False

    @property
    def update(self):
        return self.old is not None and self.old != self.tag


FIRST = {k: Scenario(k, None, "2.0") for k in ("user", "portable")}
UPDATE = {k: Scenario(k, "1.0", "2.0") for k in ("user", "portable")}
REPAIR = {k: Scenario(k, "1.0", "1.0", repair=True) for k in ("user", "portable")}

# A portable home goes through every step of an update; the backup steps
# happen only when a version folder of the same tag is replaced (a repair, in
# either kind of home).
CASES = ([("portable-update", UPDATE["portable"], s) for s in STEPS if "backup" not in s]
         + [("user-update", UPDATE["user"], s)
            for s in ("archive-2", "tested", "swapped", "installed", "records", "old-versions")]
         + [("portable-repair", REPAIR["portable"], s)
            for s in ("archive-1", "tested", "backup", "swapped", "backup-removed", "installed")]
         + [("user-repair", REPAIR["user"], s) for s in ("part-1", "backup", "swapped")]
         + [("user-first", FIRST["user"], s) for s in ("archive-1", "records")]
         + [("portable-first", FIRST["portable"], s) for s in ("part-2", "swapped", "parts")])


def release(kit, tag):
    """Two parts: the Builder (its top folder renamed) and a tool folder
    that a later release could keep."""
    return [kit.builder_part(tag),
            kit.part("VelmorinBuilder-python-3.zip",
                     {"VelmorinBuilder/tools/python/python.exe": f"python of {tag}".encode()})]


def unpacked(parts):
    """tree() of a folder holding these parts, unpacked and renamed."""
    out = set()
    for p in parts:
        with zipfile.ZipFile(io.BytesIO(p.data)) as z:
            for name in z.namelist():
                pieces = name.rstrip("/").split("/")
                if pieces[0] == p.rename_from:
                    pieces[0] = p.rename_to
                if p.dir != ".":
                    pieces = p.dir.split("/") + pieces
                for i in range(1, len(pieces)):
                    out.add("/".join(pieces[:i]) + "/")
                out.add("/".join(pieces) + ("/" if name.endswith("/") else ""))
    return sorted(out)


def verified(step, parts):
    """The parts whose archives were verified in the downloads folder before
    the stop."""
    if step.startswith(("archive-", "part-")):
        return parts[:int(step.split("-")[1])]
    return list(parts)


def placed(step, parts):
    """The parts put into the staging folder before the stop."""
    if step.startswith("archive-"):
        return parts[:int(step.split("-")[1]) - 1]
    return verified(step, parts)


def launched(scn, step):
    """The version a start without installing finds after the stop: the one
    current.txt names, when its folder holds a complete Builder."""
    i = at(step)
    if scn.update:
        return scn.tag if i >= at("records") else scn.old
    # The tag's folder stays until the swap; between the two moves of the
    # swap it is the backup.
    return None if step == "backup" else scn.tag


def versions_left(scn, step):
    """The names under versions after the stop."""
    i, tag = at(step), scn.tag
    names = set()
    if i <= at("backup"):
        names.add(tag + ".part")
    if scn.repair:
        if step != "backup":
            names.add(tag)
        if step in ("backup", "swapped"):
            names.add(tag + ".rollback-*")
    elif i >= at("swapped"):
        names.add(tag)
    if scn.update and i < at("old-versions"):
        names.add(scn.old)
    if scn.old or i >= at("records"):
        names.add("current.txt")
    if scn.update and i >= at("records"):
        names.add("previous.txt")
    return sorted(names)


def old_version_intact(folder, tag):
    return (folder / "installed.txt").read_bytes() == tag.encode() and builder_complete(
        folder / "VelmorinBuilder") and (folder / "VelmorinBuilder" / "hostfxr.dll").read_bytes().startswith(
        b"stand-in")


def check_left(home, scn, step, parts):
    i = at(step)
    versions = home.versions
    names = sorted(p.name.split(".rollback-")[0] + ".rollback-*" if ".rollback-" in p.name else p.name
                   for p in versions.iterdir())
    assert names == versions_left(scn, step)

    # Verified archives stay under their checksums; the clean-up keeps
    # them too, as the archives of the version now current.
    assert downloads_left(home.downloads) == archives_of(*verified(step, parts))
    assert bad_archives(home.downloads) == []

    # The staging folder carries the setup's marker until the records are
    # written for the version it became.
    if i <= at("backup"):
        assert tree(versions / (scn.tag + ".part")) == sorted(unpacked(placed(step, parts)) + [STAGED])
    new = versions / scn.tag
    if i >= at("swapped"):
        records = [n for n, s in (("installed.txt", "installed"), ("parts.txt", "parts")) if i >= at(s)]
        records += [STAGED] if i < at("records") else []
        assert tree(new) == sorted(unpacked(parts) + records)
        if "installed.txt" in records:
            assert (new / "installed.txt").read_bytes() == scn.tag.encode()
        if "parts.txt" in records:
            assert (new / "parts.txt").read_bytes() == parts[1].sha256.encode() + b"\n"
    elif scn.repair and step != "backup":
        assert old_version_intact(new, scn.tag)
    for backup in versions.glob(scn.tag + ".rollback-*"):
        assert old_version_intact(backup, scn.tag)
    if scn.update and i < at("old-versions"):
        assert old_version_intact(versions / scn.old, scn.old)

    current = versions / "current.txt"
    if scn.old and i < at("records"):
        assert current.read_bytes() == scn.old.encode()
    elif scn.old or i >= at("records"):
        assert current.read_bytes() == scn.tag.encode()
    if scn.update and i >= at("records"):
        assert (versions / "previous.txt").read_bytes() == scn.old.encode()


def without_records(snap):
    return {k: v for k, v in snap.items() if not k.endswith(".record.json")}


def probe_launch(kit, home, tag):
    """A `--cli --launch` run with no release server to fall back on: it
    starts the Builder of this tag (None: it finds none to start), and
    changes nothing in the versions area but to give the current version back
    what it lent to an update that was stopped."""
    before = without_records(healed(home.versions, snapshot(home.versions)))
    probe = kit.install(home.args("--cli --launch"), env=OFFLINE)
    if tag is None:
        assert (probe.exit, probe.stderr) == (1, headless_error(UNREACHABLE)), probe
    else:
        assert (probe.exit, probe.stderr) == (0, b""), probe
        rec = Recorder(home.versions / tag / "VelmorinBuilder" / "VelmorinBuilder.exe").wait_record()
        assert rec.cmdline == f'"{home.builder_exe_win(tag)}" --cli --launch'
    assert without_records(snapshot(home.versions)) == before


@pytest.mark.parametrize("scn, step", [c[1:] for c in CASES], ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_hard_stop_then_ordinary_run(kit, wine, release_server, scn, step):
    home = Home(scn.kind, kit, wine)
    if scn.old:
        installed_by_hand(wine.build, home, scn.old)
    parts = release(kit, scn.tag)
    rel = kit.publish(scn.tag, parts)

    def fetched(part):
        return (len(release_server.requests_for(rel.paths[part.name]))
                + len(release_server.requests_for(asset_path(release_server, scn.tag, part.name))))

    # The user's command, stopped and then given again. (A run without
    # --repair would find the old folder of the tag installed and keep it.)
    command = home.args("--cli --repair" if scn.repair else "--cli")
    stop = kit.install(command, env={"VELMORIN_CRASH_AT": step})
    fetched_before = [fetched(p) for p in parts]

    assert (stop.exit, stop.stderr) == (99, b""), stop
    check_left(home, scn, step, parts)

    if scn.old:
        probe_launch(kit, home, launched(scn, step))

    final = kit.install(command)

    assert (final.exit, final.stderr) == (0, b""), final
    # An archive verified before the stop is not fetched again; the others
    # are fetched once, by the ordinary run.
    assert [fetched(p) for p in parts] == [1, 1]
    assert fetched_before == [1 if p in verified(step, parts) else 0 for p in parts]
    assert sorted(p.name for p in home.path.iterdir()) == (
        [".velmorin-portable", "downloads", "setup.log", "versions"] if scn.kind == "portable"
        else ["downloads", "setup.log", "versions"])
    assert downloads_left(home.downloads) == archives_of(*parts)
    assert sorted(p.name for p in home.versions.iterdir()) == sorted(
        [scn.tag, "current.txt"] + (["previous.txt"] if scn.update else []))
    new = home.versions / scn.tag
    assert tree(new) == sorted(unpacked(parts) + ["installed.txt", "parts.txt",
                                                  "VelmorinBuilder/VelmorinBuilder.exe.record.json"])
    assert (new / "VelmorinBuilder" / "hostfxr.dll").read_bytes() == f"hostfxr.dll of {scn.tag}\n".encode()
    assert (new / "installed.txt").read_bytes() == scn.tag.encode()
    assert (new / "parts.txt").read_bytes() == parts[1].sha256.encode() + b"\n"
    assert (home.versions / "current.txt").read_bytes() == scn.tag.encode()
    if scn.update:
        assert (home.versions / "previous.txt").read_bytes() == scn.old.encode()
    started = Recorder(new / "VelmorinBuilder" / "VelmorinBuilder.exe").records()[-1]
    # "--repair" leaves the line, the blank before it stays.
    assert started.cmdline == f'"{home.builder_exe_win(scn.tag)}" ' + ("--cli " if scn.repair else "--cli")


# kind -> (the kept part's folder still in the old version after the stop,
#          fetches of the kept part by the run that finishes)
KEPT = {
    # Moved out of the old version, and given back to it by the next run
    # (the --launch below), before the run after that moves it again.
    "user": (False, 0),
    # Copied: the old version keeps it, and the next run copies it again.
    "portable": (True, 0),
}


@pytest.mark.parametrize("kind", KEPT)
def test_stop_after_a_part_was_kept_from_the_old_version(kit, wine, release_server, kind):
    home = Home(kind, kit, wine)
    old = release(kit, "1.0")
    kit.publish("1.0", old)
    assert kit.install(home.args()).exit == 0
    # The same tool archive in the next release: its part is kept, not fetched.
    parts = [kit.builder_part("2.0"), replace(old[1], url="")]
    rel = kit.publish("2.0", parts)
    python = "VelmorinBuilder/tools/python/python.exe"
    still_there, fetched = KEPT[kind]

    stop = kit.install(home.args(), env={"VELMORIN_CRASH_AT": "part-2"})

    assert (stop.exit, stop.stderr) == (99, b""), stop
    assert tree(home.versions / "2.0.part") == sorted(unpacked(parts) + [STAGED])
    assert (home.versions / "1.0" / python).exists() == still_there
    # The new Builder's archive beside the two that installed 1.0 (python's
    # is the same archive in both releases).
    assert downloads_left(home.downloads) == archives_of(old[0], *parts)
    # The old version still starts: the kept part is none of its Builder's.
    probe_launch(kit, home, "1.0")

    final = kit.install(home.args())

    assert (final.exit, final.stderr) == (0, b""), final
    assert len(release_server.requests_for(rel.paths[parts[0].name])) == 1
    assert len(release_server.requests_for(rel.paths[parts[1].name])) == fetched
    assert sorted(p.name for p in home.versions.iterdir()) == ["2.0", "current.txt", "previous.txt"]
    assert (home.versions / "2.0" / python).read_bytes() == b"python of 1.0"
    assert (home.versions / "2.0" / "parts.txt").read_bytes() == parts[1].sha256.encode() + b"\n"
    # The old Builder's archive went; python's stays with the version that
    # has it now.
    assert downloads_left(home.downloads) == archives_of(*parts)
    started = Recorder(home.versions / "2.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").records()[-1]
    assert started.cmdline == f'"{home.builder_exe_win("2.0")}" --cli'


def shared_folder_release(kit, tag):
    """The Builder (new in every release) and two archives of one tool that
    unpack into one folder, VelmorinBuilder\\tools\\python."""
    return [kit.builder_part(tag),
            kit.part("VelmorinBuilder-python-3.12.zip", {"VelmorinBuilder/tools/python/python.exe": b"3.12"}),
            kit.part("VelmorinBuilder-python-extras.zip", {"VelmorinBuilder/tools/python/extras/tk.py": b"tk"})]


# Where an update that keeps both python parts stops, and which tag the next
# run asks for: the update again, or the old tag (a list rolled back, or
# --tag), which must then find the old version whole or install it again.
SHARED_ORDER = ["archive-1", "part-1", "part-2", "part-3", "tested", "swapped", "installed", "parts", "records",
                "old-versions", "downloads"]
SHARED_STEPS = ["archive-1", "part-2", "part-3", "tested", "swapped", "installed", "records", "old-versions"]
SHARED_CASES = ([(kind, step, "2.0") for kind in ("user", "portable") for step in SHARED_STEPS]
                + [(kind, step, "1.0") for kind in ("user", "portable") for step in ("part-2", "tested", "swapped")])


@pytest.mark.parametrize("kind, step, then", SHARED_CASES,
                         ids=[f"{k}-{s}-then-{t}" for k, s, t in SHARED_CASES])
def test_hard_stop_in_a_take_over_of_two_parts_in_one_folder(kit, wine, release_server, kind, step, then):
    home = Home(kind, kit, wine)
    old = shared_folder_release(kit, "1.0")
    kit.publish("1.0", old)
    assert kit.install(home.args()).exit == 0
    old_files = snapshot(home.versions / "1.0")
    parts = [kit.builder_part("2.0")] + [replace(p, url="") for p in old[1:]]
    kit.publish("2.0", parts)

    stop = kit.install(home.args(), env={"VELMORIN_CRASH_AT": step})

    assert (stop.exit, stop.stderr) == (99, b""), stop
    i = SHARED_ORDER.index(step)
    if i >= SHARED_ORDER.index("old-versions"):
        assert not (home.versions / "1.0").exists()
    elif kind == "portable":
        # Copied, never moved: the old version is as it was.
        assert snapshot(home.versions / "1.0") == old_files
    elif i >= SHARED_ORDER.index("part-2"):
        # Moved out: the old version no longer counts as installed, but its
        # Builder (not one of the kept parts) still starts.
        assert not (home.versions / "1.0" / "installed.txt").exists()
        assert not (home.versions / "1.0" / "VelmorinBuilder" / "tools" / "python").exists()
    probe_launch(kit, home, "2.0" if i >= SHARED_ORDER.index("records") else "1.0")

    if then == "1.0":
        kit.publish("1.0", [replace(p, url="") for p in old])
    final = kit.install(home.args(f"--cli --tag {then}"))

    assert (final.exit, final.stderr) == (0, b""), final
    expected = old if then == "1.0" else parts
    left = [then, "current.txt"] + (["previous.txt"] if then == "2.0" else [])
    assert sorted(p.name for p in home.versions.iterdir()) == sorted(left)
    version = home.versions / then
    assert tree(version) == sorted(unpacked(expected) + ["installed.txt", "parts.txt",
                                                         "VelmorinBuilder/VelmorinBuilder.exe.record.json"])
    assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"3.12"
    assert (version / "VelmorinBuilder" / "tools" / "python" / "extras" / "tk.py").read_bytes() == b"tk"
    assert (version / "installed.txt").read_bytes() == then.encode()
    assert (home.versions / "current.txt").read_bytes() == then.encode()
    started = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").records()[-1]
    assert started.cmdline == f'"{home.builder_exe_win(then)}" --cli --tag {then}'
