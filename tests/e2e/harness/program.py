"""The built lumivane-vesk binary, started headless on its own port with its
own data directory and private HOME/XDG folders, and stopped by PID."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from .pcscd import read_text, stop_recorded, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def binary_path():
    if os.environ.get("VESK_BINARY"):
        return os.path.abspath(os.environ["VESK_BINARY"])
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci"))
    return os.path.abspath(os.path.join(build, "vesk-app", "lumivane-vesk"))


def program_name():
    """The running program's file name as /proc shows it: the binary's, or
    the .exe's (VESK_PROGRAM_NAME) when VESK_BINARY starts it under wine."""
    return os.environ.get("VESK_PROGRAM_NAME") or os.path.basename(binary_path())


RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def wine_runner():
    """The command that runs Windows programs (VESK_WINE_RUN) when the suite
    tests the Windows build under wine; None for the Linux build."""
    return os.environ.get("VESK_WINE_RUN")


def printed_path(folder, name):
    """`name` in `folder` as the program prints it: the Windows build joins
    with a backslash."""
    return folder + ("\\" if wine_runner() else "/") + name


def windows_path(path):
    """The path as the program sees it under wine: "/" is drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def autostart_entry(home):
    """The autostart entry of the instance in `home`: the text of its XDG
    file, or under wine the current user's Run value "LumivaneVesk" as
    `reg query` prints it. None when there is none."""
    runner = wine_runner()
    if runner is None:
        path = os.path.join(home, "home", ".config", "autostart", "LumivaneVesk.desktop")
        return read_text(path) if os.path.exists(path) else None
    out = subprocess.run([runner, "reg", "query", RUN_KEY, "/v", "LumivaneVesk"],
                         capture_output=True, text=True, timeout=60)
    return out.stdout if out.returncode == 0 else None


def remove_autostart_entry():
    """Under wine the Run value outlives the instance (one registry for the
    whole suite): removes it. Nothing to do for the Linux build."""
    runner = wine_runner()
    if runner is not None:
        subprocess.run([runner, "reg", "delete", RUN_KEY, "/v", "LumivaneVesk", "/f"],
                       capture_output=True, timeout=60)


# In the line each image of the program writes to standard error once its
# port is bound.
START_LINE_MARK = ", settings page http://127.0.0.1:"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def _running(pid):
    """Alive and not a zombie (a process that is not our child may linger as
    one until its new parent reaps it)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


def _stop_foreign(pid, timeout=5.0):
    """SIGTERM, then SIGKILL, for a process of ours that is not our child."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not _running(pid):
                return
            time.sleep(0.02)


class Program:
    """One instance. `config` is written to config.json before the start
    (None: no file); `env` adds to or overrides the environment; `wrapper`,
    when set, is a command that runs the program (a tracer): the recorded
    process is then the wrapper's, and the program is found by its data
    directory (instance_pids)."""

    def __init__(self, home=None, config=None, env=None, port=None):
        self.home = home or tempfile.mkdtemp(prefix="vesk-e2e-")
        self.data_dir = os.path.join(self.home, "data")
        self.port = port or free_port()
        self.config = dict(config or {})
        self.config.setdefault("port", self.port)
        self.extra_env = dict(env or {})
        self.proc = None
        # The Windows build under wine starts a new copy at a restart: not
        # our child, so it is found by its data directory and stopped by PID.
        self.restarted_pid = None
        # Start-up lines the instance has written so far: each image of the
        # process writes one once its port is bound.
        self.images = 0
        self.log_path = os.path.join(self.home, "program.log")
        self.wrapper = []

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("SSL_CERT_DIR", "CURL_CA_BUNDLE", "LOCALAPPDATA")}
        env.update({
            "LUMIVANE_VESK_DIR": self.data_dir,
            "LUMIVANE_VESK_HEADLESS": "1",
            "HOME": os.path.join(self.home, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "home", ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, "home", ".local", "share"),
            # No smart-card service unless a test brings one.
            "PCSCLITE_CSOCK_NAME": os.path.join(self.home, "no-pcscd.comm"),
        })
        env.update(self.extra_env)
        return env

    def write_config(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump(self.config, f, indent=2)

    def start(self, args=(), wait=True):
        self.write_config()
        os.makedirs(os.path.join(self.home, "home"), exist_ok=True)
        return self.launch([binary_path()] + list(args), 15 if wait else None)

    def launch(self, command, timeout):
        """Starts `command` with the log as its output and, with a timeout,
        waits until the program listens; stops it when it ends first."""
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(list(self.wrapper) + list(command), env=self.environment(), stdout=log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.home)
        log.close()
        if timeout is not None:
            try:
                wait_until(lambda: port_open(self.port) or self.proc.poll() is not None, timeout,
                           "the program's port")
                if self.proc.poll() is not None:
                    raise RuntimeError("the program ended at start:\n" + self.log())
                self.images = self.start_lines()
            except BaseException:
                self.stop()
                raise
        return self

    def start_lines(self):
        return self.log().count(START_LINE_MARK)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log(self):
        return read_text(self.log_path)

    def instance_pids(self):
        """PIDs of running lumivane-vesk processes whose environment holds
        this instance's data directory."""
        marker = ("LUMIVANE_VESK_DIR=%s" % self.data_dir).encode()
        exe = program_name().encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            pid = int(name)
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
                # Wine shows the Windows path ("Z:\\...\\lumivane-vesk.exe").
                if os.path.basename(argv0.replace(b"\\", b"/")) != exe:
                    continue
                with open("/proc/%d/environ" % pid, "rb") as f:
                    if marker not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
            if _running(pid):
                found.append(pid)
        return found

    def follow_restart(self, port=None, timeout=15):
        """Waits for the restart that a request asked for and for the program
        to listen again on `port` (default: the same); returns its PID. The
        Linux build replaces its process image in place: the same process
        writes a new start-up line. Under wine the instance ends and the one
        it started is followed."""
        if port is not None:
            self.port = port
        if wine_runner() is None:
            wait_until(lambda: self.start_lines() > self.images or self.proc.poll() is not None, timeout,
                       "the restarted image's start-up line")
            if self.proc.poll() is not None:
                raise RuntimeError("the program ended at its restart:\n" + self.log())
            self.images = self.start_lines()
            wait_until(lambda: port_open(self.port), timeout, "the restarted program's port")
            return self.proc.pid
        old = self.proc.pid
        self.proc.wait(timeout=timeout)
        self.proc = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = [p for p in self.instance_pids() if p != old]
            if pids:
                self.restarted_pid = pids[0]
                wait_until(lambda: port_open(self.port) or not _running(self.restarted_pid),
                           max(0.1, deadline - time.monotonic()), "the restarted program's port")
                if not _running(self.restarted_pid):
                    raise RuntimeError("the restarted program ended:\n" + self.log())
                return self.restarted_pid
            time.sleep(0.02)
        raise TimeoutError("the program did not start again:\n" + self.log())

    def stop(self):
        stop_recorded(self.proc)
        self.proc = None
        if self.restarted_pid is not None:
            if self.restarted_pid in self.instance_pids():
                _stop_foreign(self.restarted_pid)
            self.restarted_pid = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)
