"""A restart on Linux, as a shell or a service manager sees it: a settings
change of the port or the language runs the program again in the same
process (same PID, parent and standard error), the new image serves on the
port in force and holds no descriptor of the old one, and SIGTERM still ends
it with exit code 0."""

import os
import queue
import signal
import subprocess
import threading

import pytest
import requests

from harness.pcscd import stop_pid, wait_until
from harness.program import START_LINE_MARK, Program, binary_path, free_port, port_open, wine_runner

pytestmark = [
    pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first"),
    pytest.mark.skipif(wine_runner() is not None, reason="the Windows build starts a new copy at a restart"),
]

UI = {"Content-Type": "application/json", "X-Vesk-Ui": "1"}
O_CLOEXEC = 0o2000000


class StderrPipe:
    """The program's standard error as one pipe, read line by line."""

    def __init__(self, stream):
        self.lines = []
        self._fresh = queue.Queue()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            self._fresh.put(line)

    def text(self):
        return "\n".join(self.lines)

    def start_lines(self):
        return [line for line in self.lines if START_LINE_MARK in line]


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def descriptors(pid):
    """{fd: (target, has close-on-exec)} of the process."""
    found = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as f:
                flags = next(int(line.split()[1], 8) for line in f if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue  # closed while being read
        found[int(name)] = (target, bool(flags & O_CLOEXEC))
    return found


def kinds(found):
    """The descriptors' kinds, sorted: sockets and pipes without their
    inode numbers, which differ between two images."""
    out = []
    for target, _ in found.values():
        out.append(target.split(":[", 1)[0] if target.startswith(("socket:", "pipe:")) else target)
    return sorted(out)


def listening_inodes(port):
    """Inodes of the IPv4 sockets that listen on `port`."""
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                inodes.add(fields[9])
    return inodes


def held_listeners(found, port):
    inodes = listening_inodes(port)
    return [fd for fd, (target, _) in found.items() if target.startswith("socket:[") and target[8:-1] in inodes]


def save(program, **changes):
    settings = {"port": program.port, "allowedOrigins": [], "secureElement": "external",
                "externalUrl": "http://127.0.0.1:1", "reader": "", "network": False, "autostart": False,
                "language": "sr"}
    settings.update(changes)
    return requests.post(program.url("/ui/config"), headers=UI, json=settings, timeout=20)


@pytest.mark.parametrize("change", ["port", "language"])
def test_a_restart_replaces_the_image_in_the_same_process(change):
    p = Program(config={"secureElement": "external", "externalUrl": "http://127.0.0.1:1", "autostart": False})
    p.write_config()
    os.makedirs(os.path.join(p.home, "home"), exist_ok=True)
    # A descriptor the program was started with and does not use (a shell
    # job's pipe, a careless parent's file): no image after the first holds it.
    inherited_read, inherited = os.pipe()
    proc = subprocess.Popen([binary_path(), "serve"], env=p.environment(), cwd=p.home, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=(inherited,))
    os.close(inherited)
    os.close(inherited_read)
    err = StderrPipe(proc.stderr)
    try:
        wait_until(lambda: err.start_lines() or proc.poll() is not None, 15, "the start-up line")
        assert proc.poll() is None, err.text()
        pid, parent = proc.pid, parent_of(proc.pid)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            command_line = f.read()
        stderr_target = os.readlink("/proc/%d/fd/2" % pid)
        first = descriptors(pid)
        assert inherited in first
        # Everything the program opened itself is closed at an exec.
        assert [fd for fd, (_, cloexec) in first.items() if fd > 2 and fd != inherited and not cloexec] == []

        old_port = p.port
        if change == "port":
            new_port = free_port()
            r = save(p, port=new_port)
            assert r.json() == {"port": new_port, "restart": True}, r.text
            p.port = new_port
        else:
            r = save(p, language="en")
            assert r.json() == {"port": old_port, "restart": True}, r.text
        wait_until(lambda: len(err.start_lines()) == 2 or proc.poll() is not None, 15,
                   "the new image's start-up line on the same pipe")
        assert proc.poll() is None, err.text()
        assert err.start_lines()[1].endswith("settings page http://127.0.0.1:%d/" % p.port), err.text()
        assert parent_of(pid) == parent and os.readlink("/proc/%d/fd/2" % pid) == stderr_target
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            assert f.read() == command_line  # the same words, "serve" among them

        state = requests.get(p.url("/ui/state"), timeout=20).json()
        assert state["restart"] is False  # a fresh image: the flag starts unset
        assert state["config"]["port"] == p.port
        assert state["config"]["language"] == ("en" if change == "language" else "sr")
        if change == "port":
            assert not port_open(old_port)

        # The new image holds its own descriptors only: one listener, none
        # of the old image's files or sockets, not the inherited pipe.
        def same_kinds():
            return kinds(descriptors(pid)) == kinds({fd: v for fd, v in first.items() if fd != inherited})

        wait_until(same_kinds, 15, "the descriptors of a fresh image")
        now = descriptors(pid)
        assert inherited not in now
        assert len(held_listeners(now, p.port)) == 1, now

        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0, err.text()
        assert "SIGTERM, stopping after the request in progress" in err.text()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stray in p.instance_pids():  # a copy started beside it, were it to do so
            stop_pid(stray)
        p.cleanup()
