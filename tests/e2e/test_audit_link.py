"""The service loop toward TaxCore end to end: the built program in mode card
with the virtual card behind a private pcscd, the card's certificate and key
in a SoftHSM token (found through p11-kit's proxy), and the TaxCore stand-in
serving both the public API and the SDC API. The stand-in opens every
submitted package with the private half of the TaxCore key that the virtual
card exported."""

import json
import os

import pytest
import requests

from harness.card import VirtualCard
from harness.card_identity import UID, make_card_identity
from harness.pcscd import Pcscd, run_home
from harness.program import Program, binary_path, free_port
from harness.softhsm import SoftHsmToken
from harness.taxcore import TaxCoreStandIn
from harness.till import invoice, poll

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")

PIN = "1234"


class Rig:
    pass


@pytest.fixture(scope="module")
def rig():
    home = run_home("link")
    r = Rig()
    r.pcscd = Pcscd(home).start()
    started = []
    try:
        port = free_port()
        api_url = "https://127.0.0.1:%d/sandbox/" % port
        (card_ca, card_der, card_key_pem), der, card_key = make_card_identity(
            os.path.join(home, "identity"), api_url)
        r.taxcore = TaxCoreStandIn(home, client_ca=card_ca, port=port).start()
        started.append(r.taxcore)
        r.token = SoftHsmToken(home).create(der, card_key)
        r.card = VirtualCard(r.pcscd, "taxcore", 0, ["--uid", UID, "--api-url", api_url, "--pin", PIN,
                                                     "--certificate", card_der, "--card-key", card_key_pem])
        r.card.start()
        started.append(r.card)
        r.taxcore.control(taxcoreKey=os.path.join(r.card.dir, "taxcore-key.pem"))
        yield r
    finally:
        for thing in reversed(started):
            thing.stop()
        r.pcscd.stop()


@pytest.fixture
def program(rig):
    rig.taxcore.control(reset=True, sdcReset=True)
    env = rig.token.env(rig.taxcore.program_env(rig.pcscd.client_env()))
    p = Program(config={"secureElement": "card", "allowedOrigins": [], "autostart": False, "language": "en"},
                env={k: env[k] for k in ("PCSCLITE_CSOCK_NAME", "SSL_CERT_FILE", "SOFTHSM2_CONF")})
    p.start()
    yield p
    print("--- program ---\n" + p.log())
    print("--- stand-in ---\n" + rig.taxcore.log())
    p.cleanup()


def sign(program):
    r = requests.post(program.url("/api/v3/pin"), data=PIN, timeout=30)
    assert (r.status_code, r.json()) == (200, "0100"), r.text
    r = requests.post(program.url("/api/v3/invoices"), json=invoice(), timeout=30)
    assert r.status_code == 200, r.text
    return r.json()


def audit_files(program, folder=""):
    path = os.path.join(program.data_dir, "audit", folder)
    if not os.path.isdir(path):
        return []
    return sorted(n for n in os.listdir(path) if n.endswith(".json") and n != "state.json")


def environment(program):
    with open(os.path.join(program.data_dir, "taxcore.json")) as f:
        return json.load(f)


def test_a_receipt_is_sealed_submitted_and_filed_as_sent(rig, program):
    taxcore = rig.taxcore
    taxcore.control(initialCommands=[
        {"commandId": "c-ntp", "type": 1, "payload": ' "localhost" '},
        {"commandId": 7, "type": 1, "payload": "skipped"},
        {"commandId": "c-odd", "type": "5", "payload": ""},
    ])
    result = sign(program)

    seen = poll(taxcore.sdc, lambda s: s["packages"] and s["statusReports"], "the package and the status")
    assert seen["tokens"] == [UID]
    assert seen["packageErrors"] == [] and seen["badTokens"] == 0
    [package] = seen["packages"]
    assert package["result"]["invoiceNumber"] == result["invoiceNumber"]
    assert package["result"]["totalCounter"] == result["totalCounter"]
    assert package["request"]["items"][0]["name"] == "Хлеб"
    assert seen["statusReports"] == ["true"]

    name = result["invoiceNumber"] + ".json"
    poll(lambda: audit_files(program, "sent"), lambda f: f == [name], "the package in sent")
    assert audit_files(program) == [] and audit_files(program, "unsealed") == []
    # The card's amounts allowed an audit start: its request went to TaxCore.
    seen = poll(taxcore.sdc, lambda s: s["auditRequests"], "the audit request")
    [audit_request] = seen["auditRequests"]
    assert sorted(audit_request) == ["auditRequestPayload", "limit", "sum"]
    assert audit_request["sum"] == rig.card.request({"op": "state"})["sum"]

    # The initialization commands: the time server rewritten, the command
    # without a string id never confirmed, the type given as text refused.
    seen = poll(taxcore.sdc, lambda s: len(s["acks"]) >= 2, "the acknowledgements")
    assert seen["acks"] == [{"commandId": "c-ntp", "body": "true"}, {"commandId": "c-odd", "body": "false"}]
    assert seen["commandRequests"] == 1
    assert environment(program)["ntpServer"] == "localhost"
    log = program.log()
    assert "audit: TaxCore token until " in log and " UTC" in log
    assert "audit: command c-ntp (type 1) done: true" in log
    assert "audit: command c-odd (type -1) done: false" in log
    assert "tok-" not in log


def test_commands_with_a_package_rewrite_the_environment(rig, program):
    taxcore = rig.taxcore
    first = sign(program)
    # The status may go before the package (a cycle can start between the
    # PIN and the receipt): wait for the package to be filed.
    poll(lambda: audit_files(program, "sent"), lambda f: f == [first["invoiceNumber"] + ".json"], "the first package")
    group = {"validFrom": "2026-01-01T00:00:00", "groupId": 9, "taxCategories": [
        {"name": "VAT", "categoryType": 0, "orderId": 1, "taxRates": [{"rate": 21, "label": "Ђ"}]}]}
    taxcore.control(auditCommands=[
        {"commandId": "c-rates", "type": 0, "payload": json.dumps([group])},
        {"commandId": "c-verify", "type": 2, "payload": "https://verify.test/v/"},
        {"commandId": "c-config", "type": 7, "payload": json.dumps(
            {"endpoints": {"vsdc": "https://vsdc.test/"}, "ntpServer": "127.0.0.1"})},
        {"commandId": "c-unknown", "type": 99},
    ], packageStatus=2)
    before = environment(program)

    requests.post(program.url("/api/v3/invoices"), json=invoice(amount=30.0), timeout=30).raise_for_status()
    seen = poll(taxcore.sdc, lambda s: len(s["acks"]) >= 4, "the acknowledgements")
    assert seen["acks"] == [{"commandId": "c-rates", "body": "true"}, {"commandId": "c-verify", "body": "true"},
                            {"commandId": "c-config", "body": "true"}, {"commandId": "c-unknown", "body": "false"}]
    after = environment(program)
    assert [g["groupId"] for g in after["taxRates"]] == [g["groupId"] for g in before["taxRates"]] + [9]
    assert after["taxRates"][-1]["taxCategories"][0]["taxRates"][0]["rate"] == 21
    assert after["verificationBase"] == "https://verify.test/v/"
    assert (after["vsdc"], after["ntpServer"]) == ("https://vsdc.test/", "127.0.0.1")
    assert (after["apiUrl"], after["configuration"]) == (before["apiUrl"], before["configuration"])

    # Refused with status 2: the package is filed under a name with it, and
    # the commands ran all the same.
    rejected = poll(lambda: audit_files(program, "rejected"), lambda f: f, "the refused package")
    assert len(rejected) == 1 and rejected[0].endswith(".status-2.json"), rejected
    assert "with status 2" in program.log()
    # The new verification base is what the next receipt carries.
    r = requests.post(program.url("/api/v3/invoices"), json=invoice(amount=10.0), timeout=30)
    assert r.status_code == 200 and r.json()["verificationUrl"].startswith("https://verify.test/v/"), r.text
