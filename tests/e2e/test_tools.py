"""The test tools themselves: every other test trusts that a command line, an
environment and the standard handles reach a program exactly as written, and
that a recorder copy reports them faithfully. Here the recorder stands in the
setup's own place."""

import pytest

from harness import place_recorder, win_path


@pytest.mark.parametrize(
    "args",
    [
        "",
        "plain words",
        ' \t "quoted  with  spaces" \\"escaped\\" tail\t',
        "x" * 1500,
        "non-ASCII \u00e9\u4e2d\U0001f600",
    ],
    ids=["empty", "words", "blanks-and-quotes", "long", "unicode"],
)
def test_command_line_arrives_exactly(wine, tmp, args):
    rec = place_recorder(wine.build, tmp / "dir with space" / "prog.exe")
    rec.set_exit(0xC0000005)

    result = wine.run(rec.path, args, cwd=tmp)

    assert result.exit == 0xC0000005
    got = rec.only_record()
    assert got.cmdline == f'"{rec.win}"' + (f" {args}" if args else "")
    assert got.cwd == win_path(tmp)


def test_environment_changes_and_handles(wine, tmp):
    rec = place_recorder(wine.build, tmp / "prog.exe")

    result = wine.run(rec.path, env={"RECORDER_SAY": "said \u00e9", "VELMORIN_BUILDER_PORTABLE": "yes",
                                     "TEMP": None})

    got = rec.only_record()
    assert got.getenv("VELMORIN_BUILDER_PORTABLE") == "yes"
    assert got.getenv("TEMP") is None
    assert got.getenv("VELMORIN_SETUP_BASE") is None
    assert got.std["err"]["present"] and got.std["out"]["present"] and got.std["in"]["present"]
    assert result.stdout == result.stderr == "said \u00e9\n".encode()


def test_run_without_standard_handles(wine, tmp):
    rec = place_recorder(wine.build, tmp / "prog.exe")

    wine.run(rec.path, std="none", env={"RECORDER_SAY": "nobody hears this"})

    std = rec.only_record().std
    assert [std[h]["present"] for h in ("in", "out", "err")] == [False, False, False]


def test_mapped_drive_reaches_folder(wine, tmp):
    rec = place_recorder(wine.build, tmp / "mapped" / "sub" / "prog.exe")
    with wine.drive(tmp / "mapped") as letter:
        wine.run(f"{letter}\\sub\\prog.exe", "x", cwd=tmp)
    got = rec.only_record()
    assert got.cmdline == f'"{letter}\\sub\\prog.exe" x'
    assert got.exe == f"{letter}\\sub\\prog.exe"
