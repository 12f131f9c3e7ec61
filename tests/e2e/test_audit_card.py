"""Sealing, Start Audit and the proof of audit (their C++ component tests)
against the virtual card behind a private pcscd, with receipts signed from the
TaxCore stand-in's environment. The tests open the sealed packages with the
private half of the TaxCore key that the virtual card writes to its folder."""

import os

from harness.component import card_readers, run_component_tests


def test_audit_against_card_and_taxcore():
    with card_readers("audit", with_taxcore=True) as (pcscd, card, taxcore):
        run_component_tests(os.environ.get("VESK_AUDIT_FILTER", "AuditPcsc*:AuditLoopPcsc*"), pcscd, card,
                            taxcore, env={"VESK_TEST_CARD_STATE": card.dir})
