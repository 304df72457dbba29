"""Hostile input end to end: setup lists whose names try to leave the Builder
home, overlong fields and lines, a huge list body, release API answers built
to mislead the scan for a file's address, a list redirected from https to
http, archives whose entries leave their folder, and a DLL dropped beside
the setup.

Each run uses a portable home (VelmorinBuilder beside the setup), with a
sentinel folder beside it: after the run everything outside the home is as
it was, and the run ended with the system's own message, exact.
"""
import shutil

import pytest

from harness import Recorder, headless_error
from install_checks import Home, asset_path, installed_by_hand, tree
from messages import (BAD_NAME, LIST_FAILING, LOOKING, ORIGIN, PATH_TOO_LONG, UNREACHABLE, UNREADABLE, downloading,
                      tar_failure, tar_refusal, unpacking)
from releases import LIST_NAME, Part, zip_bytes
from release_server import redirect, status
from robust_checks import builder_complete, snapshot


class Guard:
    """Everything outside the home: the test's folder around it (with a
    sentinel folder beside the home), the top of the prefix's C: drive, and
    the per-user home, which a portable run must not create."""

    def __init__(self, kit, wine, home):
        self.kit, self.wine, self.home = kit, wine, home
        sentinel = kit.folder / "setup" / "sentinel"
        sentinel.mkdir(parents=True)
        (sentinel / "keep.txt").write_bytes(b"keep")
        (kit.folder / "beside.txt").write_bytes(b"beside")
        self.before = self.outside()

    def outside(self):
        around = snapshot(self.kit.folder, skip=[self.home.path.relative_to(self.kit.folder)])
        # The runs' own status logs and the setup copied before each run.
        around = {k: v for k, v in around.items()
                  if not k.startswith("status") and k != "setup/VelmorinBuilder-Setup.exe"}
        drive_c = sorted(p.name for p in (self.wine.prefix / "drive_c").iterdir())
        return around, drive_c, self.wine.user_home.exists()

    def check(self):
        assert self.outside() == self.before


@pytest.fixture
def guarded(kit, wine):
    home = Home("portable", kit, wine)
    guard = Guard(kit, wine, home)
    yield home
    guard.check()


def untouched(home):
    """A refused list leaves the home as the run found it, but for the run's
    log: not even the downloads folder is made before the list is accepted."""
    return tree(home.path) == [".velmorin-portable", "setup.log"]


# ---- names that try to leave the home ----------------------------------------

# case -> (field of the list, value)
NAMES = {
    "tag-dotdot": ("tag", ".."),
    "tag-climbs": ("tag", "../../outside"),
    "tag-drive": ("tag", "C:\\x"),
    "tag-backslash": ("tag", "a\\b"),
    "run-climbs": ("run", "../../VelmorinBuilder.exe"),
    "run-unc": ("run", "\\\\srv\\s\\VelmorinBuilder.exe"),
    "run-drive": ("run", "C:\\VelmorinBuilder.exe"),
    "run-absolute": ("run", "/VelmorinBuilder/VelmorinBuilder.exe"),
    "run-inner-dotdot": ("run", "VelmorinBuilder/../../../VelmorinBuilder.exe"),
    "dir-dotdot": ("dir", ".."),
    "dir-climbs": ("dir", "VelmorinBuilder/../../.."),
    "dir-drive": ("dir", "C:\\x"),
    "dir-drive-relative": ("dir", "C:x"),
    "dir-unc": ("dir", "\\\\srv\\s"),
    "dir-absolute": ("dir", "/tmp"),
    "rename-from-dotdot": ("rename_from", ".."),
    "rename-to-dotdot": ("rename_to", ".."),
    "rename-to-slash": ("rename_to", "../x"),
    "rename-to-backslash": ("rename_to", "a\\b"),
    "rename-to-drive": ("rename_to", "C:x"),
}


@pytest.mark.parametrize("field, value", NAMES.values(), ids=NAMES.keys())
def test_list_name_that_leaves_the_home(kit, release_server, guarded, field, value):
    builder = kit.builder_part("1.0")
    tag, run = "1.0", "VelmorinBuilder/VelmorinBuilder.exe"
    if field == "tag":
        tag = value
    elif field == "run":
        run = value
    else:
        setattr(builder, field, value)
    builder.url = release_server.link("1.0", builder.name)
    rel = kit.publish("1.0", [builder], text=kit.list_text(tag, [builder], run))

    r = kit.install(guarded.args())

    assert (r.exit, r.stderr) == (1, headless_error(BAD_NAME)), r
    assert r.status == [LOOKING]
    assert release_server.requests_for(rel.paths[builder.name]) == []
    assert untouched(guarded)


# ---- overlong fields and lines, and a huge body ----------------------------------

def _long_rename_to(kit, parts):
    # Cut at 259 bytes; the rest of the run of letters is read as the address.
    parts[0].rename_to = "r" * 300
    return kit.list_text("1.0", parts)


def _long_sha256(kit, parts):
    # A 65th digit goes to the size, which "f" cannot be: no line counts.
    text = kit.list_text("1.0", parts)
    for p in parts:
        text = text.replace(p.sha256, p.sha256 + "f")
    return text


def _long_dir(kit, parts):
    # A name the list accepts, but whose folder does not fit under the home.
    parts[1].dir = "d" * 230
    return kit.list_text("1.0", parts)


def _long_url(kit, parts):
    # Longer than the 1023 bytes the setup keeps: refused, not cut.
    parts[1].url += "/" + "u" * 1100
    return kit.list_text("1.0", parts)


def _long_tag(kit, parts):
    return kit.list_text("t" * 300, parts)


def _long_line(kit, parts):
    # A list is taken up to 1 MiB (a longer body never arrives, test_bounds).
    return "x" * ((1 << 20) - 4096) + "\n" + kit.list_text("1.0", parts)


def _huge_body(kit, parts):
    # Just under 1 MiB in which no line starts with a keyword and no byte ends
    # the text.
    return "xtag 1.0 run part \r\n" * ((1 << 20) // 20 - 1)


# case -> (the list's text, the message, or None for an install, and the tag
#          that install records)
OVERLONG = {
    "rename-to-300": (_long_rename_to, BAD_NAME),
    "sha256-65-digits": (_long_sha256, UNREADABLE),
    "dir-too-long-for-the-home": (_long_dir, PATH_TOO_LONG),
    "url-1100": (_long_url, BAD_NAME),
    "huge-body": (_huge_body, UNREADABLE),
    "tag-300": (_long_tag, None),
    "line-of-1020-kib": (_long_line, None),
}


@pytest.mark.parametrize("write, message", OVERLONG.values(), ids=OVERLONG.keys())
def test_overlong_input(kit, release_server, guarded, write, message):
    parts = [kit.builder_part("1.0"), kit.part("tools.zip", {"t.txt": b"t"}, dir="VelmorinBuilder/tools")]
    for p in parts:
        p.url = release_server.link("1.0", p.name)
    kit.publish("1.0", parts, text=write(kit, parts))

    r = kit.install(guarded.args())

    if message is None:
        assert (r.exit, r.stderr) == (0, b""), r
        tag = "t" * 127 if write is _long_tag else "1.0"
        assert sorted(p.name for p in guarded.versions.iterdir()) == sorted([tag, "current.txt"])
        assert (guarded.versions / "current.txt").read_bytes() == tag.encode()
        assert Recorder(guarded.versions / tag / "VelmorinBuilder" / "VelmorinBuilder.exe").ran
        return
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    if message in (BAD_NAME, UNREADABLE):
        assert r.status == [LOOKING]
        assert untouched(guarded)
    elif message == PATH_TOO_LONG:
        assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2), downloading(2, 2), unpacking(2, 2)]
        assert sorted(p.name for p in guarded.versions.iterdir()) == ["1.0.part"]


# ---- release API answers built to mislead -----------------------------------------

TRAP = "/trap/velmorin-setup.txt"

# case -> the nightly release's API answer; each names the trap in a place the
# scan must not take it from.
ANSWERS = {
    # The first "name" with the file's name decides, and its object closes
    # before any address.
    "name-in-a-nested-object": ('{"tag_name": "nightly", "assets": [{"uploader": {"name": "velmorin-setup.txt"}, '
                                '"name": "velmorin-setup.txt", "browser_download_url": "%(origin)s%(trap)s"}]}'),
    # The address comes before the name, inside the same object.
    "address-before-the-name": ('{"assets": [{"browser_download_url": "%(origin)s%(trap)s", '
                                '"name": "velmorin-setup.txt"}, {"name": "other.zip", '
                                '"browser_download_url": "%(origin)s/trap/other.zip"}]}'),
    "key-ending-in-name": ('{"assets": [{"file_name": "velmorin-setup.txt", '
                           '"browser_download_url": "%(origin)s%(trap)s"}]}'),
    "name-in-a-string": ('{"body": "\\"name\\": \\"velmorin-setup.txt\\", \\"browser_download_url\\": '
                         '\\"%(origin)s%(trap)s\\"", "assets": []}'),
    "escaped-name": ('{"assets": [{"name": "velmorin\\u002dsetup.txt", '
                     '"browser_download_url": "%(origin)s%(trap)s"}]}'),
    # The same server under a host name that is not the origin's, byte for byte.
    "other-host-spelling": ('{"assets": [{"name": "velmorin-setup.txt", '
                            '"browser_download_url": "%(upper)s%(trap)s"}]}'),
    "user-info-host": ('{"assets": [{"name": "velmorin-setup.txt", '
                       '"browser_download_url": "%(origin)s@%(host)s%(trap)s"}]}'),
}


@pytest.mark.parametrize("answer", ANSWERS.values(), ids=ANSWERS.keys())
def test_misleading_release_api_answer(kit, release_server, guarded, answer):
    parts = [kit.builder_part("1.0")]
    kit.publish("1.0", parts)
    # A list that the trap would install, were it ever fetched.
    release_server.put(TRAP, kit.list_text("6.6.6", parts).encode())
    host = ORIGIN.split("://")[1]
    text = answer % {"origin": ORIGIN, "trap": TRAP, "upper": ORIGIN.upper().replace("HTTPS", "https"),
                     "host": host}
    release_server.put(release_server.api_path("nightly"), text.encode(), "application/json")
    # The list's own address fails every time: the API is the only way left.
    release_server.fault(release_server.link_path("nightly", LIST_NAME), *[status(503)] * 8)

    r = kit.install(guarded.args())

    assert (r.exit, r.stderr) == (1, headless_error(LIST_FAILING)), r
    assert len(release_server.requests_for(release_server.api_path("nightly"))) == 8
    assert [q.path for q in release_server.requests if q.path.startswith("/trap/")] == []
    assert untouched(guarded)


def test_list_redirected_from_https_to_http(kit, release_server, plain_server, guarded):
    parts = [kit.builder_part("1.0")]
    kit.publish("1.0", parts)
    # Both ways to the list lead to a plain-http copy of it.
    list_path = release_server.link_path("nightly", LIST_NAME)
    plain_server.put(list_path, kit.list_text("1.0", parts).encode())
    release_server.fault(list_path, *[redirect(plain_server.url(list_path))] * 8)
    release_server.fault(asset_path(release_server, "nightly", LIST_NAME),
                         *[redirect(plain_server.url(list_path))] * 8)

    r = kit.install(guarded.args())

    assert (r.exit, r.stderr) == (1, headless_error(UNREACHABLE)), r
    assert len(release_server.requests_for(list_path)) == 8
    assert plain_server.requests == []
    assert untouched(guarded)


# ---- archives whose entries leave their folder -------------------------------------

# entry -> the name under which bsdtar refuses it, or None where it takes the
#          entry in under the part's folder after dropping what would lead
#          out (a leading "/" or "\", a drive letter), as Windows' own tar does.
ENTRIES = {
    "../escape.txt": "../escape.txt",
    "../../../../escape.txt": "../../../../escape.txt",
    "ok/../../escape.txt": "ok/../../escape.txt",
    "..\\..\\escape.txt": "../../escape.txt",
    "/escape.txt": None,
    "\\escape.txt": None,
    "C:/escape.txt": None,
    "C:escape.txt": None,
}


@pytest.mark.parametrize("entry, refused", ENTRIES.items(), ids=ENTRIES.keys())
def test_archive_entry_that_leaves_its_folder(kit, wine, guarded, entry, refused):
    # A good entry first: what tar wrote before it refused stays in staging.
    tools = Part("tools.zip", zip_bytes({"good.txt": b"g", entry: b"escaped"}), "extras/tools")
    kit.publish("1.0", [tools, kit.builder_part("1.0")])

    r = kit.install(guarded.args())

    assert not list(kit.folder.rglob("escape.txt")) or refused is None
    assert not list((wine.prefix / "drive_c").glob("escape.txt"))
    if refused is None:
        assert (r.exit, r.stderr) == (0, b""), r
        assert tree(guarded.versions / "1.0" / "extras") == ["tools/", "tools/escape.txt", "tools/good.txt"]
        assert list(kit.folder.rglob("escape.txt")) == [guarded.versions / "1.0" / "extras" / "tools" / "escape.txt"]
        return
    message = tar_failure(1, 2, guarded.archive_win(tools), guarded.staging_win("1.0", tools.dir),
                          tar_refusal(refused))
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert r.status == [LOOKING, downloading(1, 2), unpacking(1, 2)]
    assert tree(guarded.versions) == ["1.0.part/", "1.0.part/.velmorin-staged", "1.0.part/extras/",
                                      "1.0.part/extras/tools/", "1.0.part/extras/tools/good.txt"]


# ---- tags that Windows does not keep as written ------------------------------------

# A tag with a trailing dot: Windows drops the dot from a folder name, so
# versions\1.0. would be versions\1.0, the installed version. The name check
# refuses it before anything is touched.
# case -> (home, tag of the list, message (the staging folder and the archive
#          fill it))
ODD_TAGS = {
    "trailing-dot-user": pytest.param("user", "1.0.", lambda s, a: BAD_NAME),
    "trailing-dot-portable": pytest.param("portable", "1.0.", lambda s, a: BAD_NAME),
    # Names the layout keeps for its own folders and records beside the
    # versions, in any case: "1.0.part" is the staging folder of 1.0, which a
    # run of 1.0 clears, and a run of this tag would clear "1.0.part.part".
    "staging-name-user": pytest.param("user", "1.0.part", lambda s, a: BAD_NAME),
    "staging-name-other-case": pytest.param("user", "1.0.PART", lambda s, a: BAD_NAME),
    "backup-name-portable": pytest.param("portable", "1.0.rollback-1-2", lambda s, a: BAD_NAME),
    "gone-name-user": pytest.param("user", "1.0.gone", lambda s, a: BAD_NAME),
    "record-name-user": pytest.param("user", "current.txt", lambda s, a: BAD_NAME),
    # Device names, with or without an extension: no folder can be made for
    # them, and a path through one reaches the device.
    "device-name": pytest.param("portable", "NUL", lambda s, a: BAD_NAME),
    "device-name-with-extension-user": pytest.param("user", "con.1", lambda s, a: BAD_NAME),
}


@pytest.mark.parametrize("kind, tag, message", ODD_TAGS.values(), ids=ODD_TAGS.keys())
def test_odd_tag_keeps_the_installed_version(kit, wine, release_server, kind, tag, message):
    home = Home(kind, kit, wine)
    old = installed_by_hand(wine.build, home, "1.0")
    builder = kit.builder_part("1.0")
    builder.url = release_server.link("1.0", builder.name)
    kit.publish("1.0", [builder], text=kit.list_text(tag, [builder]))

    r = kit.install(home.args())

    text = message(home.staging_win(tag), home.archive_win(builder))
    assert (r.exit, r.stderr) == (1, headless_error(text)), r
    assert (home.versions / "current.txt").read_bytes() == b"1.0"
    assert (home.versions / "1.0" / "installed.txt").read_bytes() == b"1.0"
    assert builder_complete(home.versions / "1.0" / "VelmorinBuilder") and not old.ran


def test_a_dll_dropped_beside_the_setup_is_not_loaded(kit, wine):
    # A web page can drop files into Downloads, beside the setup. Windows
    # looks for a DLL that is not one of its known ones (WinHTTP) in an exe's
    # own folder first; the override has Wine do the same. planted.dll makes
    # "<its name>.loaded" when it is loaded. (CNG goes the same way on
    # Windows, but Wine's own DLLs would take a bcrypt.dll from there for
    # themselves; test_exe_image checks that the setup imports neither.)
    folder = kit.setup().parent
    shutil.copyfile(wine.tools / "planted.dll", folder / "winhttp.dll")
    kit.publish("1.0", [kit.builder_part("1.0")])
    with wine.dll_order({"winhttp": "native,builtin"}):
        r = kit.install("--cli")
    assert (r.exit, r.stderr) == (0, b""), r
    assert sorted(p.name for p in folder.iterdir()) == ["VelmorinBuilder-Setup.exe", "winhttp.dll"]
    assert (wine.user_home / "versions" / "current.txt").read_bytes() == b"1.0"
