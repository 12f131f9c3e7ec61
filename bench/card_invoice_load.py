#!/usr/bin/python3
"""One invoice after another over HTTP in mode card, with the virtual card
behind a private pcscd and the TaxCore stand-in. Prints the p50/p99 of the
whole request, of the card's own processing time (the virtual card sums it
per APDU) and of the rest: the program's share, with the HTTP and PC/SC
transport on loopback.

    bench/card_invoice_load.py [--count 200] [--request-id] [--omit-qr] [--tmpfs] [--journal-records N]

--omit-qr asks for receipts without the QR picture, --tmpfs keeps the data
directory in /dev/shm (no disk flushes): both only to split the figures.
--journal-records starts the program with a journal of N replicated records
(bench/journal_scale.py keeps them in build/bench-sign; the data directory
is then made there, on the same disk, and the journal moved back after).
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import requests  # noqa: E402

from harness.card_rig import PIN, CardRig  # noqa: E402
from journal_scale import BENCH, journal_dir, move_files_back, move_files_in  # noqa: E402

BODY = {
    "invoiceType": "Normal", "transactionType": "Sale",
    "payment": [{"amount": 120.0, "paymentType": "Cash"}],
    "items": [{"name": "Хлеб", "quantity": 1, "labels": ["Ђ"], "unitPrice": 120.0, "totalAmount": 120.0}],
}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--request-id", action="store_true", help="give every invoice a RequestId")
    ap.add_argument("--omit-qr", action="store_true", help="options.omitQRCodeGen")
    ap.add_argument("--tmpfs", action="store_true", help="the data directory in /dev/shm")
    ap.add_argument("--journal-records", type=int, default=None, help="start with a journal of N records")
    args = ap.parse_args()
    body = dict(BODY, options={"omitQRCodeGen": 1}) if args.omit_qr else BODY
    rig = CardRig().start()
    program = rig.program()
    if args.tmpfs:
        program = rig.program(home=tempfile.mkdtemp(prefix="vesk-bench-", dir="/dev/shm"))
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
    try:
        session = requests.Session()
        url = program.url("/api/v3/invoices")
        assert session.post(program.url("/api/v3/pin"), data=PIN).json() == "0100"
        # The first invoice fetches the TaxCore environment: not measured.
        assert session.post(url, json=BODY).status_code == 200
        totals, cards, apdus = [], [], []
        for i in range(args.count):
            headers = {"RequestId": "bench-%d" % i} if args.request_id else {}
            rig.card.request({"op": "timing"})
            start = time.perf_counter_ns()
            reply = session.post(url, json=body, headers=headers)
            total = time.perf_counter_ns() - start
            timing = rig.card.request({"op": "timing"})
            assert reply.status_code == 200, reply.text
            totals.append(total / 1e6)
            cards.append(timing["busyNs"] / 1e6)
            apdus.append(timing["apdus"])
        own = [t - c for t, c in zip(totals, cards)]
        print("%d invoices, %s APDUs each, journal %d bytes at the end"
              % (args.count, sorted(set(apdus)), os.path.getsize(os.path.join(program.data_dir, "invoices.jsonl"))))
        for name, values in (("total", totals), ("card", cards), ("program's share", own)):
            print("%-16s p50 %8.3f ms   p99 %8.3f ms" % (name, percentile(values, 50), percentile(values, 99)))
        first, last = own[:20], own[-20:]
        print("program's share, first 20 p50 %.3f ms, last 20 p50 %.3f ms"
              % (percentile(first, 50), percentile(last, 50)))
    finally:
        program.stop()
        move_files_back(moved, folder, program.data_dir)
        program.cleanup()
        rig.stop()


if __name__ == "__main__":
    main()
