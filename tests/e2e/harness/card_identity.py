"""A card certificate of the virtual card's form with its own issuing CA, for
tests that put the certificate and key into a PKCS#11 token as well as into
the virtual card (both must hold the same identity)."""

import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from .card import ROOT

sys.path.insert(0, os.path.join(ROOT, "tools"))
import virtual_card  # noqa: E402

UID = "TSTC0001"


def make_card_identity(folder, api_url):
    """A card CA and a card certificate of the virtual card's form that it
    issued; returns (ca.pem path, certificate DER path, key PEM path, DER, key)."""
    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Test TaxCore CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    args = virtual_card.argument_parser().parse_args(
        ["--control", "-", "--state-dir", "-", "--uid", UID, "--api-url", api_url])
    card_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    der = virtual_card.card_certificate(args, card_key, ca_name, ca_key).public_bytes(
        serialization.Encoding.DER)
    paths = [os.path.join(folder, n) for n in ("card-ca.pem", "card.der", "card-key.pem")]
    with open(paths[0], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(der)
    with open(paths[2], "wb") as f:
        f.write(card_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return paths, der, card_key
