"""The desktop shell as a shop sees it: the real binary without
LUMIVANE_VESK_HEADLESS under a private Xvfb display and session bus. The
window opens on the first allowed origin (a local test application), keeps
browsing inside it, hands other addresses to the desktop's opener, refuses
new windows and saves downloads to the profile's Downloads folder; the tray
menu is read and clicked over D-Bus."""

import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from harness.desktop import DesktopProgram, have_desktop_tools
from harness.pcscd import wait_until
from harness.program import binary_path, free_port

pytestmark = [
    pytest.mark.skipif(not have_desktop_tools(), reason="xvfb-run and dbus-run-session are needed"),
    pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first"),
]

APP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>test till</title></head>
<body>
<p>test till</p>
<iframe src="%(frame)s/frame"></iframe>
<script>
  const ping = (what) => fetch('/ping/' + what).catch(() => {});
  // The cookie only once the first ping has gone: a fetch's headers are
  // taken when it is sent, which may be after the next statement.
  ping('loaded').finally(() => { document.cookie = 'till=kept; max-age=86400; path=/'; });
  const steps = [
    () => window.open('/popup'),
    () => { const a = document.createElement('a'); a.href = '/report.txt'; document.body.appendChild(a); a.click(); },
    () => { const a = document.createElement('a'); a.href = 'https://outside.invalid/link'; document.body.appendChild(a); a.click(); },
    () => { location.href = 'https://outside.invalid/page?x=1'; },
    () => { location.href = '%(frame)s/outside'; },
    () => { location.href = 'HTTPS://OUTSIDE.INVALID/caps'; },
    () => { location.href = 'mailto:shop@example.rs'; },
    () => ping('still-here'),
  ];
  steps.forEach((step, i) => setTimeout(step, 400 * (i + 1)));
</script>
</body></html>
"""

FRAME_PAGE = "<!doctype html><p>frame</p><script>fetch('%(app)s/ping/frame', {mode: 'no-cors'})</script>"


class LocalApplication:
    """A stand-in web invoicing application on 127.0.0.1; `hits` records the
    paths that the window asked for."""

    def __init__(self):
        self.port = free_port()
        self.hits = []
        self.cookies = {}
        app = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                app.hits.append(self.path)
                app.cookies.setdefault(self.path, []).append(self.headers.get("Cookie"))
                host = "http://localhost:%d" % app.port
                frame_origin = "http://127.0.0.1:%d" % app.port
                if self.path == "/":
                    self.reply(200, "text/html", APP_PAGE % {"frame": frame_origin})
                elif self.path == "/frame":
                    self.reply(200, "text/html", FRAME_PAGE % {"app": host})
                elif self.path == "/report.txt":
                    self.reply(200, "text/plain", "report body\n",
                               {"Content-Disposition": 'attachment; filename="report.txt"'})
                else:
                    self.reply(200, "text/plain", "ok")

            def reply(self, status, ctype, body, headers=None):
                data = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype + "; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Access-Control-Allow-Origin", "*")
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def frame_origin(self):
        return "http://127.0.0.1:%d" % self.port

    @property
    def origin(self):
        return "http://localhost:%d" % self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def application():
    a = LocalApplication()
    yield a
    a.stop()


NO_TRAY_HOST = ("desktop: no tray shows the icon (no StatusNotifierWatcher host on the session bus, no X11 system "
                "tray); closing the window minimises it instead")


def start_desktop(app_origin, language="en", home=None, tray_host=False):
    p = DesktopProgram(home=home, tray_host=tray_host,
                       config={"secureElement": "card", "allowedOrigins": [app_origin] if app_origin else [],
                               "autostart": False, "language": language})
    return p.start()


def error_log(p):
    folder = os.path.join(p.data_dir, "logs")
    if not os.path.isdir(folder):
        return ""
    return "".join(open(os.path.join(folder, n), errors="replace").read() for n in sorted(os.listdir(folder)))


def find_menu(p):
    box = {}

    def found():
        box["name"] = p.bus_name()
        return box["name"] is not None or p.proc.poll() is not None

    wait_until(found, 20, "the tray menu on the session bus")
    assert box["name"], p.log()
    return box["name"]


def entries_by_label(layout):
    return {props.get("label", ""): (item_id, props) for item_id, props in layout}


def test_window_tray_and_quit(application):
    p = start_desktop(application.origin)
    try:
        # The window opened on the application; its script ran to the end.
        wait_until(lambda: "/ping/still-here" in application.hits, 30, "the page's last step")
        assert application.hits[0] == "/"
        assert "/ping/loaded" in application.hits
        # A frame of another origin loads inside the page.
        assert "/frame" in application.hits and "/ping/frame" in application.hits, application.hits
        # window.open, the outside link, the script's outside addresses (one
        # unreachable, one on another origin) and mailto: went to the
        # desktop's opener; the page stayed throughout. The web view hands
        # over addresses in canonical form, so the capitalised one arrives
        # in lower case.
        wait_until(lambda: len(p.opened()) >= 6, 10, "the opener")
        assert p.opened() == [application.origin + "/popup", "https://outside.invalid/link",
                              "https://outside.invalid/page?x=1", application.frame_origin + "/outside",
                              "https://outside.invalid/caps", "mailto:shop@example.rs"], p.opened()
        assert "/popup" not in application.hits
        # The attachment landed in the profile's Downloads folder.
        target = os.path.join(p.profile, "Downloads", "report.txt")
        wait_until(lambda: os.path.exists(target) and open(target).read() == "report body\n", 10, "the download")

        name = find_menu(p)
        layout = p.menu_layout(name)
        labels = [props.get("label", "") for _, props in layout]
        types = [props.get("type", "standard") for _, props in layout]
        assert labels == ["Lumivane Vesk 0.1.0", "", "Open Lumivane", "Settings", "Check for updates", "", "Quit"]
        assert types[1] == "separator" and types[5] == "separator"
        by_label = entries_by_label(layout)
        assert by_label["Lumivane Vesk 0.1.0"][1].get("enabled") is False
        for label in ("Open Lumivane", "Settings", "Check for updates", "Quit"):
            assert by_label[label][1].get("enabled", True) is True

        # The disabled title does nothing; Settings and the update entry open
        # the settings page of this instance.
        p.click(name, by_label["Lumivane Vesk 0.1.0"][0])
        p.click(name, by_label["Settings"][0])
        settings = "http://127.0.0.1:%d/" % p.port
        wait_until(lambda: p.opened().count(settings) >= 1, 10, "the settings page")
        p.click(name, by_label["Check for updates"][0])
        wait_until(lambda: p.opened().count(settings) >= 2, 10, "the settings page after the update entry")

        # Open with the window up loads nothing new.
        hits = len([h for h in application.hits if h == "/"])
        p.click(name, by_label["Open Lumivane"][0])
        time.sleep(1.0)
        assert len([h for h in application.hits if h == "/"]) == hits

        p.click(name, by_label["Quit"][0])
        assert p.wait_exit(15) == 0, p.log()
        p.proc = None
        p.program_pid = None
        assert "window: " not in p.log()
        # Xvfb and a bare session bus: nothing shows tray icons, and the
        # program says so once, on stderr and in the error log.
        assert p.log().count(NO_TRAY_HOST) == 1, p.log()
        assert NO_TRAY_HOST in error_log(p)
    finally:
        p.cleanup()


def test_with_a_tray_host_the_icon_registers_and_nothing_is_said():
    p = start_desktop(None, tray_host=True)
    try:
        name = find_menu(p)
        wait_until(lambda: any(sender == name for sender, _ in p.tray_items()), 10,
                   "the icon's registration with the watcher")
        p.click(name, entries_by_label(p.menu_layout(name))["Quit"][0])
        assert p.wait_exit(15) == 0, p.log()
        p.proc = None
        p.program_pid = None
        assert "desktop: " not in p.log(), p.log()
    finally:
        p.cleanup()


def test_serbian_menu_without_an_application():
    p = start_desktop(None, language="sr")
    try:
        name = find_menu(p)
        labels = [props.get("label", "") for _, props in p.menu_layout(name)]
        assert labels == ["Lumivane Vesk 0.1.0", "", "Otvori Lumivane", "Podešavanja", "Proveri ažuriranje", "",
                          "Izlaz"]
        # No address: Open does nothing, the tray keeps working.
        by_label = entries_by_label(p.menu_layout(name))
        p.click(name, by_label["Otvori Lumivane"][0])
        p.click(name, by_label["Podešavanja"][0])
        wait_until(lambda: p.opened() == ["http://127.0.0.1:%d/" % p.port], 10, "the settings page")
        assert os.listdir(p.profile + "/Downloads") == []
        p.click(name, by_label["Izlaz"][0])
        assert p.wait_exit(15) == 0, p.log()
        p.proc = None
        p.program_pid = None
    finally:
        p.cleanup()


def test_web_data_survives_a_restart(application):
    p = start_desktop(application.origin)
    try:
        wait_until(lambda: "/ping/still-here" in application.hits, 30, "the first run's page")
        assert application.cookies["/ping/loaded"] == [None]
        p.click(find_menu(p), entries_by_label(p.menu_layout(find_menu(p)))["Quit"][0])
        assert p.wait_exit(15) == 0, p.log()
        p.proc = None
        p.program_pid = None
        assert os.path.isfile(os.path.join(p.data_dir, "webview", "cookies.sqlite"))

        application.hits.clear()
        again = start_desktop(application.origin, home=p.home)
        try:
            wait_until(lambda: "/ping/loaded" in application.hits, 30, "the second run's page")
            assert application.cookies["/ping/loaded"][-1] == "till=kept"
        finally:
            again.stop()
    finally:
        p.cleanup()
