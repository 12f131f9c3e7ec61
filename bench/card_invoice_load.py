#!/usr/bin/python3
"""One invoice after another over HTTP in mode card, with the virtual card
behind a private pcscd and the TaxCore stand-in. Prints p50/p90/p99 of the
whole request beside the floor measured in the same run: per invoice, three
write+fsync appends of the sizes the program makes durable (sign mark,
journal line, audit record) next to its data folder, the fsync of a folder
that has just got a new name (what keeps the audit record's name through a
power cut), one loopback round trip of a trivial HTTP reply, and the virtual
card's own processing time.

    bench/card_invoice_load.py [--count 200] [--no-request-id] [--omit-qr] [--tmpfs | --under DIR]
                               [--link [--proxy]] [--interval 0.1] [--duration 60]
                               [--pcscd-messages] [--journal-records N]

Beside the floor it prints the floor's parts (fsyncs: the three appends and
the folder's; folder: the folder's alone; trip: the loopback round trip) and
pcsc: a bare PC/SC transaction of one SELECT through the same pcscd and
virtual reader, less the card's busy time
for it (bench/pcsc_exchange.py), taken before the invoices. That transport is
outside the floor; so is the cost of keeping the audit record as a file of its
own (created, written, fsynced; the one before deleted) instead of an append:
the last two lines give the ratio with each added.

--link runs the service thread toward TaxCore too (the card's certificate
and key in a SoftHSM token, named to the program; --proxy lets it load
p11-kit's proxy instead, with every registered module); --interval paces the
invoices (seconds between starts) and --duration bounds the run (seconds);
--pcscd-messages runs pcscd with its debug log and counts the messages it
receives per invoice (a slower pcscd: its latency figures are not the
program's). --omit-qr asks for receipts without the QR picture, --tmpfs keeps
the data directory in /dev/shm (no disk flushes): both only to split the
figures. --under DIR makes the program's home (data directory and floor
files) in DIR, to measure another file system (say, an ext4 with its
journal mounted there, as a shop's disk has).
--journal-records starts the program with a journal of N replicated records
(bench/journal_scale.py keeps them in build/bench-sign; the data directory
is then made there, on the same disk, and the journal moved back after).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import requests  # noqa: E402

from harness.card_rig import PIN, CardRig  # noqa: E402
from pcsc_exchange import BareCard  # noqa: E402
from journal_scale import BENCH, journal_dir, move_files_back, move_files_in  # noqa: E402
from harness.link_rig import LinkRig  # noqa: E402
from harness.pcscd import stop_pid, wait_until  # noqa: E402
from harness.program import free_port, port_open  # noqa: E402

BODY = {
    "invoiceType": "Normal", "transactionType": "Sale",
    "payment": [{"amount": 120.0, "paymentType": "Cash"}],
    "items": [{"name": "Хлеб", "quantity": 1, "labels": ["Ђ"], "unitPrice": 120.0, "totalAmount": 120.0}],
}

# A keep-alive HTTP/1.1 peer that answers every request with "{}": the
# loopback part of the floor, through the same client library.
TRIVIAL_SERVER = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4)
reply = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
while True:
    c, _ = s.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
        while b"\r\n\r\n" in data:
            head, _, rest = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(rest) < length:
                break
            data = rest[length:]
            c.sendall(reply)
    c.close()
"""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def appends_ns(folder, sizes):
    """Three appends of the given sizes, each written and fsynced: the time
    of each."""
    times = []
    for i, size in enumerate(sizes):
        start = time.perf_counter_ns()
        fd = os.open(os.path.join(folder, "floor-%d" % i), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        try:
            os.write(fd, b"x" * (size - 1) + b"\n")
            os.fsync(fd)
        finally:
            os.close(fd)
        times.append(time.perf_counter_ns() - start)
    return times


def folder_sync_ns(folder, i):
    """The fsync of a folder in which a file was just created (and the one
    before deleted): the flush that makes a new name survive a power cut."""
    open(os.path.join(folder, "entry-%d" % i), "wb").close()
    if i > 0:
        os.unlink(os.path.join(folder, "entry-%d" % (i - 1)))
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        start = time.perf_counter_ns()
        os.fsync(fd)
        return time.perf_counter_ns() - start
    finally:
        os.close(fd)


def record_file_ns(folder, size, i):
    """The audit record as the program must keep it: a new file of its own,
    written and fsynced (on ext4 without a journal that also writes the
    folder's entry). The one before is deleted after, as sealing does."""
    start = time.perf_counter_ns()
    fd = os.open(os.path.join(folder, "record-%d.json" % i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        os.write(fd, b"x" * size)
        os.fsync(fd)
    finally:
        os.close(fd)
    elapsed = time.perf_counter_ns() - start
    if i > 0:
        os.unlink(os.path.join(folder, "record-%d.json" % (i - 1)))
    return elapsed


def durable_sizes(data_dir):
    """Bytes of one sign mark, one journal line and one audit record, as the
    warm-up invoice left them."""
    def line_size(name):
        if not os.path.exists(os.path.join(data_dir, name)):
            return 0
        with open(os.path.join(data_dir, name), "rb") as f:
            lines = f.read().splitlines(keepends=True)
        return max(len(line) for line in lines) if lines else 64
    record = 0
    for root, _, files in os.walk(os.path.join(data_dir, "audit")):
        for name in files:
            if name.endswith(".json") and name != "state.json":
                record = max(record, os.path.getsize(os.path.join(root, name)))
    journal = line_size("invoices.jsonl")
    return [size for size in (line_size("fenced.txt"), journal, record or journal) if size]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--no-request-id", action="store_true",
                    help="invoices without a RequestId (no sign mark: the floor has two appends)")
    ap.add_argument("--omit-qr", action="store_true", help="options.omitQRCodeGen")
    ap.add_argument("--tmpfs", action="store_true", help="the data directory in /dev/shm")
    ap.add_argument("--under", default=None, help="the program's home in this folder")
    ap.add_argument("--journal-records", type=int, default=None, help="start with a journal of N records")
    ap.add_argument("--link", action="store_true", help="the service thread toward TaxCore runs too")
    ap.add_argument("--proxy", action="store_true", help="with --link: p11-kit's proxy as the module")
    ap.add_argument("--interval", type=float, default=0.0, help="seconds between invoice starts")
    ap.add_argument("--duration", type=float, default=0.0, help="seconds of invoices (0: --count)")
    ap.add_argument("--pcscd-messages", action="store_true", help="count pcscd's messages per invoice")
    args = ap.parse_args()
    body = dict(BODY, options={"omitQRCodeGen": 1}) if args.omit_qr else BODY
    if args.link:
        rig = LinkRig("bench-link").start(pcscd_debug=args.pcscd_messages)
        program = rig.program(module=None if args.proxy else "/usr/lib/softhsm/libsofthsm2.so")
    else:
        rig = CardRig().start(pcscd_debug=args.pcscd_messages)
        program = rig.program()
    if args.tmpfs or args.under:
        program.home = tempfile.mkdtemp(prefix="vesk-bench-", dir="/dev/shm" if args.tmpfs else args.under)
        program.data_dir = os.path.join(program.home, "data")
        program.log_path = os.path.join(program.home, "program.log")
    folder, moved = None, {}
    if args.journal_records is not None:
        folder = journal_dir(args.journal_records, args.omit_qr)
        home = os.path.join(BENCH, "card-program")
        shutil.rmtree(home, ignore_errors=True)
        program = rig.program(home=home)
        os.makedirs(program.data_dir, exist_ok=True)
        moved = move_files_in(folder, program.data_dir)
    try:
        program.start()
    except BaseException:
        move_files_back(moved, folder, program.data_dir)
        raise
    trivial_port = free_port()
    trivial = subprocess.Popen([sys.executable, "-c", TRIVIAL_SERVER, str(trivial_port)])
    try:
        wait_until(lambda: port_open(trivial_port), 10, "the trivial peer")
        session = requests.Session()
        url = program.url("/api/v3/invoices")
        trivial_url = "http://127.0.0.1:%d/api/v3/invoices" % trivial_port
        assert session.post(program.url("/api/v3/pin"), data=PIN).json() == "0100"
        # The first invoice fetches the TaxCore environment: not measured.
        warm = {} if args.no_request_id else {"RequestId": "bench-warm-up"}
        assert session.post(url, json=BODY, headers=warm).status_code == 200
        time.sleep(2.0)  # the service cycles it started (the token) settle
        sizes = durable_sizes(program.data_dir)
        floor_dir = tempfile.mkdtemp(prefix="floor-", dir=program.home)
        totals, floors, cards, apdus, messages = [], [], [], [], []
        appends, trips, record_appends, records, folders = [], [], [], [], []
        record_dir = tempfile.mkdtemp(prefix="records-", dir=program.home)
        entry_dir = tempfile.mkdtemp(prefix="entries-", dir=program.home)
        # The transport, apart from the invoices: a bare transaction of this
        # process between two invoices could make the service thread's card
        # step wait for pcscd's lock (polled every 100 ms).
        bare = BareCard(rig.pcscd.socket)
        transports = []
        for _ in range(200):
            rig.card.request({"op": "timing"})
            exchange = bare.exchange_ns()
            transports.append((exchange - rig.card.request({"op": "timing"})["busyNs"]) / 1e6)
        bare.close()
        started = time.monotonic()
        messages_before = rig.pcscd.messages() if args.pcscd_messages else 0
        i = 0
        while (time.monotonic() - started < args.duration) if args.duration else i < args.count:
            next_start = started + i * args.interval
            if args.interval and time.monotonic() < next_start:
                time.sleep(next_start - time.monotonic())
            headers = {} if args.no_request_id else {"RequestId": "bench-%d" % i}
            rig.card.request({"op": "timing"})
            before = rig.pcscd.messages() if args.pcscd_messages else 0
            start = time.perf_counter_ns()
            reply = session.post(url, json=body, headers=headers)
            total = time.perf_counter_ns() - start
            if args.pcscd_messages:
                messages.append(rig.pcscd.messages() - before)
            timing = rig.card.request({"op": "timing"})
            assert reply.status_code == 200, reply.text
            start = time.perf_counter_ns()
            assert session.post(trivial_url, json=body).status_code == 200
            round_trip = time.perf_counter_ns() - start
            each = appends_ns(floor_dir, sizes)
            folder_ns = folder_sync_ns(entry_dir, i)
            durable = sum(each) + folder_ns
            floor = durable + round_trip + timing["busyNs"]
            appends.append(durable / 1e6)
            folders.append(folder_ns / 1e6)
            record_appends.append(each[-1] / 1e6)
            records.append(record_file_ns(record_dir, sizes[-1], i) / 1e6)
            trips.append(round_trip / 1e6)
            totals.append(total / 1e6)
            floors.append(floor / 1e6)
            cards.append(timing["busyNs"] / 1e6)
            apdus.append(timing["apdus"])
            i += 1
        elapsed = time.monotonic() - started
        if args.pcscd_messages:
            time.sleep(1.0)
            all_messages = rig.pcscd.messages() - messages_before
        print("%d invoices in %.1f s, %s APDUs each, durable sizes %s, journal %d bytes at the end"
              % (len(totals), elapsed, sorted(set(apdus)), sizes,
                 os.path.getsize(os.path.join(program.data_dir, "invoices.jsonl"))))
        for name, values in (("total", totals), ("floor", floors), ("card", cards), ("fsyncs", appends),
                             ("folder", folders), ("trip", trips), ("pcsc", transports)):
            print("%-6s p50 %8.3f ms   p90 %8.3f ms   p99 %8.3f ms   max %8.3f ms"
                  % (name, percentile(values, 50), percentile(values, 90), percentile(values, 99), max(values)))
        print("median/floor %.2f (goal <= 1.3), p99/median %.2f (goal <= 2)"
              % (percentile(totals, 50) / percentile(floors, 50), percentile(totals, 99) / percentile(totals, 50)))
        transport = percentile(transports, 50)
        print("beside the transport of one card operation (pcsc above): median/floor %.2f"
              % (percentile(totals, 50) / (percentile(floors, 50) + transport)))
        record_extra = percentile(records, 50) - percentile(record_appends, 50)
        print("and the audit record as a new file (%.3f ms instead of %.3f as an append): median/floor %.2f"
              % (percentile(records, 50), percentile(record_appends, 50),
                 percentile(totals, 50) / (percentile(floors, 50) + transport + record_extra)))
        if args.pcscd_messages:
            print("pcscd messages during a request: p50 %d, min %d, max %d; all messages per invoice %.1f"
                  % (percentile(messages, 50), min(messages), max(messages), all_messages / len(totals)))
        if args.link:
            seen = rig.taxcore.sdc()
            print("TaxCore saw %d token requests, %d packages" % (len(seen["tokens"]), len(seen["packages"])))
    finally:
        stop_pid(trivial.pid)
        program.stop()
        move_files_back(moved, folder, program.data_dir)
        program.cleanup()
        rig.stop()


if __name__ == "__main__":
    main()
