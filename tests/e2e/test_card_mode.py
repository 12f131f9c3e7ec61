"""Mode card end to end: the built program, headless, with the virtual
TaxCore card behind a private pcscd (the first reader holds a card without
the applet, the second the TaxCore card) and the TaxCore stand-in over HTTPS,
driven over HTTP as a till and a browser drive it."""

import base64
import calendar
import fcntl
import hashlib
import json
import os
import socket
import struct
import subprocess
import tempfile
import termios
import time
import urllib.parse

import pytest
import requests
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives import padding as sym_padding
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from harness.card_rig import PIN, CardRig
from harness.pcscd import card_present, list_readers
from harness.program import ROOT, binary_path
from harness.till import invoice, poll

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")

LOCAL_TEST_ORIGIN = "http://localhost:3000"
RESULT_KEYS = ["requestedBy", "sdcDateTime", "invoiceCounter", "invoiceCounterExtension", "invoiceNumber",
               "taxItems", "verificationUrl", "verificationQRCode", "journal", "messages", "signedBy",
               "encryptedInternalData", "signature", "totalCounter", "transactionTypeCounter", "totalAmount",
               "taxGroupRevision", "businessName", "tin", "locationName", "address", "district", "mrc"]
FISCAL_TITLE = "============ ФИСКАЛНИ РАЧУН ============"


def production_origin():
    """The build's production web application origin (a CMake cache value)."""
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci"))
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("VESK_PRODUCTION_ORIGIN:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "https://esir.lumivane.rs"


@pytest.fixture(scope="module")
def rig():
    r = CardRig().start()
    yield r
    r.stop()


@pytest.fixture
def program(rig, request):
    """A fresh program (own data directory) on the rig's card, which is put
    back to its start settings and into its reader."""
    rig.card.request({"op": "insert"})
    rig.card.wait_powered()
    rig.card.request({"op": "reset"})
    marker = request.node.get_closest_marker("config")
    config = dict(marker.kwargs) if marker else {}
    config.setdefault("allowedOrigins", [LOCAL_TEST_ORIGIN, production_origin()])
    # pcscd shows a re-inserted card only after its next poll of the reader.
    reader = list_readers(rig.pcscd)[1]
    poll(lambda: card_present(rig.pcscd, reader), bool, "the card in its reader", 10)
    p = rig.program(**config).start()
    yield p
    print(p.log())  # shown when the test failed
    p.cleanup()


class Till:
    def __init__(self, program):
        self.p = program

    def status(self):
        r = requests.get(self.p.url("/api/v3/status"), timeout=30)
        assert r.status_code == 200
        return r.json()

    def pin(self, pin=PIN):
        r = requests.post(self.p.url("/api/v3/pin"), data=pin, timeout=30)
        assert r.status_code == 200
        return r.json()

    def sign(self, body=None, request_id=None, origin=None):
        headers = {}
        if request_id is not None:
            headers["RequestId"] = request_id
        if origin is not None:
            headers["Origin"] = origin
        return requests.post(self.p.url("/api/v3/invoices"), json=body or invoice(), headers=headers,
                             timeout=30)


def code_of(reply):
    assert reply.status_code == 400, reply.text
    model = reply.json()["modelState"]
    assert len(model) == 1 and model[0]["property"] == "", model
    return model[0]["errors"]


def card_log(card):
    return card.request({"op": "log"})["log"]


def quiet_card(card, quiet=1.0, timeout=30):
    """Waits until nothing has reached the card for `quiet` seconds (the
    service thread's cycle after a PIN or a receipt is over), then clears
    the card's log."""
    card_log(card)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        time.sleep(quiet)
        if not card_log(card):
            return
    raise AssertionError("the card never went quiet")


def sign_commands(log):
    return [a for a in log if a.startswith("8813")]


def unquote_verification(text):
    return base64.b64decode(text.replace("%2B", "+").replace("%2F", "/").replace("%3D", "="))


def error_log(program):
    folder = os.path.join(program.data_dir, "logs")
    text = ""
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as f:
            text += f.read()
    return text


def audit_data_text(program, card, invoice_number):
    """The receipt's audit data: still in audit/unsealed, or already sealed
    by the service thread into audit/ (opened with the TaxCore key the
    virtual card exported). TaxCore refuses this rig's token requests, so a
    sealed package stays in audit/."""
    name = invoice_number + ".json"
    unsealed = os.path.join(program.data_dir, "audit", "unsealed", name)
    sealed = os.path.join(program.data_dir, "audit", name)
    deadline = time.monotonic() + 10
    while True:
        for path in (unsealed, sealed):
            try:
                with open(path, encoding="utf-8") as f:
                    text = f.read()
            except FileNotFoundError:
                continue
            if path == unsealed:
                return text
            return open_package(card, text)
        assert time.monotonic() < deadline, "no audit data for " + invoice_number
        time.sleep(0.05)


def open_package(card, text):
    package = json.loads(text)
    with open(os.path.join(card.dir, "taxcore-key.pem"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    aes_key = key.decrypt(base64.b64decode(package["key"]), padding.PKCS1v15())
    iv = key.decrypt(base64.b64decode(package["iv"]), padding.PKCS1v15())
    decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(base64.b64decode(package["payload"])) + decryptor.finalize()
    unpadder = sym_padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")


def verify_card_signature(card, apdu_hex, result, internal):
    """The signature is the card's RSA signature over the payload head that
    the program sent, the counters and the internal data."""
    apdu = bytes.fromhex(apdu_hex)
    lc = apdu[5] << 8 | apdu[6]
    payload = apdu[7:7 + lc]
    message = payload[:57] + struct.pack(">II", result["transactionTypeCounter"], result["totalCounter"]) + internal
    with open(os.path.join(card.dir, "certificate.der"), "rb") as f:
        certificate = x509.load_der_x509_certificate(f.read())
    certificate.public_key().verify(base64.b64decode(result["signature"]), message, padding.PKCS1v15(),
                                    hashes.SHA256())
    return payload


@pytest.mark.parametrize("internal_size", [256, 512])
def test_pin_then_a_signed_receipt_with_journal_and_audit_data(rig, program, internal_size):
    till = Till(program)
    card = rig.card
    s = till.status()
    assert (s["gsc"], s["isPinRequired"], s["uid"]) == (["1500"], True, "TSTC0001")
    code = till.sign()
    assert code_of(code) == ["1500"]
    assert till.pin("0000") == "2100"
    assert card.request({"op": "state"})["tries"] == 2
    assert till.pin() == "0100"
    assert card.request({"op": "state"})["tries"] == 3
    s = till.status()
    assert (s["gsc"], s["isPinRequired"]) == (["0100"], False)

    card.request({"op": "set", "key": "internal_data", "value": internal_size})
    before = card.request({"op": "state"})
    card_log(card)
    # A label in small letters: the group's spelling is what gets signed.
    r = till.sign(invoice(label="ђ"), request_id="till-1")
    assert r.status_code == 200, r.text
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["RequestId"] == "till-1"
    result = r.json()
    assert list(result) == sorted(RESULT_KEYS)
    after = card.request({"op": "state"})
    total, tt = after["totalCounter"], after["typeCounters"][0]
    assert total == before["totalCounter"] + 1 and tt == before["typeCounters"][0] + 1
    uid = "TSTC0001"
    info = card.info
    assert result["invoiceCounter"] == "%d/%dПП" % (tt, total)
    assert (result["totalCounter"], result["transactionTypeCounter"]) == (total, tt)
    assert result["invoiceCounterExtension"] == "ПП"
    assert result["invoiceNumber"] == "%s-%s-%d" % (uid, uid, total)
    assert result["requestedBy"] == result["signedBy"] == uid
    assert result["messages"] == "Success"
    assert (result["businessName"], result["tin"], result["locationName"], result["address"],
            result["district"]) == (info["business"], info["tin"], info["shop"], info["street"],
                                    info["locality"])
    assert result["totalAmount"] == 120.0 and result["taxGroupRevision"] == 2
    assert result["taxItems"] == [{"amount": 20.0, "categoryName": "VAT", "categoryType": 0, "label": "Ђ",
                                   "rate": 20.0}]
    assert result["mrc"] == till.status()["deviceSerialNumber"]
    assert len(result["sdcDateTime"]) == 25 and result["sdcDateTime"][19] in "+-"

    signature = base64.b64decode(result["signature"], validate=True)
    internal = base64.b64decode(result["encryptedInternalData"], validate=True)
    assert (len(signature), len(internal)) == (256, internal_size)
    signs = sign_commands(card_log(card))
    assert len(signs) == 1
    payload = verify_card_signature(card, signs[0], result, internal)
    assert payload[50:57] == (1200000).to_bytes(7, "big")

    # The verification URL: the environment's base, then the receipt's payload.
    base = rig.taxcore.base + "/sandbox/v/"
    url = result["verificationUrl"]
    assert url.startswith(base)
    raw = unquote_verification(url[len(base):])
    assert hashlib.md5(raw[:-16]).digest() == raw[-16:]
    head = raw[:17]
    assert head == b"\x03" + uid.encode() * 2
    counters = struct.unpack("<IIq", raw[17:33])
    assert counters == (total, tt, 1200000)
    sdc = time.strptime(result["sdcDateTime"][:19], "%Y-%m-%dT%H:%M:%S")
    offset = result["sdcDateTime"][19:]
    utc_seconds = calendar.timegm(sdc) - (1 if offset[0] == "+" else -1) * (
        int(offset[1:3]) * 3600 + int(offset[4:]) * 60)
    assert struct.unpack(">Q", raw[33:41])[0] == utc_seconds * 1000
    assert raw[41:44] == b"\x00\x00\x00"
    assert raw[44:44 + internal_size] == internal and raw[44 + internal_size:-16] == signature

    gif = base64.b64decode(result["verificationQRCode"], validate=True)
    assert gif.startswith(b"GIF89a")
    with tempfile.NamedTemporaryFile(suffix=".gif") as f:
        f.write(gif)
        f.flush()
        decoded = subprocess.run(["zbarimg", "--nodbus", "--raw", "-q", f.name], capture_output=True, text=True,
                                 timeout=30)
    assert decoded.returncode == 0 and decoded.stdout.strip() == url
    assert result["journal"].startswith(FISCAL_TITLE + "\r\n")
    assert "TSTC0001-TSTC0001-%d" % total in result["journal"]

    # The journal line: record form, keys in declared order.
    with open(os.path.join(program.data_dir, "invoices.jsonl"), encoding="utf-8") as f:
        lines = f.read().split("\n")
    assert len(lines) == 2 and lines[1] == ""
    record = json.loads(lines[0], object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in record] == ["request_id", "result"] and record[0][1] == "till-1"
    assert [k for k, _ in record[1][1]] == RESULT_KEYS
    assert [k for k, _ in record[1][1][5][1][0]] == ["categoryType", "label", "amount", "rate", "categoryName"]
    assert json.loads(lines[0]) == {"request_id": "till-1", "result": result}
    assert ": " not in lines[0].split('"journal"')[0]  # compact

    # The audit data: the sign input and the result, sdcDateTime in UTC, no QR.
    text = audit_data_text(program, card, result["invoiceNumber"])
    audit = json.loads(text)
    assert text == json.dumps(audit, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    expected = dict(result, verificationQRCode=None)
    expected["sdcDateTime"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(utc_seconds))
    assert audit["result"] == expected
    assert audit["request"] == {
        "buyerCostCenterId": None, "buyerId": None, "cashier": None, "dateAndTimeOfIssue": None,
        "invoiceNumber": None, "invoiceType": 0, "transactionType": 0, "referentDocumentDT": None,
        "referentDocumentNumber": None, "options": {"omitQRCodeGen": "0", "omitTextualRepresentation": "0"},
        "payment": [{"amount": 120.0, "paymentType": 1}],
        "items": [{"gtin": None, "labels": ["Ђ"], "name": "Хлеб", "quantity": 1.0, "totalAmount": 120.0,
                   "unitPrice": 120.0}],
    }
    assert till.status()["lastInvoiceNumber"] == result["invoiceNumber"]


def test_a_replayed_request_id_gives_the_same_receipt_without_signing(rig, program):
    till = Till(program)
    assert till.pin() == "0100"
    first = till.sign(request_id="replay-1")
    assert first.status_code == 200, first.text
    counter = rig.card.request({"op": "state"})["totalCounter"]
    card_log(rig.card)
    # Another body under the same id: the stored receipt, byte for byte.
    again = till.sign(invoice(amount=999.0), request_id="replay-1")
    assert (again.status_code, again.content, again.headers["RequestId"]) == (200, first.content, "replay-1")
    assert rig.card.request({"op": "state"})["totalCounter"] == counter
    assert sign_commands(card_log(rig.card)) == []
    looked_up = requests.get(program.url("/api/v3/invoices/replay-1"))
    assert looked_up.status_code == 200 and looked_up.json() == first.json()
    assert requests.get(program.url("/api/v3/invoices/REPLAY-1")).json() is None
    with open(os.path.join(program.data_dir, "invoices.jsonl"), encoding="utf-8") as f:
        assert len(f.read().splitlines()) == 1
    # The journal answers before the card is asked: no card, no PIN needed.
    rig.card.request({"op": "remove"})
    poll(Till(program).status, lambda s: s["gsc"] == ["1300"], "the removal", 10)
    assert till.sign(request_id="replay-1").content == first.content


def test_a_request_id_in_a_legacy_code_page_is_refused_and_the_journal_stays_readable(rig, program):
    """"rt-" and a "č" in a single-byte code page used to be signed and
    journaled raw: after a restart every lookup and every request id gave
    500. Now it is refused before the card is asked; UTF-8 ids are kept."""
    till = Till(program)
    assert till.pin() == "0100"
    quiet_card(rig.card)
    for request_id in [b"rt-\xe8", b"rt-\xed\xa0\x80", b"rt-\xc2\x9b"]:
        refused = till.sign(request_id=request_id)
        assert code_of(refused) == ["2806"] and "RequestId" not in refused.headers
    assert sign_commands(card_log(rig.card)) == []
    assert not os.path.exists(os.path.join(program.data_dir, "fenced.txt"))
    cyrillic = "рт-" + "ж" * 29  # 32 characters, 61 bytes
    signed = till.sign(request_id=cyrillic.encode())
    assert signed.status_code == 200, signed.text
    assert signed.headers["RequestId"].encode("latin-1").decode() == cyrillic
    program.stop()
    program.start()
    # The id as it is sent, raw UTF-8 in the path (the lookup decodes nothing).
    with socket.create_connection(("127.0.0.1", program.port), timeout=30) as s:
        s.sendall(b"GET /api/v3/invoices/" + cyrillic.encode() +
                  b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and json.loads(body) == signed.json()
    assert Till(program).status()["lastInvoiceNumber"] == signed.json()["invoiceNumber"]
    again = Till(program).sign(request_id=cyrillic.encode())
    assert (again.status_code, again.content) == (200, signed.content)


def test_a_label_the_tax_rate_group_lacks(rig, program):
    till = Till(program)
    assert till.pin() == "0100"
    counter = rig.card.request({"op": "state"})["totalCounter"]
    body = invoice()
    body["items"].append({"name": "Со", "quantity": 1, "labels": ["Ђ", "Б"], "unitPrice": 1.0,
                          "totalAmount": 1.0})
    r = till.sign(body, request_id="labels-1")
    assert r.status_code == 400 and r.headers["RequestId"] == "labels-1"
    assert r.json()["modelState"] == [{"errors": ["2310"], "property": "items[1].labels[1]"}]
    assert rig.card.request({"op": "state"})["totalCounter"] == counter
    assert not os.path.exists(os.path.join(program.data_dir, "invoices.jsonl"))
    # Nothing was begun for the id: it signs once the labels are right.
    assert till.sign(request_id="labels-1").status_code == 200


@pytest.mark.parametrize("sandbox", [True, False], ids=["sandbox-card", "production-card"])
def test_the_web_application_must_suit_the_cards_environment(rig, program, sandbox):
    if not sandbox:
        rig.insert_card(sandbox=False)
    try:
        till = Till(program)
        assert poll(till.status, lambda s: s["gsc"] == ["1500"], "the card", 10)["uid"] == "TSTC0001"
        assert till.pin() == "0100"
        wrong, right = ((production_origin(), LOCAL_TEST_ORIGIN) if sandbox
                        else (LOCAL_TEST_ORIGIN, production_origin()))
        counter = rig.card.request({"op": "state"})["totalCounter"]
        refused = till.sign(origin=wrong)
        assert refused.status_code == 409
        assert refused.headers["Access-Control-Allow-Origin"] == wrong
        expected = ("The reader holds a test (sandbox) card: receipts would not be fiscal." if sandbox
                    else "The test Lumivane does not issue receipts with a production Tax Administration card.")
        assert refused.json()["message"].startswith(expected)
        assert rig.card.request({"op": "state"})["totalCounter"] == counter
        accepted = till.sign(origin=right)
        assert accepted.status_code == 200, accepted.text
        assert accepted.headers["Access-Control-Allow-Origin"] == right
        # A till (no Origin) is never checked.
        assert till.sign().status_code == 200
    finally:
        if not sandbox:
            rig.insert_card(sandbox=True)


def test_the_card_pulled_out_and_put_back_needs_the_pin_again(rig, program):
    till = Till(program)
    assert till.pin() == "0100"
    assert till.sign().status_code == 200
    rig.card.request({"op": "remove"})
    s = poll(till.status, lambda s: s["gsc"] == ["1300"], "the removal", 10)
    assert (s["isPinRequired"], s["uid"], s["secureElementVersion"]) == (False, None, "")
    assert code_of(till.sign(request_id="pulled")) == ["1300"]
    assert till.pin() == "1300"
    rig.card.request({"op": "insert"})
    rig.card.wait_powered()
    s = poll(till.status, lambda s: s["gsc"] != ["1300"], "the card back", 10)
    assert (s["gsc"], s["isPinRequired"], s["uid"]) == (["1500"], True, "TSTC0001")
    assert code_of(till.sign(request_id="pulled")) == ["1500"]
    assert till.pin() == "0100"
    counter = rig.card.request({"op": "state"})["totalCounter"]
    r = till.sign(request_id="pulled")
    assert r.status_code == 200 and r.json()["totalCounter"] == counter + 1


@pytest.mark.parametrize("faults,outcome", [(1, "signed"), (2, "2210")])
def test_a_lost_applet_selection_is_restored_once(rig, program, faults, outcome):
    till = Till(program)
    assert till.pin() == "0100"
    counter = rig.card.request({"op": "state"})["totalCounter"]
    quiet_card(rig.card)
    for _ in range(faults):
        rig.card.request({"op": "fault", "ins": 0x13, "sw": "6D00"})
    r = till.sign()
    log = card_log(rig.card)
    # Sign, SELECT, Sign: one re-selection whatever the second answer is.
    assert [a[:4] for a in log] == ["8813", "00A4", "8813"]
    if outcome == "signed":
        assert r.status_code == 200 and r.json()["messages"] == "Success"
        assert r.json()["totalCounter"] == counter + 1
    else:
        assert code_of(r) == [outcome]
        assert rig.card.request({"op": "state"})["totalCounter"] == counter
    assert "card: 8813 answered 6D00, selecting the applet again" in error_log(program)
    # The session and its PIN survive.
    assert till.status()["gsc"] == ["0100"]
    assert till.sign().status_code == 200


def test_the_card_of_the_second_reader_is_used_when_the_first_lacks_the_applet(rig):
    readers = list_readers(rig.pcscd)
    assert len(readers) == 2 and readers[0] != readers[1]
    rig.card.request({"op": "insert"})
    rig.card.wait_powered()
    rig.card.request({"op": "reset"})
    # The service thread opens the card session as soon as the program
    # starts, so the log is cleared before the start.
    card_log(rig.plain)
    program = rig.program(allowedOrigins=[]).start()
    try:
        till = Till(program)
        assert till.status()["uid"] == "TSTC0001"
        assert till.pin() == "0100" and till.sign().status_code == 200
        assert any(a.startswith("00A40400") for a in card_log(rig.plain))
    finally:
        program.cleanup()
    # Named readers: only that one is tried.
    for reader, gsc in ((readers[0], ["1300"]), (readers[1], ["1500"])):
        p = rig.program(allowedOrigins=[], reader=reader).start()
        try:
            assert Till(p).status()["gsc"] == gsc
        finally:
            p.cleanup()


def test_card_info_beside_a_running_instance(rig, program):
    till = Till(program)
    assert till.pin() == "0100"
    number = till.sign().json()["invoiceNumber"]
    # Let the service thread's cycle that the receipt woke seal it first: a
    # card step of the running instance inside a PC/SC transaction at the
    # moment the diagnostics open their session makes them fail with 2220.
    audit_data_text(program, rig.card, number)
    poll(lambda: os.listdir(os.path.join(program.data_dir, "audit", "unsealed")), lambda names: not names,
         "the sealing", 10)
    # The cycle ends at its token request (refused in this rig), which needs no card step.
    poll(program.log, lambda log: "\naudit: " in "\n" + log, "the end of the cycle", 10)
    readers = list_readers(rig.pcscd)
    run = subprocess.run([binary_path(), "--card-info"], env=program.environment(), cwd=program.home,
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    report = run.stdout.splitlines()
    info = rig.card.info
    assert report[0] == "reader: " + readers[1]
    assert "applet: 3.2.2" in report and "PIN tries left: 3" in report
    assert "uid: TSTC0001" in report and "tin: " + info["tin"] in report
    assert "TaxCore.API: " + info["apiUrl"] in report
    assert "verification: " + rig.taxcore.base + "/sandbox/v/" in report
    assert "tax rate groups: 2" in report
    # The first instance keeps serving, its session and PIN intact.
    assert program.proc.poll() is None
    assert till.status()["gsc"] == ["0100"]
    assert till.sign().status_code == 200


def test_status_carries_the_cards_environment(rig, program):
    till = Till(program)
    s = till.status()
    assert list(s) == sorted(s)
    answers = {name: requests.get(rig.card.info["apiUrl"] + "api/v3/" + name, verify=rig.taxcore.ca,
                                  headers={"Accept": "application/json"}).json()
               for name in ("tax-rates", "configuration")}
    assert s["allTaxRates"] == answers["tax-rates"]["allTaxRates"]
    assert s["currentTaxRates"] == answers["tax-rates"]["allTaxRates"][1]
    assert s["taxCoreApi"] == answers["configuration"]["endpoints"]["taxCoreApi"]
    identity = requests.get(program.url("/api/v3/lumivane/identity")).json()
    assert s["deviceSerialNumber"] == "LV-0001-" + identity["deviceId"]
    assert (s["uid"], s["secureElementVersion"], s["lastInvoiceNumber"]) == ("TSTC0001", "3.2.2", None)
    assert (s["auditRequired"], s["mssc"], s["make"]) == (False, [], "Sandrel")
    env = requests.get(program.url("/api/v3/environment-parameters")).json()
    assert env == answers["configuration"]
    # The limit three quarters used: an audit is due.
    rig.card.request({"op": "set", "key": "sum", "value": 7_500_000_000})
    assert till.status()["auditRequired"] is True
    rig.card.request({"op": "set", "key": "sum", "value": 0})


def test_what_the_program_keeps_is_for_its_user_alone(rig, program):
    """Receipts carry buyer ids: started with the umask 022, the program still
    makes every file of its data folder 0600 and every folder 0700."""
    program.stop()
    old = os.umask(0o022)
    try:
        program.start()
    finally:
        os.umask(old)
    till = Till(program)
    assert till.pin("0000") == "2100"  # logged
    assert till.pin() == "0100"
    r = till.sign(invoice(), request_id="till-modes")
    assert r.status_code == 200, r.text
    assert requests.get(program.url("/api/v3/lumivane/identity"), timeout=30).status_code == 200
    made = {}
    for folder, dirs, files in os.walk(program.data_dir):
        for name in dirs + files:
            path = os.path.join(folder, name)
            made[os.path.relpath(path, program.data_dir)] = os.stat(path).st_mode & 0o777
    made.pop("config.json")  # written by the harness
    assert {"invoices.jsonl", "fenced.txt", "taxcore.json", "device-key.p8"} <= set(made), made
    assert any(p.startswith("logs") for p in made) and any(p.startswith("audit") for p in made), made
    wrong = {p: oct(m) for p, m in made.items()
             if m != (0o700 if os.path.isdir(os.path.join(program.data_dir, p)) else 0o600)}
    assert wrong == {}


def test_a_full_disk_spends_no_card_counter(rig, program):
    """With the data folder's disk nearly full the receipt is refused as a
    storage failure before the card is asked; once there is room the same
    request id is signed. The folder is a small tmpfs of its own."""
    program.stop()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0700", "tmpfs", program.data_dir],
                      capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        program.start()
        till = Till(program)
        assert till.pin() == "0100"
        assert till.status()["allTaxRates"]  # the environment is on the disk
        filler = os.path.join(program.data_dir, "filler")
        free = os.statvfs(program.data_dir)
        with open(filler, "wb") as f:
            f.write(b"\0" * max(0, free.f_bavail * free.f_frsize - 256 * 1024))
        before = rig.card.request({"op": "state"})["totalCounter"]
        card_log(rig.card)
        r = till.sign(request_id="full-1")
        assert r.status_code == 500, r.text
        assert r.json()["message"].endswith(program.data_dir + ": No space left on device"), r.text
        assert r.headers["RequestId"] == "full-1"
        assert sign_commands(card_log(rig.card)) == []
        assert rig.card.request({"op": "state"})["totalCounter"] == before
        assert not os.path.exists(os.path.join(program.data_dir, "fenced.txt"))

        os.remove(filler)
        r = till.sign(request_id="full-1")
        assert r.status_code == 200, r.text
        assert r.json()["totalCounter"] == before + 1
    finally:
        program.stop()
        subprocess.run(["umount", program.data_dir], check=True)


def test_sigterm_among_tills_leaves_every_answered_receipt_in_a_complete_journal(rig, program):
    """Three tills sign without pause; SIGTERM arrives while one request is
    signing and others wait. The program ends with 0, and the journal holds
    exactly the receipts that were answered, each line whole."""
    import signal
    import threading

    till = Till(program)
    assert till.pin() == "0100"
    answered, failed = [], []
    lock = threading.Lock()

    def sign_until_refused(name):
        for n in range(1000):
            try:
                r = till.sign(request_id="%s-%d" % (name, n))
            except requests.RequestException:
                with lock:
                    failed.append(name)
                return
            assert r.status_code == 200, r.text
            with lock:
                answered.append(r.json()["invoiceNumber"])

    tills = [threading.Thread(target=sign_until_refused, args=("till%d" % i,)) for i in range(3)]
    for t in tills:
        t.start()
    poll(lambda: len(answered), lambda n: n >= 6, "some receipts", 60)
    program.proc.send_signal(signal.SIGTERM)
    assert program.proc.wait(timeout=30) == 0, program.log()
    for t in tills:
        t.join(30)
    assert len(failed) == 3
    with open(os.path.join(program.data_dir, "invoices.jsonl"), "rb") as f:
        text = f.read()
    assert text.endswith(b"\n")
    journaled = [json.loads(line)["result"]["invoiceNumber"] for line in text.decode().splitlines()]
    assert sorted(journaled) == sorted(answered)


def test_local_audit_hint_names_the_cards_uid(rig, program):
    texts = requests.get(program.url("/ui/state"), timeout=30).json()["texts"]
    hint = texts["ui.local_audit_hint"]
    assert "TSTC0001.commands" in hint and "TSTC0001.arp" in hint and "folder TSTC0001." in hint
    assert "/media/usb" in hint and "{" not in hint


def test_clients_that_never_read_their_replies_leave_room_for_a_till(rig, program):
    """More clients than the program has connection slots pipeline lookups of
    a signed receipt (a reply of some 17 kB each) through small receive
    windows and never read a byte: every one of them ends up with a reply
    the program cannot finish writing. A till's status and its next invoice
    must still be answered, well before the 30 s a stalled write may last."""
    till = Till(program)
    assert till.pin() == "0100"
    signed = till.sign(request_id="stalled-lookups")
    assert signed.status_code == 200, signed.text
    lookup = b"GET /api/v3/invoices/stalled-lookups HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    reply_size = len(requests.get(program.url("/api/v3/invoices/stalled-lookups"), timeout=30).content)
    assert reply_size > 10000, reply_size

    def unread(s):
        waiting = bytearray(4)
        fcntl.ioctl(s, termios.FIONREAD, waiting)
        return int.from_bytes(waiting, "little")

    def stall_every_slot(stalled):
        for _ in range(70):
            s = socket.socket()
            stalled.append(s)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # Small segments keep the program's send buffer small as well.
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
            s.settimeout(30)
            s.connect(("127.0.0.1", program.port))
            s.sendall(lookup * 40)
        # The program is writing to all it has taken (64, the rest wait).
        poll(lambda: sum(1 for s in stalled if unread(s) > 0), lambda n: n >= 64,
             "replies begun on every slot", 60)
        time.sleep(0.5)  # let their writes run into the full windows

    # Well below the 30 s a stalled write may last.
    calls = [("status", lambda: requests.get(program.url("/api/v3/status"), timeout=10)),
             ("invoice", lambda: requests.post(program.url("/api/v3/invoices"), json=invoice(), timeout=10))]
    waits = {}
    for name, call in calls:
        stalled = []
        try:
            stall_every_slot(stalled)
            start = time.monotonic()
            reply = call()
            waits[name] = time.monotonic() - start
            assert reply.status_code == 200, (name, reply.text)
        finally:
            for s in stalled:
                s.close()
    # A figure, not a check.
    print("the till's wait beside 70 stalled readers: status %.3f s, invoice %.3f s (reply of %d bytes)"
          % (waits["status"], waits["invoice"], reply_size))
