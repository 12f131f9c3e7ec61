"""A private SoftHSM token holding the card's certificate and key, as the
system's PKCS#11 stack (p11-kit's proxy) shows a smart card."""

import os
import subprocess

from cryptography.hazmat.primitives import serialization

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


class SoftHsmToken:
    def __init__(self, home, label="TestCard", pin="1234"):
        self.dir = os.path.join(os.path.abspath(home), "softhsm")
        self.conf = os.path.join(self.dir, "softhsm2.conf")
        self.label = label
        self.pin = pin

    def create(self, certificate_der, private_key):
        """A fresh token with the certificate (DER bytes) and its key (a
        cryptography private key) under one id."""
        tokens = os.path.join(self.dir, "tokens")
        os.makedirs(tokens, exist_ok=True)
        with open(self.conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
        cert_path = os.path.join(self.dir, "card.der")
        key_path = os.path.join(self.dir, "card.p8")
        with open(cert_path, "wb") as f:
            f.write(certificate_der)
        with open(key_path, "wb") as f:
            f.write(private_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                              serialization.NoEncryption()))
        env = self.env()
        subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", self.label,
                        "--so-pin", "12345678", "--pin", self.pin],
                       env=env, check=True, capture_output=True)
        for path, kind in ((key_path, "privkey"), (cert_path, "cert")):
            subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", self.label,
                            "--login", "--pin", self.pin, "--write-object", path, "--type", kind,
                            "--id", "01", "--label", "card"],
                           env=env, check=True, capture_output=True)
        os.unlink(key_path)
        return self

    def env(self, env=None):
        env = dict(os.environ if env is None else env)
        env["SOFTHSM2_CONF"] = self.conf
        return env
