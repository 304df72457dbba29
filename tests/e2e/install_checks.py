"""Helpers for install runs that look at what a run leaves in a Builder home:
the two kinds of home, archives of an exact size, installed versions made by
hand, the route a part download took on the release server, and the messages
of the part pipeline."""
import io
import json
import zipfile
from pathlib import Path
from urllib.parse import urlsplit

from harness import install_builder, win_path, write_marker

MIB = 1048576


def tree(root):
    """Every entry under root, relative, with "/" after folders."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) + ("/" if p.is_dir() else "") for p in root.rglob("*"))


class Home:
    """A Builder home as a run of kit.install sees it.

    "user": the per-user home in the prefix. "portable": the folder
    VelmorinBuilder beside the setup copy that kit.install starts, chosen with
    --portable.
    """

    def __init__(self, kind, kit, wine):
        self.kind = kind
        if kind == "user":
            self.path = wine.user_home
            self.win = wine.user_home_win
            self.option = ""
        elif kind == "portable":
            self.path = kit.folder / "setup" / "VelmorinBuilder"
            self.win = win_path(self.path)
            self.option = "--portable "
        else:
            raise ValueError(kind)

    @property
    def versions(self):
        return self.path / "versions"

    @property
    def downloads(self):
        return self.path / "downloads"

    def args(self, rest="--cli"):
        return self.option + rest

    def archive(self, part):
        return self.downloads / f"{part.sha256}.zip"

    def archive_win(self, part):
        return f"{self.win}\\downloads\\{part.sha256}.zip"

    def staging_win(self, tag, dir="."):
        base = f"{self.win}\\versions\\{tag}.part"
        return base if dir == "." else base + "\\" + dir.replace("/", "\\")

    def builder_exe_win(self, tag):
        return f"{self.win}\\versions\\{tag}\\VelmorinBuilder\\VelmorinBuilder.exe"

    def prepare(self):
        """A portable home must carry its marker before a version is put in by hand."""
        if self.kind == "portable":
            write_marker(self.path)


def installed_by_hand(build, home, tag):
    """A published version as an earlier run leaves it: a complete Builder,
    installed.txt, and current.txt naming it, both without a line end; no
    parts.txt, so that no part is taken over from it."""
    home.prepare()
    builder = install_builder(build, home.path, tag=tag, current=tag.encode())
    (home.versions / tag / "installed.txt").write_bytes(tag.encode())
    return builder


def sized_zip(entry, total):
    """A zip archive of exactly total bytes: one stored entry whose content
    fills what the headers leave."""

    def build(n):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
            z.writestr(entry, b"\0" * n)
        return buf.getvalue()

    overhead = len(build(0))
    data = build(total - overhead)
    assert len(data) == total, (len(data), total)
    return data


def asset_path(server, tag, name):
    """The path of the asset address that the release API gives for a file."""
    answer = json.loads(server.content(server.api_path(tag)))
    for asset in answer["assets"]:
        if asset["name"] == name:
            return urlsplit(asset["browser_download_url"]).path
    raise KeyError(name)


def route(server, direct, tag, name):
    """The requests that fetched one release file, in order: "direct" for its
    own address, "api" for a lookup of its release, "asset" for the address the
    API gave."""
    names = {direct: "direct", server.api_path(tag): "api", asset_path(server, tag, name): "asset"}
    return [names[urlsplit(r.path).path] for r in server.requests if urlsplit(r.path).path in names]


LOOKING = "Looking for the latest Velmorin Builder..."
STARTING = "Starting the Velmorin Builder..."


def downloading(k, n, mb=0):
    return f"Downloading part {k} of {n} ({mb} MB)..."


def unpacking(k, n):
    return f"Unpacking part {k} of {n}..."


def retry_wait(k, n, status, seconds):
    return f"Part {k} of {n}: the download server didn't answer ({status}). Trying again in {seconds} s..."


def download_failed(k, n):
    return f"Downloading part {k} of {n} failed. Check your connection and free space, then try again."


def server_failing(k, n):
    return (f"Downloading part {k} of {n} failed: the download server is failing right now (tried 8 times over "
            f"3 minutes). This is on the server's side. The parts already downloaded are kept: run "
            f"VelmorinBuilder.exe again in a few minutes and it carries on from here.")


def checksum_differs(k, n):
    return f"Part {k} of {n} did not download correctly (its checksum differs). Try again."


def downloads_left(downloads):
    """The names in a home's downloads folder ([] when it is gone)."""
    downloads = Path(downloads)
    return sorted(p.name for p in downloads.iterdir()) if downloads.exists() else []


def archives_of(*parts):
    """What downloads holds after a successful install of a list of these
    parts (made without maps): the archive of each, and nothing else."""
    return sorted({f"{p.sha256}.zip" for p in parts})
