"""The Windows program as a windowed one, under wine: its file says so, what
it prints reaches a caller that pipes or redirects it, and the session's end
(logoff, shutdown), told to its hidden window, stops it after the request in
progress. Run by scripts/test-windows.sh (under Xvfb: wine makes no window
without a display)."""

import os
import struct
import subprocess

import pytest
import requests

from harness.pcscd import stop_pid, wait_until
from harness.program import ROOT, Program, port_open, windows_path, wine_runner
from standin_lpfr import RequestInProgress

BUILD = os.environ.get("VESK_WINDOWS_BUILD_DIR", os.path.join(ROOT, "build", "windows"))
EXE = os.environ.get("VESK_WINDOWS_EXE", os.path.join(BUILD, "vesk-app", "lumivane-vesk.exe"))
END_SESSION = os.path.join(BUILD, "tests", "windows", "vesk-end-session.exe")

pytestmark = pytest.mark.skipif(wine_runner() is None or not os.path.exists(EXE),
                                reason="the Windows build under wine (scripts/test-windows.sh)")

WINDOWS_GUI, WINDOWS_CUI = 2, 3


def subsystem(path):
    """The Subsystem field of a PE file's optional header."""
    with open(path, "rb") as f:
        data = f.read(4096)
    (pe,) = struct.unpack_from("<I", data, 0x3C)
    assert data[pe:pe + 4] == b"PE\0\0", path
    # COFF header (20 bytes) after the signature; Subsystem lies 68 bytes
    # into the optional header, for PE32 and PE32+ alike.
    (value,) = struct.unpack_from("<H", data, pe + 4 + 20 + 68)
    return value


def test_the_program_is_windowed_and_its_test_programs_are_console_programs():
    files = [(EXE, WINDOWS_GUI), (END_SESSION, WINDOWS_CUI),
             (os.path.join(BUILD, "vesk-app", "vesk_app_tests.exe"), WINDOWS_CUI)]
    assert [(os.path.basename(f), subsystem(f)) for f, _ in files] == \
        [(os.path.basename(f), want) for f, want in files]


@pytest.mark.parametrize("channel", ["pipe", "file"])
@pytest.mark.parametrize("option,begins", [
    ("--version", "lumivane-vesk "),
    ("--help", "Usage: lumivane-vesk "),
    # wine has no card service: the report says so.
    ("--card-info", "card: not available ("),
])
def test_what_it_prints_reaches_a_caller_that_pipes_or_redirects_it(option, begins, channel, tmp_path):
    env = dict(os.environ, LUMIVANE_VESK_DIR=str(tmp_path / "data"), LUMIVANE_VESK_HEADLESS="1")
    command = [wine_runner(), EXE, option]
    if channel == "pipe":
        run = subprocess.run(command, env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, timeout=60)
        out = run.stdout
    else:
        with open(tmp_path / "out.txt", "wb") as f:
            run = subprocess.run(command, env=env, cwd=str(tmp_path), stdout=f, stderr=subprocess.DEVNULL,
                                 timeout=60)
        out = (tmp_path / "out.txt").read_bytes()
    assert run.returncode == 0
    text = out.decode()
    assert text.startswith(begins), text
    assert text.endswith("\r\n"), text


def files_of(folder):
    """Every file under `folder` with its bytes."""
    found = {}
    for where, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(where, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


def test_the_sessions_end_lets_the_request_in_progress_finish_and_leaves_the_data_intact(held_standin):
    """A logoff as Windows tells it (WM_QUERYENDSESSION, then WM_ENDSESSION)
    to the program's window, sent by a test program that started it (on a
    wine desktop of its own, which other runs in the prefix leave alone): the
    window agrees, the request being handled is answered in full, the one
    waiting behind it is not started, the exit code is 0, and the data
    folder holds what it held (the journal among it). A logoff that another
    program refused before it stops nothing."""
    p = Program(config={"secureElement": "external", "externalUrl": held_standin.url(), "autostart": False})
    p.write_config()
    # Bytes the stop must leave as they are (nothing is signed here: wine
    # has no card service, and the invoice is forwarded).
    journal = b'{"request_id":"kept","result":{}}\n'
    with open(os.path.join(p.data_dir, "invoices.jsonl"), "wb") as f:
        f.write(journal)
    os.makedirs(os.path.join(p.home, "home"), exist_ok=True)
    log = open(p.log_path, "ab")
    sender = subprocess.Popen([wine_runner(), END_SESSION, windows_path(EXE)], env=p.environment(), cwd=p.home,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
    log.close()
    try:
        assert sender.stdout.readline() == b"started\r\n"
        wait_until(lambda: port_open(p.port) or sender.poll() is not None, 30, "the program's port")
        assert sender.poll() is None, p.log()
        sender.stdin.write(b"cancel\n")
        sender.stdin.flush()
        assert sender.stdout.readline() == b"query 1\r\n", p.log()
        assert sender.stdout.readline() == b"cancelled\r\n", p.log()
        assert requests.get(p.url("/"), timeout=10).status_code == 200
        assert "stopping" not in p.log()

        before = files_of(p.data_dir)
        assert before["invoices.jsonl"] == journal
        held = RequestInProgress(held_standin, p.url, p.log)
        sender.stdin.write(b"end\n")
        sender.stdin.flush()
        assert sender.stdout.readline() == b"query 1\r\n", p.log()
        wait_until(lambda: "stopping after the request in progress" in p.log(), 15, "the stop notice")
        assert sender.poll() is None and p.instance_pids(), p.log()  # still inside the first request
        held.release()
        assert sender.wait(timeout=60) == 0, p.log()
        assert sender.stdout.read() == b"exit 0\r\n"
        held.assert_only_the_first_was_answered()
        assert files_of(p.data_dir) == before
    finally:
        if sender.poll() is None:
            sender.kill()
            sender.wait()
        for pid in p.instance_pids():
            stop_pid(pid)
        p.cleanup()
