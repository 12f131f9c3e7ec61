#!/usr/bin/python3
"""The built program with journals of 0, 10,000, 100,000 and 1,000,000
replicated records (build/ci/bench/make_journal, kept in build/bench-sign):
start-up to the first status answer, with the page cache warm and dropped,
then GET /api/v3/status one after another, beside GET /api/v3/attention
(a loopback round trip that touches no file) as the floor. Mode card
without a card, so the figures are the program's own. Goal: status at
every size within 1.5x of the empty journal's.

    bench/journal_scale.py [--sizes 0,10000,100000,1000000] [--count 300] [--omit-qr] [--no-drop]

Dropping the page cache needs root. The journal is moved into the
program's data directory and back, cut to its size again.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import requests  # noqa: E402

from harness.program import ROOT, Program  # noqa: E402

BENCH = os.environ.get("VESK_BENCH_DIR", os.path.join(ROOT, "build", "bench-sign"))


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q / 100.0 * (len(ordered) - 1))))]


def journal_dir(records, omit_qr):
    """The folder holding the replicated journal, made when missing."""
    folder = os.path.join(BENCH, "journal-%d%s" % (records, "-omit-qr" if omit_qr else ""))
    tool = os.path.join(os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci")), "bench", "make_journal")
    args = [tool, folder, str(records)] + (["--omit-qr"] if omit_qr else [])
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return folder


FILES = ("invoices.jsonl", "fenced.txt")


def move_files_in(folder, data_dir):
    """Moves the journal and the fence book into data_dir; their sizes."""
    moved = {}
    for name in FILES:
        source = os.path.join(folder, name)
        if os.path.exists(source):
            moved[name] = os.path.getsize(source)
            os.rename(source, os.path.join(data_dir, name))
    return moved


def move_files_back(moved, folder, data_dir):
    """Cuts the files back to their sizes and returns them to folder."""
    for name, size in moved.items():
        target = os.path.join(data_dir, name)
        if os.path.exists(target):
            os.truncate(target, size)
            os.rename(target, os.path.join(folder, name))


def drop_page_cache():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def start_to_first_status(program):
    """Seconds from the start of the process to its first status reply."""
    start = time.perf_counter()
    program.start(wait=False)
    url = program.url("/api/v3/status")
    while True:
        try:
            reply = requests.get(url, timeout=600)
            if reply.status_code == 200:
                return time.perf_counter() - start, reply.json()
        except requests.ConnectionError:
            if program.proc.poll() is not None:
                raise RuntimeError("the program ended:\n" + program.log())
            time.sleep(0.002)


def timed_gets(session, url, count):
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        reply = session.get(url)
        times.append((time.perf_counter_ns() - start) / 1e3)
        assert reply.status_code == 200, reply.text
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="0,10000,100000,1000000")
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--omit-qr", action="store_true", help="journals of receipts without the QR image")
    ap.add_argument("--no-drop", action="store_true", help="skip the start with the page cache dropped")
    args = ap.parse_args()
    rows = []
    for records in [int(s) for s in args.sizes.split(",")]:
        folder = journal_dir(records, args.omit_qr)
        home = os.path.join(BENCH, "program-%d" % records)
        subprocess.run(["rm", "-rf", home], check=True)
        program = Program(home=home, config={"secureElement": "card", "autostart": False, "language": "en"})
        os.makedirs(program.data_dir, exist_ok=True)
        moved = move_files_in(folder, program.data_dir)
        size = moved.get("invoices.jsonl", 0)
        try:
            starts = {}
            # Warm: a first start reads the file into the page cache.
            for kind in ["warm-up", "warm"] + ([] if args.no_drop else ["dropped"]):
                if kind == "dropped":
                    drop_page_cache()
                seconds, status = start_to_first_status(program)
                starts[kind] = seconds
                expected = "AAAA0000-AAAA0000-%d" % records if records else None
                assert status["lastInvoiceNumber"] == expected, status["lastInvoiceNumber"]
                if kind != "dropped":
                    session = requests.Session()
                    floor = timed_gets(session, program.url("/api/v3/attention"), args.count)
                    status_times = timed_gets(session, program.url("/api/v3/status"), args.count)
                    rss_kb = 0
                    with open("/proc/%d/status" % program.proc.pid) as f:
                        for line in f:
                            if line.startswith("VmRSS:"):
                                rss_kb = int(line.split()[1])
                    session.close()
                program.stop()
            rows.append((records, size, starts["warm"], starts.get("dropped"),
                         percentile(floor, 50), percentile(status_times, 50), percentile(status_times, 99), rss_kb))
        finally:
            move_files_back(moved, folder, program.data_dir)
            subprocess.run(["rm", "-rf", home], check=True)

    print("%9s %9s %10s %12s %13s %12s %12s %9s" % ("records", "MB", "start warm", "start dropped",
                                                  "attention p50", "status p50", "status p99", "RSS MiB"))
    base = rows[0][5] if rows and rows[0][0] == 0 else None
    for records, size, warm, dropped, floor, p50, p99, rss in rows:
        ratio = " (%.2fx empty)" % (p50 / base) if base else ""
        print("%9d %9.0f %9.3fs %12s %11.0fus %10.0fus %10.0fus %9.1f%s"
              % (records, size / 1e6, warm, "%.3fs" % dropped if dropped is not None else "-", floor, p50, p99,
                 rss / 1024.0, ratio))


if __name__ == "__main__":
    main()
