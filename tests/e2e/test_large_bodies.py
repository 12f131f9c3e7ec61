"""What one request of the largest body costs the program: its reply, its
peak memory and the memory it keeps afterwards (read from /proc). Bodies of
1 MiB full of faults used to give replies of ~100 MB and keep ~1 GB."""

import json
import os
import socket
import time

import pytest

from harness.program import Program, binary_path

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")

MAX_BODY = 1048576
MIB = 1024  # /proc reports kB


def memory_kb(pid):
    figures = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                figures[name] = int(value.split()[0])
    return figures


def filled(head, entry, tail):
    """head + entry,entry,... + tail, as many entries as fit into the body limit."""
    n = (MAX_BODY - len(head) - len(tail) + 1) // (len(entry) + 1)
    return head + b",".join([entry] * n) + tail


def post(port, body, deadline=20.0):
    """The whole raw reply (head and body) to POST /api/v3/invoices."""
    with socket.create_connection(("127.0.0.1", port), timeout=deadline) as s:
        s.sendall(b"POST /api/v3/invoices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        reply = b""
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return reply
            reply += chunk


@pytest.fixture(scope="module")
def program():
    p = Program(config={"secureElement": "card", "autostart": False}).start()
    yield p
    p.cleanup()


TYPES = b'{"invoiceType":0,"transactionType":0,'
BODIES = {
    "empty items": filled(TYPES + b'"items":[', b"{}", b"]}"),
    "empty payments": filled(TYPES + b'"items":[{}],"payment":[', b"{}", b"]}"),
    "null labels": filled(TYPES + b'"items":[{"labels":[', b"null", b"]}]}"),
    # Distinct labels are compared with each other: once in pairs.
    "distinct labels": TYPES + b'"items":[{"labels":[' + b",".join(
        b'"%x"' % k for k in range(MAX_BODY // 8)) + b"]}]}",
}


@pytest.mark.parametrize("name", list(BODIES))
def test_a_body_full_of_faults_costs_little(program, name):
    body = BODIES[name]
    assert len(body) <= MAX_BODY
    pid = program.proc.pid
    idle = memory_kb(pid)["VmRSS"]
    for attempt in range(2):  # the second shows that nothing piles up
        reply = post(program.port, body)
        head, _, payload = reply.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 400 "), head
        assert len(reply) < MAX_BODY
        model = json.loads(payload)["modelState"]
        assert 0 < len(model) <= 100 and model[0]["errors"]
        after = memory_kb(pid)
        # VmHWM is the peak of the process's life; earlier cases of this
        # module ran under the same bound.
        assert after["VmHWM"] - idle < 64 * MIB, (name, attempt, after, idle)
        assert after["VmRSS"] - idle < 8 * MIB, (name, attempt, after, idle)
