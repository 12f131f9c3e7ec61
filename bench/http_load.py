#!/usr/bin/python3
"""Load on the running binary over loopback with keep-alive (wrk):
GET /api/v3/attention and GET /api/v3/status in mode external, forwarded to
a stand-in L-PFR (a fresh client per forwarded request), and the same two
answered by the program itself (mode card without a card). Prints requests
per second and the p50/p99 latency.

    bench/http_load.py [--seconds 5] [--connections 8]
"""

import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness.program import Program  # noqa: E402
from standin_lpfr import StandinLpfr  # noqa: E402


def run_wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t%d" % min(2, connections), "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
    p50 = re.search(r"\s50%\s+(\S+)", out).group(1)
    p99 = re.search(r"\s99%\s+(\S+)", out).group(1)
    return rps, p50, p99


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--connections", type=int, default=8)
    args = ap.parse_args()
    standin = StandinLpfr().start()
    program = Program(config={"secureElement": "external", "externalUrl": standin.url(),
                              "autostart": False}).start()
    local = Program(config={"secureElement": "card", "autostart": False}).start()
    try:
        for name, p in [("external", program), ("local", local)]:
            for path in ["/api/v3/attention", "/api/v3/status"]:
                rps, p50, p99 = run_wrk(p.url(path), args.seconds, args.connections)
                print("%-9s %-20s %10s req/s   p50 %8s   p99 %8s" % (name, path, rps, p50, p99))
    finally:
        program.cleanup()
        local.cleanup()
        standin.stop()


if __name__ == "__main__":
    main()
