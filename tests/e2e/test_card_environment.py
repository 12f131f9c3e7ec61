"""The card's TaxCore environment and the "--card-info" report (their C++
component tests) against the virtual card behind a private pcscd and the
TaxCore stand-in over HTTPS. The card's certificate names the stand-in as its
TaxCore API; the tests trust the stand-in's test CA as their system store."""

import os
import subprocess

import pytest

from harness.card import ROOT, VirtualCard
from harness.pcscd import Pcscd, run_home
from harness.taxcore import TaxCoreStandIn


def gtest_binary():
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci"))
    return os.path.join(build, "vesk-app", "vesk_app_tests")


@pytest.fixture
def card_and_taxcore():
    home = run_home("cardenv")
    pcscd = Pcscd(home).start()
    taxcore = None
    cards = []
    try:
        taxcore = TaxCoreStandIn(home).start()
        cards.append(VirtualCard(pcscd, "plain", 0, ["--no-applet"]).start())
        cards.append(VirtualCard(pcscd, "taxcore", 1, ["--api-url", taxcore.api_url]).start())
        yield pcscd, cards[1], taxcore
    finally:
        for card in cards:
            card.stop()
        if taxcore is not None:
            taxcore.stop()
        pcscd.stop()


def test_environment_and_diagnostics_against_card_and_taxcore(card_and_taxcore):
    pcscd, card, taxcore = card_and_taxcore
    binary = gtest_binary()
    if not os.path.exists(binary):
        pytest.skip("build the tests first: " + binary)
    env = taxcore.program_env(pcscd.client_env())
    env.update(VESK_TEST_PCSC_SOCKET=pcscd.socket, VESK_TEST_CARD_CONTROL=card.control_path,
               VESK_TEST_TAXCORE_URL=taxcore.base)
    result = subprocess.run(
        [binary, "--gtest_filter=CardEnvironment*:CardDiagnostics*", "--gtest_brief=1"],
        env=env, capture_output=True, text=True, timeout=300)
    output = result.stdout + result.stderr
    assert result.returncode == 0, (output + "\n--- card ---\n" + card.log() +
                                    "\n--- taxcore ---\n" + taxcore.log())
    assert "SKIPPED" not in result.stdout, output
