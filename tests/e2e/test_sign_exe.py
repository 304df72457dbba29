"""Signing the setup's exe: scripts/sign-exe.sh signs with Authenticode
(SHA-256) and an RFC 3161 time stamp from a local authority, verifies before
it says done, and refuses what would give a bad signature, leaving every file
as it was; the release tool's check --exe tells valid signatures from others;
a signed test build installs and starts the Builder exactly as the unsigned
one. Only the install test needs Wine."""
import os
import shutil
import socket
import subprocess
from pathlib import Path

import pytest

from code_signing import PKCS12_PASSWORD, TimestampAuthority, make_signing_kit
from harness import Recorder, build_dir

REPO = Path(__file__).resolve().parents[2]
SIGN = REPO / "scripts" / "sign-exe.sh"
TOOL = Path(os.environ.get("VELMORIN_NATIVE_BUILD", REPO / "build-native")) / "velmorin-release"
PUBLISHER = "/O=Velmorin test/CN=Velmorin publisher"


@pytest.fixture(scope="module")
def signing(tmp_path_factory):
    kit = make_signing_kit(tmp_path_factory.mktemp("signing"))
    # The roots a verifier trusts: the publisher's CA and the authority's.
    roots = kit.folder / "roots.pem"
    roots.write_bytes(kit.publisher.ca.read_bytes() + kit.tsa.ca.read_bytes())
    other_roots = kit.folder / "other-roots.pem"
    other_roots.write_bytes(kit.other.ca.read_bytes() + kit.tsa.ca.read_bytes())
    with TimestampAuthority(kit) as tsa:
        yield kit, tsa, roots, other_roots


def sign(*args, env=None):
    full = {k: v for k, v in os.environ.items() if k != "VELMORIN_SIGN_PASSWORD"}
    full.update(env or {})
    return subprocess.run(["bash", str(SIGN), *map(str, args)], capture_output=True, text=True, env=full,
                          stdin=subprocess.DEVNULL)


def verify(exe, roots):
    return subprocess.run(["osslsigncode", "verify", "-in", str(exe), "-CAfile", str(roots), "-TSA-CAfile", str(roots)],
                          capture_output=True, text=True)


def snapshot(folder):
    return {p.relative_to(folder): (p.read_bytes() if p.is_file() else None) for p in sorted(Path(folder).rglob("*"))}


def product_copy(folder):
    exe = Path(folder) / "VelmorinBuilder-Setup.exe"
    shutil.copyfile(build_dir() / "VelmorinBuilder-Setup.exe", exe)
    return exe


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("form", ["cert and key", "pkcs12"])
def test_signed_exe_verifies_against_the_publishers_ca_with_its_time_stamp(signing, tmp_path, form):
    kit, tsa, roots, _ = signing
    unsigned = product_copy(tmp_path)
    before = unsigned.read_bytes()
    out = tmp_path / "signed" / "VelmorinBuilder-Setup.exe"
    out.parent.mkdir()
    answered = tsa.answered
    # Every program that sign-exe starts records its arguments: the password
    # must be in none of them.
    shims = tmp_path / "shims"
    shims.mkdir()
    calls = tmp_path / "calls.log"
    for program in ("osslsigncode", "openssl"):
        shim = shims / program
        shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "{program} $*" >>"{calls}"\nexec /usr/bin/{program} "$@"\n')
        shim.chmod(0o755)
    env = {"PATH": f"{shims}:{os.environ['PATH']}"}
    if form == "pkcs12":
        key_args = ["--pkcs12", kit.pkcs12]
        env["VELMORIN_SIGN_PASSWORD"] = PKCS12_PASSWORD
    else:
        key_args = ["--cert", kit.publisher.chain, "--key", kit.publisher.key]

    r = sign(*key_args, "--timestamp", tsa.url, "--ca", roots, unsigned, out, env=env)

    assert (r.returncode, r.stderr) == (0, ""), r
    lines = r.stdout.splitlines()
    assert lines[0] == f"{out}: signed by {PUBLISHER} (Authenticode, SHA-256)"
    assert lines[1].startswith("  time stamp: ") and lines[1].endswith(f" GMT, from {tsa.url}"), lines
    assert lines[2:] == [f"  verified against {roots}: digest, certificate chain and time stamp ok"]
    assert tsa.answered == answered + 1
    assert unsigned.read_bytes() == before
    assert sorted(p.name for p in out.parent.iterdir()) == ["VelmorinBuilder-Setup.exe"]
    assert "osslsigncode sign" in calls.read_text()
    assert PKCS12_PASSWORD not in calls.read_text()

    v = verify(out, roots)
    assert v.returncode == 0, v.stdout + v.stderr
    assert "\nSignature verification: ok\n" in v.stdout
    assert "\nTimestamp Server Signature verification: ok\n" in v.stdout
    # The signature only adds to the exe: without it, the built bytes are back.
    stripped = tmp_path / "stripped.exe"
    subprocess.run(["osslsigncode", "remove-signature", "-in", str(out), "-out", str(stripped)], check=True,
                   capture_output=True)
    assert stripped.read_bytes() == before

    c = subprocess.run([str(TOOL), "check", "--exe", str(out), "--ca", str(roots)], capture_output=True, text=True)
    stamp = lines[1][len("  time stamp: "):-len(f", from {tsa.url}")]
    assert (c.returncode, c.stderr) == (0, ""), c
    assert c.stdout == f"{out}: signed by {PUBLISHER}, time stamp {stamp}; the signature verifies against {roots}\n"


@pytest.fixture(scope="module")
def signed_exe(signing, tmp_path_factory):
    kit, tsa, roots, _ = signing
    folder = tmp_path_factory.mktemp("signed")
    out = folder / "signed.exe"
    r = sign("--cert", kit.publisher.chain, "--key", kit.publisher.key, "--timestamp", tsa.url, "--ca", roots,
             product_copy(folder), out)
    assert r.returncode == 0, r
    return out


@pytest.mark.parametrize("case", ["another CA", "a byte changed", "unsigned"])
def test_a_signature_that_is_not_the_publishers_does_not_verify(signing, signed_exe, tmp_path, case):
    kit, tsa, roots, other_roots = signing
    exe = tmp_path / "x.exe"
    data = bytearray(signed_exe.read_bytes())
    trust = roots
    if case == "another CA":
        trust = other_roots
        why = f"its signature does not verify against {trust}: self-signed certificate in certificate chain"
    elif case == "a byte changed":
        data[0x1000] ^= 0x01  # in the code, which the signature covers
        why = "its bytes were changed after signing (the digest that the signature covers does not match)"
    else:
        data = bytearray((build_dir() / "VelmorinBuilder-Setup.exe").read_bytes())
        why = "not signed"
    exe.write_bytes(bytes(data))

    v = verify(exe, trust)
    c = subprocess.run([str(TOOL), "check", "--exe", str(exe), "--ca", str(trust)], capture_output=True, text=True)

    assert v.returncode != 0
    assert "\nSignature verification: ok\n" not in v.stdout
    assert (c.returncode, c.stdout, c.stderr) == (1, "", f"velmorin-release: {exe}: {why}\n")


def test_refusals_leave_every_file_as_it_was(signing, tmp_path):
    kit, tsa, roots, _ = signing
    unsigned = product_copy(tmp_path)
    out = tmp_path / "signed.exe"
    out.write_bytes(b"an older signed exe\n")
    os.symlink(unsigned, tmp_path / "link.exe")
    os.link(unsigned, tmp_path / "hardlink.exe")
    dead = f"http://127.0.0.1:{closed_port()}/"
    cert = ["--cert", kit.publisher.chain, "--key", kit.publisher.key]
    cases = [
        (["--cert", kit.publisher.chain, "--key", kit.other.key, "--timestamp", tsa.url, "--ca", roots, unsigned, out],
         {}, 1,
         [f"sign-exe: {kit.other.key} is not the key of the certificate {kit.publisher.chain} ({PUBLISHER}); "
          "nothing signed"]),
        ([*cert, "--timestamp", dead, "--ca", roots, unsigned, out], {}, 1,
         [f"sign-exe: no time stamp from {dead}; nothing signed, {out} not written:",
          f"  HTTP failure: Failed to get data from {dead}",
          "  RFC 3161 timestamping failed"]),
        ([*cert, "--timestamp", tsa.url, "--ca", roots, unsigned, unsigned], {}, 1,
         [f"sign-exe: {unsigned} is {unsigned} itself: the signed exe goes to a new file and {unsigned} stays as it "
          "is; name another OUT"]),
        ([*cert, "--timestamp", tsa.url, "--ca", roots, unsigned, tmp_path / "link.exe"], {}, 1,
         [f"sign-exe: {tmp_path / 'link.exe'} is {unsigned} itself: the signed exe goes to a new file and {unsigned} "
          "stays as it is; name another OUT"]),
        ([*cert, "--timestamp", tsa.url, "--ca", roots, tmp_path / "hardlink.exe", tmp_path / ".." / tmp_path.name /
          unsigned.name], {}, 1,
         [f"sign-exe: {tmp_path / '..' / tmp_path.name / unsigned.name} is {tmp_path / 'hardlink.exe'} itself: the "
          f"signed exe goes to a new file and {tmp_path / 'hardlink.exe'} stays as it is; name another OUT"]),
        ([*cert, "--timestamp", tsa.url, "--ca", kit.other.ca, unsigned, out], {}, 1,
         [f"sign-exe: the signed exe does not verify against {kit.other.ca} (--ca names the roots to trust); {out} "
          "not written:",
          "  Verify error: self-signed certificate in certificate chain",
          "  Timestamp Server Signature verification: failed",
          "  Signature verification: failed"]),
        (["--pkcs12", kit.pkcs12, "--timestamp", tsa.url, "--ca", roots, unsigned, out], {}, 1,
         [f"sign-exe: --pkcs12 {kit.pkcs12}: set its password in the environment variable VELMORIN_SIGN_PASSWORD"]),
        (["--pkcs12", kit.pkcs12, "--timestamp", tsa.url, "--ca", roots, unsigned, out],
         {"VELMORIN_SIGN_PASSWORD": "wrong"}, 1,
         [f"sign-exe: cannot open {kit.pkcs12}: not a PKCS#12 file, or VELMORIN_SIGN_PASSWORD is not its password"]),
        (["--pkcs12", kit.pkcs12, "--password", PKCS12_PASSWORD, unsigned, out], {}, 2,
         ["sign-exe: the password is read from VELMORIN_SIGN_PASSWORD only, never from the command line"]),
    ]
    before = snapshot(tmp_path)
    answered = tsa.answered
    for args, env, code, first in cases:
        r = sign(*args, env=env)
        assert (r.returncode, r.stdout) == (code, ""), (args, r)
        assert r.stderr.splitlines()[:len(first)] == first, (args, r.stderr)
        assert snapshot(tmp_path) == before, args
    # Only the refusal after signing asked the authority; nothing was kept.
    assert tsa.answered == answered + 1


def test_signed_test_build_installs_and_starts_the_builder_as_the_unsigned(signing, kit, wine, tmp):
    kit_, tsa, roots, _ = signing
    unsigned = wine.setup_exe("test")
    signed = tmp / "signed" / "VelmorinBuilder-Setup.exe"
    signed.parent.mkdir()
    r = sign("--cert", kit_.publisher.chain, "--key", kit_.publisher.key, "--timestamp", tsa.url, "--ca", roots,
             unsigned, signed)
    assert r.returncode == 0, r
    assert signed.read_bytes() != unsigned.read_bytes()
    kit.publish("1.0", [kit.builder_part("1.0"), kit.part("VelmorinBuilder-python-3.12.zip",
                                                          {"VelmorinBuilder/tools/python/python.exe": b"py"},
                                                          "VelmorinBuilder/tools")])
    home = wine.user_home
    runs = {}
    for name, exe in (("signed", signed), ("unsigned", wine.place_setup(tmp / "unsigned", which="test"))):
        wine.clean_user_home()
        kit.setup = lambda exe=exe: exe
        result = kit.install("--cli --open-project demo")
        builder = Recorder(home / "versions" / "1.0" / "VelmorinBuilder" / "VelmorinBuilder.exe").only_record()
        files = sorted(str(p.relative_to(home)) for p in home.rglob("*") if p.name != "setup.log")
        runs[name] = (result.exit, result.stderr, result.status, builder.cmdline, builder.cwd, files)

    assert runs["signed"][0] == 0, runs["signed"]
    assert runs["signed"] == runs["unsigned"]
