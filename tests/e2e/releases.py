"""Releases for end-to-end install runs: part archives (zip) holding the
stand-in Builder and other parts, the setup list that names them, published
on the local release server, and the runs of the test build against it.

    kit = ReleaseKit(wine, release_server, tmp)
    rel = kit.publish("1.0", [kit.builder_part("1.0"), kit.part("tools", {...})])
    run = kit.install(home_env)         # headless run of the test build
    run.exit, run.err_text, kit.status_lines(run)
"""
import hashlib
import io
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from harness import REQUIRED, install_builder, place_recorder, win_path  # noqa: F401 (re-exported)

LIST_NAME = "velmorin-setup.txt"
RUN = "VelmorinBuilder/VelmorinBuilder.exe"


def zip_bytes(files: dict, compress=True):
    """A zip archive of {name: bytes}; names ending in "/" are folders."""
    buf = io.BytesIO()
    method = zipfile.ZIP_DEFLATED if compress else zipfile.ZIP_STORED
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in files.items():
            # A fixed time stamp: the same files always make the same archive,
            # as an unchanged part of a later release does.
            info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
            info.compress_type = method
            if name.endswith("/"):
                info.external_attr = 0o40755 << 16 | 0x10
            z.writestr(info, data)
    return buf.getvalue()


@dataclass
class Part:
    name: str            # file name in the release, the last piece of its address
    data: bytes          # the archive
    dir: str = "."
    rename_from: str = "-"
    rename_to: str = "-"
    url: str = ""        # set by publish unless given

    @property
    def sha256(self):
        return hashlib.sha256(self.data).hexdigest()

    @property
    def size(self):
        return len(self.data)

    def line(self):
        return f"part {self.sha256} {self.size} {self.dir} {self.rename_from} {self.rename_to} {self.url}"


@dataclass
class Published:
    tag: str
    parts: list
    text: str
    list_path: str
    paths: dict = field(default_factory=dict)  # part name -> direct link path on the server
    assets: dict = field(default_factory=dict)  # file name -> asset address the release API gives


class ReleaseKit:
    def __init__(self, wine, server, folder):
        self.wine = wine
        self.server = server
        self.folder = Path(folder)
        self.runs = 0

    # -- archives
    def builder_part(self, tag, top=None, name=None, extra=None, missing=()):
        """The Builder's archive: top/VelmorinBuilder.exe (the recorder) and
        the twelve files it needs, unpacked into the version folder and
        renamed from top to VelmorinBuilder."""
        top = top or f"VelmorinBuilder-{tag}"
        exe = (self.wine.tools / "recorder.exe").read_bytes()
        files = {f"{top}/VelmorinBuilder.exe": exe}
        for req in REQUIRED:
            if req not in missing:
                files[f"{top}/{req}"] = f"{req} of {tag}\n".encode()
        files.update(extra or {})
        return Part(name or f"VelmorinBuilder-{tag}.zip", zip_bytes(files), ".", top, "VelmorinBuilder")

    def part(self, name, files, dir=".", rename_from="-", rename_to="-"):
        return Part(name, zip_bytes(files), dir, rename_from, rename_to)

    # -- releases
    def list_text(self, tag, parts, run=RUN):
        return "\n".join([f"tag {tag}", f"run {run}"] + [p.line() for p in parts]) + "\n"

    def publish(self, tag, parts, run=RUN, list_tag=None, also_nightly=True, text=None):
        """Puts the parts and the setup list on the server under tag (and the
        list under "nightly" too, which a run without --tag asks for)."""
        for p in parts:
            if not p.url:
                p.url = self.server.link(tag, p.name)
        text = text if text is not None else self.list_text(list_tag or tag, parts, run)
        files = {p.name: p.data for p in parts}
        files[LIST_NAME] = text.encode()
        release = self.server.put_release(tag, files)
        if also_nightly and tag != "nightly":
            self.server.put_release("nightly", {LIST_NAME: text.encode()})
        paths = {p.name: self.server.link_path(tag, p.name) for p in parts}
        return Published(tag, parts, text, self.server.link_path(tag, LIST_NAME), paths, dict(release.assets))

    # -- runs
    def setup(self):
        return self.wine.place_setup(self.folder / "setup", which="test")

    def start(self, args="--cli", env=None, **kw):
        self.runs += 1
        log = self.folder / f"status{self.runs}.log"
        env = dict(env or {})
        env["VELMORIN_STATUS_LOG"] = win_path(log)
        pending = self.wine.start(self.setup(), args, env=env, timeout=kw.pop("timeout", 120), **kw)
        pending.status_log = log
        return pending

    def install(self, args="--cli", env=None, **kw):
        """A run of the test build; the result also carries its status lines."""
        pending = self.start(args, env, **kw)
        result = pending.wait()
        log = pending.status_log
        result.status = log.read_text(encoding="utf-8").splitlines() if log.exists() else []
        return result

    def requests(self, path):
        return self.server.requests_for(path)


@pytest.fixture(scope="session")
def system_tar(wine):
    """The real tar (bsdtar) in the prefix's system folder, where the setup
    looks for Windows' own."""
    return wine.put_tar("bsdtar")


@pytest.fixture
def scripted_tar(wine, system_tar):
    """For one test, a tar.exe whose failures the VELMORIN_TAR_* variables
    script; the real one comes back afterwards."""
    target = wine.put_tar("scripted")
    yield target
    wine.put_tar("bsdtar")


@pytest.fixture
def kit(wine, release_server, tmp, system_tar):
    return ReleaseKit(wine, release_server, tmp)
