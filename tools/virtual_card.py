#!/usr/bin/python3
"""A virtual TaxCore smart card for the vpcd reader of a private pcscd.

The card is a TCP client of vpcd (2-byte big-endian length + payload both
ways). It makes its own certificate and keys at start and writes them to
--state-dir:

  certificate.der   the card certificate (answered by Export Certificate)
  card-key.pem      the card's private key (signs invoices)
  taxcore-key.pem   the private half of the TaxCore public key it exports
  card.json         uid, tin, apiUrl, validity and the other identity texts

A control socket (Unix, JSON lines: one request, one reply) lets a test
inject faults and read what the card received. Requests:

  {"op": "ping"}
  {"op": "info"}                       the identity texts of card.json
  {"op": "reset"}                      start's PIN, tries, version, flags; no faults
  {"op": "state"}                      counters, tries, flags, presence
  {"op": "log"}                        the command APDUs received (hex), then cleared
  {"op": "timing"}                     {"apdus": n, "busyNs": the card's own processing
                                       time of those n APDUs}, then cleared
  {"op": "fault", "ins": 19, "sw": "6D00"}   answer the next class-0x88 command
                                       (of that INS, or any when absent) with sw once;
                                       6D00/6E00 also drop the applet selection
  {"op": "answer_length", "length": 576}     next Sign Invoice answer has that length
  {"op": "set", "key": K, "value": V}  pin, tries, sum, limit, version ([3,2,2]),
                                       refuse_key_export, internal_data (256/512),
                                       key_length (bytes of the exported TaxCore key),
                                       audit_length (bytes of the next Start Audit answer)
  {"op": "remove"} / {"op": "insert"}  close / reopen the vpcd connection
"""

import argparse
import datetime
import json
import os
import socket
import struct
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

AID = bytes.fromhex("A00000074846 4A49".replace(" ", "")) + b"-TaxCore"
EKU_PREFIX = "1.3.6.1.4.1.49952.7.3"
# Power on/off and get-ATR come from vpcd as single control bytes.
ATR = bytes.fromhex("3B8880014C562D5441582D3100")


def with_tck(atr):
    tck = 0
    for b in atr[1:]:
        tck ^= b
    return atr + bytes([tck])


def der_utf8(text):
    raw = text.encode("utf-8")
    if len(raw) < 128:
        return bytes([0x0C, len(raw)]) + raw
    return bytes([0x0C, 0x81, len(raw)]) + raw


def card_certificate(args, card_key, issuer, issuer_key):
    """The card certificate of `args`' identity for `card_key`, signed by
    `issuer_key` under the name `issuer`."""
    subject = x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "RS"),
        x509.NameAttribute(NameOID.STATE_OR_PROVINCE_NAME, args.state),
        x509.NameAttribute(NameOID.LOCALITY_NAME, args.locality),
        x509.NameAttribute(NameOID.STREET_ADDRESS, args.street),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, args.business),
        x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, args.shop),
        x509.NameAttribute(NameOID.COMMON_NAME, args.uid + " " + args.shop),
        x509.NameAttribute(NameOID.SERIAL_NUMBER, args.uid),
    ])
    not_before = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    not_after = datetime.datetime(2034, 1, 1, tzinfo=datetime.timezone.utc)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer)
        .public_key(card_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.ExtendedKeyUsage([
            ExtendedKeyUsageOID.CLIENT_AUTH,
            x509.ObjectIdentifier(EKU_PREFIX + ".1.1"),
        ]), critical=False)
        .add_extension(x509.UnrecognizedExtension(
            x509.ObjectIdentifier(EKU_PREFIX + ".5"), der_utf8(args.api_url)), critical=False)
        .add_extension(x509.UnrecognizedExtension(
            x509.ObjectIdentifier(EKU_PREFIX + ".6"), der_utf8(args.tin)), critical=False)
    )
    return builder.sign(issuer_key, hashes.SHA256())


def make_identity(args, state_dir):
    taxcore_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    if args.certificate:
        # A given certificate and key (the same ones a test puts in a
        # PKCS#11 token); the identity texts still come from the arguments.
        with open(args.certificate, "rb") as f:
            der = f.read()
        with open(args.card_key, "rb") as f:
            card_key = serialization.load_pem_private_key(f.read(), password=None)
    else:
        card_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        issuer = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Test TaxCore CA")])
        der = card_certificate(args, card_key, issuer, ca_key).public_bytes(serialization.Encoding.DER)
    not_before = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
    not_after = datetime.datetime(2034, 1, 1, tzinfo=datetime.timezone.utc)
    os.makedirs(state_dir, exist_ok=True)
    with open(os.path.join(state_dir, "certificate.der"), "wb") as f:
        f.write(der)
    for name, key in (("card-key.pem", card_key), ("taxcore-key.pem", taxcore_key)):
        with open(os.path.join(state_dir, name), "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    info = {
        "uid": args.uid, "tin": args.tin, "business": args.business, "shop": args.shop,
        "street": args.street, "locality": args.locality, "state": args.state,
        "apiUrl": args.api_url,
        "validFrom": int(not_before.timestamp()), "validTo": int(not_after.timestamp()),
    }
    with open(os.path.join(state_dir, "card.json"), "w") as f:
        json.dump(info, f)
    numbers = taxcore_key.public_key().public_numbers()
    taxcore_public = numbers.n.to_bytes(256, "big") + numbers.e.to_bytes(3, "big")
    return der, card_key, taxcore_public


class Card:
    """The applet's state. Counters, tries and amounts survive power cycles;
    the selection and the PIN verification do not."""

    def __init__(self, args, der, card_key, taxcore_public):
        self.args = args
        self.state_dir = args.state_dir
        self.has_applet = not args.no_applet
        self.der = der
        self.card_key = card_key
        self.taxcore_public = taxcore_public
        self.sum = 0
        self.total_counter = 0
        self.type_counters = [0, 0]
        self.log = []
        self.apdus = 0
        self.busy_ns = 0
        self.reset_settings()
        self.pending = b""  # rest of a chained answer
        self.lock = threading.Lock()
        self.power_cycle()

    def reset_settings(self):
        """Back to the start's PIN, tries, version and flags, without faults."""
        self.pin = self.args.pin
        self.tries = 3
        self.max_tries = 3
        self.version = [int(x) for x in self.args.version.split(".")]
        self.limit = self.args.limit
        self.refuse_key_export = False
        self.key_length = None
        self.audit_length = None
        self.last_audit_request = ""
        self.end_audits = 0
        self.internal_data = 256
        self.faults = []  # [{"ins": int or None, "sw": bytes}]
        self.answer_length = None

    def power_cycle(self):
        self.selected = False
        self.verified = False
        self.pending = b""

    def chained(self, data):
        """Answers in parts of 256 bytes with 61xx, as a T=0-style card does."""
        if len(data) <= 256:
            return data + b"\x90\x00"
        self.pending = data[256:]
        rest = len(self.pending)
        return data[:256] + bytes([0x61, 0 if rest >= 256 else rest])

    def handle(self, apdu):
        with self.lock:
            start = time.perf_counter_ns()
            self.log.append(apdu.hex().upper())
            answer = self._handle(apdu)
            self.apdus += 1
            self.busy_ns += time.perf_counter_ns() - start
            return answer

    def _handle(self, apdu):
        if len(apdu) < 4:
            return b"\x67\x00"
        cla, ins, p1, p2 = apdu[0], apdu[1], apdu[2], apdu[3]
        if cla == 0x00 and ins == 0xC0:
            if not self.pending:
                return b"\x69\x85"
            le = apdu[4] if len(apdu) > 4 else 0
            le = 256 if le == 0 else le
            part, self.pending = self.pending[:le], self.pending[le:]
            if self.pending:
                rest = len(self.pending)
                return part + bytes([0x61, 0 if rest >= 256 else rest])
            return part + b"\x90\x00"
        self.pending = b""
        if cla == 0x00 and ins == 0xA4:
            if self.has_applet and p1 == 0x04 and apdu[5:5 + apdu[4]] == AID:
                self.selected = True
                return b"\x90\x00"
            return b"\x6A\x82"
        if cla != 0x88:
            return b"\x6E\x00"
        for i, fault in enumerate(self.faults):
            if fault["ins"] is None or fault["ins"] == ins:
                del self.faults[i]
                if fault["sw"] in (b"\x6D\x00", b"\x6E\x00"):
                    self.selected = False
                if fault["sw"] == b"\x63\x01":
                    self.verified = False
                return fault["sw"]
        if not self.selected:
            return b"\x6D\x00"
        return self.applet(ins, p1, p2, apdu)

    def applet(self, ins, p1, p2, apdu):
        if ins == 0x08:
            return b"".join(struct.pack(">I", v) for v in self.version) + b"\x90\x00"
        if ins == 0x04:
            return self.chained(self.der)
        if ins == 0x07:
            if self.refuse_key_export:
                return b"\x69\x85"
            key = self.taxcore_public
            if self.key_length is not None:
                key = (key + bytes(self.key_length))[:self.key_length]
            return key + b"\x90\x00"
        if ins == 0x11:
            return self.verify_pin(apdu)
        if ins == 0x16:
            return bytes([self.tries]) + b"\x90\x00"
        if ins == 0x14:
            return self.sum.to_bytes(7, "big") + self.limit.to_bytes(7, "big") + b"\x90\x00"
        if ins == 0x13:
            return self.sign(apdu)
        if ins == 0x21:  # Start Audit: 88 21 04 00 00 00 00, 260 bytes back
            if apdu != bytes.fromhex("88210400000000"):
                return b"\x67\x00"
            if not self.verified:
                return b"\x63\x01"
            request = os.urandom(260)
            if self.audit_length is not None:
                request = os.urandom(self.audit_length)
                self.audit_length = None
            self.last_audit_request = request.hex().upper()
            return request + b"\x90\x00"
        if ins == 0x20:  # End Audit: 256 proof bytes
            if len(apdu) != 263 or apdu[4:7] != b"\x00\x01\x00":
                return b"\x67\x00"
            self.sum = 0
            self.end_audits += 1
            return b"\x90\x00"
        if ins == 0x40:  # directive: 512 bytes
            if len(apdu) != 521 or apdu[4:7] != b"\x00\x02\x00":
                return b"\x67\x00"
            return b"\x90\x00"
        return b"\x6D\x00"

    def verify_pin(self, apdu):
        if len(apdu) != 9 or apdu[4] != 4:
            return b"\x67\x00"
        if self.tries == 0:
            return b"\x63\xC0"
        if tuple(self.version) < (3, 2, 2):
            given = bytes(b + 0x30 for b in apdu[5:9])
        else:
            given = bytes(apdu[5:9])
        if given == self.pin.encode("ascii"):
            self.tries = self.max_tries
            self.verified = True
            return b"\x90\x00"
        self.tries -= 1
        self.verified = False
        return bytes([0x63, 0xC0 | self.tries])

    def sign(self, apdu):
        if not self.verified:
            return b"\x63\x01"
        # Extended length: 88 13 04 00 00 Lc(2) payload Le(2).
        if len(apdu) < 9 or apdu[4] != 0:
            return b"\x67\x00"
        lc = apdu[5] << 8 | apdu[6]
        payload = apdu[7:7 + lc]
        if len(apdu) != 7 + lc + 2 or len(payload) < 58:
            return b"\x67\x00"
        n = payload[57]
        if len(payload) != 58 + 8 * n or payload[49] > 1 or payload[48] > 4:
            return b"\x6A\x80"
        amount = int.from_bytes(payload[50:57], "big")
        self.total_counter += 1
        self.type_counters[payload[49]] += 1
        self.sum += amount
        head = payload[:57]
        counters = struct.pack(">II", self.type_counters[payload[49]], self.total_counter)
        internal = os.urandom(self.internal_data)
        signature = self.card_key.sign(head + counters + internal, padding.PKCS1v15(),
                                       hashes.SHA256())
        answer = head + counters + internal + signature
        if self.answer_length is not None:
            answer = (answer * 2)[:self.answer_length]
            self.answer_length = None
        return answer + b"\x90\x00"


class Link:
    """The connection to vpcd; closing it is removing the card."""

    def __init__(self, card, host, port):
        self.card = card
        self.host = host
        self.port = port
        self.inserted = threading.Event()
        self.inserted.set()
        self.sock = None
        self.powered = False  # powered on by pcscd since the last insertion
        self.sock_lock = threading.Lock()

    def run(self):
        while True:
            self.inserted.wait()
            sock = self.connect()
            with self.sock_lock:
                self.sock = sock
                self.powered = False
            try:
                self.serve(sock)
            except OSError:
                pass
            with self.sock_lock:
                self.sock = None
            sock.close()
            with self.card.lock:
                self.card.power_cycle()

    def connect(self):
        while True:
            try:
                return socket.create_connection((self.host, self.port), timeout=None)
            except OSError:
                time.sleep(0.05)

    def recv_exact(self, sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise OSError("vpcd closed")
            data += chunk
        # vpcd writes length and payload separately; without quick ACKs
        # every exchange waits for the delayed ACK.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        return data

    def send(self, sock, payload):
        sock.sendall(struct.pack(">H", len(payload)) + payload)

    def serve(self, sock):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            (length,) = struct.unpack(">H", self.recv_exact(sock, 2))
            message = self.recv_exact(sock, length)
            if length == 1:
                control = message[0]
                if control in (0x00, 0x01, 0x02):
                    with self.card.lock:
                        self.card.power_cycle()
                    if control == 0x01:
                        self.powered = True
                elif control == 0x04:
                    self.send(sock, with_tck(ATR))
                continue
            self.send(sock, self.card.handle(message))

    def remove(self):
        self.inserted.clear()
        # Cleared so that a wait for power after the next insertion waits for
        # pcscd to see the card again.
        self.powered = False
        with self.sock_lock:
            if self.sock is not None:
                self.sock.shutdown(socket.SHUT_RDWR)

    def insert(self):
        self.inserted.set()


def control_server(path, card, link):
    if os.path.exists(path):
        os.unlink(path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(4)

    def session(conn):
        with conn, conn.makefile("rwb") as f:
            for line in f:
                try:
                    reply = control(json.loads(line), card, link)
                except Exception as e:  # a bad request must not end the card
                    reply = {"ok": False, "error": str(e)}
                f.write((json.dumps(reply) + "\n").encode())
                f.flush()

    while True:
        conn, _ = server.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


def control(request, card, link):
    op = request.get("op")
    if op == "ping":
        return {"ok": True}
    if op == "remove":
        link.remove()
        return {"ok": True}
    if op == "insert":
        link.insert()
        return {"ok": True}
    with card.lock:
        if op == "info":
            with open(os.path.join(card.state_dir, "card.json")) as f:
                return {"ok": True, "info": json.load(f)}
        if op == "reset":
            card.reset_settings()
            return {"ok": True}
        if op == "state":
            return {"ok": True, "connected": link.sock is not None, "powered": link.powered,
                    "tries": card.tries, "sum": card.sum, "totalCounter": card.total_counter,
                    "typeCounters": card.type_counters, "verified": card.verified,
                    "selected": card.selected, "lastAuditRequest": card.last_audit_request,
                    "endAudits": card.end_audits}
        if op == "log":
            log, card.log = card.log, []
            return {"ok": True, "log": log}
        if op == "timing":
            reply = {"ok": True, "apdus": card.apdus, "busyNs": card.busy_ns}
            card.apdus, card.busy_ns = 0, 0
            return reply
        if op == "fault":
            card.faults.append({"ins": request.get("ins"), "sw": bytes.fromhex(request["sw"])})
            return {"ok": True}
        if op == "answer_length":
            card.answer_length = int(request["length"])
            return {"ok": True}
        if op == "set":
            key, value = request["key"], request["value"]
            if key == "version":
                card.version = [int(v) for v in value]
            elif key in ("pin", "tries", "sum", "limit", "refuse_key_export", "internal_data",
                         "key_length", "audit_length"):
                setattr(card, key, value)
            else:
                return {"ok": False, "error": "unknown key " + key}
            return {"ok": True}
    return {"ok": False, "error": "unknown op"}


def argument_parser():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vpcd-host", default="127.0.0.1")
    parser.add_argument("--vpcd-port", type=int, default=40000)
    parser.add_argument("--control", required=True, help="Unix socket path of the control channel")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--no-applet", action="store_true", help="a card without the TaxCore applet")
    parser.add_argument("--pin", default="1234")
    parser.add_argument("--version", default="3.2.2")
    parser.add_argument("--limit", type=int, default=10_000_000_000)
    parser.add_argument("--uid", default="TSTC0001")
    parser.add_argument("--tin", default="100000001")
    parser.add_argument("--business", default="Test Shop d.o.o.")
    parser.add_argument("--shop", default="Prodavnica 1")
    parser.add_argument("--street", default="Glavna 1")
    parser.add_argument("--locality", default="Beograd")
    parser.add_argument("--state", default="Srbija")
    parser.add_argument("--api-url", default="https://api.sandbox.taxcore.test/")
    parser.add_argument("--certificate", help="DER card certificate to use instead of a new one")
    parser.add_argument("--card-key", help="PEM private key of --certificate")
    return parser


def main():
    args = argument_parser().parse_args()
    if bool(args.certificate) != bool(args.card_key):
        sys.exit("--certificate and --card-key go together")

    der, card_key, taxcore_public = make_identity(args, args.state_dir)
    card = Card(args, der, card_key, taxcore_public)
    link = Link(card, args.vpcd_host, args.vpcd_port)
    threading.Thread(target=control_server, args=(args.control, card, link), daemon=True).start()
    try:
        link.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
