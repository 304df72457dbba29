"""The README's static host, for real: nginx runs the very server { } block the
README prints, at the test build's origin, and serves releases that the
release tool packed, made and signed, uploaded where the README says a
publisher puts them (the release's folder under its tag, and its list again
under "nightly"). The signed test build installs the first release and then
updates to the second, asking for the list under "nightly" or under the tag,
and each time the version must be current, whole and started."""
import datetime
import http.client
import os
import re
import shutil
import ssl
import subprocess
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from harness import REPO, REQUIRED, Recorder, build_dir
from install_checks import Home, assert_current_and_whole, tree
from nginx_server import NginxServer, require_nginx
from release_fixtures import test_origin
from releases import LIST_NAME, RUN, ReleaseKit

TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
KEYS = build_dir() / "list-keys"
# The Builder's top folder keeps its name from release to release, as the README advises.
TOP = "VelmorinBuilder-nightly"
PYTHON = "VelmorinBuilder-python-3.11.zip"
# The signing times of the two releases (SOURCE_DATE_EPOCH): the second later.
SIGNED = {"1.0": 1796000000, "1.1": 1796086400}


def readme_server_block():
    """The nginx configuration of the README's "Hosting a release"."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text[text.index("\n## Hosting a release\n"):]
    section = section[:section.index("\n## ", 1)]
    found = re.findall(r"^```nginx\n(.*?)^```$", section, re.S | re.M)
    assert len(found) == 1, "the hosting section must show one nginx configuration"
    return found[0]


def substitute(block, old, new):
    assert block.count(old) >= 1, f"the README's nginx configuration no longer has {old!r}"
    return block.replace(old, new)


class ReadmeHost(NginxServer):
    """nginx with the README's server block. Only what a test machine must
    have otherwise is changed: it listens on the test origin's port, on the
    loopback addresses only (not on every interface); its certificate is the
    test CA's for localhost; its root is a private folder."""

    block = readme_server_block()

    def server_block(self, listen):
        block = re.sub(r"^ *listen 443 ssl;\n", listen, self.block, flags=re.M)
        assert block != self.block, "the README's nginx configuration no longer listens on 443"
        block = substitute(block, "/etc/ssl/velmorin/fullchain.pem", str(self.cert))
        block = substitute(block, "/etc/ssl/velmorin/privkey.pem", str(self.key))
        return substitute(block, "/srv/velmorin", str(self.root))

    def uploads(self):
        """Where the README's comments put a release (a template of its tag)
        and the list under "nightly", relative to the root."""
        places = re.findall(r"# /srv/velmorin/(\S+)", self.block)
        assert len(places) == 2 and places[0].endswith("/1.0/..."), places
        return places[0].removesuffix("/1.0/...") + "/{tag}", places[1]


@pytest.fixture
def host(release_server, test_certs):
    """The README's nginx at the test origin, for which the release server
    steps aside during the test."""
    binary = require_nginx()
    trusted, _ = test_certs
    web = ReadmeHost(trusted.cert, trusted.key, binary=binary, port=urlsplit(test_origin()).port)
    release_server.pause()
    try:
        web.start()
        yield web
    finally:
        web.stop()
        release_server.resume()


def tool(*args, cwd=None, epoch=None):
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch)) if epoch else None
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, cwd=cwd, env=env)
    assert r.returncode == 0, r.stderr
    return r


def stage_files(tag):
    """The publisher's staging folder: the Builder (the recorder as its exe),
    of which two files change in 1.1, and Python, the same in both."""
    files = {f"{TOP}/VelmorinBuilder.exe": (build_dir() / "tools" / "recorder.exe").read_bytes(),
             "python/python.exe": b"python 3.11\n"}
    for name in REQUIRED:
        changed = tag if name in ("VelmorinBuilder.dll", "coreclr.dll") else "1.0"
        files[f"{TOP}/{name}"] = f"{name} of {changed}\n".encode()
    return files


def publish(host, work, tag):
    """A release as the README's publisher makes it (pack, make signed,
    check) and uploads it to the host. Gives the staged files."""
    files = stage_files(tag)
    stage, release = work / f"stage-{tag}", work / f"release-{tag}"
    for name, data in files.items():
        (stage / name).parent.mkdir(parents=True, exist_ok=True)
        (stage / name).write_bytes(data)
    release.mkdir()
    builder = release / f"VelmorinBuilder-{tag}.zip"
    tool("pack", builder, TOP, cwd=stage)
    tool("pack", release / PYTHON, "python", cwd=stage)
    folder, nightly = host.uploads()
    folder = folder.format(tag=tag)
    tool("make", "--tag", tag, "--run", RUN, "--base", f"{host.origin}/{folder}", "--out", release / LIST_NAME,
         "--sign", KEYS / "publisher.pem",
         "--part", builder, ".", TOP, "VelmorinBuilder", "--part", release / PYTHON, "VelmorinBuilder/tools", "-", "-",
         epoch=SIGNED[tag])
    tool("check", "--dir", release, "--key", (KEYS / "publisher.pin").read_text().strip(), release / LIST_NAME)
    shutil.copytree(release, host.root / folder)
    (host.root / nightly).parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(release / LIST_NAME, host.root / nightly)
    return files


class SignedKit(ReleaseKit):
    def setup(self):
        return self.wine.place_setup(self.folder / "setup", which="signed")


def assert_installed(home, tag, files, args, previous):
    """The version is current (the one before it, if any, now previous and
    gone), holds exactly the staged files, carries its records, and its
    Builder was started."""
    version = home.versions / tag
    records = {p.name: p.read_bytes() for p in home.versions.glob("*.txt")}
    assert records == {"current.txt": tag.encode(), **({"previous.txt": previous.encode()} if previous else {})}
    assert sorted(p.name for p in home.versions.iterdir() if p.is_dir()) == [tag]
    signed = datetime.datetime.fromtimestamp(SIGNED[tag], datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert_current_and_whole(home, tag)
    assert (version / "signed.txt").read_bytes() == signed.encode()
    installed = {p: (version / "VelmorinBuilder" / p).read_bytes() for p in tree(version / "VelmorinBuilder")
                 if not p.endswith("/") and not p.endswith(".record.json")}
    assert installed == {name.replace(f"{TOP}/", "").replace("python/", "tools/python/"): data
                         for name, data in files.items()}
    started = Recorder(version / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
    assert started.cmdline == f'"{home.builder_exe_win(tag)}" {args}'


def header(host, ca, path, name):
    """One header of nginx's answer to a GET, as a client that trusts the test CA sees it."""
    tls = ssl.create_default_context(cafile=str(ca))
    conn = http.client.HTTPSConnection("localhost", host.port, context=tls, timeout=10)
    try:
        conn.request("GET", path, headers={"Accept-Encoding": "gzip"})
        answer = conn.getresponse()
        answer.read()
        return answer.status, answer.getheader(name)
    finally:
        conn.close()


@pytest.mark.parametrize("ask", ["nightly", "tag"])
def test_the_readme_nginx_host_serves_an_install_and_an_update(host, test_certs, wine, tmp, system_tar, ask):
    kit = SignedKit(wine, None, tmp)
    home = Home("user", kit, wine)
    folder, nightly = host.uploads()
    for tag, previous in (("1.0", None), ("1.1", "1.0")):
        files = publish(host, tmp, tag)
        args = "--cli" if ask == "nightly" else f"--cli --tag {tag}"
        before = len(host.records())

        r = kit.install(args)

        assert (r.exit, r.stderr) == (0, b""), (r, host.error_log.read_text())
        assert_installed(home, tag, files, args, previous)
        asked = host.records()[before:]
        list_path = "/" + (nightly if ask == "nightly" else f"{folder.format(tag=tag)}/{LIST_NAME}")
        assert [q.path for q in asked if q.path.endswith(LIST_NAME)] == [list_path]
        assert all(q.status in (200, 206) for q in asked), asked
        # Python is the same in 1.1: its folder is taken over, not fetched again.
        assert (f"/{folder.format(tag=tag)}/{PYTHON}" in {q.path for q in asked}) == (tag == "1.0")

    # The update took the Builder's unchanged pieces from the archive 1.0 left
    # in downloads and fetched the rest in ranges.
    archive = f"/{folder.format(tag='1.1')}/VelmorinBuilder-1.1.zip"
    assert {q.status for q in host.records_for(archive)} == {206}
    # The lists go out uncached and as uploaded; the archives, as nginx serves any file.
    ca = test_certs[0].ca_pem
    assert header(host, ca, "/" + nightly, "Cache-Control") == (200, "no-cache")
    assert header(host, ca, "/" + nightly, "Content-Encoding") == (200, None)
    assert header(host, ca, archive, "Cache-Control") == (200, None)
