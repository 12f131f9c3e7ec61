"""The program with its desktop shell: not headless, under a private Xvfb
display and a private D-Bus session bus (no service activation), with
private HOME/XDG folders, in-memory GSettings and a recording `xdg-open`
first on PATH. Its tray menu is read and clicked over D-Bus. With
tray_host=True a stand-in StatusNotifierWatcher owns its name on the bus
before the program starts."""

import os
import shutil
import subprocess
import time

from .pcscd import read_text, stop_pid, wait_until
from .program import Program, _stop_foreign, binary_path, port_open

SESSION_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

OPENER = """#!/bin/sh
printf '%%s\\n' "$*" >> '%s'
"""

# The indicator exports its menu here (the icon id with "-" as "_").
MENU_PATH = "/org/ayatana/NotificationItem/lumivane_vesk/Menu"


def have_desktop_tools():
    return all(shutil.which(t) for t in ("xvfb-run", "dbus-run-session"))


WATCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_watcher.py")

# Inside the session: the stand-in watcher first when asked for ($4 = 1),
# then the program in place of the shell, its PID and the bus recorded.
SESSION_SCRIPT = """
if [ "$4" = 1 ]; then
  /usr/bin/python3 "$5" "$6" "$7" &
  n=0
  while [ ! -s "$7" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done
fi
echo $$ > "$1"; echo "$DBUS_SESSION_BUS_ADDRESS" > "$2"; exec "$3"
"""


class DesktopProgram(Program):
    def __init__(self, tray_host=False, **kw):
        super().__init__(**kw)
        self.tray_host = tray_host
        self.desk = os.path.join(self.home, "desk")
        self.opened_path = os.path.join(self.desk, "opened.txt")
        self.pid_path = os.path.join(self.desk, "program.pid")
        self.bus_path = os.path.join(self.desk, "bus.txt")
        self.profile = os.path.join(self.home, "profile")
        self.items_path = os.path.join(self.desk, "tray-items.txt")
        self.watcher_ready = os.path.join(self.desk, "watcher.pid")
        self.program_pid = None
        self._bus = None

    def environment(self):
        env = super().environment()
        env.pop("LUMIVANE_VESK_HEADLESS", None)
        home = os.path.join(self.home, "home")
        for var in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "BROWSER"):
            env.pop(var, None)
        env.update({
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "TMPDIR": os.path.join(self.home, "tmp"),
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "1",
            "USERPROFILE": self.profile,
            "PATH": os.path.join(self.desk, "bin") + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
        })
        env.update(self.extra_env)
        return env

    def start(self, args=(), wait=True):
        bindir = os.path.join(self.desk, "bin")
        busdir = os.path.join(self.desk, "bus")
        for d in (bindir, busdir, os.path.join(self.home, "tmp"), os.path.join(self.profile, "Downloads")):
            os.makedirs(d, exist_ok=True)
        opener = os.path.join(bindir, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER % self.opened_path)
        os.chmod(opener, 0o755)
        config = os.path.join(self.desk, "session.conf")
        with open(config, "w") as f:
            f.write(SESSION_CONFIG % busdir)
        self.write_config()
        os.makedirs(os.path.join(self.home, "home"), exist_ok=True)
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24 -nolisten tcp",
                   "dbus-run-session", "--config-file=" + config, "--",
                   "/bin/sh", "-c", SESSION_SCRIPT, "sh", self.pid_path, self.bus_path, binary_path(),
                   "1" if self.tray_host else "0", WATCHER, self.items_path, self.watcher_ready] + list(args)
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(command, env=self.environment(), stdout=log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, cwd=self.home)
        log.close()
        if wait:
            try:
                wait_until(lambda: (port_open(self.port) and os.path.getsize(self.bus_path) > 0
                                    if os.path.exists(self.bus_path) else False)
                           or self.proc.poll() is not None, 30, "the program's port")
                if self.proc.poll() is not None:
                    raise RuntimeError("the program ended at start:\n" + self.log())
                self.program_pid = int(read_text(self.pid_path).strip())
            except BaseException:
                self.stop()
                raise
        return self

    def tray_items(self):
        """The items registered with the stand-in watcher: [(sender, service)]."""
        return [tuple(line.split(" ", 1)) for line in read_text(self.items_path).splitlines() if line]

    def opened(self):
        """The addresses handed to xdg-open so far."""
        return [line for line in read_text(self.opened_path).splitlines() if line]

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.program_pid is not None:
            stop_pid(self.program_pid)
            self.program_pid = None
        if self.proc is not None:
            # With the program gone the session bus and Xvfb end by themselves.
            if self.wait_exit(10) is None:
                stop_pid(self.proc.pid)
            self.proc = None
        # The watcher ends with its bus; this is for a bus that lingers.
        if self.tray_host and os.path.exists(self.watcher_ready):
            text = read_text(self.watcher_ready).strip()
            if text.isdigit() and "standin_watcher.py" in read_text("/proc/%s/cmdline" % text):
                _stop_foreign(int(text))

    # ---- D-Bus

    def bus(self):
        if self._bus is None:
            from gi.repository import Gio
            address = read_text(self.bus_path).strip()
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                     | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            self._bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
        return self._bus

    def _call(self, dest, path, iface, method, args):
        from gi.repository import Gio
        return self.bus().call_sync(dest, path, iface, method, args, None, Gio.DBusCallFlags.NONE,
                                    5000, None).unpack()

    def bus_name(self):
        """The unique bus name of the program's own connection."""
        from gi.repository import GLib
        names = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", None)[0]
        for name in names:
            if not name.startswith(":"):
                continue
            try:
                pid = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
            except Exception:
                continue
            if pid == self.program_pid:
                if self.menu_layout(name) is not None:
                    return name
        return None

    def menu_layout(self, name):
        """[(id, props)] of the menu's top-level entries, or None."""
        from gi.repository import GLib
        try:
            _, (_, _, children) = self._call(
                name, MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                GLib.Variant("(iias)", (0, -1, ["label", "enabled", "type", "visible"])))
        except Exception:
            return None
        return [(child[0], child[1]) for child in children]

    def click(self, name, item_id):
        from gi.repository import GLib
        self._call(name, MENU_PATH, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))
