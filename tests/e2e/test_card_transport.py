"""The C++ card code (its CardPcsc component tests) against the virtual card
behind a private pcscd: the first reader holds a card without the TaxCore
applet, the second the TaxCore card."""

import os
import subprocess

import pytest

from harness.card import ROOT, VirtualCard
from harness.pcscd import Pcscd, run_home


def gtest_binary():
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci"))
    return os.path.join(build, "vesk-app", "vesk_app_tests")


@pytest.fixture
def readers():
    home = run_home("card")
    pcscd = Pcscd(home).start()
    cards = []
    try:
        cards.append(VirtualCard(pcscd, "plain", 0, ["--no-applet"]).start())
        cards.append(VirtualCard(pcscd, "taxcore", 1).start())
        yield pcscd, cards[1]
    finally:
        for card in cards:
            card.stop()
        pcscd.stop()


def test_card_transport_against_the_virtual_card(readers):
    pcscd, card = readers
    binary = gtest_binary()
    if not os.path.exists(binary):
        pytest.skip("build the tests first: " + binary)
    env = dict(os.environ, VESK_TEST_PCSC_SOCKET=pcscd.socket,
               VESK_TEST_CARD_CONTROL=card.control_path)
    result = subprocess.run([binary, "--gtest_filter=CardPcsc*", "--gtest_brief=1"], env=env,
                            capture_output=True, text=True, timeout=300)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output + "\n--- card ---\n" + card.log()
    assert "SKIPPED" not in result.stdout, output
