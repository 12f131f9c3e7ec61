"""The C++ component tests that need a card: the built gtest binary run
against the virtual cards behind a private pcscd, with or without the
TaxCore stand-in."""

import contextlib
import os
import subprocess

import pytest

from .card import ROOT, VirtualCard
from .pcscd import Pcscd, run_home
from .taxcore import TaxCoreStandIn


def gtest_binary():
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci"))
    return os.path.join(build, "vesk-app", "vesk_app_tests")


@contextlib.contextmanager
def card_readers(name, with_taxcore):
    """Reader 0 holds a card without the TaxCore applet, reader 1 the TaxCore
    card (naming the stand-in as its TaxCore API when there is one). Yields
    (pcscd, TaxCore card, stand-in or None)."""
    home = run_home(name)
    pcscd = Pcscd(home).start()
    taxcore = None
    cards = []
    try:
        extra = []
        if with_taxcore:
            taxcore = TaxCoreStandIn(home).start()
            extra = ["--api-url", taxcore.api_url]
        cards.append(VirtualCard(pcscd, "plain", 0, ["--no-applet"]).start())
        cards.append(VirtualCard(pcscd, "taxcore", 1, extra).start())
        yield pcscd, cards[1], taxcore
    finally:
        for card in cards:
            card.stop()
        if taxcore is not None:
            taxcore.stop()
        pcscd.stop()


def run_component_tests(gtest_filter, pcscd, card, taxcore=None, env=None):
    """Runs the gtest binary's tests of `gtest_filter` with the rig in its
    environment; fails on any failure or skipped test."""
    binary = gtest_binary()
    if not os.path.exists(binary):
        pytest.skip("build the tests first: " + binary)
    run_env = taxcore.program_env(pcscd.client_env()) if taxcore else dict(pcscd.client_env())
    run_env.update(VESK_TEST_PCSC_SOCKET=pcscd.socket, VESK_TEST_CARD_CONTROL=card.control_path)
    if taxcore:
        run_env["VESK_TEST_TAXCORE_URL"] = taxcore.base
    run_env.update(env or {})
    result = subprocess.run([binary, "--gtest_filter=" + gtest_filter, "--gtest_brief=1"], env=run_env,
                            capture_output=True, text=True, timeout=300)
    output = result.stdout + result.stderr
    logs = "\n--- card ---\n" + card.log() + ("\n--- taxcore ---\n" + taxcore.log() if taxcore else "")
    assert result.returncode == 0, output + logs
    assert "SKIPPED" not in result.stdout, output
