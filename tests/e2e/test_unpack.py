"""Unpacking with the system tar (bsdtar in the prefix's system32, as Windows
ships it; the scripted tar of tests/tools where a test needs a failure that
bsdtar cannot be made to give), the renaming of unpacked top folders, and the
test of the staged Builder before anything is published."""
from pathlib import Path

import pytest

from harness import headless_error
from install_checks import Home, installed_by_hand, tree
from messages import LOOKING, downloading, tar_failure, unpacking

# What the scripted tar writes before the name of an entry it refuses.
REFUSAL = "tar: Refusing to extract a path outside the destination: "


def letters(n):
    """The text that the scripted tar writes for VELMORIN_TAR_STDERR=n."""
    return "".join(chr(ord("a") + i % 26) for i in range(n))


# Enough letters that the refused name's first "é" (two bytes in UTF-8)
# starts at the 511th byte, the last one kept.
_LEAD = 510 - len(REFUSAL) - len("../")

CASES = {
    "600 bytes of stderr": ({"VELMORIN_TAR_EXIT": "3", "VELMORIN_TAR_STDERR": "600"}, None, 3, letters(511)),
    "no stderr": ({"VELMORIN_TAR_EXIT": "-1"}, None, 4294967295, ""),
    "cut inside a character": ({"VELMORIN_TAR_STDERR": str(_LEAD)}, "../" + "é" * 40, 2,
                               letters(_LEAD) + REFUSAL + "../" + "\ufffd"),
    "exit 0 with stderr": ({"VELMORIN_TAR_STDERR": "700"}, None, 0, None),
}


@pytest.mark.parametrize("env, entry, code, excerpt", CASES.values(), ids=CASES.keys())
def test_tar_failure_message(kit, wine, scripted_tar, env, entry, code, excerpt):
    home = Home("user", kit, wine)
    tools = kit.part("tools.zip", {entry or "t.txt": b"t"}, dir="extras/tools")
    kit.publish("1.0", [tools, kit.builder_part("1.0")])

    r = kit.install(env=env)

    if code == 0:
        assert (r.exit, r.stderr) == (0, b""), r
        assert (home.versions / "1.0" / "extras" / "tools" / "t.txt").read_bytes() == b"t"
        return
    archive, dest = home.archive_win(tools), home.staging_win("1.0", "extras/tools")
    assert (r.exit, r.stderr) == (1, headless_error(tar_failure(1, 2, archive, dest, excerpt, code)))
    assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2)]
    # The verified archive stays for the next run; nothing was published.
    assert home.archive(tools).read_bytes() == tools.data
    assert sorted(p.name for p in home.versions.iterdir()) == ["1.0.part"]


def test_the_system_tar_is_bsdtar(wine, system_tar):
    # The tar that every other run here unpacks with is the real one.
    _, out = wine.wine([system_tar, "--version"])
    assert out.decode().startswith("bsdtar 3.") and " - libarchive 3." in out.decode(), out


def test_missing_tar_asks_for_a_system_repair(kit, wine, system_tar):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])
    aside = Path(str(system_tar) + ".aside")
    system_tar.rename(aside)
    try:
        r = kit.install()
    finally:
        aside.rename(system_tar)

    message = ("Windows' tar.exe was not found (Windows error 2).\nOpen Command Prompt as administrator and run:\n"
               "DISM /Online /Cleanup-Image /RestoreHealth\nAfter DISM succeeds, run:\nsfc /scannow\nThen restart "
               f"Windows and run setup again.\nArchive: {home.archive_win(builder)}\n"
               f"Destination: {home.staging_win('1.0')}")
    assert (r.exit, r.stderr) == (1, headless_error(message))
    assert home.archive(builder).read_bytes() == builder.data


RENAMES = {
    # Both names come out of the archive: the unpacked folder keeps its name.
    "target already there": ({"pack-1/a.txt": b"a", "pack/b.txt": b"b"}, None,
                             ["pack-1/", "pack-1/a.txt", "pack/", "pack/b.txt"]),
    "source not in the archive": ({"other/a.txt": b"a"},
                                  "Could not set up part 2 of 2 (renaming pack-1, Windows error 2).",
                                  ["other/", "other/a.txt"]),
}


@pytest.mark.parametrize("files, error, unpacked", RENAMES.values(), ids=RENAMES.keys())
def test_rename_of_an_unpacked_folder(kit, wine, files, error, unpacked):
    home = Home("user", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0"), kit.part("data.zip", files, "extras", "pack-1", "pack")])

    r = kit.install()

    if error is None:
        assert (r.exit, r.stderr) == (0, b""), r
        assert tree(home.versions / "1.0" / "extras") == unpacked
    else:
        assert (r.exit, r.stderr) == (1, headless_error(error))
        assert sorted(p.name for p in home.versions.iterdir()) == ["1.0.part"]
        assert tree(home.versions / "1.0.part" / "extras") == unpacked


def test_incomplete_builder_is_not_published(kit, wine):
    home = Home("user", kit, wine)
    old = installed_by_hand(wine.build, home, "1.0")
    kit.publish("2.0", [kit.builder_part("2.0", missing=("wpfgfx_cor3.dll",))])

    r = kit.install()

    staging = home.staging_win("2.0")
    message = (f"The Builder or its self-contained .NET runtime is incomplete after unpacking "
               f"({staging}\\VelmorinBuilder\\VelmorinBuilder.exe). Your antivirus may have quarantined files from "
               f"{staging}. Check its quarantine/history, then run the setup again. No complete installation was "
               f"published.")
    assert (r.exit, r.stderr) == (1, headless_error(message))
    assert r.status == [LOOKING, downloading(1, 1), unpacking(1, 1)]
    assert sorted(p.name for p in home.versions.iterdir()) == ["1.0", "2.0.part", "current.txt"]
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    assert (home.versions / "1.0" / "installed.txt").read_bytes() == b"1.0"
    assert old.path.exists() and not old.ran
