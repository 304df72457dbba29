"""Install runs end to end: the test build fetches a release from the local
server, unpacks it with the system tar (bsdtar), publishes the version, keeps its
records, clears what older runs left and starts the installed Builder."""
import hashlib

import pytest

from harness import MARKER, REQUIRED, Recorder, headless_error, win_path
from install_checks import Home, archives_of, downloads_left, installed_by_hand, sized_zip, tree
from messages import LOOKING, MIB, OFFLINE, STARTING, UNREACHABLE, downloading, unpacking
from releases import Part

TAR = "C:\\windows\\system32\\tar.exe"


@pytest.mark.parametrize("kind", ["user", "portable"])
def test_first_install_places_every_part_and_records_the_version(kit, wine, kind):
    home = Home(kind, kit, wine)
    parts = [
        kit.builder_part("1.0"),
        kit.part("VelmorinBuilder-python-3.12.zip", {"VelmorinBuilder/tools/python/python.exe": b"py"}),
        # Sizes at both sides of a whole MiB: the download line drops the remainder.
        Part("assets.zip", sized_zip("pack-7/big.bin", MIB + MIB // 2), "VelmorinBuilder/data/shared", "pack-7",
             "pack"),
        Part("docs.zip", sized_zip("manual.bin", MIB - 1), "docs\\en"),
    ]
    kit.publish("1.0", parts)

    r = kit.install(home.args("--cli --flag"))

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING,
                        downloading(1, 4), unpacking(1, 4),
                        downloading(2, 4), unpacking(2, 4),
                        downloading(3, 4, 1), unpacking(3, 4),
                        downloading(4, 4, 0), unpacking(4, 4),
                        STARTING]
    version = home.versions / "1.0"
    builder = [f"VelmorinBuilder/{name}" for name in ("VelmorinBuilder.exe", "VelmorinBuilder.exe.record.json")
               + REQUIRED]
    assert tree(version) == sorted(
        builder + ["VelmorinBuilder/", "VelmorinBuilder/tools/", "VelmorinBuilder/tools/python/",
                   "VelmorinBuilder/tools/python/python.exe", "VelmorinBuilder/data/", "VelmorinBuilder/data/shared/",
                   "VelmorinBuilder/data/shared/pack/", "VelmorinBuilder/data/shared/pack/big.bin", "docs/",
                   "docs/en/", "docs/en/manual.bin", "installed.txt", "parts.txt"])
    assert (version / "VelmorinBuilder" / "hostfxr.dll").read_bytes() == b"hostfxr.dll of 1.0\n"
    assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"py"
    assert (version / "installed.txt").read_bytes() == b"1.0"
    # The Builder archive and the docs have no folder a later release could take over.
    assert (version / "parts.txt").read_bytes() == f"{parts[1].sha256}\n{parts[2].sha256}\n".encode()
    assert sorted(p.name for p in home.versions.iterdir()) == ["1.0", "current.txt"]
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    assert sorted(p.name for p in home.path.iterdir()) == (
        [".velmorin-portable", "downloads", "setup.log", "versions"] if kind == "portable"
        else ["downloads", "setup.log", "versions"])
    # The archives of the version now current stay, for the next update.
    assert downloads_left(home.downloads) == archives_of(*parts)
    if kind == "portable":
        assert (home.path / ".velmorin-portable").read_bytes() == MARKER

    started = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    assert started.cmdline == f'"{home.builder_exe_win("1.0")}" --cli --flag'
    assert started.cwd.rstrip("\\") == home.builder_exe_win("1.0").rsplit("\\", 1)[0]


def test_tar_gets_each_archive_quoted_and_its_destination(kit, wine, tmp, scripted_tar):
    # The scripted tar logs what it was given; bsdtar cannot.
    home = Home("user", kit, wine)
    parts = [kit.builder_part("1.0"), Part("docs.zip", sized_zip("manual.bin", 1000), "docs\\en")]
    kit.publish("1.0", parts)
    tar_log = tmp / "tar.log"

    r = kit.install(env={"VELMORIN_TAR_LOG": win_path(tar_log)})

    assert (r.exit, r.stderr) == (0, b""), r
    # Each archive and its destination went to tar as quoted paths relative
    # to the home, tar's working folder: tar reads its line in the ANSI code
    # page, the folder comes to it in UTF-16.
    lines = tar_log.read_text(encoding="utf-8").splitlines()
    expected = []
    for p in parts:
        dest = "versions\\1.0.part" + ("" if p.dir == "." else "\\" + p.dir.replace("/", "\\"))
        expected.append(f'"{TAR}" -xf "downloads\\{p.sha256}.zip" -C "{dest}"\t{home.win}')
    assert lines == expected


@pytest.mark.parametrize("kind", ["user", "portable"])
def test_update_replaces_the_old_version_and_clears_leftovers(kit, wine, kind):
    home = Home(kind, kit, wine)
    installed_by_hand(wine.build, home, "1.0")
    # What interrupted runs leave behind, each with the file that shows it is
    # the setup's and a read-only file: a staging folder of another tag (with
    # the mark every staging folder gets first), a rollback backup of a
    # version, a version on its way out, and what a stopped deletion left of
    # one (its installed.txt goes last).
    proofs = {"0.9.part": (".velmorin-staged", b""), "2.0.rollback-1-2": ("installed.txt", b"2.0"),
              "0.8.gone": ("installed.txt", b"0.8"), "0.7.rollback-3-4.gone": ("installed.txt", b"0.7")}
    for name, (proof, text) in proofs.items():
        leftover = home.versions / name / "sub" / "file.txt"
        leftover.parent.mkdir(parents=True)
        leftover.write_bytes(b"left")
        leftover.chmod(0o444)
        (home.versions / name / proof).write_bytes(text)
    # An archive of an older release (its bytes have its name's checksum) and
    # a download that never finished (no record of where it came from): no
    # part of the new version. The clean-up takes the archive in any home;
    # the unproven download only in the per-user one, the setup's own folder.
    home.downloads.mkdir()
    older = hashlib.sha256(b"older").hexdigest() + ".zip"
    unproven = "1" * 64 + ".zip.part"
    for leftover in (older, unproven):
        (home.downloads / leftover).write_bytes(b"older")
    parts = [kit.builder_part("2.0"), kit.part("VelmorinBuilder-cpm-1.zip", {"VelmorinBuilder/tools/cpm/c": b"c"})]
    kit.publish("2.0", parts)

    r = kit.install(home.args())

    assert (r.exit, r.stderr) == (0, b""), r
    assert sorted(p.name for p in home.versions.iterdir()) == ["2.0", "current.txt", "previous.txt"]
    assert (home.versions / "current.txt").read_bytes() == b"2.0"
    assert (home.versions / "previous.txt").read_bytes() == b"1.0"
    assert (home.versions / "2.0" / "installed.txt").read_bytes() == b"2.0"
    assert (home.versions / "2.0" / "parts.txt").read_bytes() == parts[1].sha256.encode() + b"\n"
    assert downloads_left(home.downloads) == sorted(archives_of(*parts) + ([] if kind == "user" else [unproven]))
    started = Recorder(home.versions / "2.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    assert started.cmdline == f'"{home.builder_exe_win("2.0")}" --cli'


def test_repair_in_a_portable_home_replaces_the_version_of_the_same_tag(kit, wine):
    home = Home("portable", kit, wine)
    installed_by_hand(wine.build, home, "1.0")
    (home.versions / "1.0" / "stray.txt").write_bytes(b"from the old folder")
    kit.publish("1.0", [kit.builder_part("1.0")])

    r = kit.install(home.args("--cli --repair --x"))

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]
    # The old folder went whole, its backup too; the records still name 1.0.
    version = home.versions / "1.0"
    assert not (version / "stray.txt").exists()
    assert (version / "VelmorinBuilder" / "hostfxr.dll").read_bytes() == b"hostfxr.dll of 1.0\n"
    assert (version / "installed.txt").read_bytes() == b"1.0"
    assert (version / "parts.txt").read_bytes() == b""
    assert sorted(p.name for p in home.versions.iterdir()) == ["1.0", "current.txt"]
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    started = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    assert started.cmdline == f'"{home.builder_exe_win("1.0")}" --cli  --x'


def test_builder_that_is_not_a_program(kit, wine):
    # Complete by its files, but its VelmorinBuilder.exe cannot be started.
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0", extra={"VelmorinBuilder-1.0/VelmorinBuilder.exe": b"not a program"})
    kit.publish("1.0", [builder])

    r = kit.install()

    exe = home.builder_exe_win("1.0")
    assert (r.exit, r.stderr) == (1, headless_error(f"Could not start {exe}.")), r
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]
    # Published and recorded before the start was tried.
    assert sorted(p.name for p in home.versions.iterdir()) == ["1.0", "current.txt"]
    assert (home.versions / "1.0" / "installed.txt").read_bytes() == b"1.0"
    assert downloads_left(home.downloads) == archives_of(builder)

    # A start without installing finds it complete, cannot start it, and the
    # run goes on to install, which cannot reach a server here.
    probe = kit.install("--cli --launch", env=OFFLINE)

    assert (probe.exit, probe.stderr) == (1, headless_error(UNREACHABLE)), probe


def test_window_run_without_arguments_gives_the_builder_its_path_and_one_space(kit, wine):
    home = Home("user", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])

    r = kit.install("")

    assert (r.exit, r.stderr) == (0, b""), r
    started = Recorder(home.versions / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    assert started.cmdline == f'"{home.builder_exe_win("1.0")}" '
