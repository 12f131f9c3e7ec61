"""The desktop mode where it cannot start: no display to open, or no
desktop module beside the program. The program says so in one line (on
stderr; in the error log too unless the machine names no display) and goes
on serving headless, where the till still signs and the settings page still
answers."""

import os
import shutil

import pytest
import requests

from harness.pcscd import wait_until
from harness.program import Program, binary_path

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")


class DesktopModeProgram(Program):
    """Not headless, with no display in the environment but the one given."""

    def __init__(self, display=None, **kw):
        super().__init__(**kw)
        self.display = display

    def environment(self):
        env = super().environment()
        env.pop("LUMIVANE_VESK_HEADLESS", None)
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(var, None)
        if self.display:
            env["DISPLAY"] = self.display
        return env


def error_log(p):
    folder = os.path.join(p.data_dir, "logs")
    if not os.path.isdir(folder):
        return ""
    return "".join(open(os.path.join(folder, n), errors="replace").read() for n in sorted(os.listdir(folder)))


@pytest.fixture
def program_without_module(monkeypatch, tmp_path):
    """A copy of the program in a folder of its own, with no module beside it."""
    copy = tmp_path / "bin" / "lumivane-vesk"
    copy.parent.mkdir()
    shutil.copy2(binary_path(), copy)
    monkeypatch.setenv("VESK_BINARY", str(copy))
    return copy


def closed_display():
    """A display name that no X server answers to (no socket of that number)."""
    n = 4242
    while os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
        n += 1
    return ":%d" % n


@pytest.mark.parametrize("case", ["no display", "display that does not answer", "no module"])
def test_desktop_mode_that_cannot_start_serves_headless(case, request):
    display = None
    toolkit_loaded = False
    if case == "no module":
        # A display is named, so the program looks for its module.
        display = closed_display()
        copy = request.getfixturevalue("program_without_module")
        reason = ("desktop: the desktop module is not installed (looked for %s and %s)"
                  % (copy.parent / "lumivane-vesk-desktop.so",
                     copy.parent.parent / "lib" / "lumivane-vesk" / "lumivane-vesk-desktop.so"))
    elif case == "no display":
        assert os.path.exists(os.path.join(os.path.dirname(binary_path()), "lumivane-vesk-desktop.so"))
        reason = "desktop: no display: neither DISPLAY nor WAYLAND_DISPLAY is set"
    else:
        display = closed_display()
        reason = "desktop: cannot open the display DISPLAY=%s" % display
        toolkit_loaded = True
    p = DesktopModeProgram(display=display, config={"secureElement": "card", "autostart": False}).start()
    try:
        line = "%s; serving headless, settings at http://127.0.0.1:%d/" % (reason, p.port)
        wait_until(lambda: line in p.log(), 10, "the fallback line")
        r = requests.get(p.url("/api/v3/status"), timeout=5)
        assert r.status_code == 200, r.text
        assert requests.get(p.url("/"), timeout=5).status_code == 200
        assert p.proc.poll() is None, p.log()
        assert p.log().count("desktop: ") == 1, p.log()
        # A machine without a display is no fault to log at every start; a
        # display that fails, or a missing module, is.
        assert (line in error_log(p)) == (case != "no display")
        # The toolkit comes into the process only to try a named display.
        with open("/proc/%d/maps" % p.proc.pid) as f:
            maps = f.read()
        assert ("libgtk-3" in maps) == toolkit_loaded
    finally:
        p.cleanup()
