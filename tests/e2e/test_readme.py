"""The README's instructions for integrators, followed as written: the
simulator of a development build, and card mode with tools/card_mode_rig.py."""

import json
import os
import re
import signal
import subprocess
import sys

import pytest
import requests

from harness.pcscd import wait_until
from harness.program import ROOT, Program, binary_path

README = os.path.join(ROOT, "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def readme_invoice():
    block = re.search(r"```json\n(.*?)```", readme(), re.S)
    assert block, "the README's invoice.json"
    return json.loads(block.group(1))


def readme_pin(after):
    """The PIN the README posts (or names) after the heading `after`."""
    section = readme().split(after, 1)[1]
    found = re.search(r"--data (\d{4}) ", section) or re.search(r"PIN (\d{4})", section)
    return found.group(1)


def development_binary():
    """A build that lets config.json choose the simulator: VESK_DEV_BINARY,
    else the asan build (scripts/test.sh builds it before this suite)."""
    path = os.environ.get("VESK_DEV_BINARY") or os.path.join(ROOT, "build", "asan", "vesk-app", "lumivane-vesk")
    return path if os.path.exists(path) else None


def test_readme_gives_the_default_port_and_the_start_up_line():
    text = readme()
    assert "http://127.0.0.1:17431/" in text
    run = subprocess.run([binary_path(), "--help"], capture_output=True, text=True, timeout=20)
    assert "port 17431" in run.stdout
    assert re.search(r"lumivane-vesk \S+: data folder \S+, config \S+/config\.json, mode \w+, "
                     r"settings page http://127\.0\.0\.1:17431/", text)
    for name in ("LUMIVANE_VESK_DIR", "LUMIVANE_VESK_PKCS11_MODULE", "LUMIVANE_VESK_HEADLESS", "--card-info"):
        assert name in text and name in run.stdout, name


@pytest.mark.skipif(development_binary() is None, reason="build the asan or dev preset first")
def test_the_simulator_of_a_development_build_signs_the_readme_invoice(monkeypatch):
    monkeypatch.setenv("VESK_BINARY", development_binary())
    p = Program(config={"secureElement": "simulator", "autostart": False})
    try:
        p.start()
        wait_until(lambda: "mode simulator" in p.log(), 30, "the start-up line")
        status = requests.get(p.url("/api/v3/status"), timeout=30).json()
        assert status["isPinRequired"] is True
        pin = readme_pin("### The API without a card")
        assert requests.post(p.url("/api/v3/pin"), data=pin, timeout=30).json() == "0100"
        r = requests.post(p.url("/api/v3/invoices"), json=readme_invoice(), timeout=30)
        assert r.status_code == 200, r.text
        assert r.json()["totalAmount"] == 120.0
    finally:
        p.cleanup()


def test_card_mode_with_the_rig_tool(tmp_path):
    env_file = tmp_path / "rig.env"
    rig = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "card_mode_rig.py"),
                            "--env-file", str(env_file)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
    p = None
    try:
        ready = rig.stdout.readline()
        assert ready.startswith("ready: card uid TSTC0001"), ready + rig.stdout.read()
        env = dict(line.split("=", 1) for line in env_file.read_text().splitlines())
        assert set(env) == {"PCSCLITE_CSOCK_NAME", "SSL_CERT_FILE"}
        # As the README runs it: the file's variables added (the harness
        # removes SSL_CERT_DIR itself).
        p = Program(config={"secureElement": "card", "autostart": False, "language": "en"}, env=env)
        p.start()
        assert requests.get(p.url("/api/v3/status"), timeout=30).json()["uid"] == "TSTC0001"
        pin = readme_pin("### Card mode with the virtual card")
        assert requests.post(p.url("/api/v3/pin"), data=pin, timeout=30).json() == "0100"
        r = requests.post(p.url("/api/v3/invoices"), json=readme_invoice(), timeout=30)
        assert r.status_code == 200, r.text
        assert r.json()["requestedBy"] == "TSTC0001"
        info = subprocess.run([binary_path(), "--card-info"], env=p.environment(), cwd=p.home,
                              capture_output=True, text=True, timeout=60)
        assert "uid: TSTC0001" in info.stdout.splitlines(), info.stdout + info.stderr
    finally:
        if p is not None:
            print(p.log())
            p.cleanup()
        rig.send_signal(signal.SIGTERM)
        rig.wait(timeout=30)
    assert rig.returncode == 0
    assert not env_file.exists()
