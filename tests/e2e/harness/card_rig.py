"""The whole setting of the program in mode card: a private pcscd with two
virtual readers (the first holds a card without the TaxCore applet, the
second the TaxCore card), the TaxCore stand-in over HTTPS that the card's
certificate names, and programs started against them."""

import os

from .card import VirtualCard
from .pcscd import Pcscd, run_home
from .program import Program
from .taxcore import TaxCoreStandIn

PIN = "1234"


class CardRig:
    def __init__(self, home=None):
        self.home = home or run_home("cardmode")
        self.pcscd = None
        self.taxcore = None
        self.plain = None
        self.card = None

    def start(self, sandbox=True, pcscd_debug=False):
        self.pcscd = Pcscd(self.home).start(debug=pcscd_debug)
        try:
            self.taxcore = TaxCoreStandIn(self.home).start()
            self.plain = VirtualCard(self.pcscd, "plain", 0, ["--no-applet"]).start()
            self.insert_card(sandbox)
        except BaseException:
            self.stop()
            raise
        return self

    def api_url(self, sandbox):
        """The card certificate's TaxCore address: the stand-in answers under
        any prefix; only a sandbox one names the test system."""
        return self.taxcore.base + ("/sandbox/" if sandbox else "/production/")

    def insert_card(self, sandbox=True, extra_args=()):
        """A fresh TaxCore card (new keys, counters at 0) in the second reader."""
        if self.card is not None:
            self.card.stop()
        self.card = VirtualCard(self.pcscd, "taxcore", 1,
                                ["--api-url", self.api_url(sandbox), "--pin", PIN] + list(extra_args))
        self.card.start()
        return self.card

    def program_env(self):
        return self.taxcore.program_env({"PCSCLITE_CSOCK_NAME": self.pcscd.socket})

    def program(self, home=None, **config):
        settings = {"secureElement": "card", "allowedOrigins": [], "autostart": False, "language": "en"}
        settings.update(config)
        return Program(home=home, config=settings, env=self.program_env())

    def stop(self):
        for card in (self.card, self.plain):
            if card is not None:
                card.stop()
        if self.taxcore is not None:
            self.taxcore.stop()
        if self.pcscd is not None:
            self.pcscd.stop()
