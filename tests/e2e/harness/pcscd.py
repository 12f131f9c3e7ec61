"""A private pcscd with the vpcd virtual readers.

pcscd always serves /run/pcscd/pcscd.comm, so it runs in its own mount
namespace with a private folder bound over /run, and in its own network
namespace so the vpcd ports (PORT, PORT+1: two readers) are private too.
Clients reach it with PCSCLITE_CSOCK_NAME = Pcscd.socket; the virtual card
joins its network namespace (card.py).
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise TimeoutError("timed out waiting for " + what)


def stop_pid(pid, timeout=5.0):
    """SIGTERM, wait, then SIGKILL. Only for processes this harness started."""
    if not _alive(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done == pid:
                return
        except ChildProcessError:  # not our child (a stale run): poll instead
            if not _alive(pid):
                return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


def read_text(path):
    """A log file's text, "" when it cannot be read."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def record_pid(pid_file, pid):
    with open(pid_file, "w") as f:
        f.write(str(pid))


def stop_recorded(proc, pid_file=None):
    """Stops a process this harness started and forgets its pid file."""
    if proc is not None:
        stop_pid(proc.pid)
    if pid_file and os.path.exists(pid_file):
        os.unlink(pid_file)


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def clean_stale(home):
    """Stops what a killed earlier run left in `home`: each pid file names a
    process started there, checked against its command line before it is
    stopped."""
    if not os.path.isdir(home):
        return
    for name in os.listdir(home):
        if not name.endswith(".pid"):
            continue
        path = os.path.join(home, name)
        try:
            with open(path) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            pid = 0
        if pid > 0 and home in _cmdline(pid):
            stop_pid(pid)
        os.unlink(path)
    shutil.rmtree(home, ignore_errors=True)


def run_home(name):
    """A folder of this test run for `name`. Runs of the suite at the same
    time get folders of their own; what an earlier, killed run left behind
    (its process is gone) is stopped and removed first."""
    parent = os.path.join(tempfile.gettempdir(), "vesk-e2e-%d" % os.getuid())
    os.makedirs(parent, exist_ok=True)
    for entry in os.listdir(parent):
        _, _, pid = entry.rpartition("-")
        if pid.isdigit() and int(pid) != os.getpid() and not _alive(int(pid)):
            clean_stale(os.path.join(parent, entry))
    return os.path.join(parent, "%s-%d" % (name, os.getpid()))


class Pcscd:
    def __init__(self, home, port=40000):
        self.home = os.path.abspath(home)
        self.port = port
        self.proc = None
        self.log_path = os.path.join(self.home, "pcscd.log")

    @property
    def socket(self):
        return os.path.join(self.home, "run", "pcscd", "pcscd.comm")

    @property
    def pid(self):
        return self.proc.pid

    @property
    def netns(self):
        return "/proc/%d/ns/net" % self.proc.pid

    def start(self, debug=False):
        clean_stale(self.home)
        os.makedirs(os.path.join(self.home, "run"))
        conf = os.path.join(self.home, "reader.conf.d")
        os.makedirs(conf)
        with open(os.path.join(conf, "vpcd"), "w") as f:
            f.write('FRIENDLYNAME "Test VPCD"\nDEVICENAME /dev/null:%d\nLIBPATH %s\nCHANNELID %d\n'
                    % (self.port, VPCD_DRIVER, self.port))
        flags = " --debug --apdu" if debug else ""
        script = ("ip link set lo up && mount -n --bind %s/run /run && "
                  "exec /usr/sbin/pcscd --foreground --config %s%s" % (self.home, conf, flags))
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c",
             script],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        log.close()
        record_pid(os.path.join(self.home, "pcscd.pid"), self.proc.pid)
        try:
            wait_until(lambda: os.path.exists(self.socket) or self.proc.poll() is not None,
                       10, "the pcscd socket")
            if self.proc.poll() is not None:
                raise RuntimeError("pcscd ended at start:\n" + self.log())
        except BaseException:
            self.stop()
            raise
        return self

    def log(self):
        return read_text(self.log_path)

    def messages(self):
        """How many messages pcscd has received from its clients so far (it
        must have been started with debug on)."""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().count(b"Received command: ")
        except OSError:
            return 0

    def stop(self):
        stop_recorded(self.proc, os.path.join(self.home, "pcscd.pid"))
        self.proc = None

    def client_env(self):
        env = dict(os.environ)
        env["PCSCLITE_CSOCK_NAME"] = self.socket
        return env


_LIST_READERS = r"""
import ctypes, sys
lib = ctypes.CDLL("libpcsclite.so.1")
ctx = ctypes.c_long()
if lib.SCardEstablishContext(2, None, None, ctypes.byref(ctx)) != 0:
    sys.exit(0)
size = ctypes.c_ulong(0)
if lib.SCardListReaders(ctx, None, None, ctypes.byref(size)) == 0 and size.value:
    buf = ctypes.create_string_buffer(size.value)
    if lib.SCardListReaders(ctx, None, buf, ctypes.byref(size)) == 0:
        for name in buf.raw[:size.value].split(b"\0"):
            if name:
                print(name.decode("utf-8", "replace"))
lib.SCardReleaseContext(ctx)
"""


_CARD_PRESENT = r"""
import ctypes, sys
class ReaderState(ctypes.Structure):
    _fields_ = [("reader", ctypes.c_char_p), ("user", ctypes.c_void_p), ("current", ctypes.c_ulong),
                ("event", ctypes.c_ulong), ("atr_len", ctypes.c_ulong), ("atr", ctypes.c_ubyte * 33)]
lib = ctypes.CDLL("libpcsclite.so.1")
ctx = ctypes.c_long()
if lib.SCardEstablishContext(2, None, None, ctypes.byref(ctx)) != 0:
    sys.exit(1)
state = ReaderState(sys.argv[1].encode(), None, 0, 0, 0)
rc = lib.SCardGetStatusChange(ctx, ctypes.c_ulong(0), ctypes.byref(state), ctypes.c_ulong(1))
lib.SCardReleaseContext(ctx)
sys.exit(0 if rc == 0 and state.event & 0x20 else 1)
"""


def card_present(pcscd, reader):
    """Whether pcscd shows a card in the reader now."""
    return subprocess.run(["/usr/bin/python3", "-c", _CARD_PRESENT, reader], env=pcscd.client_env(),
                          capture_output=True, timeout=30).returncode == 0


def list_readers(pcscd):
    """The reader names that the private pcscd lists, through the PC/SC
    client library in a process of its own (it reads PCSCLITE_CSOCK_NAME
    once)."""
    out = subprocess.run(["/usr/bin/python3", "-c", _LIST_READERS], env=pcscd.client_env(),
                         capture_output=True, text=True, timeout=30, check=True).stdout
    return out.splitlines()
