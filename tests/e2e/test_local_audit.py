"""The local audit end to end: the built program in mode card with the
virtual TaxCore card behind a private pcscd, one receipt signed, then
POST /ui/local-audit to a folder as the settings page sends it."""

import base64
import datetime
import json
import os
import time

import pytest
import requests

from harness.card_rig import PIN, CardRig
from harness.pcscd import run_home
from harness.program import binary_path
from harness.till import invoice, poll

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")


@pytest.fixture(scope="module")
def rig():
    r = CardRig(run_home("localaudit")).start()
    yield r
    r.stop()


@pytest.fixture
def program(rig):
    rig.card.request({"op": "insert"})
    rig.card.wait_powered()
    rig.card.request({"op": "reset"})
    p = rig.program().start()
    yield p
    print(p.log())  # shown when the test failed
    p.cleanup()


def local_audit(program, folder):
    headers = {"Host": "127.0.0.1:%d" % program.port, "x-vesk-ui": "1", "Content-Type": "application/json"}
    return requests.post(program.url("/ui/local-audit"), headers=headers, data=json.dumps({"folder": folder}),
                         timeout=60)


def packages(program, folder=""):
    path = os.path.join(program.data_dir, "audit", folder)
    return sorted(n for n in os.listdir(path) if n.endswith(".json") and n != "state.json") \
        if os.path.isdir(path) else []


def sign_one(program):
    r = requests.post(program.url("/api/v3/pin"), data=PIN, timeout=30)
    assert (r.status_code, r.json()) == (200, "0100"), r.text
    r = requests.post(program.url("/api/v3/invoices"), json=invoice(), timeout=30)
    assert r.status_code == 200, r.text
    result = r.json()
    # The service thread seals the receipt (it cannot reach TaxCore without
    # the card's key in a token); waiting for it keeps the two passes from
    # sealing the same file at once.
    name = result["invoiceNumber"] + ".json"
    poll(lambda: (packages(program), packages(program, "unsealed")), lambda p: p == ([name], []),
         "the sealed package")
    return result


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def test_commands_copies_request_state_and_logs(rig, program, tmp_path):
    result = sign_one(program)
    uid = rig.card.info["uid"]
    drive = str(tmp_path / "drive")
    os.makedirs(drive)
    with open(os.path.join(drive, uid + ".commands"), "w") as f:
        json.dump([
            {"commandId": "c-ntp", "type": 1, "payload": ' "localhost" ', "uid": uid},
            {"commandId": "c-other", "type": 1, "payload": "elsewhere", "uid": "ZZZZ9999"},
            {"commandId": "c-none", "type": 42, "payload": ""},
        ], f)
    before = int(time.time())

    r = local_audit(program, drive)
    target = os.path.join(drive, uid)
    assert r.status_code == 200, r.text
    assert r.json() == {"message": "The local audit is finished: 2 commands executed; 1 audit packages and "
                                   "%s.arp copied to %s" % (uid, target)}

    # The results: pretty, one object per executed command, local time.
    text = read(os.path.join(drive, uid + ".results"))
    assert text.startswith("[\n  {\n    \"commandId\"")
    results = json.loads(text)
    assert [(x["commandId"], x["success"]) for x in results] == [("c-ntp", True), ("c-none", False)]
    stamp = datetime.datetime.fromisoformat(results[0]["dateAndTime"])
    assert stamp.utcoffset() is not None and stamp.microsecond == 0
    assert abs(stamp.timestamp() - before) < 60
    assert results[1]["dateAndTime"] == results[0]["dateAndTime"]
    with open(os.path.join(program.data_dir, "taxcore.json")) as f:
        assert json.load(f)["ntpServer"] == "localhost"

    # A byte copy of the package; the original stays for TaxCore.
    name = result["invoiceNumber"] + ".json"
    assert sorted(os.listdir(target)) == sorted([name, uid + ".arp", "errors.log"])
    assert read(os.path.join(target, name), "rb") == read(os.path.join(program.data_dir, "audit", name), "rb")
    assert packages(program) == [name]

    # The audit request is the card's Start Audit answer with its amounts.
    card = rig.card.request({"op": "state"})
    arp_text = read(os.path.join(target, uid + ".arp"))
    assert arp_text.startswith("{\n  \"auditRequestPayload\"")
    arp = json.loads(arp_text)
    assert sorted(arp) == ["auditRequestPayload", "limit", "sum"]
    assert base64.b64decode(arp["auditRequestPayload"]).hex().upper() == card["lastAuditRequest"]
    assert arp["sum"] == card["sum"] > 0

    state = json.loads(read(os.path.join(program.data_dir, "audit", "state.json")))
    assert state["waitingForProof"] is True
    assert state["auditedUpTo"] == result["totalCounter"]
    assert before <= state["lastAuditStart"] <= int(time.time())

    logs = read(os.path.join(target, "errors.log"))
    assert "audit: local audit to %s started\n" % drive in logs
    assert "audit: command c-ntp (type 1) done: true\n" in logs
    assert "local audit finished" not in logs
    assert "audit: local audit finished: 2 commands executed" in program.log()


def test_a_refused_start_audit_leaves_copies_and_the_state(rig, program, tmp_path):
    result = sign_one(program)
    uid = rig.card.info["uid"]
    r = local_audit(program, str(tmp_path / "missing"))
    assert (r.status_code, r.json()["message"]) == (400, "The local audit failed: %s is not a folder"
                                                    % (tmp_path / "missing"))

    rig.card.request({"op": "fault", "ins": 0x21, "sw": "6985"})
    r = local_audit(program, str(tmp_path))
    assert r.status_code == 400, r.text
    assert r.json() == {"message": "The local audit failed: Start Audit answered 6985 with 0 bytes"}
    assert os.listdir(tmp_path / uid) == [result["invoiceNumber"] + ".json"]
    assert not os.path.exists(tmp_path / (uid + ".results"))
    assert not os.path.exists(os.path.join(program.data_dir, "audit", "state.json"))
