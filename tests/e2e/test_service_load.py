"""The till and the service thread at once, end to end: the built program in
mode card with the virtual card behind a private pcscd, the card's
certificate and key in a SoftHSM token, and the TaxCore stand-in. Receipts
in quick succession while the service thread reports them, and every kind
of request at once around a restart (the run the tsan preset repeats with
the ThreadSanitizer build, where any report ends the program)."""

import datetime
import json
import os
import threading
import time

import pytest
import requests

from harness.card_identity import UID
from harness.link_rig import PIN, LinkRig
from harness.program import binary_path, free_port
from harness.till import invoice, poll

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")

TSAN_REPORT = "WARNING: ThreadSanitizer"


@pytest.fixture(scope="module")
def rig():
    r = LinkRig("service").start()
    yield r
    r.stop()


@pytest.fixture
def program(rig):
    rig.taxcore.control(reset=True, sdcReset=True)
    p = rig.program()
    p.start()
    yield p
    print("--- program ---\n" + p.log())
    p.cleanup()


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def test_receipts_in_quick_succession_leave_the_card_to_the_till(rig, program):
    # Tokens that are always close to their end: every service cycle asks for
    # a new one over TLS with the card's certificate.
    soon = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=2)
    rig.taxcore.control(tokenExpiresAt=soon.strftime("%Y-%m-%d %H:%M:%SZ"))
    session = requests.Session()
    assert session.post(program.url("/api/v3/pin"), data=PIN, timeout=30).json() == "0100"
    counter = rig.card.request({"op": "state"})["totalCounter"]
    count, times = 50, []
    started = time.monotonic()
    for i in range(count):
        delay = started + i * 0.1 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        start = time.perf_counter()
        r = session.post(program.url("/api/v3/invoices"), json=invoice(), headers={"RequestId": "q-%d" % i},
                         timeout=30)
        times.append((time.perf_counter() - start) * 1000)
        assert r.status_code == 200, r.text
    assert rig.card.request({"op": "state"})["totalCounter"] == counter + count
    seen = poll(rig.taxcore.sdc, lambda s: len(s["packages"]) >= count, "every receipt at TaxCore", 90)
    assert len(seen["packages"]) == count and seen["badTokens"] == 0
    assert seen["tokens"] == [UID] * len(seen["tokens"]) and len(seen["tokens"]) >= 2, seen["tokens"]
    # Only the first handshake needed the card's key: the later ones resumed
    # its session.
    assert seen["tokenResumed"][0] is False and all(seen["tokenResumed"][1:]), seen["tokenResumed"]
    # A figure, not a check: timed assertions do not belong in tests
    # (bench/card_invoice_load.py --link measures it against its floor).
    print("signing over HTTP: median %.1f ms, p99 %.1f ms, %d service cycles for %d receipts"
          % (percentile(times, 50), percentile(times, 99), len(seen["tokens"]), count))


def busy(program, rig, packages):
    """Signing, status, the settings page's state (it lists the readers
    through a PC/SC context of its own) and the PIN, each from a thread of
    its own, until TaxCore has `packages` packages: the receipts wake the
    service thread, which loads the PKCS#11 module (every registered one,
    the smart-card module among them, probing the readers) and seals and
    submits them meanwhile. The errors seen."""
    errors, done = [], threading.Event()

    def loop(name, call):
        s = requests.Session()
        i = 0
        try:
            while not done.is_set():
                r = call(s, i)
                # Before the PIN thread's first answer a receipt needs the PIN.
                if r.status_code != 200 and not (name == "sign" and "1500" in r.text):
                    errors.append("%s %d: %s" % (name, r.status_code, r.text[:200]))
                    return
                i += 1
        except requests.RequestException as e:
            errors.append("%s: %s" % (name, e))

    calls = {
        "status": lambda s, i: s.get(program.url("/api/v3/status"), timeout=60),
        "settings": lambda s, i: s.get(program.url("/ui/state"), timeout=60),
        "pin": lambda s, i: s.post(program.url("/api/v3/pin"), data=PIN, timeout=60),
        "sign": lambda s, i: s.post(program.url("/api/v3/invoices"), json=invoice(),
                                    headers={"RequestId": "c-%d-%d" % (program.port, i)}, timeout=60),
    }
    threads = [threading.Thread(target=loop, args=item) for item in calls.items()]
    for t in threads:
        t.start()
    try:
        poll(rig.taxcore.sdc, lambda s: len(s["packages"]) >= packages or errors, "service cycles", 120)
    finally:
        done.set()
        for t in threads:
            t.join()
    return errors


def test_signing_status_settings_and_the_service_at_once_around_a_restart(rig):
    rig.taxcore.control(reset=True, sdcReset=True)
    program = rig.program(module=None)  # p11-kit's proxy, as installed
    program.start()
    try:
        assert busy(program, rig, 3) == []
        assert TSAN_REPORT not in program.log()
        new_port = free_port()
        r = requests.post(program.url("/ui/config"), headers={"Content-Type": "application/json", "X-Vesk-Ui": "1"},
                          data=json.dumps({"port": new_port, "allowedOrigins": [], "secureElement": "card",
                                           "externalUrl": "", "reader": "", "network": False, "autostart": False,
                                           "language": "en"}), timeout=60)
        assert r.status_code == 200 and r.json() == {"port": new_port, "restart": True}, r.text
        program.follow_restart(port=new_port, timeout=60)
        assert busy(program, rig, len(rig.taxcore.sdc()["packages"]) + 3) == []
        assert TSAN_REPORT not in program.log()
    finally:
        print("--- program ---\n" + program.log())
        program.cleanup()
