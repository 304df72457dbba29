"""A publisher's code-signing certificates and a local RFC 3161 time-stamp
authority, for signing the setup's exe in tests and in the demo.

make_signing_kit makes, with openssl, in a fresh folder:
  - "publisher": a test CA and a code-signing certificate under it (chain =
    the leaf, then the CA; key beside it; also as PKCS#12 with a password);
  - "other": another CA and code-signing certificate, whose key belongs to
    no certificate of the publisher and whose CA trusts nothing the
    publisher signed;
  - "tsa": a CA and a time-stamping certificate (extendedKeyUsage
    timeStamping, critical, as RFC 3161 requires).

TimestampAuthority answers RFC 3161 requests over HTTP on 127.0.0.1 with
`openssl ts -reply`, as a public authority does, and counts what it
answered.
"""
import http.server
import subprocess
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path

PKCS12_PASSWORD = "correct horse battery staple"

CA_EXT = """\
[ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""

LEAF_EXT = """\
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = {usage}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

TS_CONFIG = """\
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


@dataclass(frozen=True)
class Identity:
    ca: Path     # the root, PEM
    cert: Path   # the leaf alone, PEM
    key: Path    # the leaf's key, PKCS#8 PEM, unencrypted
    chain: Path  # the leaf, then the root
    subject: str


@dataclass(frozen=True)
class SigningKit:
    folder: Path
    publisher: Identity
    other: Identity
    tsa: Identity
    pkcs12: Path  # the publisher's certificate, chain and key, PKCS12_PASSWORD
    ts_config: Path


def _openssl(*args, cwd):
    subprocess.run(["openssl", *map(str, args)], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _identity(folder: Path, name: str, usage: str) -> Identity:
    d = folder / name
    d.mkdir(parents=True)
    (d / "ca.ext").write_text(CA_EXT)
    (d / "leaf.ext").write_text(LEAF_EXT.format(usage=usage))
    subject = f"/O=Velmorin test/CN=Velmorin {name}"
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
             "-subj", f"/O=Velmorin test/CN=Velmorin {name} root", "-sha256", "-extensions", "ext",
             "-config", "ca.ext", cwd=d)
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
             "-subj", subject, cwd=d)
    _openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "leaf.pem", "-days", "30", "-sha256", "-extfile", "leaf.ext", "-extensions", "ext", cwd=d)
    (d / "chain.pem").write_bytes((d / "leaf.pem").read_bytes() + (d / "ca.pem").read_bytes())
    return Identity(d / "ca.pem", d / "leaf.pem", d / "leaf.key", d / "chain.pem", subject)


def make_signing_kit(parent) -> SigningKit:
    folder = Path(tempfile.mkdtemp(prefix="signing-", dir=parent))
    publisher = _identity(folder, "publisher", "codeSigning")
    other = _identity(folder, "other", "codeSigning")
    tsa = _identity(folder, "tsa", "critical, timeStamping")
    pkcs12 = folder / "publisher.p12"
    # The password reaches openssl through a file, as everywhere else.
    pw = folder / "p12.pass"
    pw.write_text(PKCS12_PASSWORD)
    _openssl("pkcs12", "-export", "-in", publisher.chain, "-inkey", publisher.key, "-out", pkcs12,
             "-passout", f"file:{pw}", cwd=folder)
    pw.unlink()
    (folder / "tsa.serial").write_text("01\n")
    config = folder / "ts.cnf"
    config.write_text(TS_CONFIG.format(serial=folder / "tsa.serial"))
    return SigningKit(folder, publisher, other, tsa, pkcs12, config)


class TimestampAuthority:
    """An RFC 3161 authority on http://127.0.0.1:<port>/ (openssl ts -reply)."""

    def __init__(self, kit: SigningKit):
        self.kit = kit
        self.answered = 0
        self._lock = threading.Lock()
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reply = authority._reply(query) if self.headers.get("Content-Type") == \
                    "application/timestamp-query" else None
                if reply is None:
                    self.send_response(400)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def _reply(self, query):
        with self._lock, tempfile.TemporaryDirectory(dir=self.kit.folder) as d:
            q, r = Path(d) / "query.tsq", Path(d) / "reply.tsr"
            q.write_bytes(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.kit.ts_config), "-queryfile", str(q),
                                   "-inkey", str(self.kit.tsa.key), "-signer", str(self.kit.tsa.cert),
                                   "-chain", str(self.kit.tsa.ca), "-out", str(r)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode != 0:
                return None
            self.answered += 1
            return r.read_bytes()

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
