"""The virtual TaxCore card (tools/virtual_card.py) inside a private pcscd's
network namespace, and a client of its control channel."""

import json
import os
import socket
import subprocess
import sys

from .pcscd import read_text, record_pid, stop_recorded, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TOOL = os.path.join(ROOT, "tools", "virtual_card.py")


class VirtualCard:
    def __init__(self, pcscd, name, slot=0, extra_args=()):
        self.pcscd = pcscd
        self.name = name
        self.port = pcscd.port + slot
        self.dir = os.path.join(pcscd.home, name)
        self.control_path = os.path.join(self.dir, "control.sock")
        self.extra_args = list(extra_args)
        self.proc = None

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        log = open(os.path.join(self.dir, "card.log"), "wb")
        self.proc = subprocess.Popen(
            ["nsenter", "--net=" + self.pcscd.netns, "--", sys.executable, TOOL,
             "--vpcd-port", str(self.port), "--control", self.control_path,
             "--state-dir", self.dir] + self.extra_args,
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        record_pid(os.path.join(self.pcscd.home, self.name + ".pid"), self.proc.pid)
        try:
            wait_until(lambda: self._ready() or self.proc.poll() is not None, 20,
                       "the virtual card " + self.name)
            if self.proc.poll() is not None:
                raise RuntimeError("virtual card ended at start:\n" + self.log())
            self.wait_powered()
        except BaseException:
            self.stop()
            raise
        return self

    def _ready(self):
        if not os.path.exists(self.control_path):
            return False
        try:
            return self.request({"op": "state"})["connected"]
        except OSError:
            return False

    def wait_powered(self, timeout=10):
        """Until pcscd has seen the card (it powers a card up on insertion)."""
        wait_until(lambda: self.request({"op": "state"})["powered"], timeout,
                   "pcscd to power the card " + self.name)

    def request(self, message):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.control_path)
            s.sendall((json.dumps(message) + "\n").encode())
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data)

    @property
    def info(self):
        with open(os.path.join(self.dir, "card.json")) as f:
            return json.load(f)

    def log(self):
        return read_text(os.path.join(self.dir, "card.log"))

    def stop(self):
        stop_recorded(self.proc, os.path.join(self.pcscd.home, self.name + ".pid"))
        self.proc = None
