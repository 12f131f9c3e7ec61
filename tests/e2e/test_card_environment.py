"""The card's TaxCore environment and the "--card-info" report (their C++
component tests) against the virtual card behind a private pcscd and the
TaxCore stand-in over HTTPS. The card's certificate names the stand-in as its
TaxCore API; the tests trust the stand-in's test CA as their system store.
Then the built program with a stored environment that is due for a refresh
while TaxCore has fallen silent."""

import json
import os
import time

import pytest
import requests

from harness.card_rig import PIN, CardRig
from harness.component import card_readers, run_component_tests
from harness.pcscd import wait_until
from harness.program import binary_path
from harness.till import invoice

SEVEN_HOURS = 7 * 3600


def test_environment_and_diagnostics_against_card_and_taxcore():
    with card_readers("cardenv", with_taxcore=True) as (pcscd, card, taxcore):
        run_component_tests("CardEnvironment*:CardDiagnostics*", pcscd, card, taxcore)


@pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")
def test_a_silent_taxcore_holds_no_till_up_after_the_first_failed_refresh():
    """TaxCore accepts the connection and never answers; the stored
    environment is older than six hours. One refresh attempt may hold the
    tills up until its time-out; after it, status, PIN and an invoice are
    served from the stored environment without asking TaxCore again. The
    deadlines are generous but below one 15 s time-out."""
    rig = CardRig().start()
    program = rig.program()
    try:
        program.start()
        r = requests.get(program.url("/api/v3/status"), timeout=30)
        assert r.status_code == 200, r.text
        stored_rates = r.json()["allTaxRates"]
        path = os.path.join(program.data_dir, "taxcore.json")
        wait_until(lambda: os.path.exists(path), 10, "taxcore.json")
        program.stop()
        with open(path, encoding="utf-8") as f:
            env = json.load(f)
        env["fetchedAt"] = int(time.time()) - SEVEN_HOURS
        with open(path, "w", encoding="utf-8") as f:
            json.dump(env, f)

        rig.taxcore.control(silent=True, clear=True)
        program.start()
        # The first refresh (the service thread's or a till's) has begun; a
        # status asked now is answered once it has failed.
        wait_until(lambda: rig.taxcore.state()["counts"]["tax-rates"] >= 1, 30, "the first refresh")
        r = requests.get(program.url("/api/v3/status"), timeout=60)
        assert r.status_code == 200, r.text

        waits = {}

        def timed(name, send):
            start = time.monotonic()
            reply = send(timeout=10)
            waits[name] = time.monotonic() - start
            return reply

        status = timed("status", lambda **kw: requests.get(program.url("/api/v3/status"), **kw))
        assert status.status_code == 200 and status.json()["allTaxRates"] == stored_rates, status.text
        pin = timed("pin", lambda **kw: requests.post(program.url("/api/v3/pin"), data=PIN, **kw))
        assert pin.status_code == 200 and pin.json() == "0100", pin.text
        receipt = timed("invoice", lambda **kw: requests.post(program.url("/api/v3/invoices"), json=invoice(), **kw))
        assert receipt.status_code == 200, receipt.text
        assert receipt.json()["taxItems"][0]["rate"] == 20
        again = timed("status again", lambda **kw: requests.get(program.url("/api/v3/status"), **kw))
        assert again.status_code == 200, again.text
        print("the till's waits after the first failed refresh:",
              ", ".join("%s %.3f s" % item for item in waits.items()))
        assert rig.taxcore.state()["counts"]["tax-rates"] == 1
    finally:
        print(program.log())
        program.cleanup()
        rig.stop()
