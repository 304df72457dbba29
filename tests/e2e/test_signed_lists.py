"""Signed setup lists: a setup built with the publisher's keys installs only a
list that one of them signed, reads only the signed bytes, and does not go
back to a list signed before the installed version's unless the user names
its tag. The signed test build trusts the two keys that scripts/build.sh made
with the release tool (list-keys/ in the build tree); lists here are signed
with them by Python's cryptography package, and once by the release tool, so
that both meet the system's own verifier. A build without keys installs
signed and unsigned lists as before."""
import base64
import os
import subprocess
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

from harness import REPO, Recorder, build_dir, headless_error
from messages import NOT_SIGNED, older_list
from release_server import status
from releases import LIST_NAME, ReleaseKit

KEYS = build_dir() / "list-keys"
TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
T0, T1, T2 = "2026-11-30T08:00:00Z", "2026-12-01T10:00:00Z", "2026-12-02T10:00:00Z"


def private_key(name):
    return serialization.load_pem_private_key((KEYS / f"{name}.pem").read_bytes(), None)


def sign(text, key="publisher", at=T1):
    """The list with its signed line and its signature: r and s in base64,
    over every byte before the signature line."""
    body = (text + f"signed {at}\n").encode()
    signer = key if isinstance(key, ec.EllipticCurvePrivateKey) else private_key(key)
    r, s = decode_dss_signature(signer.sign(body, ec.ECDSA(hashes.SHA256())))
    return (body + b"signature " + base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")) + b"\n").decode()


class SignedKit(ReleaseKit):
    """Runs of the signed test build."""

    def setup(self):
        return self.wine.place_setup(self.folder / "signed-setup", which="signed")

    def publish_signed(self, tag, parts=None, key="publisher", at=T1, edit=None, **kw):
        parts = parts if parts is not None else [self.builder_part(tag)]
        for p in parts:
            if not p.url:
                p.url = self.server.link(tag, p.name)
        text = sign(self.list_text(tag, parts), key, at)
        return self.publish(tag, parts, text=edit(text) if edit else text, **kw)


@pytest.fixture
def signed(wine, release_server, tmp, system_tar):
    return SignedKit(wine, release_server, tmp)


def home_files(home):
    """Every file of the home but the log, with its bytes."""
    return {str(p.relative_to(home)): p.read_bytes() for p in sorted(home.rglob("*"))
            if p.is_file() and not p.name.startswith("setup.log")}


def part_requests(kit, rel):
    return sum(len(kit.requests(path)) for path in rel.paths.values())


def signed_record(wine, tag):
    return (wine.user_home / "versions" / tag / "signed.txt").read_text()


def test_a_signed_list_installs_and_the_version_keeps_its_signing_time(signed, wine):
    signed.publish_signed("1.0", at=T1)
    r = signed.install("--cli")
    assert (r.exit, r.stderr) == (0, b""), r
    log = (wine.user_home / "setup.log").read_text(encoding="utf-8")
    assert f"the setup list is signed {T1} by key 1 of 2" in log, log
    assert (wine.user_home / "versions" / "1.0" / "signed.txt").exists(), log
    assert signed_record(wine, "1.0") == T1
    assert Recorder(wine.user_home / "versions" / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").ran

    # The same release signed again later: up to date, and its record follows.
    rel = signed.publish_signed("1.0", at=T2)
    fetched = part_requests(signed, rel)
    again = signed.install("--cli")
    assert (again.exit, again.stderr) == (0, b""), again
    assert part_requests(signed, rel) == fetched
    assert signed_record(wine, "1.0") == T2


def test_the_successor_key_is_trusted_too(signed, wine):
    signed.publish_signed("1.0", key="successor")
    r = signed.install("--cli")
    assert (r.exit, r.stderr) == (0, b""), r
    assert (wine.user_home / "versions" / "current.txt").read_text() == "1.0"
    log = (wine.user_home / "setup.log").read_text(encoding="utf-8")
    assert f"the setup list is signed {T1} by key 2 of 2" in log


def test_a_list_signed_by_the_release_tool_installs(signed, wine, release_server, tmp):
    """OpenSSL signs, the system's verifier checks."""
    part = signed.builder_part("1.0")
    folder = tmp / "release"
    folder.mkdir()
    (folder / part.name).write_bytes(part.data)
    out = folder / LIST_NAME
    subprocess.run([str(TOOL), "make", "--tag", "1.0", "--run", "VelmorinBuilder/VelmorinBuilder.exe",
                    "--base", release_server.url("/Velmorin/Velmorin/releases/download/1.0"), "--out", str(out),
                    "--part", str(folder / part.name), ".", part.rename_from, part.rename_to,
                    "--sign", str(KEYS / "publisher.pem")], check=True, capture_output=True)
    signed.publish("1.0", [part], text=out.read_text())
    r = signed.install("--cli")
    assert (r.exit, r.stderr) == (0, b""), r
    assert signed_record(wine, "1.0") == next(
        line.split()[1] for line in out.read_text().splitlines() if line.startswith("signed "))


def _unsigned(text):
    return text[:text.index("signed ")]


def _checksum_digit(text):
    at = text.index("part ") + 5
    return text[:at] + ("1" if text[at] == "0" else "0") + text[at + 1:]


def _part_line(text, parts):
    return text.replace("signed ", parts[0].line() + "\nsigned ")


def _second_part_gone(text):
    lines = text.splitlines(keepends=True)
    return "".join(line for line in lines if not line.startswith("part ") or "tools.zip" not in line)


# case -> (key, signing time, change to the signed text)
REFUSED = {
    "unsigned": ("publisher", T2, _unsigned),
    "foreign-key": (ec.generate_private_key(ec.SECP256R1()), T2, None),
    "tag-changed": ("publisher", T2, lambda t: t.replace("tag 2.0\n", "tag 2.1\n")),
    "checksum-digit": ("publisher", T2, _checksum_digit),
    "part-line-removed": ("publisher", T2, _second_part_gone),
    "signing-time-changed": ("publisher", T2, lambda t: t.replace(T2, "2026-12-03T10:00:00Z")),
    "text-after-the-signature": ("publisher", T2, lambda t: t + "run Other/Other.exe\n"),
    "signature-cut": ("publisher", T2, lambda t: t[:-3] + "\n"),
}


@pytest.mark.parametrize("case", [*REFUSED, "part-line-added", "older"])
def test_a_list_not_signed_as_published_is_refused_before_anything_changes(signed, wine, case):
    signed.publish_signed("1.0", at=T1)
    first = signed.install("--cli")
    assert first.exit == 0, first
    before = home_files(wine.user_home)

    parts = [signed.builder_part("2.0"), signed.part("tools.zip", {"tools/a.txt": b"a"})]
    if case == "older":
        rel = signed.publish_signed("2.0", parts, at=T0)
        message = older_list("2.0", T0, "1.0", T1)
    elif case == "part-line-added":
        extra = signed.part("more.zip", {"more/b.txt": b"b"})
        extra.url = signed.server.link("2.0", extra.name)
        rel = signed.publish_signed("2.0", parts, at=T2, edit=lambda t: _part_line(t, [extra]))
        message = NOT_SIGNED
    else:
        key, at, edit = REFUSED[case]
        rel = signed.publish_signed("2.0", parts, key=key, at=at, edit=edit)
        message = NOT_SIGNED
    r = signed.install("--cli")
    assert (r.exit, r.stderr) == (1, headless_error(message)), r
    assert part_requests(signed, rel) == 0
    assert home_files(wine.user_home) == before


def test_a_refused_list_leaves_a_new_home_empty_but_for_the_log(signed, wine):
    rel = signed.publish("1.0", [signed.builder_part("1.0")])
    r = signed.install("--cli")
    assert (r.exit, r.stderr) == (1, headless_error(NOT_SIGNED)), r
    assert part_requests(signed, rel) == 0
    assert sorted(p.name for p in wine.user_home.iterdir()) == ["setup.log"]


def test_the_release_api_fallback_is_checked_the_same_way(signed, wine, release_server):
    """The list's address fails, and the API's address serves other bytes."""
    rel = signed.publish_signed("1.0")
    release_server.fault(rel.list_path, status(503))
    release_server.put(urlsplit(rel.assets[LIST_NAME]).path, _checksum_digit(rel.text).encode())
    r = signed.install("--cli --tag 1.0")
    assert (r.exit, r.stderr) == (1, headless_error(NOT_SIGNED)), r
    assert [len(release_server.requests_for(p)) for p in (rel.list_path, urlsplit(rel.assets[LIST_NAME]).path)] == [1, 1]
    assert part_requests(signed, rel) == 0
    assert not (wine.user_home / "versions").exists()


def test_an_older_list_installs_when_its_tag_is_asked_for(signed, wine):
    signed.publish_signed("1.0", at=T1, also_nightly=False)
    signed.publish_signed("2.0", at=T2)
    assert signed.install("--cli").exit == 0
    assert (wine.user_home / "versions" / "current.txt").read_text() == "2.0"

    r = signed.install("--cli --tag 1.0")
    assert (r.exit, r.stderr) == (0, b""), r
    assert (wine.user_home / "versions" / "current.txt").read_text() == "1.0"
    assert signed_record(wine, "1.0") == T1


@pytest.mark.parametrize("signed_list", [True, False], ids=["signed", "unsigned"])
def test_a_build_without_keys_installs_signed_and_unsigned_lists(kit, wine, signed_list):
    """With a text after the signature, too: such a build reads lists as
    before and records no time it has not checked."""
    parts = [kit.builder_part("1.0")]
    for p in parts:
        p.url = kit.server.link("1.0", p.name)
    text = kit.list_text("1.0", parts)
    kit.publish("1.0", parts, text=sign(text) + "\n# a comment\n" if signed_list else text)
    r = kit.install("--cli")
    assert (r.exit, r.stderr) == (0, b""), r
    assert (wine.user_home / "versions" / "current.txt").read_text() == "1.0"
    assert not (wine.user_home / "versions" / "1.0" / "signed.txt").exists()
