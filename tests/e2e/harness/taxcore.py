"""The stand-in TaxCore (tools/taxcore_standin.py) on loopback over HTTPS,
with a test CA made here, and a client of its control endpoint.

The program under test trusts the test CA through program_env(): the CA as
SSL_CERT_FILE, SSL_CERT_DIR and CURL_CA_BUNDLE removed, so the system roots
are not trusted silently beside it.
"""

import datetime
import ipaddress
import json
import os
import ssl
import subprocess
import sys
import urllib.request

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .pcscd import read_text, record_pid, stop_recorded, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOL = os.path.join(ROOT, "tools", "taxcore_standin.py")


def _write_key(path, key):
    with open(path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def make_test_ca(folder):
    """ca.pem, server.pem and server.key in `folder`; the server certificate
    names 127.0.0.1 and localhost."""
    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Vesk Test CA")])
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, key_cert_sign=True, crl_sign=True,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                         critical=False)
          .sign(ca_key, hashes.SHA256()))
    server_key = ec.generate_private_key(ec.SECP256R1())
    server = (x509.CertificateBuilder()
              .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
              .issuer_name(ca_name)
              .public_key(server_key.public_key())
              .serial_number(x509.random_serial_number())
              .not_valid_before(now - datetime.timedelta(days=1))
              .not_valid_after(now + datetime.timedelta(days=30))
              .add_extension(x509.SubjectAlternativeName([
                  x509.IPAddress(ipaddress.IPv4Address("127.0.0.1")), x509.DNSName("localhost")]),
                  critical=False)
              .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                             critical=False)
              .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                  ca_key.public_key()), critical=False)
              .sign(ca_key, hashes.SHA256()))
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(server.public_bytes(serialization.Encoding.PEM))
    _write_key(os.path.join(folder, "server.key"), server_key)
    return os.path.join(folder, "ca.pem")


class TaxCoreStandIn:
    """`prefix` is the path under which the card's apiUrl points (it may
    hold the word sandbox, as TaxCore's test addresses do)."""

    def __init__(self, home, prefix="/sandbox", client_ca=None, port=None):
        """`client_ca`: the CA of card certificates that the SDC token request
        accepts; `port`: a fixed port (the card's address must be known before
        the start), else any."""
        self.home = os.path.abspath(home)
        self.dir = os.path.join(self.home, "taxcore")
        self.prefix = prefix
        self.client_ca = client_ca
        self.port = port
        self.proc = None

    @property
    def base(self):
        return "https://127.0.0.1:%d" % self.port

    @property
    def api_url(self):
        """The apiUrl for the card's certificate, with its trailing "/"."""
        return self.base + self.prefix + "/"

    @property
    def ca(self):
        return os.path.join(self.dir, "ca.pem")

    def start(self):
        make_test_ca(self.dir)
        port_file = os.path.join(self.dir, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        log = open(os.path.join(self.dir, "standin.log"), "wb")
        extra = ["--port", str(self.port)] if self.port else []
        if self.client_ca:
            extra += ["--client-ca", self.client_ca]
        self.proc = subprocess.Popen(
            [sys.executable, TOOL, "--port-file", port_file, "--prefix", self.prefix,
             "--cert", os.path.join(self.dir, "server.pem"),
             "--key", os.path.join(self.dir, "server.key")] + extra,
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        record_pid(os.path.join(self.home, "taxcore.pid"), self.proc.pid)
        try:
            wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, 10,
                       "the TaxCore stand-in")
            if self.proc.poll() is not None:
                raise RuntimeError("the stand-in ended at start:\n" + self.log())
            with open(port_file) as f:
                self.port = int(f.read())
        except BaseException:
            self.stop()
            raise
        return self

    def _call(self, method, path, body=None):
        context = ssl.create_default_context(cafile=self.ca)
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, context=context, timeout=10) as answer:
            return json.loads(answer.read())

    def control(self, **switches):
        return self._call("POST", "/_standin/control", switches)

    def state(self):
        return self._call("GET", "/_standin/state")

    def sdc(self):
        """What the SDC API saw (see tools/taxcore_standin.py)."""
        return self._call("GET", "/_standin/sdc")

    def program_env(self, env=None):
        env = dict(os.environ if env is None else env)
        env["SSL_CERT_FILE"] = self.ca
        env.pop("SSL_CERT_DIR", None)
        env.pop("CURL_CA_BUNDLE", None)
        return env

    def log(self):
        return read_text(os.path.join(self.dir, "standin.log"))

    def stop(self):
        stop_recorded(self.proc, os.path.join(self.home, "taxcore.pid"))
        self.proc = None
