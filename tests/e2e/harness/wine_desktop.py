"""The Windows program with its desktop shell under wine: not headless, on
a wine desktop of its own inside a private Xvfb display (a wine server of
the prefix that already serves programs without a display would otherwise
hold every new window to none), with a recording `xdg-open` and
`xdg-email` first on PATH: wine's browser hands the addresses that
rundll32's url.dll opens to them. The WebView2 test runtime (built in the
tree) is registered at the runtime's key of the prefix by
`registered_runtime`, and removed again afterwards."""

import contextlib
import os
import shutil
import subprocess

from .pcscd import read_text
from .program import ROOT, Program, _stop_foreign, windows_path, wine_runner

RUNTIME_KEY = r"HKCU\Software\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

OPENER = """#!/bin/sh
printf '%%s\\n' "$*" >> '%s'
"""

# The tray menu's entries by their number in the menu (from 1).
OPEN_ENTRY = 3
WM_COMMAND = 0x0111



def windows_exe():
    return os.environ.get("VESK_WINDOWS_EXE") or os.path.join(ROOT, "build", "windows", "vesk-app",
                                                              "lumivane-vesk.exe")


def windows_test_programs():
    """The folder of the Windows test programs (the test runtime, the
    message poster)."""
    return os.environ.get("VESK_WINDOWS_TEST_PROGRAMS") or os.path.join(ROOT, "build", "windows", "tests",
                                                                        "windows")


def reg(*args, view="/reg:32"):
    """reg.exe in the prefix, by default in the 32-bit view where the
    runtime is registered."""
    return subprocess.run([wine_runner(), "reg"] + list(args) + [view], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode


# Wine's browser tries /usr/bin/open before xdg-email for mail addresses,
# which would start a real browser of this machine: while a test runs, the
# two recording openers are its only choices.
WINE_BROWSER_KEY = r"HKCU\Software\Wine\WineBrowser"


@contextlib.contextmanager
def recording_openers():
    existed = reg("query", WINE_BROWSER_KEY, view="/reg:64") == 0
    for value, program in (("Browsers", "xdg-open"), ("Mailers", "xdg-email")):
        assert reg("add", WINE_BROWSER_KEY, "/v", value, "/t", "REG_SZ", "/d", program, "/f", view="/reg:64") == 0
    try:
        yield
    finally:
        if existed:
            for value in ("Browsers", "Mailers"):
                reg("delete", WINE_BROWSER_KEY, "/v", value, "/f", view="/reg:64")
        else:
            reg("delete", WINE_BROWSER_KEY, "/f", view="/reg:64")


def unregister_runtime():
    reg("delete", RUNTIME_KEY, "/f")


@contextlib.contextmanager
def registered_runtime(folder):
    """The runtime's key names `folder` (a Linux path) while the block runs."""
    assert reg("add", RUNTIME_KEY, "/v", "EBWebView", "/t", "REG_SZ", "/d", windows_path(folder), "/f") == 0
    try:
        yield
    finally:
        unregister_runtime()


def install_runtime(parent, version, dll):
    """A runtime folder named `version` under `parent` holding `dll` (None:
    no DLL) as EBWebView\\x64\\EmbeddedBrowserWebView.dll; returns it."""
    folder = os.path.join(parent, version)
    x64 = os.path.join(folder, "EBWebView", "x64")
    os.makedirs(x64, exist_ok=True)
    if dll:
        shutil.copyfile(dll, os.path.join(x64, "EmbeddedBrowserWebView.dll"))
    return folder


class WineDesktopProgram(Program):
    def __init__(self, events=None, **kw):
        super().__init__(**kw)
        self.desk = os.path.join(self.home, "desk")
        self.opened_path = os.path.join(self.desk, "opened.txt")
        self.calls_path = os.path.join(self.desk, "runtime-calls.txt")
        self.events_path = os.path.join(self.desk, "runtime-events.txt")
        self.desktop = "vesk-test-%d" % os.getpid() + "-" + os.path.basename(self.home)
        self.set_events(events or [])

    def set_events(self, lines):
        """What the test runtime plays after its next Navigate."""
        os.makedirs(self.desk, exist_ok=True)
        with open(self.events_path, "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def environment(self):
        env = super().environment()
        env.pop("LUMIVANE_VESK_HEADLESS", None)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "BROWSER"):
            env.pop(var, None)
        env.update({
            "PATH": os.path.join(self.desk, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
            "VESK_TEST_WEBVIEW_LOG": windows_path(self.calls_path),
            "VESK_TEST_WEBVIEW_EVENTS": windows_path(self.events_path),
        })
        env.update(self.extra_env)
        return env

    def start(self, args=()):
        bindir = os.path.join(self.desk, "bin")
        os.makedirs(bindir, exist_ok=True)
        for name in ("xdg-open", "xdg-email"):
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(OPENER % self.opened_path)
            os.chmod(path, 0o755)
        self.write_config()
        os.makedirs(os.path.join(self.home, "home"), exist_ok=True)
        command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24 -nolisten tcp", wine_runner(), "explorer",
                   "/desktop=%s,1600x1000" % self.desktop, windows_path(windows_exe())] + list(args)
        # A cold wine desktop takes seconds to come up.
        return self.launch(command, 60)

    def click(self, entry):
        """A click on the tray menu's entry number `entry`, as the menu
        reports it to the program's tray window."""
        program = windows_path(windows_exe()).split("\\", 1)[1]  # without the drive
        subprocess.run([wine_runner(), "explorer", "/desktop=%s,1600x1000" % self.desktop,
                        windows_path(os.path.join(windows_test_programs(), "post-window-message.exe")),
                        "LumivaneVeskTray", program, str(WM_COMMAND), str(entry), "0"],
                       env=self.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    def calls(self):
        """The test runtime's record of the calls it received, in order."""
        return [line for line in read_text(self.calls_path).splitlines() if line]

    def opened(self):
        """The addresses wine's browser handed to the desktop's openers."""
        return [line for line in read_text(self.opened_path).splitlines() if line]

    def error_log(self):
        folder = os.path.join(self.data_dir, "logs")
        if not os.path.isdir(folder):
            return ""
        return "".join(read_text(os.path.join(folder, n)) for n in sorted(os.listdir(folder)))

    def stop(self):
        # The program runs under the desktop's explorer: it is found by its
        # data directory; the desktop and Xvfb end with it.
        for pid in self.instance_pids():
            _stop_foreign(pid)
        if self.proc is not None:
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                _stop_foreign(self.proc.pid)
                self.proc.wait(5)
            self.proc = None

