"""Helpers for install runs that look at what a run leaves in a Builder home:
the two kinds of home, archives of an exact size, installed versions made by
hand, the route a part download took on the release server, and the check
that a version is current, whole and starts."""
import io
import json
import zipfile
from pathlib import Path
from urllib.parse import urlsplit

from harness import Recorder, install_builder, win_path, write_marker
from messages import OFFLINE
from robust_checks import builder_complete


def tree(root):
    """Every entry under root, relative, with "/" after folders."""
    root = Path(root)
    return sorted(str(p.relative_to(root)) + ("/" if p.is_dir() else "") for p in root.rglob("*"))


class Home:
    """A Builder home as a run of kit.install sees it.

    "user": the per-user home in the prefix. "portable": the folder
    VelmorinBuilder beside the setup copy that kit.install starts, chosen with
    --portable. env: what every run in it needs besides its options.
    """

    env = {}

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


def downloads_left(downloads):
    """The names in a home's downloads folder ([] when it is gone)."""
    downloads = Path(downloads)
    return sorted(p.name for p in downloads.iterdir()) if downloads.exists() else []


def archives_of(*parts):
    """What downloads holds after a successful install of a list of these
    parts (made without maps): the archive of each, and nothing else."""
    return sorted({f"{p.sha256}.zip" for p in parts})


# Where --launch looks for the Builder in a version, and where a release's
# list puts it unless a test's says otherwise.
BUILDER_RUN = "VelmorinBuilder/VelmorinBuilder.exe"


def assert_current_and_starts(kit, home, tag, files=None, stopped_hard=False, where=None):
    """tag is the current version, whole (assert_current_and_whole) before
    and after the start, and starts: --launch with no server to fall back on
    starts its Builder once more, with the line the user gave. After a run
    stopped hard (stopped_hard), that start is also what gives the version
    back the folders the run borrowed, so the version is checked after it
    only. Gives the record of the start."""
    if not stopped_hard:
        assert_current_and_whole(home, tag, files, where=where)
    builder = Recorder(home.path / "versions" / tag / BUILDER_RUN)
    seen = len(builder.records())
    r = kit.install(home.args("--cli --launch"), env={**home.env, **OFFLINE})
    assert (r.exit, r.stderr) == (0, b""), (where, r)
    started = builder.records()
    assert len(started) == seen + 1, (where, started)
    exe = f"{home.win}\\versions\\{tag}\\" + BUILDER_RUN.replace("/", "\\")
    assert started[-1].cmdline == f'"{exe}" --cli --launch', (where, started[-1])
    assert_current_and_whole(home, tag, files, where=where)
    return started[-1]


def assert_current_and_whole(home, tag, files=None, run=BUILDER_RUN, where=None):
    """current.txt and tag's installed.txt name it, the folder of its Builder
    (run: the Builder's path in the version) is complete (the executable and
    the twelve files), each of files ({path in the version: bytes}) is there
    with its bytes, and no record of folders it lent is left in it."""
    versions = home.path / "versions"
    version = versions / tag
    assert (versions / "current.txt").read_bytes() == tag.encode(), where
    assert (version / "installed.txt").read_bytes() == tag.encode(), where
    assert builder_complete((version / run).parent), where
    assert not (version / ".velmorin-lent").exists(), where
    for rel, data in (files or {}).items():
        assert (version / rel).read_bytes() == data, (where, rel)
