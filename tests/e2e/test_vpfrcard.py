"""Mode vpfrcard end to end: the built program with the virtual card behind
a private pcscd, the TaxCore stand-in naming a V-SDC stand-in that requires
the card's client certificate, and the card's certificate and key in a
SoftHSM token found through p11-kit's proxy (the program's default module)."""

import json
import os
import subprocess
import sys

import pytest
import requests

from harness.card import ROOT, VirtualCard
from harness.card_identity import UID, make_card_identity
from harness.pcscd import Pcscd, run_home, stop_pid, wait_until
from harness.program import Program, binary_path
from harness.softhsm import SoftHsmToken
from harness.taxcore import TaxCoreStandIn


class VsdcStandIn:
    def __init__(self, folder, cert, key, client_ca):
        self.dir = folder
        self.args = ["--cert", cert, "--key", key, "--client-ca", client_ca]
        self.requests_path = os.path.join(folder, "vsdc-requests.jsonl")
        self.proc = None

    def start(self):
        port_file = os.path.join(self.dir, "vsdc.port")
        log = open(os.path.join(self.dir, "vsdc.log"), "wb")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "vsdc_standin.py"), "--port-file", port_file,
             "--requests", self.requests_path] + self.args,
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        try:
            wait_until(lambda: os.path.exists(port_file) or self.proc.poll() is not None, 10,
                       "the V-SDC stand-in")
            if self.proc.poll() is not None:
                raise RuntimeError("the V-SDC stand-in ended at start")
            with open(port_file) as f:
                self.port = int(f.read())
        except BaseException:
            self.stop()
            raise
        return self

    def received(self):
        if not os.path.exists(self.requests_path):
            return []
        with open(self.requests_path) as f:
            return [json.loads(line) for line in f]

    def log(self):
        try:
            with open(os.path.join(self.dir, "vsdc.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            stop_pid(self.proc.pid)
            self.proc = None


@pytest.fixture
def vpfrcard():
    if not os.path.exists(binary_path()):
        pytest.skip("build the program first: " + binary_path())
    home = run_home("vpfr")
    pcscd = Pcscd(home).start()
    started = []
    try:
        taxcore = TaxCoreStandIn(home).start()
        started.append(taxcore)
        (card_ca, card_der, card_key_pem), der, card_key = make_card_identity(
            os.path.join(home, "identity"), taxcore.api_url)
        vsdc = VsdcStandIn(os.path.join(home, "identity"), os.path.join(taxcore.dir, "server.pem"),
                           os.path.join(taxcore.dir, "server.key"), card_ca).start()
        started.append(vsdc)
        taxcore.control(configuration={
            "country": "RS",
            "endpoints": {"root": taxcore.base + "/v/", "vsdc": "https://127.0.0.1:%d/vsdc/" % vsdc.port},
            "ntpServer": "127.0.0.1",
            "organizationName": "Stand-in Tax Administration",
            "taxCoreApi": taxcore.base + "/",
        })
        token = SoftHsmToken(home).create(der, card_key)
        card = VirtualCard(pcscd, "taxcore", 0, ["--uid", UID, "--api-url", taxcore.api_url,
                                                 "--certificate", card_der, "--card-key", card_key_pem])
        card.start()
        started.append(card)
        env = token.env(taxcore.program_env(pcscd.client_env()))
        env.pop("LUMIVANE_VESK_PKCS11_MODULE", None)
        program = Program(config={"secureElement": "vpfrcard"}, env={
            k: env[k] for k in ("PCSCLITE_CSOCK_NAME", "SSL_CERT_FILE", "SOFTHSM2_CONF")})
        program.start()
        started.append(program)
        yield program, vsdc, card, taxcore
    finally:
        for thing in reversed(started):
            if isinstance(thing, Program):
                thing.cleanup()
            else:
                thing.stop()
        pcscd.stop()


def test_invoices_go_to_the_vsdc_with_the_cards_certificate(vpfrcard):
    program, vsdc, card, taxcore = vpfrcard
    # Before the PIN nothing is forwarded.
    r = requests.post(program.url("/api/v3/invoices"), json={})
    assert r.status_code == 400 and r.json()["modelState"][0]["errors"] == ["1500"], r.text
    assert vsdc.received() == []

    r = requests.post(program.url("/api/v3/pin"), data=b"1234", timeout=30)
    assert (r.status_code, r.text) == (200, '"0100"'), program.log()

    body = '{"invoiceType":"Normal","transactionType":"Sale"}'
    r = requests.post(program.url("/api/v3/invoices?x=1"), data=body.encode(), timeout=60, headers={
        "Accept": "application/json", "Content-Type": "application/json", "RequestId": "req-17",
        "Accept-Language": "sr-Cyrl-RS", "X-Not-Forwarded": "1"})
    context = "\n--- program ---\n%s\n--- vsdc ---\n%s" % (program.log(), vsdc.log())
    assert r.status_code == 201, r.text + context
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.headers["RequestId"] == "req-17"
    assert "X-Standin" not in r.headers
    assert r.json() == {"vsdc": True, "path": "/api/v3/invoices?x=1", "method": "POST"}

    [seen] = vsdc.received()
    assert seen["clientSerialNumber"] == UID
    assert (seen["method"], seen["path"], seen["body"]) == ("POST", "/api/v3/invoices?x=1", body)
    headers = seen["headers"]
    assert headers["Host"] == "127.0.0.1"
    assert headers["Accept"] == "application/json"
    assert headers["Content-Type"] == "application/json"
    assert headers["RequestId"] == "req-17"
    assert headers["Accept-Language"] == "sr-Cyrl-RS"
    assert headers["Content-Length"] == str(len(body))
    assert "X-Not-Forwarded" not in headers
