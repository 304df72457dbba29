"""Builder homes whose paths hold characters outside the ANSI code page.

Windows' tar.exe (bsdtar) reads its command line in the ANSI code page
(under Wine: 1252, from the Unix locale), where Cyrillic and Japanese become
"?" and letters such as "Ā" are "best fit" to "A". The setup never hands tar
such a path: tar runs in the home, given as its current folder in UTF-16, and
gets only paths relative to it. These runs install into such homes, chosen
by VELMORIN_SETUP_BASE or as the per-user home of a profile so named, and
then start the Builder with --launch without any network; a failed unpack
on such a home's drive, left all but full, is named as a full drive."""
import io
import subprocess
import zipfile

import pytest

from harness import Recorder, headless_error, win_path
from install_checks import tree
from messages import LOOKING, OFFLINE, STARTING, downloading, drive_full, unpacking

NAMES = {
    "cyrillic": "Проекты Юлии",
    "japanese": "ゲーム制作",
    # Letters that the code page has no place for but "best fit"s to others.
    "best-fit": "Ādam Łukasz",
    "greek": "Ω-home",
}

# A part with files named outside every code page but UTF-8's, unpacked
# under those exact names into a folder below the version (tar's -C).
DOCS = {
    "Docs/Über-Grüße.txt": "Grüße aus Köln\n".encode("utf-8"),
    "Docs/説明書.txt": "説明書の本文\n".encode("utf-8"),
    "Docs/Примеры/урок-1.txt": b"lesson one\n",
}


@pytest.fixture
def home_named(wine, tmp):
    """Makes a home whose own folder (VELMORIN_SETUP_BASE) or whose profile
    (the per-user home under it) carries the name; gives (home folder, its
    Windows path, the run's environment). The prefix's local application-data
    folder is put back afterwards."""
    moved = []

    def make(kind, name):
        if kind == "base":
            home = tmp / name
            home.mkdir()
            return home, win_path(home), {"VELMORIN_SETUP_BASE": win_path(home)}
        local = tmp / "Users" / name / "AppData" / "Local"
        local.mkdir(parents=True)
        wine.set_local_appdata(win_path(local))
        moved.append(local)
        home = local / "VelmorinBuilder"
        return home, win_path(home), {}

    yield make
    if moved:
        wine.set_local_appdata()


def unzipped(part):
    """What the part's archive holds, as {name: bytes} of its files."""
    with zipfile.ZipFile(io.BytesIO(part.data)) as z:
        return {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}


@pytest.mark.parametrize("name", NAMES.values(), ids=NAMES.keys())
@pytest.mark.parametrize("kind", ["base", "user"])
def test_install_and_launch_in_a_home_named_outside_the_code_page(kit, wine, release_server, home_named, kind, name):
    home, home_win, env = home_named(kind, name)
    builder = kit.builder_part("1.0")
    docs = kit.part("docs.zip", DOCS, dir="VelmorinBuilder")
    kit.publish("1.0", [builder, docs])

    r = kit.install(env=env)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2), downloading(2, 2), unpacking(2, 2), STARTING]
    version = home / "versions" / "1.0"
    # Every file of both parts, byte for byte, under its own name (the
    # Builder's top folder renamed), and nothing else.
    want = {n.replace("VelmorinBuilder-1.0/", "VelmorinBuilder/", 1): d for n, d in unzipped(builder).items()}
    want.update({"VelmorinBuilder/" + n: d for n, d in DOCS.items()})
    got = {p: (version / p).read_bytes() for p in tree(version) if not p.endswith("/")}
    del got["installed.txt"], got["parts.txt"], got["VelmorinBuilder/VelmorinBuilder.exe.record.json"]
    assert got == want
    assert (home / "versions" / "current.txt").read_bytes() == b"1.0"
    exe = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe")
    first = exe.only_record()
    exe_win = f"{home_win}\\versions\\1.0\\VelmorinBuilder\\VelmorinBuilder.exe"
    assert first.cmdline == f'"{exe_win}" --cli'
    assert first.getenv("VELMORIN_SETUP_BASE") == home_win

    # Without any network: the setup list's address is a closed port, and
    # the release server hears nothing more.
    asked = len(release_server.requests)
    again = kit.install("--cli --launch", env={**env, **OFFLINE})

    assert (again.exit, again.stderr) == (0, b""), again
    assert [rec.cmdline for rec in exe.records()] == [f'"{exe_win}" --cli', f'"{exe_win}" --cli --launch']
    assert exe.records()[1].cwd.rstrip("\\") == exe_win.rsplit("\\", 1)[0]
    assert len(release_server.requests) == asked


@pytest.fixture
def small_drive(wine, tmp):
    """A drive of 2 MiB of its own (a tmpfs mapped to a spare letter); yields
    the letter. Mounting needs root: elsewhere the test cannot run."""
    folder = tmp / "small-drive"
    folder.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"cannot mount a small drive here: {made.stderr.decode(errors='replace').strip()}")
    try:
        with wine.drive(folder) as letter:
            yield folder, letter
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def test_a_tar_failure_that_leaves_the_drive_all_but_full_is_named_as_a_full_drive(kit, wine, small_drive):
    # The run checks the room the part unpacks to before tar starts, so a
    # drive fills under tar only when something else writes there too; tar
    # may then say no more than "Write failed", or nothing. The scripted tar
    # unpacks, says nothing and fails: the drive it leaves with less than
    # 1 MiB free is taken for full.
    folder, letter = small_drive
    home_win = f"{letter}\\{NAMES['cyrillic']}"
    # A few KiB to download, 1.3 MiB to unpack on a drive of 2 MiB.
    builder = kit.builder_part("1.0", extra={"VelmorinBuilder-1.0/data/big.bin": b"\0" * (1300 * 1024)})
    kit.publish("1.0", [builder])
    wine.put_tar("scripted")
    try:
        r = kit.install(env={"VELMORIN_SETUP_BASE": home_win, "VELMORIN_TAR_EXIT": "4"})
    finally:
        wine.put_tar("bsdtar")

    dest = f"{home_win}\\versions\\1.0.part"
    assert (r.exit, r.stderr) == (1, headless_error(drive_full(dest, 0, 1, 1))), r
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1)]
