"""The Windows program's web view window under wine, with the project's
own WebView2 test runtime (tests/windows/webview2_test_runtime.cc)
registered at the runtime's key: the calls the window makes arrive in
order, its handlers answer the page's events as the window's rules say,
closing the window closes the web view first, and the next Open makes a
fresh pair. Without a usable runtime the first event and every Open log
"window: ..." and the application opens in the default browser. No real
WebView2 runtime runs under this wine; scripts/test-windows.sh runs this."""

import contextlib
import os
import re
import time

import pytest

from harness.pcscd import wait_until
from harness.program import wine_runner
from harness.wine_desktop import (OPEN_ENTRY, WineDesktopProgram, install_runtime,
                                  recording_openers, registered_runtime, unregister_runtime,
                                  windows_test_programs)

# Under wine everything else must be there (the build's test programs,
# xvfb-run): a missing piece fails rather than skips.
pytestmark = pytest.mark.skipif(not wine_runner(), reason="the Windows build under wine (scripts/test-windows.sh)")

APP = "https://app.shop.test"
ARGUMENTS = ("--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights,"
             "BlockInsecurePrivateNetworkRequests")
TEST_RUNTIME = os.path.join(windows_test_programs(), "EmbeddedBrowserWebView.dll")
# A DLL without the runtime's entry point.
NO_ENTRY_DLL = "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll"


@pytest.fixture(autouse=True)
def openers():
    with recording_openers():
        yield


def start(app=APP, events=None):
    p = WineDesktopProgram(events=events, config={"secureElement": "card", "allowedOrigins": [app],
                                                  "autostart": False, "language": "en"})
    return p.start()


def window_lines(p):
    return [line for line in p.error_log().splitlines() if " window: " in line]


def same_address(opened, address):
    # Wine's browser hands an origin on with a "/" after it.
    return opened.rstrip("/") == address.rstrip("/")


# The runtime's events and what each must answer: (event, the runtime's
# record of the answer, the address that reaches the default browser or
# None). Wine's browser drops a default port from what it hands on.
EVENTS = [
    ("navigation https://app.shop.test/page", "cancel=0", None),
    ("navigation https://auth.shop.test/login", "cancel=0", None),
    ("navigation https://app.shop.test:443/port", "cancel=1", "https://app.shop.test/port"),
    ("navigation https://elsewhere.test/link?x=1", "cancel=1", "https://elsewhere.test/link?x=1"),
    ("navigation HTTPS://APP.SHOP.TEST/caps", "cancel=1", None),
    ("navigation javascript:alert(1)", "cancel=1", None),
    ("navigation file:///C:/secret.txt", "cancel=1", None),
    ("navigation mailto:shop@example.rs", "cancel=1", "mailto:shop@example.rs"),
    ("navigation about:blank", "cancel=0", None),
    ("navigation data:text/html,<p>x</p>", "cancel=0", None),
    ("new-window https://app.shop.test/popup", "handled=1", "https://app.shop.test/popup"),
]
DOWNLOADS = ["download C:\\Temp\\report.pdf", "download C:\\Temp\\"]

ORDER = ["environment ", "controller ", "bounds ", "visible ", "get web view", "add navigation-starting",
         "add new-window-requested", "add download-starting", "navigate "]


def one_window(calls):
    """The calls of each window, split where an environment starts."""
    windows = []
    for line in calls:
        if line.startswith("environment "):
            windows.append([])
        if windows:
            windows[-1].append(line)
    return windows


def test_the_window_drives_the_runtime_in_order_and_answers_its_events(tmp_path):
    unregister_runtime()
    folder = install_runtime(str(tmp_path), "120.0.2210.91", TEST_RUNTIME)
    with registered_runtime(folder):
        p = start(events=[e for e, _, _ in EVENTS] + DOWNLOADS + ["close"])
        try:
            wait_until(lambda: any(c.startswith("release controller") for c in p.calls()), 60,
                       "the window closed by its user")
            first = one_window(p.calls())
            assert len(first) == 1, p.calls()
            calls = first[0]
            # Environment, controller, bounds, visibility, handlers, Navigate.
            assert [next(i for i, c in enumerate(calls) if c.startswith(o)) for o in ORDER] == \
                list(range(len(ORDER))), calls
            environment = calls[0]
            assert "first=1 type=0 " in environment
            assert (" folder=%s\\webview " % p.data_dir) in environment, environment
            # The browser arguments exactly, through options that answer
            # every entry (their puts read back).
            assert (" arguments=%s language= target=86.0.616.0 sso=0 interfaces=answered puts=kept"
                    % ARGUMENTS) in environment, environment
            assert calls[1] == ("controller parent=window title=Lumivane Vesk \u2014 TEST "
                                "dpi-awareness=per-monitor visible=1"), calls[1]
            assert calls[2] == "bounds 0 0 1366 860"
            assert calls[3] == "visible 1"
            assert calls[8] == "navigate " + APP

            answers = {line.rsplit(" ", 1)[0]: line.rsplit(" ", 1)[1] for line in calls
                       if line.startswith(("navigation ", "new-window "))}
            for event, answer, _ in EVENTS:
                assert answers.get(event) == answer, (event, calls)
            assert "new window given" not in calls
            # A download with a file name goes to the profile's Downloads
            # (wine sets USERPROFILE itself); without one it stays.
            downloads = [c for c in calls if c.startswith("download ")]
            assert re.fullmatch(r"download C:\\Temp\\report\.pdf -> C:\\users\\[^\\]+\\Downloads\\"
                                r"report( \(\d+\))?\.pdf cancel=0", downloads[0], re.I), downloads
            assert downloads[1] == "download C:\\Temp\\ -> C:\\Temp\\ cancel=0", downloads
            # Every refused address that may leave went to the default browser
            # or mail program, and nothing else did.
            outside = [o for _, _, o in EVENTS if o]
            with contextlib.suppress(TimeoutError):
                wait_until(lambda: len(p.opened()) >= len(outside), 20, "the default browser")
            time.sleep(1.0)
            assert sorted(p.opened()) == sorted(outside), p.opened()

            # Closing: the handlers go, then the web view, with its window
            # still there; the program stays in the tray.
            tail = calls[calls.index("the user closes the window") + 1:]
            assert tail == ["remove navigation-starting token=1", "remove new-window-requested token=1",
                            "remove download-starting token=1", "close controller, window still there",
                            "release controller (closed)"], tail

            # Open makes a fresh environment and web view on the same folder
            # and address; a second Open only raises it.
            p.set_events([])
            p.click(OPEN_ENTRY)
            wait_until(lambda: len(one_window(p.calls())) == 2 and
                       one_window(p.calls())[1][-1].startswith("navigate "), 30, "a fresh window")
            second = one_window(p.calls())[1]
            assert [c.split(" ", 1)[0] for c in second] == [c.split(" ", 1)[0] for c in calls[:9]], second
            assert second[0] == environment and second[8] == "navigate " + APP
            p.click(OPEN_ENTRY)
            time.sleep(2.0)
            assert len(one_window(p.calls())) == 2, p.calls()
            assert window_lines(p) == [], p.error_log()
        finally:
            p.cleanup()


# Runtimes that cannot serve: (registered folder's version or None for
# nothing registered, the DLL in it, what the log line says).
BROKEN = [
    pytest.param(None, None, "the WebView2 runtime is not installed", id="nothing-registered"),
    pytest.param("85.0.564.40", TEST_RUNTIME, "is version 85.0.564.40, older than 86.0.616.0", id="too-old"),
    pytest.param("120.0.2210.91", None, "EmbeddedBrowserWebView.dll cannot be loaded", id="no-dll"),
    pytest.param("120.0.2210.91", NO_ENTRY_DLL, "has no entry point CreateWebViewEnvironmentWithOptionsInternal",
                 id="no-entry-point"),
]


@pytest.mark.parametrize("version,dll,why", BROKEN)
def test_without_a_usable_runtime_the_application_opens_in_the_default_browser(tmp_path, version, dll, why):
    unregister_runtime()
    if dll and not os.path.exists(dll):
        pytest.skip(dll + " is missing")
    folder = install_runtime(str(tmp_path), version, dll) if version else None
    with registered_runtime(folder) if folder else contextlib.nullcontext():
        p = start()
        try:
            line = "window: the WebView2 runtime"
            wait_until(lambda: len(window_lines(p)) >= 1, 60, "the window's log line")
            wait_until(lambda: len(p.opened()) >= 1, 20, "the default browser")
            assert why in window_lines(p)[0], p.error_log()
            assert line in window_lines(p)[0] and window_lines(p)[0].endswith(
                "; opened %s in the default browser" % APP), p.error_log()
            # Every Open tries again: one more line, one more opening.
            p.click(OPEN_ENTRY)
            wait_until(lambda: len(window_lines(p)) >= 2 and len(p.opened()) >= 2, 30, "the second Open")
            assert all(same_address(o, APP) for o in p.opened()), p.opened()
            assert p.calls() == []
        finally:
            p.cleanup()
