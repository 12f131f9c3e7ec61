"""The built lumivane-vesk binary, started headless on its own port with its
own data directory and private HOME/XDG folders, and stopped by PID."""

import json
import os
import shutil
import socket
import subprocess
import tempfile

from .pcscd import read_text, stop_recorded, wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def binary_path():
    if os.environ.get("VESK_BINARY"):
        return os.path.abspath(os.environ["VESK_BINARY"])
    build = os.environ.get("VESK_BUILD_DIR", os.path.join(ROOT, "build", "ci"))
    return os.path.abspath(os.path.join(build, "vesk-app", "lumivane-vesk"))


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


class Program:
    """One instance. `config` is written to config.json before the start
    (None: no file); `env` adds to or overrides the environment."""

    def __init__(self, home=None, config=None, env=None, port=None):
        self.home = home or tempfile.mkdtemp(prefix="vesk-e2e-")
        self.data_dir = os.path.join(self.home, "data")
        self.port = port or free_port()
        self.config = dict(config or {})
        self.config.setdefault("port", self.port)
        self.extra_env = dict(env or {})
        self.proc = None
        self.log_path = os.path.join(self.home, "program.log")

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
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([binary_path()] + list(args), env=self.environment(),
                                     stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     cwd=self.home)
        log.close()
        if wait:
            try:
                wait_until(lambda: port_open(self.port) or self.proc.poll() is not None, 15,
                           "the program's port")
                if self.proc.poll() is not None:
                    raise RuntimeError("the program ended at start:\n" + self.log())
            except BaseException:
                self.stop()
                raise
        return self

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log(self):
        return read_text(self.log_path)

    def stop(self):
        stop_recorded(self.proc)
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)
