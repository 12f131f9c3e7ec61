"""The program in mode card with its whole link to TaxCore: a private pcscd
(optionally logging every message it receives), the TaxCore stand-in that
accepts the card's certificate, the virtual card, and the same certificate
and key in a SoftHSM token."""

import os

from .card import VirtualCard
from .card_identity import UID, make_card_identity
from .pcscd import Pcscd, run_home
from .program import Program, free_port
from .softhsm import SOFTHSM_MODULE, SoftHsmToken
from .taxcore import TaxCoreStandIn

PIN = "1234"
CARD_CONFIG = {"secureElement": "card", "allowedOrigins": [], "autostart": False, "language": "en"}


class LinkRig:
    def __init__(self, name="link"):
        self.home = run_home(name)
        self.pcscd = self.taxcore = self.token = self.card = None

    def start(self, pcscd_debug=False):
        self.pcscd = Pcscd(self.home).start(debug=pcscd_debug)
        try:
            port = free_port()
            api_url = "https://127.0.0.1:%d/sandbox/" % port
            (card_ca, card_der, card_key_pem), der, card_key = make_card_identity(
                os.path.join(self.home, "identity"), api_url)
            self.taxcore = TaxCoreStandIn(self.home, client_ca=card_ca, port=port).start()
            self.token = SoftHsmToken(self.home).create(der, card_key)
            self.card = VirtualCard(self.pcscd, "taxcore", 0, [
                "--uid", UID, "--api-url", api_url, "--pin", PIN, "--certificate", card_der,
                "--card-key", card_key_pem]).start()
            self.taxcore.control(taxcoreKey=os.path.join(self.card.dir, "taxcore-key.pem"))
        except BaseException:
            self.stop()
            raise
        return self

    def program_env(self, module=SOFTHSM_MODULE):
        """What a program needs to reach this rig: the pcscd's socket, the
        stand-in's CA as the trust store, the token and `module`, the PKCS#11
        module it loads (None: its default, p11-kit's proxy)."""
        base = self.token.env(self.taxcore.program_env(self.pcscd.client_env()))
        chosen = {k: base[k] for k in ("PCSCLITE_CSOCK_NAME", "SSL_CERT_FILE", "SOFTHSM2_CONF")}
        if module:
            chosen["LUMIVANE_VESK_PKCS11_MODULE"] = module
        return chosen

    def program(self, module=SOFTHSM_MODULE, env=None, **config):
        """A program of this rig (see program_env)."""
        chosen = self.program_env(module)
        chosen.update(env or {})
        return Program(config=dict(CARD_CONFIG, **config), env=chosen)

    def stop(self):
        for thing in (self.card, self.taxcore, self.pcscd):
            if thing is not None:
                thing.stop()
