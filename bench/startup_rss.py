#!/usr/bin/python3
"""The headless program's start-up and memory, beside a trivial listener
measured in the same run.

Start-up: from the spawn of the process to the first complete answer to
GET /api/v3/status on loopback (mode card, no smart-card service), median of
--runs starts, interleaved with the same number of starts of two trivial
listeners (bind, listen, answer one fixed reply): one in C compiled here,
the floor of a process that only execs, binds and answers, and one in
Debian's Python (socket module only), the usual stand-in for "a trivial
listener". The ratios of the medians are the figures. A third listener, the
C one linked with every library the program's file names (readelf NEEDED),
shows how much of the start-up is the loader's for that set of libraries and
how much the program's own work.

Memory: VmRSS (and its anonymous and file-backed parts) of one instance
after start and after --requests status requests, with the number of shared
objects mapped into it (/proc/PID/maps) and the desktop libraries among
them (none may be mapped headless).

    bench/startup_rss.py [--runs 20] [--requests 500]
"""

import argparse
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness.program import Program, binary_path, free_port  # noqa: E402

TRIVIAL_LISTENER = r"""
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 16) != 0) return 1;
  static const char reply[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  for (;;) {
    int c = accept(s, 0, 0);
    if (c < 0) continue;
    char buf[4096];
    (void)read(c, buf, sizeof buf);
    (void)write(c, reply, sizeof reply - 1);
    close(c);
  }
}
"""

PYTHON_LISTENER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
         b"Connection: close\r\n\r\n{}")
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(reply)
    c.close()
"""

DESKTOP_MARKERS = ("libgtk", "libgdk", "libwebkit", "libjavascriptcore", "libayatana", "libdbusmenu",
                   "libsoup", "libcairo", "libpango", "libX11", "libwayland")


def first_answer(port, proc, timeout=15.0):
    """Seconds until GET /api/v3/status on `port` is answered, polled as
    fast as connects are refused."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the process ended at start")
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/api/v3/status")
            response = conn.getresponse()
            response.read()
            conn.close()
            return response.status
        except (ConnectionRefusedError, ConnectionResetError, http.client.RemoteDisconnected):
            time.sleep(0.0005)
    raise TimeoutError("no answer on port %d" % port)


def time_start(command, env, port):
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    try:
        status = first_answer(port, proc)
        elapsed = time.monotonic() - t0
    finally:
        proc.terminate()
        proc.wait()
    if status != 200:
        raise RuntimeError("status answered %d" % status)
    return elapsed


def needed_libraries(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def build_listener(folder, libraries=()):
    source = os.path.join(folder, "listener.c")
    binary = os.path.join(folder, "listener-linked" if libraries else "listener")
    with open(source, "w") as f:
        f.write(TRIVIAL_LISTENER)
    links = ["-Wl,--no-as-needed"] + ["-l:" + lib for lib in libraries] if libraries else []
    subprocess.run(["cc", "-O2", "-o", binary, source] + links, check=True)
    return binary


def memory(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                fields[key] = int(value.split()[0]) / 1024.0
    objects = set()
    with open("/proc/%d/maps" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and ".so" in os.path.basename(parts[5]):
                objects.add(parts[5])
    desktop = sorted(o for o in objects if os.path.basename(o).startswith(DESKTOP_MARKERS))
    return fields, objects, desktop


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--requests", type=int, default=500)
    args = ap.parse_args()
    if not shutil.which("cc"):
        sys.exit("a C compiler (cc) is needed for the trivial listener")
    work = tempfile.mkdtemp(prefix="vesk-bench-start-")
    try:
        listener = build_listener(work)
        linked = build_listener(work, needed_libraries(binary_path()))
        program_times, floor_times, python_times, linked_times = [], [], [], []
        for _ in range(args.runs):
            p = Program(config={"secureElement": "card", "autostart": False})
            p.write_config()
            os.makedirs(os.path.join(p.home, "home"), exist_ok=True)
            program_times.append(time_start([binary_path()], p.environment(), p.port))
            shutil.rmtree(p.home, ignore_errors=True)
            port = free_port()
            floor_times.append(time_start([listener, str(port)], dict(os.environ), port))
            port = free_port()
            linked_times.append(time_start([linked, str(port)], dict(os.environ), port))
            port = free_port()
            python_times.append(time_start(["/usr/bin/python3", "-c", PYTHON_LISTENER, str(port)], dict(os.environ),
                                           port))

        p = Program(config={"secureElement": "card", "autostart": False}).start()
        try:
            conn = None
            for _ in range(200):
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=5)
                    conn.request("GET", "/api/v3/status")
                    conn.getresponse().read()
                    break
                except OSError:
                    time.sleep(0.01)
            time.sleep(0.5)
            started, objects, desktop = memory(p.proc.pid)
            for _ in range(args.requests):
                conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=5)
                conn.request("GET", "/api/v3/status")
                conn.getresponse().read()
                conn.close()
            time.sleep(0.5)
            loaded, objects_after, desktop_after = memory(p.proc.pid)
        finally:
            p.cleanup()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    program = statistics.median(program_times)
    floor = statistics.median(floor_times)
    python = statistics.median(python_times)
    linked_floor = statistics.median(linked_times)
    print("start-up to the first status answer (median of %d):" % args.runs)
    print("  lumivane-vesk     %7.1f ms   (min %.1f, max %.1f)" %
          (program * 1e3, min(program_times) * 1e3, max(program_times) * 1e3))
    print("  trivial listener  %7.1f ms   (min %.1f, max %.1f)" %
          (floor * 1e3, min(floor_times) * 1e3, max(floor_times) * 1e3))
    print("  C + %2d libraries  %7.1f ms   (min %.1f, max %.1f; the C listener linked with the program's libraries)" %
          (len(needed_libraries(binary_path())), linked_floor * 1e3, min(linked_times) * 1e3,
           max(linked_times) * 1e3))
    print("  Python listener   %7.1f ms   (min %.1f, max %.1f)" %
          (python * 1e3, min(python_times) * 1e3, max(python_times) * 1e3))
    print("  ratio to C        %7.2f x    (goal <= 1.5)" % (program / floor))
    print("  ratio to Python   %7.2f x    (goal <= 1.5)" % (program / python))
    print("  ratio to C + libs %7.2f x    (the program's own start-up work beside its loading)" %
          (program / linked_floor))
    for label, fields, objs, desk in (("after start", started, objects, desktop),
                                      ("after %d status requests" % args.requests, loaded, objects_after,
                                       desktop_after)):
        print("memory %s: VmRSS %.1f MiB (anon %.1f, file %.1f), %d shared objects, %d desktop libraries" %
              (label, fields["VmRSS"], fields.get("RssAnon", 0), fields.get("RssFile", 0), len(objs), len(desk)))
    print("  goal: VmRSS <= 20 MiB headless, no desktop library mapped")
    if desktop_after:
        print("  desktop libraries mapped: " + ", ".join(os.path.basename(d) for d in desktop_after))


if __name__ == "__main__":
    main()
