"""Install runs end to end: the test build fetches a release from the local
server, unpacks it with the stand-in tar and starts the installed Builder."""
from pathlib import Path

from harness import Recorder
from releases import RUN


def tree(root):
    root = Path(root)
    return sorted(str(p.relative_to(root)).replace("\\", "/") + ("/" if p.is_dir() else "")
                  for p in root.rglob("*"))


def test_first_install_into_an_empty_per_user_home(kit, wine):
    parts = [kit.builder_part("1.0"),
             kit.part("tools.zip", {"a/x.txt": b"x" * 5000}, dir="VelmorinBuilder/tools"),
             kit.part("VelmorinBuilder-python-3.zip", {"python/python.exe": b"py"}, dir="VelmorinBuilder\\tools")]
    kit.publish("1.0", parts)
    home = wine.user_home
    r = kit.install("--cli --flag")
    assert r.exit == 0, r
    version = home / "versions" / "1.0"
    assert (home / "versions" / "current.txt").read_bytes() == b"1.0"
    assert not (home / "versions" / "previous.txt").exists()
    assert not (home / "downloads").exists()
    assert (version / "installed.txt").read_bytes() == b"1.0"
    # Only the python part has a folder of its own that a later release can take over.
    assert (version / "parts.txt").read_bytes() == parts[2].sha256.encode() + b"\n"
    assert (version / "VelmorinBuilder" / "tools" / "a" / "x.txt").read_bytes() == b"x" * 5000
    assert (version / "VelmorinBuilder" / "tools" / "python" / "python.exe").read_bytes() == b"py"
    assert sorted(p.name for p in (home / "versions").iterdir()) == ["1.0", "current.txt"]
    builder = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    exe = wine.user_home_win + "\\versions\\1.0\\VelmorinBuilder\\VelmorinBuilder.exe"
    assert builder.cmdline == f'"{exe}" --cli --flag'
    assert r.status == ["Looking for the latest Velmorin Builder...",
                        "Downloading part 1 of 3 (0 MB)...", "Unpacking part 1 of 3...",
                        "Downloading part 2 of 3 (0 MB)...", "Unpacking part 2 of 3...",
                        "Downloading part 3 of 3 (0 MB)...", "Unpacking part 3 of 3...",
                        "Starting the Velmorin Builder..."]
