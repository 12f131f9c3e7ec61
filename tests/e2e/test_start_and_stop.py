"""The program as a Linux user meets it: the start-up line, --version and
--help, stopping on SIGTERM and SIGINT, a config.json that does not read, a
data folder with a Cyrillic name, a port held by another program, and the
texts of the settings page."""

import http.server
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading

import pytest
import requests

from harness.pcscd import wait_until
from harness.program import (ROOT, START_LINE_MARK, Program, binary_path, free_port, port_open, printed_path,
                             wine_runner)
from standin_lpfr import RequestInProgress

pytestmark = pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(LumivaneVesk VERSION (\S+)", f.read()).group(1)


def error_log(p):
    folder = os.path.join(p.data_dir, "logs")
    text = ""
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        with open(os.path.join(folder, name), errors="replace") as f:
            text += f.read()
    return text


def autostart_entry(p):
    return os.path.join(p.home, "home", ".config", "autostart", "LumivaneVesk.desktop")


def test_start_up_line_names_version_folders_mode_and_settings_page():
    p = Program(config={"secureElement": "card", "autostart": False}).start()
    try:
        line = "lumivane-vesk %s: data folder %s, config %s, mode card, settings page http://127.0.0.1:%d/" % (
            project_version(), p.data_dir, os.path.join(p.data_dir, "config.json"), p.port)
        wait_until(lambda: line in p.log(), 10, "the start-up line")
        assert requests.get(p.url("/"), timeout=10).status_code == 200
    finally:
        p.cleanup()


USAGE_ERROR = "lumivane-vesk: unknown option '%s'; see lumivane-vesk --help\n"


@pytest.mark.parametrize("option,code", [
    ("--version", 0), ("-V", 0), ("--help", 0), ("-h", 0),
    # An option the program does not have is refused, whatever its form.
    ("--bogus", 2), ("-v", 2), ("-x", 2), ("--help=1", 2), ("-", 2),
])
def test_options_answer_without_serving_or_touching_the_data_folder(option, code, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    data = tmp_path / "data"
    # Were it to serve, it would take this port, which is held for the test.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        env = {k: v for k, v in os.environ.items() if k != "LOCALAPPDATA"}
        env.update({"LUMIVANE_VESK_DIR": str(data), "HOME": str(home), "LUMIVANE_VESK_HEADLESS": "1",
                    "XDG_CONFIG_HOME": str(home / ".config"), "XDG_DATA_HOME": str(home / ".local" / "share")})
        run = subprocess.run([binary_path(), option], env=env, cwd=str(tmp_path), capture_output=True,
                             text=True, timeout=20)
    assert run.returncode == code, run.stderr
    assert not data.exists() and os.listdir(home) == []
    assert sorted(os.listdir(tmp_path)) == ["home"]
    if code == 2:
        assert run.stdout == "" and run.stderr == USAGE_ERROR % option
        return
    assert run.stderr == ""
    if option in ("--version", "-V"):
        assert run.stdout == "lumivane-vesk %s\n" % project_version()
        return
    assert run.stdout.startswith("Usage: lumivane-vesk ")
    for word in ("--card-info", "--version", "--help", "http://127.0.0.1:PORT/", "17431"):
        assert word in run.stdout, word
    # Every variable the program's own code reads is named (the update's
    # variables exist in test builds only).
    names = set()
    for folder, _, files in os.walk(os.path.join(ROOT, "vesk-app", "src")):
        for name in files:
            if name.endswith(".cc") and not name.endswith("_test.cc"):
                with open(os.path.join(folder, name)) as f:
                    names.update(re.findall(r'\b(?:getenv|env|env_or|environment_variable)\("([A-Z0-9_]+)"', f.read()))
    names = {n for n in names if not n.startswith("LUMIVANE_VESK_UPDATE_")}
    assert "LUMIVANE_VESK_PKCS11_MODULE" in names and "LUMIVANE_VESK_DIR" in names
    missing = [n for n in sorted(names) if n not in run.stdout]
    assert missing == [], missing


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_lets_the_request_in_progress_finish(sig, held_standin):
    """The request being handled (here: forwarded to a stand-in that holds
    it) is answered in full; one still waiting behind it is not started; the
    exit code is 0."""
    p = Program(config={"secureElement": "external", "externalUrl": held_standin.url(),
                        "autostart": False}).start()
    try:
        held = RequestInProgress(held_standin, p.url, p.log)
        p.proc.send_signal(sig)
        wait_until(lambda: "stopping after the request in progress" in p.log(), 10, "the stop notice")
        assert p.proc.poll() is None  # still inside the first request
        held.release()
        assert p.proc.wait(timeout=15) == 0, p.log()
        held.assert_only_the_first_was_answered()
    finally:
        p.cleanup()


BAD_CONFIGS = [
    # A trailing comma: the file does not parse; reported at its position.
    ('{\n  "port": %d,\n  "autostart": false,\n}', "trailing comma at line 4 column 1"),
    # A value of the wrong kind: reported with the key's position.
    ('{"port": %d, "autostart": "no"}', "line 1 column"),
    ('{"port": %d, "secureElement": "Card"}', "`Card`"),
]


@pytest.mark.parametrize("text,where", BAD_CONFIGS)
def test_a_config_that_does_not_read_is_reported_and_left_alone(text, where):
    text = text % free_port()
    p = Program(config={})

    def write_config():
        os.makedirs(p.data_dir, exist_ok=True)
        with open(os.path.join(p.data_dir, "config.json"), "w") as f:
            f.write(text)

    p.write_config = write_config
    try:
        # The defaults apply, among them the default port, which another run
        # may hold: the test waits for the report, not for the port.
        p.start(wait=False)
        path = os.path.join(p.data_dir, "config.json")
        wait_until(lambda: "config: " + path in p.log() and "config: " + path in error_log(p), 15,
                   "the report of config.json")
        report = [line for line in p.log().splitlines() if line.startswith("config: ")][0]
        assert where in report and "the defaults apply" in report, report
        with open(path) as f:
            assert f.read() == text
        # Autostart on by default, but not chosen: no entry is written.
        assert not os.path.exists(autostart_entry(p))
    finally:
        p.cleanup()


@pytest.mark.skipif(bool(wine_runner()), reason="reads the descriptors of a Linux process")
def test_closed_standard_streams_are_no_file_of_the_program():
    # A stream the caller closed leaves its number free: the next pipe or
    # file would take it, and what goes to standard error would go there.
    p = Program(config={"autostart": False})
    p.write_config()
    os.makedirs(os.path.join(p.home, "home"), exist_ok=True)
    closed = lambda: (os.close(1), os.close(2))  # noqa: E731
    proc = subprocess.Popen([binary_path()], env=p.environment(), stdin=subprocess.DEVNULL, cwd=p.home,
                            preexec_fn=closed)
    try:
        wait_until(lambda: port_open(p.port) or proc.poll() is not None, 15, "the program's port")
        assert requests.get(p.url("/"), timeout=10).status_code == 200
        for fd in (1, 2):
            assert os.readlink("/proc/%d/fd/%d" % (proc.pid, fd)) == "/dev/null"
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=15) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        p.cleanup()


def test_plain_words_on_the_command_line_are_ignored():
    p = Program(config={"autostart": False}).start(args=["help"])
    try:
        assert requests.get(p.url("/"), timeout=10).status_code == 200
        assert "unknown option" not in p.log()
    finally:
        p.cleanup()


def test_the_simulator_of_a_release_build_is_refused_with_a_word():
    p = Program(config={"autostart": False, "secureElement": "simulator"}).start()
    try:
        wait_until(lambda: START_LINE_MARK in p.log(), 10, "the start-up line")
        if "mode simulator," in p.log():
            pytest.skip("a development build keeps the simulator")
        said = ('config: %s: secureElement "simulator" ignored, the simulator exists only in development builds; '
                "mode external applies" % printed_path(p.data_dir, "config.json"))
        assert said in p.log() and said in error_log(p), p.log()
        assert "mode external," in p.log()
    finally:
        p.cleanup()


def test_a_misspelt_key_is_named():
    p = Program(config={"autostart": False, "netwrok": True}).start()
    try:
        said = "config: %s: unknown key `netwrok` ignored" % os.path.join(p.data_dir, "config.json")
        wait_until(lambda: said in p.log() and said in error_log(p), 10, "the unknown key")
    finally:
        p.cleanup()


def test_a_data_folder_with_a_cyrillic_name_is_read_and_written():
    # A shop's user named in Cyrillic: the folder's name must reach the
    # program intact (on Windows a variable read in the ANSI code page turns
    # it into question marks). The port it listens on comes from config.json
    # there, and the error log goes there too.
    home = tempfile.mkdtemp(prefix="vesk-e2e-\u0418\u0432\u0430\u043d-")  # Иван
    p = Program(home=home, config={"autostart": False, "netwrok": True}).start()
    try:
        said = "unknown key `netwrok` ignored"
        wait_until(lambda: said in error_log(p), 10, "the error log in the Cyrillic folder")
        assert requests.get(p.url("/"), timeout=10).status_code == 200
    finally:
        p.cleanup()


def test_a_missing_config_is_no_fault_and_its_defaults_apply_autostart():
    p = Program(config={})
    p.write_config = lambda: os.makedirs(p.data_dir, exist_ok=True)
    try:
        p.start(wait=False)
        wait_until(lambda: os.path.exists(autostart_entry(p)) or p.proc.poll() is not None, 15,
                   "the autostart entry")
        assert os.path.exists(autostart_entry(p))
        assert "config: " not in p.log()
    finally:
        p.cleanup()


class OtherProgram:
    """Something else on a port: a web server of another maker, or a
    listener that closes every connection without a word."""

    def __init__(self, speaks_http):
        if speaks_http:
            class Handler(http.server.BaseHTTPRequestHandler):
                server_version = "OtherServer/1.0"

                def do_GET(self):
                    self.send_response(200)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")

                def log_message(self, *args):
                    pass

            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            self.port = self.server.server_address[1]
            self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        else:
            self.server = None
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.sock.listen()
            self.port = self.sock.getsockname()[1]
            self.thread = threading.Thread(target=self._close_all, daemon=True)
        self.thread.start()

    def _close_all(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def stop(self):
        if self.server is not None:
            self.server.shutdown()
            self.server.server_close()
        else:
            self.sock.close()


@pytest.mark.parametrize("speaks_http,said", [
    (True, "api: port {port} is held by another program, not Lumivane Vesk; stop it or choose another port in "
           "{config}"),
    (False, "api: cannot listen on 127.0.0.1:{port}: bind: {in_use}; free port {port} or choose "
            "another port in {config}"),
])
def test_a_port_held_by_another_program_ends_the_start_with_exit_1(speaks_http, said, tmp_path):
    other = OtherProgram(speaks_http)
    bindir = tmp_path / "bin"
    bindir.mkdir()
    opened = tmp_path / "opened.txt"
    opener = bindir / "xdg-open"
    opener.write_text("#!/bin/sh\necho \"$@\" >> %s\n" % opened)
    opener.chmod(0o755)
    p = Program(port=other.port, config={"autostart": False},
                env={"PATH": "%s:%s" % (bindir, os.environ["PATH"])})
    try:
        p.start(wait=False)
        assert p.proc.wait(timeout=30) == 1, p.log()
        # The system's own words for a taken address: Winsock's number under wine.
        in_use = "error 10048" if wine_runner() else "Address already in use"
        said = said.format(port=other.port, config=printed_path(p.data_dir, "config.json"), in_use=in_use)
        assert said in p.log()
        assert said in error_log(p)
        assert not opened.exists()  # no settings page of a program that is not ours
    finally:
        p.cleanup()
        other.stop()


def test_settings_texts_name_linux_places_and_no_marks():
    """No card is known (mode card without a smart-card service): the hint
    names the uid by the plain word."""
    for language, word in (("en", "UID"), ("sr", "JID")):
        p = Program(config={"secureElement": "card", "autostart": False, "language": language}).start()
        try:
            texts = requests.get(p.url("/ui/state"), timeout=20).json()["texts"]
            hint = texts["ui.local_audit_hint"]
            assert "/media/usb" in hint and "E:\\" not in hint
            assert "{" not in hint and "%s.arp" % word in hint, hint
            assert not [k for k, v in texts.items() if "Windows" in v]
            page = requests.get(p.url("/"), timeout=20).text
            assert 'placeholder="/media/usb"' in page and "E:\\" not in page
        finally:
            p.cleanup()
