"""The progress window of a real run, seen from another program in the same
Wine session: shown in window mode while the setup works, never shown after
--cli. A screenshot of it is kept in artifacts/ for a person to look at."""
import random
import subprocess

import pytest

from harness import REPO, headless_error
from install_checks import Home
from messages import HOME_SPOILED, LOOKING, MIB, NO_SETUP_FILES, SETUP_CAPTION, downloading
from release_server import stall

SCREEN = (1280, 1024)  # the test X server's screen
WS_CLIPSIBLINGS = 0x04000000  # added by the system to every top-level window
WS_VISIBLE = 0x10000000
PBS_MARQUEE = 0x08


def _stalled_run(kit, args, seconds=6):
    """A run that waits on the server for its setup list, so the window stays up."""
    rel = kit.publish("1.0", [kit.builder_part("1.0")])
    kit.server.fault("/Velmorin/Velmorin/releases/download/nightly/velmorin-setup.txt", stall(seconds))
    return rel, kit.start(args)


def test_window_while_the_setup_works(kit, wine):
    _, pending = _stalled_run(kit, "")
    # The window opens with its own first text; wait for the worker's line.
    for _ in range(20):
        found = wine.inspect("find", "VelmorinSetup", "-", "30000")
        assert found["found"], found
        w = found["window"]
        if w["children"] and w["children"][0]["text"] != "Starting...":
            break
    shot = REPO / "artifacts" / "progress-window.png"
    shot.parent.mkdir(exist_ok=True)
    left, top, right, bottom = w["rect"]
    subprocess.run(["import", "-display", wine.env["DISPLAY"], "-window", "root", "-crop",
                    f"{right - left}x{bottom - top}+{left}+{top}", str(shot)], check=False)
    result = pending.wait()

    assert w["text"] == SETUP_CAPTION
    assert w["visible"] is True
    assert w["style"] & 0xFFFF0000 & ~(WS_CLIPSIBLINGS | WS_VISIBLE) == 0xCA0000
    assert (right - left, bottom - top) == (460, 140)
    assert (left, top) == ((SCREEN[0] - 460) // 2, (SCREEN[1] - 140) // 2)
    text, bar = w["children"]
    assert text["class"].lower() == "static" and text["text"] == LOOKING
    assert bar["class"].lower() == "msctls_progress32" and bar["style"] & PBS_MARQUEE
    # Child positions relative to the window's client area: the caption and
    # the frame sit above and left of it.
    cl, ct = left + (right - left - w["client"][0]) // 2, bottom - (right - left - w["client"][0]) // 2 - w["client"][1]
    assert (text["rect"][0] - cl, text["rect"][1] - ct) == (16, 16)
    assert (text["rect"][2] - text["rect"][0], text["rect"][3] - text["rect"][1]) == (412, 22)
    assert (bar["rect"][0] - cl, bar["rect"][1] - ct) == (16, 48)
    assert (bar["rect"][2] - bar["rect"][0], bar["rect"][3] - bar["rect"][1]) == (412, 20)
    assert result.exit == 0, result
    assert shot.exists()


def test_bar_shows_the_percentage_that_arrived_while_the_server_holds_the_rest(kit, wine):
    part = kit.part("big.zip", {"big.bin": random.Random(5).randbytes(4 * MIB)}, dir="extras/big")
    rel = kit.publish("1.0", [part, kit.builder_part("1.0")])
    # 1.5 MiB of the part's 4 MiB (37.5 %) come, then nothing for a while:
    # the last percentage must show while nothing more arrives.
    kit.server.fault(rel.paths[part.name], stall(10, after=3 * MIB // 2))
    held = (downloading(1, 2, 4), False, 37)
    pending = kit.start("")
    seen = []
    for _ in range(40):
        found = wine.inspect("find", "VelmorinSetup", "-", "30000")
        if not found["found"]:
            break
        text, bar = found["window"]["children"]
        seen.append((text["text"], bool(bar["style"] & PBS_MARQUEE), bar["progress"]["pos"]))
        if seen[-1] == held:
            break
    result = pending.wait()

    assert held in seen, seen
    assert result.exit == 0, result


def test_window_is_never_shown_after_cli(kit, wine):
    _, pending = _stalled_run(kit, "--cli")
    found = wine.inspect("find", "VelmorinSetup", "-", "30000")
    result = pending.wait()
    assert found["found"], found
    assert found["window"]["visible"] is False
    assert result.exit == 0, result


def test_windowed_run_that_fails_shows_its_message_over_the_window_and_exits_1(kit, wine):
    # No release published: the setup list's 404 ends the run.
    pending = kit.start("")
    found = wine.inspect("find", "VelmorinSetup", "-", "30000")
    box = wine.dismiss(SETUP_CAPTION)
    result = pending.wait()

    assert found["found"], found
    assert box is not None, result
    assert box["text"] == NO_SETUP_FILES
    # Owned by the progress window, which closes once the box is answered.
    assert box["owner"] == found["window"]["hwnd"]
    assert (result.exit, result.stderr) == (1, b""), result
    assert not wine.inspect("find", "VelmorinSetup", "-", "500")["found"]


def test_marker_spoiled_during_the_repair_pause_stops_the_worker(kit, wine):
    home = Home("portable", kit, wine)
    kit.publish("1.0", [kit.builder_part("1.0")])
    assert kit.install(home.args()).exit == 0
    before = len(kit.server.requests)
    pending = kit.start(home.args("--cli --repair"))
    # The window exists once the home was found and the worker started; the
    # worker then waits 2000 ms before it checks the home again.
    found = wine.inspect("find", "VelmorinSetup", "-", "30000")
    (home.path / ".velmorin-portable").write_bytes(b"spoiled")
    result = pending.wait()

    assert found["found"], found
    assert (result.exit, result.stderr) == (1, headless_error(HOME_SPOILED)), result
    # Stopped before the setup list was asked for.
    assert kit.server.requests[before:] == []
