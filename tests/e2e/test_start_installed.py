"""The installed version one click away. A window-mode run with a whole
version installed that holds no usable setup list 5 s after it began asking
shows "Start Velmorin Builder <tag>" below the bar; a click starts that
Builder as --launch does and ends the run with 0, leaving the home as it was
but the log. A run that fails asks in its box whether to start the installed
one instead. Headless runs keep their one line and their exit codes."""
import subprocess
from datetime import datetime

import pytest

from harness import REPO, Recorder, answer_box, headless_error, win_path, window_button
from install_checks import Home
from messages import NOT_SIGNED, OFFLINE, OFFLINE_UNREACHABLE, SECURE_CHANNEL, SETUP_CAPTION, untrusted
from relay import Relay
from release_server import ReleaseServer, stall, status
from robust_checks import snapshot
from test_signed_lists import SignedKit

LIST = "/Velmorin/Velmorin/releases/download/nightly/velmorin-setup.txt"
OFFER = "no setup list 5 s after asking for it: the window offers the installed Builder 1.1"


@pytest.fixture
def signed(wine, release_server, tmp, system_tar):
    return SignedKit(wine, release_server, tmp)


def installed_11(kit, wine):
    """The per-user home with 1.1 installed by the setup itself; its Builder
    is the recorder."""
    home = Home("user", kit, wine)
    kit.publish("1.1", [kit.builder_part("1.1")])
    assert kit.install().exit == 0
    builder = Recorder(home.versions / "1.1" / "VelmorinBuilder" / "VelmorinBuilder.exe")
    builder.record_file.unlink()
    return home, builder


def home_now(home):
    # The recorder writes what it received beside itself.
    return snapshot(home.path, skip=("setup.log", "versions/1.1/VelmorinBuilder/VelmorinBuilder.exe.record.json"))


def log_time(home, text):
    """The time of the log's last line that ends with text."""
    for line in reversed((home.path / "setup.log").read_text(encoding="utf-8").splitlines()):
        if line.endswith(" " + text):
            return datetime.strptime(line.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    raise AssertionError(f"no log line {text!r}")


def launch_record(kit, home, builder, env=None):
    """What --launch hands the same Builder from the same home, with the
    same variables set."""
    assert kit.install("--launch", env=env).exit == 0
    rec = builder.wait_record()
    builder.record_file.unlink()
    return rec


def same_start(got, want):
    """The Builder started as --launch starts it: program, folder, standard
    handles and environment (the status log's name is the run's own)."""
    def env(rec):
        return {k: v for k, v in rec.env.items() if k.upper() != "VELMORIN_STATUS_LOG"}
    assert (got.exe, got.cwd, got.std, env(got)) == (want.exe, want.cwd, want.std, env(want))


def screenshot(wine, window, name):
    """The window as a person sees it, kept in artifacts/."""
    shot = REPO / "artifacts" / name
    shot.parent.mkdir(exist_ok=True)
    left, top, right, bottom = window["rect"]
    subprocess.run(["import", "-display", wine.env["DISPLAY"], "-window", "root", "-crop",
                    f"{right - left}x{bottom - top}+{left}+{top}", str(shot)], check=False)


def slow_failing_server(kit, release_server):
    """A server that answers 503 to every request for the list, each answer
    a second on its way: the run is still trying when 5 s have passed."""
    relay = Relay(release_server.port, delay_ms=500).start()
    release_server.fault(LIST, *[status(503)] * 40)
    release_server.fault(ReleaseServer.api_path("nightly"), *[status(503)] * 40)
    return relay, {"VELMORIN_SETUP_LIST": relay.url(LIST)}


@pytest.mark.parametrize("why", ["no-answer-yet", "server-failing"])
def test_no_list_after_5_s_offers_the_installed_builder(kit, wine, release_server, why):
    home, builder = installed_11(kit, wine)
    relay = None
    if why == "no-answer-yet":
        release_server.fault(LIST, stall(60))
        env = {}
    else:
        relay, env = slow_failing_server(kit, release_server)
    want = launch_record(kit, home, builder, env)
    before = home_now(home)
    try:
        pending = kit.start("", env=env)
        first = wine.inspect("find", "VelmorinSetup", "-", "30000")
        shown = window_button(wine)
        if shown:
            screenshot(wine, shown, f"progress-window-start-installed-{why}.png")
        clicked = window_button(wine, click=True)
        result = pending.wait()
    finally:
        if relay:
            relay.stop()

    # Before the 5 s: the window as ever, its status line and its bar.
    assert [c["class"].lower() for c in first["window"]["children"]] == ["static", "msctls_progress32"], first
    assert shown is not None, result
    assert shown["button"]["text"] == "Start Velmorin Builder 1.1"
    assert shown["button"]["visible"] is True
    # Below the bar, inside the window that grew to hold it.
    text, bar, button = shown["children"]
    assert button["rect"][1] >= bar["rect"][3] and button["rect"][3] <= shown["rect"][3]
    assert shown["rect"][3] - shown["rect"][1] > first["window"]["rect"][3] - first["window"]["rect"][1]
    assert clicked["closed"] is True
    assert (result.exit, result.stderr) == (0, b""), result
    rec = builder.only_record()
    assert rec.cmdline == f'"{win_path(builder.path)}" '
    same_start(rec, want)
    assert home_now(home) == before
    # Offered 5 s after the list was asked for, which comes after the run's
    # first line.
    began = [line for line in (home.path / "setup.log").read_text(encoding="utf-8").splitlines()
             if " VelmorinBuilder-Setup " in line and ", install; arguments: " in line][-1]
    began_at = datetime.strptime(began.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    assert (log_time(home, OFFER) - began_at).total_seconds() >= 5.0
    assert log_time(home, OFFER) <= log_time(home, "the user chose to start the installed Builder 1.1")


def test_a_list_in_time_shows_no_button(kit, wine, release_server):
    home, builder = installed_11(kit, wine)
    part = kit.builder_part("1.2")
    rel = kit.publish("1.2", [part])
    # The list comes at once; the part takes its time, so the window stays.
    release_server.fault(rel.paths[part.name], stall(8))
    pending = kit.start("")
    first = wine.inspect("find", "VelmorinSetup", "-", "30000")
    late = wine.inspect("wait-child", "VelmorinSetup", "Button", "7000")
    result = pending.wait()

    assert first["found"] and not late["found"], late
    assert result.exit == 0, result
    assert not builder.ran
    assert Recorder(home.versions / "1.2" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran


@pytest.mark.parametrize("answer", ["yes", "no"])
@pytest.mark.parametrize("why", ["offline", "signature-refused", "certificate-not-trusted"])
def test_a_failure_asks_to_start_the_installed_builder(kit, signed, wine, flawed_servers, why, answer):
    home, builder = installed_11(kit, wine)
    if why == "offline":
        runner, env, message = kit, OFFLINE, OFFLINE_UNREACHABLE
    elif why == "certificate-not-trusted":
        # A network that intercepts secure connections: its certificate ends
        # the attempts at once, and the box still offers what is installed.
        srv = flawed_servers["untrusted"]
        runner, env = kit, {"VELMORIN_SETUP_LIST": srv.url("/velmorin-setup.txt")}
        message = untrusted("localhost", SECURE_CHANNEL)
    else:
        # An unsigned list, which the signed build refuses.
        signed.publish("1.2", [signed.builder_part("1.2")])
        runner, env, message = signed, {}, NOT_SIGNED
    want = launch_record(kit, home, builder, env)
    before = home_now(home)
    pending = runner.start("", env=env)
    box = answer_box(wine, SETUP_CAPTION, answer)
    result = pending.wait()

    assert box is not None, result
    assert (box["text"], box["details"]) == (message, f"{home.win}\\setup.log")
    assert box["question"] == "Start the installed Velmorin Builder 1.1 instead?"
    assert box["buttons"] == ["&Yes", "&No"]
    assert box["closed"] is True
    if answer == "yes":
        assert (result.exit, result.stderr) == (0, b""), result
        rec = builder.only_record()
        assert rec.cmdline == f'"{win_path(builder.path)}" '
        same_start(rec, want)
    else:
        assert (result.exit, builder.ran) == (1, False), result
    assert home_now(home) == before


def test_headless_runs_keep_their_line_and_code(kit, wine):
    home, builder = installed_11(kit, wine)
    result = kit.install("--cli", env=OFFLINE)

    assert (result.exit, result.stderr) == (1, headless_error(OFFLINE_UNREACHABLE)), result
    assert not builder.ran


# The product exe keeps the real origin and the real retry waits (3, 6, 12
# ... s), so a list that cannot come leaves it between attempts at 5 s, where
# the test build's short waits would have ended the run with its box: the
# real release server, which this machine cannot reach; a closed port; a
# server that answers 503 every time.
PRODUCT_NO_LIST = {
    "release-server-unreachable": {},
    "closed-port": OFFLINE,
    "server-503": {"VELMORIN_SETUP_LIST": None},
}
# How late the button may come after its 5 s: the window's thread under Wine.
OFFER_MARGIN_S = 1.5


def run_began(home):
    """The time of the last run's first line in the support log."""
    began = [line for line in (home.path / "setup.log").read_text(encoding="utf-8").splitlines()
             if " VelmorinBuilder-Setup " in line and ", install; arguments: " in line][-1]
    return datetime.strptime(began.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")


@pytest.mark.parametrize("why", list(PRODUCT_NO_LIST))
def test_the_product_offers_the_installed_builder_with_its_real_waits(kit, wine, release_server, tmp, why):
    home, builder = installed_11(kit, wine)
    env = dict(PRODUCT_NO_LIST[why])
    if why == "server-503":
        release_server.fault(LIST, *[status(503)] * 10)
        env["VELMORIN_SETUP_LIST"] = release_server.url(LIST)
    product = wine.place_setup(tmp / "product", which="product")
    assert wine.run(product, "--launch", env=env).exit == 0
    want = builder.wait_record()
    builder.record_file.unlink()
    before = home_now(home)
    asked_before = len(release_server.requests_for(LIST))
    pending = wine.start(product, "", env=env)
    first = wine.inspect("find", "VelmorinSetup", "-", "30000")
    clicked = window_button(wine, click=True)
    result = pending.wait()

    assert [c["class"].lower() for c in first["window"]["children"]] == ["static", "msctls_progress32"], first
    assert clicked is not None, result
    assert clicked["button"]["text"] == "Start Velmorin Builder 1.1"
    assert clicked["closed"] is True
    assert (result.exit, result.stderr) == (0, b""), result
    rec = builder.only_record()
    assert rec.cmdline == f'"{win_path(builder.path)}" '
    same_start(rec, want)
    assert home_now(home) == before
    offered = (log_time(home, OFFER) - run_began(home)).total_seconds()
    assert 5.0 <= offered <= 5.0 + OFFER_MARGIN_S, offered
    assert log_time(home, OFFER) <= log_time(home, "the user chose to start the installed Builder 1.1")
    asked = release_server.requests_for(LIST)[asked_before:]
    if why == "server-503":
        # Asked at once and again 3 s later, answered 503 both times.
        assert [r.status for r in asked] == [503, 503], asked
        assert 3.0 <= asked[1].time - asked[0].time < 5.0, asked
    else:
        assert asked == []
