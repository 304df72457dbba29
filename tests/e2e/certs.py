"""Test certificates for the local release server, made with openssl.

Two independent authorities, each with a server certificate for localhost
(and 127.0.0.1 and ::1 as addresses): "trusted", whose CA goes into the Wine
prefix's Root store so that WinHTTP checks the server as it would a real one,
and "untrusted", whose CA never does, so that a refused certificate can be
shown. They live in <build>/test-certs and are made again when missing or
close to expiry.
"""
import subprocess
from dataclasses import dataclass
from pathlib import Path

DAYS = 30
# Remake anything that expires within two days, so a long-lived build tree
# never serves a certificate that runs out during a test run.
MIN_LEFT_SECONDS = 2 * 24 * 3600

CA_EXT = """\
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

SERVER_EXT = """\
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


@dataclass(frozen=True)
class Authority:
    name: str
    ca_pem: Path
    ca_der: Path
    cert: Path  # server certificate followed by nothing else (the CA is the root)
    key: Path


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _fresh(cert: Path) -> bool:
    if not cert.exists():
        return False
    r = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-checkend", str(MIN_LEFT_SECONDS)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def _make(folder: Path, name: str) -> Authority:
    d = folder / name
    auth = Authority(name, d / "ca.pem", d / "ca.der", d / "server.pem", d / "server.key")
    if all(p.exists() for p in (auth.ca_der, auth.key)) and _fresh(auth.ca_pem) and _fresh(auth.cert):
        return auth
    d.mkdir(parents=True, exist_ok=True)
    (d / "ca.ext").write_text(CA_EXT)
    (d / "server.ext").write_text(SERVER_EXT)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
             "-days", str(DAYS), "-subj", f"/CN=Velmorin {name} test CA", "-sha256",
             "-extensions", "ext", "-config", "ca.ext", cwd=d)
    _openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=d)
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
             "-subj", "/CN=localhost", cwd=d)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.pem", "-days", str(DAYS), "-sha256", "-extfile", "server.ext", "-extensions", "ext",
             cwd=d)
    return auth


def make_authorities(build: Path) -> tuple[Authority, Authority]:
    """The trusted and the untrusted authority, made when needed."""
    folder = Path(build) / "test-certs"
    return _make(folder, "trusted"), _make(folder, "untrusted")


OTHER_HOST_EXT = """\
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

# openssl ca alone sets a certificate's dates freely (x509 -req only counts
# days from now): a database of its own for the expired one.
CA_CONFIG = """\
[ca]
default_ca = d
[d]
database = index.txt
serial = serial.txt
new_certs_dir = .
policy = p
default_md = sha256
unique_subject = no
[p]
commonName = supplied
"""


def make_flawed(trusted: Authority) -> dict:
    """Server certificates that the trusted CA signed and that WinHTTP must
    refuse all the same, made again with the authority: "expired" (for
    localhost, valid only in January 2020) and "other-host" (for
    elsewhere.example only). Both use the trusted server's key; name ->
    certificate path."""
    d = trusted.cert.parent / "flawed"
    certs = {"expired": d / "expired.pem", "other-host": d / "other-host.pem"}
    if all(p.exists() and p.stat().st_mtime >= trusted.cert.stat().st_mtime for p in certs.values()):
        return certs
    d.mkdir(parents=True, exist_ok=True)
    (d / "ca.cnf").write_text(CA_CONFIG)
    (d / "index.txt").write_text("")
    (d / "serial.txt").write_text("1000\n")
    (d / "other.ext").write_text(OTHER_HOST_EXT)
    csr = str(trusted.cert.parent / "server.csr")
    ca, ca_key = str(trusted.ca_pem), str(trusted.cert.parent / "ca.key")
    _openssl("ca", "-batch", "-config", "ca.cnf", "-cert", ca, "-keyfile", ca_key, "-in", csr, "-out", "expired.pem",
             "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-notext",
             "-extfile", str(trusted.cert.parent / "server.ext"), "-extensions", "ext", cwd=d)
    _openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-set_serial", "4242",
             "-out", "other-host.pem", "-days", str(DAYS), "-sha256", "-extfile", "other.ext", "-extensions", "ext",
             cwd=d)
    return certs
