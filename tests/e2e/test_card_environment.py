"""The card's TaxCore environment and the "--card-info" report (their C++
component tests) against the virtual card behind a private pcscd and the
TaxCore stand-in over HTTPS. The card's certificate names the stand-in as its
TaxCore API; the tests trust the stand-in's test CA as their system store."""

from harness.component import card_readers, run_component_tests


def test_environment_and_diagnostics_against_card_and_taxcore():
    with card_readers("cardenv", with_taxcore=True) as (pcscd, card, taxcore):
        run_component_tests("CardEnvironment*:CardDiagnostics*", pcscd, card, taxcore)
