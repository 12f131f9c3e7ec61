"""The local service as a till and a browser use it: the real binary,
headless, mode card without a smart card (every card operation answers
"1300"), and mode external against a stand-in L-PFR."""

import base64
import json
import os
import socket
import stat
import subprocess
import time

import pytest
import requests
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

from harness.program import Program, autostart_entry, binary_path, remove_autostart_entry
from standin_lpfr import StandinLpfr

ORIGIN = "https://esir.example.rs"
CORS = {
    "Access-Control-Allow-Origin": ORIGIN,
    "Vary": "Origin",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    "Access-Control-Allow-Headers": "Content-Type, Accept, Accept-Language, RequestId",
    "Access-Control-Expose-Headers": "RequestId",
    "Access-Control-Allow-Private-Network": "true",
}

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")


@pytest.fixture(scope="module")
def card_mode():
    p = Program(config={"secureElement": "card", "allowedOrigins": [ORIGIN], "autostart": False}).start()
    yield p
    p.cleanup()


@pytest.fixture
def standin():
    s = StandinLpfr().start()
    yield s
    s.stop()


def raw_request(port, text, read_timeout=5.0):
    """Sends raw HTTP/1.1 bytes, returns (status, headers, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as s:
        s.sendall(text.encode() if isinstance(text, str) else text)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(lines[0].split()[1]), headers, body


def invoice(**overrides):
    body = {
        "invoiceType": "Normal", "transactionType": "Sale",
        "payment": [{"amount": 120.0, "paymentType": "Cash"}],
        "items": [{"name": "Хлеб", "quantity": 1, "labels": ["Ђ"], "unitPrice": 120.0, "totalAmount": 120.0}],
    }
    body.update(overrides)
    return body


def test_status_without_a_card(card_mode):
    r = requests.get(card_mode.url("/api/v3/status"))
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    s = r.json()
    assert list(s) == sorted(s)
    assert r.text.startswith('{"allTaxRates":[],"auditRequired":false,"currentTaxRates":null,')
    assert s["gsc"] == ["1300"] and s["isPinRequired"] is False and s["uid"] is None
    assert s["secureElementVersion"] == "" and s["deviceSerialNumber"].startswith("LV-0001-vesk-")
    assert (s["make"], s["model"], s["softwareVersion"], s["protocolVersion"]) == \
        ("Sandrel", "Lumivane Vesk", "0.1.0", "1.0.0.0")
    assert s["supportedLanguages"] == ["sr-Cyrl-RS"] and s["mssc"] == [] and s["taxCoreApi"] == ""
    assert len(s["sdcDateTime"]) == 25 and s["sdcDateTime"][19] in "+-"


@pytest.mark.parametrize("path", ["/api/V3/Status/", "/API/v3/status?x=1", "/api/v3/status//"])
def test_api_paths_ignore_case_and_trailing_slashes(card_mode, path):
    assert requests.get(card_mode.url(path)).json()["gsc"] == ["1300"]


def test_attention_and_unknown_paths(card_mode):
    r = requests.get(card_mode.url("/api/v3/attention"))
    assert (r.status_code, r.content) == (200, b"")
    r = requests.get(card_mode.url("/api/v3/nothing"))
    assert r.status_code == 404 and r.json() == {"message": "Nepoznata adresa."}
    r = requests.delete(card_mode.url("/api/v3/status"))
    assert r.status_code == 404


@pytest.mark.parametrize("body,code", [
    ('"1234"', "1300"), ("1234\n", "1300"), ("12345", "2806"), ("12a4", "2806"), ("", "2806"),
    ("１２３４", "2806"),
])
def test_pin_bodies(card_mode, body, code):
    # Without a card a well-formed PIN reaches the element ("1300"); a bad
    # body never does ("2806").
    r = requests.post(card_mode.url("/api/v3/pin"), data=body.encode())
    assert r.status_code == 200 and r.text == '"%s"' % code


def test_invoice_validation_errors_in_order(card_mode):
    body = {"invoiceType": "bogus", "payment": [],
            "items": [{"name": " ", "quantity": 0, "labels": ["Ђ", "ђ"], "unitPrice": 1.005,
                       "totalAmount": 1}],
            "options": {"omitQRCodeGen": True}}
    r = requests.post(card_mode.url("/api/v3/invoices"), json=body)
    assert r.status_code == 400
    j = r.json()
    assert j["message"] == "Zahtev nije ispravan."
    assert [(e["property"], e["errors"]) for e in j["modelState"]] == [
        ("invoiceType", ["2805"]), ("transactionType", ["2800"]), ("payment", ["2807"]),
        ("items[0].name", ["2800"]), ("items[0].quantity", ["2804"]), ("items[0].labels[1]", ["2805"]),
        ("items[0].unitPrice", ["2804"]), ("options.omitQRCodeGen", ["2805"])]
    assert "RequestId" not in r.headers
    r = requests.post(card_mode.url("/api/v3/invoices"), data=b"[1]")
    assert r.json()["modelState"] == [{"errors": ["2806"], "property": ""}]


def test_invoice_reaches_the_element_and_echoes_the_request_id(card_mode):
    r = requests.post(card_mode.url("/api/v3/invoices"), json=invoice(), headers={"RequestId": "till-1 \t"})
    assert r.status_code == 400
    assert r.json()["modelState"] == [{"errors": ["1300"], "property": ""}]
    assert r.headers["RequestId"] == "till-1"


@pytest.mark.parametrize("value,status", [
    ("sr-cyrl-rs", 400), ("en-US, sr-Cyrl-RS;q=0.5", 400), ("*", 400), ("de-*", 400),
    ("en-US", 406), ("", 406),
])
def test_accept_language(card_mode, value, status):
    r = requests.post(card_mode.url("/api/v3/invoices"), json=invoice(), headers={"Accept-Language": value})
    assert r.status_code == status
    if status == 406:
        assert r.json() == {"message": "Traženi jezik računa nije podržan."}


def test_request_id_lengths(card_mode):
    r = requests.post(card_mode.url("/api/v3/invoices"), json=invoice(), headers={"RequestId": "x" * 33})
    assert r.status_code == 400
    assert r.json()["modelState"] == [{"errors": ["2801"], "property": ""}]
    assert "RequestId" not in r.headers
    body = json.dumps(invoice()).encode()
    status, headers, reply = raw_request(card_mode.port, (
        "POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nRequestId: %s\r\nContent-Length: %d\r\n\r\n"
        % ("ж" * 32, len(body))).encode() + body)
    assert json.loads(reply)["modelState"] == [{"errors": ["1300"], "property": ""}]
    assert headers["requestid"] == "ж" * 32  # echoed as the UTF-8 it came in
    status, headers, reply = raw_request(card_mode.port, (
        "POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nRequestId: \u3000 \r\nContent-Length: %d\r\n\r\n"
        % len(body)).encode() + body)
    assert status == 400 and "requestid" not in headers


def test_request_ids_that_cannot_be_kept_are_refused(card_mode):
    """An id the journal and the fence book could not keep as it came gets
    the 400 of a malformed id before the card is asked (which would answer
    "1300" here), and no echo. Control characters that the HTTP reader
    itself refuses never reach the handler."""
    body = json.dumps(invoice()).encode()

    def post(request_id):
        return raw_request(card_mode.port, b"POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nRequestId: " +
                           request_id + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)

    for request_id in [b"rt-\xe8", b"rt-\xc0\xaf", b"rt-\xe0\x80\xaf", b"rt-\xed\xa0\x80",
                       b"rt-\xed\xa0\xbd\xed\xb2\xa9", b"rt-\xf4\x90\x80\x80", b"rt-\xc2\x9b", b"rt-\t1"]:
        status, headers, reply = post(request_id)
        assert status == 400 and "requestid" not in headers, request_id
        assert json.loads(reply)["modelState"] == [{"errors": ["2806"], "property": ""}], request_id
    for request_id in [b"rt-\x00x", b"rt-\rX", b"rt-\x7f", b"rt-\x1b[2J"]:
        try:
            status, _, _ = post(request_id)
        except (IndexError, ValueError, OSError):
            continue  # closed without a reply
        assert status == 400, request_id
    status, headers, reply = post(("рт-" + "ж" * 29).encode())
    assert json.loads(reply)["modelState"] == [{"errors": ["1300"], "property": ""}]
    assert headers["requestid"] == "рт-" + "ж" * 29


def test_a_rebound_name_reads_nothing(card_mode):
    """DNS rebinding: a page whose name now points at 127.0.0.1 sends its own
    name as Host and no Origin. The API answers only this machine's names,
    its addresses and localhost."""
    port = card_mode.port
    for host in ["evil.example", "evil.example:%d" % port, "localhost.evil.example:%d" % port]:
        for path in ["/api/v3/status", "/api/v3/lumivane/identity", "/api/v3/invoices/till-1"]:
            status, headers, body = raw_request(port, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host))
            assert status == 403 and json.loads(body) == {
                "message": "Ova adresa nema dozvolu da koristi lokalni servis."}, (host, path, body)
            assert "access-control-allow-origin" not in headers
    for host in ["127.0.0.1:%d" % port, "localhost:%d" % port, "[::1]:%d" % port, socket.gethostname(),
                 "%s:%d" % (socket.gethostname().upper(), port)]:
        status, _, body = raw_request(port, "GET /api/v3/status HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
        assert status == 200 and json.loads(body)["gsc"] == ["1300"], host


def test_cors_and_origins(card_mode):
    r = requests.options(card_mode.url("/api/v3/whatever"), headers={"Origin": ORIGIN})
    assert r.status_code == 204 and r.content == b""
    for k, v in CORS.items():
        assert r.headers[k] == v
    for bad in ["https://evil.example", ORIGIN + "/", ORIGIN.upper()]:
        r = requests.options(card_mode.url("/api/v3/status"), headers={"Origin": bad})
        assert r.status_code == 403
        assert "Access-Control-Allow-Origin" not in r.headers
        assert r.json() == {"message": "Ova adresa nema dozvolu da koristi lokalni servis."}
    r = requests.options(card_mode.url("/api/v3/status"))
    assert r.status_code == 204 and "Access-Control-Allow-Origin" not in r.headers
    r = requests.get(card_mode.url("/api/v3/status"), headers={"Origin": ORIGIN})
    assert r.headers["Access-Control-Allow-Origin"] == ORIGIN
    assert list(r.headers).index("Access-Control-Allow-Origin") > list(r.headers).index("Content-Type")


def test_identity_and_fences(card_mode):
    ident = requests.get(card_mode.url("/api/v3/lumivane/identity")).json()
    assert ident["deviceId"].startswith("vesk-") and len(ident["deviceId"]) == 29
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(ident["publicKey"]))
    r = requests.post(card_mode.url("/api/v3/lumivane/fences/AbC_1-x"))
    assert r.status_code == 200
    f = r.json()
    assert f["outcome"] == "FENCED" and f["deviceId"] == ident["deviceId"]
    key.verify(base64.b64decode(f["attestation"]),
               ("lumivane-vesk-fence:v1:%s:AbC_1-x" % ident["deviceId"]).encode())
    again = requests.post(card_mode.url("/API/V3/LUMIVANE/FENCES/AbC_1-x")).json()
    assert again == f
    with open(os.path.join(card_mode.data_dir, "fenced.txt")) as book:
        assert [line.split(":")[:2] for line in book.read().splitlines()] == [["fence", "AbC_1-x"]]
    for bad in ["x" * 33, "a.b"]:
        r = requests.post(card_mode.url("/api/v3/lumivane/fences/" + bad))
        assert r.status_code == 400 and r.json()["modelState"][0]["errors"] == ["2806"]
    # A fenced id is refused by the signing flow, with its RequestId echoed.
    r = requests.post(card_mode.url("/api/v3/invoices"), json=invoice(), headers={"RequestId": "AbC_1-x"})
    assert r.status_code == 409 and r.headers["RequestId"] == "AbC_1-x"
    assert requests.get(card_mode.url("/api/v3/invoices/AbC_1-x")).text == "null"


def test_environment_parameters_without_a_card(card_mode):
    r = requests.get(card_mode.url("/api/v3/environment-parameters"))
    assert r.json() == {"environmentName": "", "supportedLanguages": ["sr-Cyrl-RS"]}


@pytest.mark.parametrize("request_text,status", [
    ("GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\n\r\n", 200),
    ("GET /ui/state?x=1 HTTP/1.1\r\nHost: localhost:{p}\r\nOrigin: http://127.0.0.1:{p}\r\n\r\n", 200),
    ("GET /ui/state/ HTTP/1.1\r\nHost: localhost:{p}\r\n\r\n", 404),
    # Local and marked, but an empty body is no settings object.
    ("POST /ui/config HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nx-vesk-ui: 1\r\nContent-Length: 0\r\n\r\n", 400),
    ("POST /ui/config HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nContent-Length: 0\r\n\r\n", 403),
    ("POST /ui/config HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nx-vesk-ui: 2\r\nContent-Length: 0\r\n\r\n", 403),
    ("GET / HTTP/1.1\r\nHost: myhost:{p}\r\n\r\n", 403),
    ("GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403),
    ("GET / HTTP/1.1\r\n\r\n", 403),
    ("GET / HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: https://esir.example.rs\r\n\r\n", 403),
    ("GET /api HTTP/1.1\r\nHost: 127.0.0.1:{p}\r\nOrigin: http://evil:{p}\r\n\r\n", 403),
])
def test_settings_are_local_only(card_mode, request_text, status):
    got, headers, body = raw_request(card_mode.port, request_text.format(p=card_mode.port))
    assert got == status
    if status == 403:
        assert json.loads(body) == {"message": "Podešavanja su dostupna samo sa ovog računara."}
    assert "access-control-allow-origin" not in headers


def test_idle_connections_do_not_block_a_till(card_mode):
    idle = []
    try:
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", card_mode.port), timeout=5)
            s.sendall(b"GET /api/v3/status HTTP/1.1\r\nHost: x\r\n")  # never finished
            idle.append(s)
        r = requests.get(card_mode.url("/api/v3/attention"), timeout=5)
        assert r.status_code == 200
    finally:
        for s in idle:
            s.close()


def test_external_mode_forwards(standin):
    p = Program(config={"secureElement": "external", "externalUrl": standin.url() + "/api/v3/",
                        "allowedOrigins": [ORIGIN], "autostart": False}).start()
    try:
        standin.answer = (500, {"Content-Type": "text/plain", "RequestId": "r-9", "X-Other": "dropped"},
                          b"card busy")
        r = requests.post(p.url("/api/v3/invoices?a=1"), data=b'{"x":1}',
                          headers={"Content-Type": "application/json", "RequestId": "r-9",
                                   "Accept-Language": "sr-Cyrl-RS", "Origin": ORIGIN, "X-Secret": "no"})
        assert (r.status_code, r.content) == (500, b"card busy")
        assert r.headers["Content-Type"] == "text/plain" and r.headers["RequestId"] == "r-9"
        assert "X-Other" not in r.headers
        assert r.headers["Access-Control-Allow-Origin"] == ORIGIN
        got = standin.requests[-1]
        assert (got["method"], got["path"], got["body"]) == ("POST", "/api/v3/invoices?a=1", b'{"x":1}')
        assert got["headers"]["requestid"] == "r-9" and got["headers"]["content-type"] == "application/json"
        assert "x-secret" not in got["headers"] and "origin" not in got["headers"]

        # The body limit: the forwarded body is cut at 1,048,576 bytes.
        standin.answer = (200, {"Content-Type": "application/json"}, b"{}")
        r = requests.post(p.url("/api/v3/invoices"), data=b"a" * 1048577)
        assert r.status_code == 200
        assert len(standin.requests[-1]["body"]) == 1048576

        r = requests.options(p.url("/api/v3/status"), headers={"Origin": ORIGIN})
        assert r.status_code == 204 and len(standin.requests) == 2

        standin.stop()
        r = requests.get(p.url("/api/v3/status"))
        assert r.status_code == 502
        assert r.json()["message"].startswith("L-PFR na podešenoj adresi ne odgovara: ")
    finally:
        p.cleanup()


def test_external_mode_without_address():
    p = Program(config={"secureElement": "external", "externalUrl": "", "language": "en",
                        "autostart": False}).start()
    try:
        r = requests.get(p.url("/api/v3/status"), headers={"Accept-Language": "sr-Cyrl-RS"})
        assert r.status_code == 503
        assert r.json()["message"].startswith("L-PFR address is not set")
    finally:
        p.cleanup()


def test_second_instance_opens_the_settings_page(card_mode, tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    record = tmp_path / "opened.txt"
    opener = bindir / "xdg-open"
    opener.write_text("#!/bin/sh\necho \"$@\" >> %s\n" % record)
    opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
    remove_autostart_entry()
    second = Program(home=str(tmp_path / "second"), port=card_mode.port,
                     config={"secureElement": "card", "autostart": True},
                     env={"PATH": "%s:%s" % (bindir, os.environ["PATH"])})
    start = time.monotonic()
    second.start(wait=False)
    assert second.proc.wait(timeout=15) == 0
    elapsed = time.monotonic() - start
    assert elapsed > 2.5, elapsed
    for _ in range(100):
        if record.exists():
            break
        time.sleep(0.05)
    assert record.read_text().strip() == "http://127.0.0.1:%d/" % card_mode.port
    # The autostart setting was applied although the start ended there.
    assert autostart_entry(str(tmp_path / "second")) is not None
    second.cleanup()


def test_peers_that_hold_bodies_or_say_nothing_do_not_stall_a_till(card_mode):
    """Slots held by slow peers give way to a till's request at once. The
    bound is generous (the service is not stalled until a peer's time-out),
    and it grows with the reply time measured on the same machine first."""
    def timed(call):
        start = time.monotonic()
        reply = call()
        return reply, time.monotonic() - start

    status = lambda: requests.get(card_mode.url("/api/v3/status"), timeout=30)
    post = lambda: requests.post(card_mode.url("/api/v3/invoices"), json=invoice(), timeout=30)
    _, quiet = timed(status)
    bound = max(1.0, 20 * quiet)
    peers = []
    try:
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", card_mode.port), timeout=30)
            s.sendall(b"POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4000\r\n\r\n{")
            peers.append(s)
        for _ in range(100):
            peers.append(socket.create_connection(("127.0.0.1", card_mode.port), timeout=30))
        reply, took = timed(status)
        assert reply.status_code == 200 and took < bound, took
        reply, took = timed(post)
        assert reply.status_code == 400 and reply.json()["modelState"][0]["errors"] == ["1300"]
        assert took < bound, took
    finally:
        for s in peers:
            s.close()
