"""The C++ card code (its CardPcsc component tests) against the virtual card
behind a private pcscd: the first reader holds a card without the TaxCore
applet, the second the TaxCore card."""

from harness.component import card_readers, run_component_tests


def test_card_transport_against_the_virtual_card():
    with card_readers("card", with_taxcore=False) as (pcscd, card, _):
        run_component_tests("CardPcsc*", pcscd, card)
