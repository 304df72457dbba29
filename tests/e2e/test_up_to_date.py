"""Runs against a release that is already installed: the Builder is started
without any part download; --repair asks for the release again, which is
unpacked anew from the archive the install kept; with --cli the setup waits
for it and hands on its exit code, and --launch with an incomplete Builder
goes on to a whole install run."""
import pytest

from harness import REQUIRED, Recorder, install_builder
from install_checks import archives_of, downloads_left
from messages import LOOKING, STARTING, downloading, unpacking

REINSTALL = [LOOKING, downloading(1, 1), unpacking(1, 1), STARTING]
# Installed again from the archive the first run kept in downloads: its
# checksum still matches, so nothing is downloaded.
UNPACKED_AGAIN = [LOOKING, unpacking(1, 1), STARTING]
PART = "VelmorinBuilder-1.0.zip"


def builder(wine, tag="1.0"):
    return Recorder(wine.user_home / "versions" / tag / "VelmorinBuilder" / "VelmorinBuilder.exe")


def run_path(wine, tag="1.0"):
    return wine.user_home_win + f"\\versions\\{tag}\\VelmorinBuilder\\VelmorinBuilder.exe"


def install_release(kit):
    """Release 1.0 published and installed by a first run."""
    rel = kit.publish("1.0", [kit.builder_part("1.0")])
    first = kit.install("--cli")
    assert (first.exit, first.stderr) == (0, b""), first
    return rel


def _no_installed_record(wine):
    (wine.user_home / "versions" / "1.0" / "installed.txt").unlink()


def _required_file_gone(wine):
    (builder(wine).path.parent / REQUIRED[-1]).unlink()


# case -> (change after the first run, arguments, what the Builder's line
#          holds after its path, status lines, Builder records)
# A release installed again gets a new version folder, so the first run's
# record goes with the old one. The part is downloaded once, by the first run.
AGAIN = {
    "up-to-date": (None, "--cli --flag", "--cli --flag", [LOOKING, STARTING], 2),
    # The option's blanks stay where they were.
    "repair": (None, "--cli --repair --flag", "--cli  --flag", UNPACKED_AGAIN, 1),
    "no-installed-record": (_no_installed_record, "--cli --flag", "--cli --flag", UNPACKED_AGAIN, 1),
    "builder-incomplete": (_required_file_gone, "--cli --flag", "--cli --flag", UNPACKED_AGAIN, 1),
}


@pytest.mark.parametrize("case", list(AGAIN))
def test_second_run_of_an_installed_release(kit, wine, release_server, case):
    change, args, rest, lines, records = AGAIN[case]
    rel = install_release(kit)
    if change:
        change(wine)

    r = kit.install(args)

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == lines
    assert len(release_server.requests_for(rel.paths[PART])) == 1
    got = builder(wine).records()
    assert len(got) == records
    assert got[-1].cmdline == f'"{run_path(wine)}" {rest}'
    assert sorted(p.name for p in (wine.user_home / "versions").iterdir()) == ["1.0", "current.txt"]
    assert downloads_left(wine.user_home / "downloads") == archives_of(*rel.parts)


# std -> (what the Builder's standard output and error are, what the run's
#         output and error files hold)
HANDLES = {
    "files": (True, b"from the builder\n"),
    # Without standard handles of its own the setup hands none on, and still
    # waits for the Builder.
    "none": (False, b""),
}


@pytest.mark.parametrize("std", list(HANDLES))
def test_headless_setup_returns_the_builders_exit_code(kit, wine, std):
    present, output = HANDLES[std]
    install_release(kit)
    installed = builder(wine)
    installed.set_exit(7)

    r = kit.install("--cli", {"RECORDER_SAY": "from the builder"}, std=std)

    assert r.exit == 7, r
    assert (r.stdout, r.stderr) == (output, output)
    got = installed.records()[-1]
    assert (got.std["out"]["present"], got.std["err"]["present"]) == (present, present)


def test_launch_of_an_incomplete_builder_installs_the_release(kit, wine, release_server):
    install_builder(wine.build, wine.user_home, tag="0.9", missing=[REQUIRED[-1]])
    # Installed by a setup, which records it before current.txt names it: the
    # update's clean-up may then take it.
    (wine.user_home / "versions" / "0.9" / "installed.txt").write_bytes(b"0.9")
    rel = kit.publish("1.0", [kit.builder_part("1.0")])

    r = kit.install("--cli --launch --flag")

    assert (r.exit, r.stderr) == (0, b""), r
    assert r.status == REINSTALL
    assert len(release_server.requests_for(rel.paths[PART])) == 1
    assert builder(wine).only_record().cmdline == f'"{run_path(wine)}" --cli --launch --flag'
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == b"1.0"
    assert not (wine.user_home / "versions" / "0.9").exists()
