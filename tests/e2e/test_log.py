"""The support log: every run appends what it did to setup.log in the home,
one line per event with the UTC time and the process id; a failure tells the
user where the log is; and the log never changes how a run ends."""
import os
import re
import subprocess

import pytest

from harness import Recorder, headless_error, unlock_tree, win_path
from install_checks import Home, archives_of, downloads_left
from messages import HOME_UNAVAILABLE, MIB, SETUP_CAPTION, download_failed
from release_server import status

LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (\d+) (.*)")
# The first line of every log the setup makes: what makes the file the setup's.
MARK = b"VelmorinBuilder-Setup support log (each line: UTC time, process id, event)\n"
# Lines as a common logger writes them, which look like the setup's.
LOOK_ALIKE = b"2026-01-01T00:00:00.000Z 1 my own logger's line\n"


def log_lines(path):
    """The log's events: (pid, text) each, after the mark; every line must be
    whole."""
    data = path.read_bytes()
    assert data.startswith(MARK), data[:100]
    text = data[len(MARK):].decode("utf-8")
    assert text.endswith("\n")
    events = []
    for line in text.splitlines():
        got = LINE.fullmatch(line)
        assert got, line
        events.append((int(got.group(2)), got.group(3)))
    return events


def texts(path):
    return [text for _, text in log_lines(path)]


def test_a_run_with_a_503_then_an_answer_logs_both_the_checksum_and_tar(kit, wine, release_server):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    release_server.fault(rel.paths[builder.name], status(503))

    r = kit.install()

    assert (r.exit, r.stderr) == (0, b""), r
    got = texts(home.path / "setup.log")
    address = release_server.url(rel.paths[builder.name])
    assert got[0].startswith(f"VelmorinBuilder-Setup 1.0.0 at {win_path(kit.setup())}, install, headless; "
                             "arguments: --cli")
    assert got[1] == f"home {home.win}: the per-user home, the setup's own folder in the user's profile"
    assert "setup list: tag 1.0, run VelmorinBuilder/VelmorinBuilder.exe, 1 part" in got
    failed = [t for t in got if t.startswith(f"GET {address}: 503, ")]
    # The next attempt goes through the release API's address.
    took = [t for t in got if re.fullmatch(rf"GET \S+: 200, {builder.size} bytes in \d+ ms", t)]
    assert len(failed) == 1 and len(took) == 1 and got.index(failed[0]) < got.index(took[0]), got
    assert f"part 1 of 1: downloaded, checksum {builder.sha256} matches" in got
    tar = [t for t in got if t.startswith("tar: ")]
    assert len(tar) == 1 and tar[0].endswith(" exited with 0"), tar
    assert tar[0].startswith('tar: "C:\\windows\\system32\\tar.exe" -xf ')
    assert f"published {home.win}\\versions\\1.0.part as {home.win}\\versions\\1.0" in got
    assert "current.txt names 1.0 now (before: none)" in got
    assert got[-2:] == [f"started {home.builder_exe_win('1.0')} with --cli", "the Builder ended with 0"]


def test_a_failed_run_ends_its_log_with_its_message_and_names_the_log(kit, wine, release_server):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    release_server.fault(rel.paths[builder.name], status(404))

    r = kit.install()

    message = download_failed(1, 1)
    # Headless, standard error holds the one line; the log is where README
    # says.
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    log = home.path / "setup.log"
    assert texts(log)[-1] == f"failed: {message}"

    # With a window, the box says the same below its message.
    release_server.fault(rel.paths[builder.name], status(404))
    pending = kit.start("")
    box = wine.dismiss(SETUP_CAPTION)
    pending.wait()
    assert (box["text"], box["details"]) == (message, f"{home.win}\\setup.log")


def test_a_run_without_a_home_logs_in_the_temporary_folder(kit, wine):
    # A run told it is portable never falls back to the per-user home.
    r = kit.install(env={"VELMORIN_BUILDER_PORTABLE": "1"})

    assert (r.exit, r.stderr) == (1, headless_error(HOME_UNAVAILABLE)), r
    assert texts(wine.temp_log)[-2:] == ["no usable home", f"failed: {HOME_UNAVAILABLE}"]




# (A read-only attribute stops no write here: the tests run as root.)
@pytest.mark.parametrize("state", ["over-1-mib", "immutable"])
def test_the_log_never_changes_how_a_run_ends(kit, wine, release_server, state):
    home = Home("user", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])
    home.path.mkdir(parents=True, exist_ok=True)
    log = home.path / "setup.log"
    old = MARK + b"2026-01-01T00:00:00.000Z 1 an older run\n" * (MIB * 3 // 2 // 40)
    log.write_bytes(old)
    if state == "immutable":
        subprocess.run(["chattr", "+i", str(log)], check=True)
    try:
        r = kit.install()
    finally:
        unlock_tree(home.path)

    assert (r.exit, r.stderr) == (0, b""), r
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    if state == "over-1-mib":
        # The older lines went to setup.log.1 whole; the new log holds this run.
        assert (home.path / "setup.log.1").read_bytes() == old
        assert texts(log)[0].startswith("VelmorinBuilder-Setup 1.0.0 ")
        assert log.stat().st_size < MIB
    else:
        assert log.read_bytes() == old


def test_two_runs_on_one_home_append_whole_lines(kit, wine, release_server):
    home = Home("user", kit, wine)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    # The first run's download fails for a while, so the second waits for it.
    release_server.fault(rel.paths[builder.name], *[status(503)] * 3)

    first = kit.start()
    second = kit.start()
    results = [first.wait(), second.wait()]

    assert [r.exit for r in results] == [0, 0], results
    events = log_lines(home.path / "setup.log")
    pids = {pid for pid, _ in events}
    assert len(pids) == 2
    for pid in pids:
        mine = [text for p, text in events if p == pid]
        assert mine[0].startswith("VelmorinBuilder-Setup 1.0.0 ") and mine[-1] == "the Builder ended with 0"


def test_a_setup_log_of_the_user_own_in_a_home_chosen_by_hand_is_left_alone(kit, wine, tmp):
    home = tmp / "chosen"
    home.mkdir()
    mine = b"my own notes\n" * (MIB // 8)
    older = b"older notes of mine\n"
    (home / "setup.log").write_bytes(mine)
    (home / "setup.log.1").write_bytes(older)
    kit.publish("1.0", [kit.builder_part("1.0")])

    r = kit.install(env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (r.exit, r.stderr) == (0, b""), r
    assert (home / "versions" / "current.txt").read_bytes() == b"1.0"
    assert ((home / "setup.log").read_bytes(), (home / "setup.log.1").read_bytes()) == (mine, older)


def user_file(folder, name, data):
    path = folder / name
    path.write_bytes(data)
    return path


# A setup.log (and setup.log.1) in a home chosen by hand that the setup did
# not make: lines that look like the setup's, an empty file, a hard link or a
# symbolic link to a log of the user's elsewhere.
LOG_CASES = {
    "look-alike": lambda home, outside: (user_file(home, "setup.log", LOOK_ALIKE * (MIB // len(LOOK_ALIKE) + 1)),
                                         user_file(home, "setup.log.1", LOOK_ALIKE)),
    "empty": lambda home, outside: user_file(home, "setup.log", b""),
    "hard": lambda home, outside: os.link(user_file(outside, "notes.log", LOOK_ALIKE), home / "setup.log"),
    "symbolic": lambda home, outside: os.symlink(user_file(outside, "notes.log", LOOK_ALIKE), home / "setup.log"),
    "hard-older": lambda home, outside: os.link(user_file(outside, "notes.log", MARK + LOOK_ALIKE),
                                                home / "setup.log"),
}


@pytest.mark.parametrize("case", list(LOG_CASES))
def test_a_setup_log_the_setup_did_not_make_is_left_alone_and_the_lines_go_to_the_temporary_folder(kit, wine, tmp,
                                                                                                   case):
    home, outside = tmp / "chosen", tmp / "outside"
    home.mkdir()
    outside.mkdir()
    LOG_CASES[case](home, outside)
    before = {p: (os.path.islink(p), p.read_bytes()) for p in list(home.iterdir()) + list(outside.iterdir())}
    builder = kit.builder_part("1.0")
    kit.publish("1.0", [builder])

    r = kit.install(env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (r.exit, r.stderr) == (0, b""), r
    assert {p: (os.path.islink(p), p.read_bytes()) for p in before} == before
    assert sorted(p.name for p in home.iterdir()) == sorted([p.name for p in before if p.parent == home] +
                                                             ["downloads", "versions"])
    assert downloads_left(home / "downloads") == archives_of(builder)
    assert (home / "versions" / "current.txt").read_bytes() == b"1.0"
    assert Recorder(home / "versions" / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran
    got = texts(wine.temp_log)
    assert got[-1] == "the Builder ended with 0"
    assert "current.txt names 1.0 now (before: none)" in got


def test_a_full_log_that_meets_a_setup_log_1_of_the_user_starts_anew(kit, wine, tmp):
    home = tmp / "chosen"
    home.mkdir()
    full = MARK + b"2026-01-01T00:00:00.000Z 1 an older run\n" * (MIB // 40 + 1)
    (home / "setup.log").write_bytes(full)
    (home / "setup.log.1").write_bytes(LOOK_ALIKE)
    kit.publish("1.0", [kit.builder_part("1.0")])

    r = kit.install(env={"VELMORIN_SETUP_BASE": win_path(home)})

    assert (r.exit, r.stderr) == (0, b""), r
    assert (home / "setup.log.1").read_bytes() == LOOK_ALIKE
    got = texts(home / "setup.log")
    assert got[0].startswith("VelmorinBuilder-Setup 1.0.0 ") and got[-1] == "the Builder ended with 0", got
    assert (home / "setup.log").stat().st_size < MIB


def test_a_failure_box_names_the_log_that_was_written(kit, wine, release_server, tmp):
    home = tmp / "chosen"
    home.mkdir()
    (home / "setup.log").write_bytes(LOOK_ALIKE)
    builder = kit.builder_part("1.0")
    rel = kit.publish("1.0", [builder])
    env = {"VELMORIN_SETUP_BASE": win_path(home)}
    message = download_failed(1, 1)

    release_server.fault(rel.paths[builder.name], status(404))
    pending = kit.start("", env=env)
    box = wine.dismiss(SETUP_CAPTION)
    pending.wait()
    temp_log = wine.temp_win.rstrip("\\") + "\\VelmorinBuilder-Setup.log"
    assert (box["text"], box["details"]) == (message, temp_log)
    assert texts(wine.temp_log)[-1] == f"failed: {message}"

    # With no file the setup's to write to, the box names none.
    kept = wine.temp_log.read_bytes()
    wine.temp_log.write_bytes(LOOK_ALIKE)
    try:
        release_server.fault(rel.paths[builder.name], status(404))
        pending = kit.start("", env=env)
        box = wine.dismiss(SETUP_CAPTION)
        pending.wait()
        assert (box["text"], box["details"]) == (message, None)
        assert wine.temp_log.read_bytes() == LOOK_ALIKE
    finally:
        wine.temp_log.write_bytes(kept)
    assert (home / "setup.log").read_bytes() == LOOK_ALIKE
