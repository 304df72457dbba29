"""The release tooling: velmorin-release writes setup lists that the setup
accepts, refuses what the setup would refuse, and checks a list against its
archives. It is a native program; no Wine needed."""
import hashlib
import os
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
BASE = "https://releases.example/Velmorin/Velmorin/releases/download/2.0"


def run(*args, cwd=None):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, cwd=cwd)


@pytest.fixture
def archives(tmp_path):
    files = {"VelmorinBuilder-2.0.zip": b"builder" * 1000, "VelmorinBuilder-python-3.zip": b"py",
             "extras.zip": b""}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return tmp_path, files


def make_args(folder, out, parts=None, tag="2.0", run_path="VelmorinBuilder/VelmorinBuilder.exe", base=BASE):
    parts = parts or [("VelmorinBuilder-2.0.zip", ".", "VelmorinBuilder-2.0", "VelmorinBuilder"),
                      ("VelmorinBuilder-python-3.zip", "VelmorinBuilder/tools", "-", "-"),
                      ("extras.zip", "VelmorinBuilder\\extras", "-", "-")]
    args = ["make", "--tag", tag, "--run", run_path, "--base", base, "--out", out]
    for archive, d, frm, to in parts:
        args += ["--part", folder / archive, d, frm, to]
    return args


def test_make_writes_the_list_and_check_accepts_it(archives):
    folder, files = archives
    out = folder / "velmorin-setup.txt"
    r = run(*make_args(folder, out))
    assert r.returncode == 0, r.stderr
    sha = {n: hashlib.sha256(d).hexdigest() for n, d in files.items()}
    assert out.read_text() == (
        "tag 2.0\nrun VelmorinBuilder/VelmorinBuilder.exe\n"
        f"part {sha['VelmorinBuilder-2.0.zip']} 7000 . VelmorinBuilder-2.0 VelmorinBuilder {BASE}/VelmorinBuilder-2.0.zip\n"
        f"part {sha['VelmorinBuilder-python-3.zip']} 2 VelmorinBuilder/tools - - {BASE}/VelmorinBuilder-python-3.zip\n"
        f"part {sha['extras.zip']} 0 VelmorinBuilder\\extras - - {BASE}/extras.zip\n")
    r = run("check", out)
    assert r.returncode == 0, r.stderr
    assert "every archive matches" in r.stdout


@pytest.mark.parametrize("change, message", [
    ({"tag": "2/0"}, 'the tag "2/0" is not accepted'),
    ({"tag": ".."}, 'the tag ".." is not accepted'),
    ({"tag": "t" * 128}, "is not accepted"),
    ({"run_path": "../VelmorinBuilder.exe"}, "the run path"),
    ({"run_path": "C:\\x.exe"}, "the run path"),
    ({"base": "http://releases.example/x"}, "refuses a name, checksum or address"),
    ({"parts": [("extras.zip", "../outside", "-", "-")]}, 'part 1: folder "../outside"'),
    ({"parts": [("extras.zip", "a b", "-", "-")]}, 'part 1: folder "a b"'),
    ({"parts": [("extras.zip", ".", "x", "a/b")]}, 'part 1: rename_to "a/b"'),
    ({"parts": [("extras.zip", ".", "..", "b")]}, 'part 1: rename_from ".."'),
    ({"parts": [("extras.zip", ".", "-", "-")] * 17}, "at most 16 parts"),
    ({"parts": [("missing.zip", ".", "-", "-")]}, "cannot read"),
])
def test_make_refuses_what_the_setup_refuses(archives, change, message):
    folder, _ = archives
    out = folder / "velmorin-setup.txt"
    kw = dict(change)
    r = run(*make_args(folder, out, **kw))
    assert r.returncode == 1
    assert message in r.stderr
    assert not out.exists() and not (folder / "velmorin-setup.txt.tmp").exists()


def test_check_finds_changed_archives(archives):
    folder, _ = archives
    out = folder / "velmorin-setup.txt"
    assert run(*make_args(folder, out)).returncode == 0
    (folder / "VelmorinBuilder-python-3.zip").write_bytes(b"pz")
    (folder / "extras.zip").unlink()
    r = run("check", out)
    assert r.returncode == 1
    assert "part 2: " in r.stderr and "another SHA-256" in r.stderr
    assert "part 3: cannot read" in r.stderr


def test_check_refuses_a_hand_edited_list(tmp_path):
    bad = tmp_path / "velmorin-setup.txt"
    bad.write_text("tag 1.0\nrun r\npart " + "A" * 64 + " 1 . - - https://h/x.zip\n")
    r = run("check", bad)
    assert r.returncode == 1
    assert "refuses a name, checksum or address" in r.stderr


def test_usage(tmp_path):
    assert run().returncode == 2
    assert run("make", "--tag", "1").returncode == 2


def test_a_list_written_by_the_tool_installs(kit, wine, tmp_path):
    """What the tool writes is what the setup reads: a release published with
    its list installs and starts the Builder."""
    tag = "3.0"
    parts = [kit.builder_part(tag), kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"py"})]
    for p in parts:
        (tmp_path / p.name).write_bytes(p.data)
    out = tmp_path / "velmorin-setup.txt"
    args = ["make", "--tag", tag, "--run", "VelmorinBuilder/VelmorinBuilder.exe",
            "--base", kit.server.url(f"/Velmorin/Velmorin/releases/download/{tag}"), "--out", out,
            "--part", tmp_path / parts[0].name, ".", f"VelmorinBuilder-{tag}", "VelmorinBuilder",
            "--part", tmp_path / parts[1].name, "VelmorinBuilder/tools", "-", "-"]
    assert run(*args).returncode == 0
    files = {p.name: p.data for p in parts}
    files["velmorin-setup.txt"] = out.read_bytes()
    kit.server.put_release(tag, files)

    r = kit.install(f"--cli --tag {tag}")

    assert r.exit == 0, r
    version = wine.user_home / "versions" / tag
    assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"py"
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == tag.encode()
    assert (version / "VelmorinBuilder" / "VelmorinBuilder.exe.record.json").exists()
