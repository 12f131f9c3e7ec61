"""The README's instructions, followed as written: the install section (the
release build installed, the Debian package made), the simulator of a
development build, and card mode with tools/card_mode_rig.py until its audit
package is sent. The commands of the README run word for word, inside a
private network (the README's port 17431 is then this test's alone) and a
private /tmp."""

import json
import os
import re
import shlex
import signal
import subprocess
import tempfile
import time

import pytest
import requests

from harness.pcscd import wait_until
from harness.program import ROOT, Program, binary_path

README = os.path.join(ROOT, "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(title):
    """The README's text under the heading `title` up to the next heading of
    the same or a higher level."""
    text = readme()
    found = re.search(r"^(#+) " + re.escape(title) + r"\n", text, re.M)
    assert found, title
    level = len(found.group(1))
    rest = text[found.end():]
    end = re.search(r"^#{1,%d} " % level, rest, re.M)
    return rest[:end.start()] if end else rest


def command_blocks(text):
    """The indented blocks of `text` as lists of commands, a line ending in
    a backslash joined with the next."""
    blocks = []
    for block in re.findall(r"(?:^    .*\S.*\n)+", text, re.M):
        commands, pending = [], ""
        for line in block.splitlines():
            line = line[4:]
            if line.endswith("\\"):
                pending += line[:-1]
                continue
            commands.append((pending + line).strip())
            pending = ""
        blocks.append(commands)
    return blocks


def readme_invoice():
    block = re.search(r"```json\n(.*?)```", readme(), re.S)
    assert block, "the README's invoice.json"
    return json.loads(block.group(1))


def readme_pin(after):
    """The PIN the README posts (or names) after the heading `after`."""
    section = readme().split(after, 1)[1]
    found = re.search(r"--data (\d{4}) ", section) or re.search(r"PIN (\d{4})", section)
    return found.group(1)


def development_binary():
    """A build that lets config.json choose the simulator: VESK_DEV_BINARY,
    else the asan build (scripts/test.sh builds it before this suite)."""
    path = os.environ.get("VESK_DEV_BINARY") or os.path.join(ROOT, "build", "asan", "vesk-app", "lumivane-vesk")
    return path if os.path.exists(path) else None


def test_readme_gives_the_default_port_and_the_start_up_line():
    text = readme()
    assert "http://127.0.0.1:17431/" in text
    run = subprocess.run([binary_path(), "--help"], capture_output=True, text=True, timeout=20)
    assert "port 17431" in run.stdout
    assert re.search(r"lumivane-vesk \S+: data folder \S+, config \S+/config\.json, mode \w+, "
                     r"settings page http://127\.0\.0\.1:17431/", text)
    for name in ("LUMIVANE_VESK_DIR", "LUMIVANE_VESK_PKCS11_MODULE", "LUMIVANE_VESK_HEADLESS", "--card-info"):
        assert name in text and name in run.stdout, name


def test_the_manual_page_names_every_option_and_variable_of_help():
    run = subprocess.run([binary_path(), "--help"], capture_output=True, text=True, timeout=20)
    options = set(re.findall(r"(?<![\w-])--?[a-zA-Z][\w-]*", run.stdout))
    environment = run.stdout.split("Environment:", 1)[1]
    variables = set(re.findall(r"^  ([A-Z][A-Z0-9_]+(?:, [A-Z][A-Z0-9_]+)*)", environment, re.M))
    # A test build's --help also names its update test hooks, which a
    # package never has.
    variables = {v for group in variables for v in group.split(", ") if not v.startswith("LUMIVANE_VESK_UPDATE_")}
    assert "--card-info" in options and "LUMIVANE_VESK_DIR" in variables
    page = read(os.path.join(ROOT, "packaging", "lumivane-vesk.1.in")).replace("\\-", "-")
    for name in sorted(options | variables):
        assert re.search(r"(?<![\w-])" + re.escape(name) + r"(?![\w-])", page), name


@pytest.mark.skipif(development_binary() is None, reason="build the asan or dev preset first")
def test_the_simulator_of_a_development_build_signs_the_readme_invoice(monkeypatch):
    monkeypatch.setenv("VESK_BINARY", development_binary())
    p = Program(config={"secureElement": "simulator", "autostart": False})
    try:
        p.start()
        wait_until(lambda: "mode simulator" in p.log(), 30, "the start-up line")
        status = requests.get(p.url("/api/v3/status"), timeout=30).json()
        assert status["isPinRequired"] is True
        pin = readme_pin("### The API without a card")
        assert requests.post(p.url("/api/v3/pin"), data=pin, timeout=30).json() == "0100"
        r = requests.post(p.url("/api/v3/invoices"), json=readme_invoice(), timeout=30)
        assert r.status_code == 200, r.text
        assert r.json()["totalAmount"] == 120.0
    finally:
        p.cleanup()


def is_root():
    return os.geteuid() == 0


needs_root = pytest.mark.skipif(not is_root(), reason="the private network and the rig need root")


class PrivateHost:
    """A process holding a network namespace with only loopback and a mount
    namespace with its own /tmp; commands join both (nsenter) and run with
    bash in the source folder unless told otherwise."""

    def __init__(self):
        private_tmp = "mount -t tmpfs tmpfs /tmp"
        if os.path.commonpath([ROOT, "/tmp"]) == "/tmp":
            # A checkout under /tmp stays in sight: held open while the new
            # /tmp covers it, then bound back at its own path (mount would
            # turn the held folder's name into the covered path).
            root = shlex.quote(ROOT)
            private_tmp = ("exec 3<%s && %s && mkdir -p %s && mount --no-canonicalize --bind /proc/self/fd/3 %s"
                           " && exec 3<&-" % (root, private_tmp, root, root))
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--net", "--propagation", "private", "--", "/bin/sh", "-c",
             "ip link set lo up && %s && echo ready && exec sleep infinity" % private_tmp],
            stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"
        self.started = []

    def argv(self, command, cwd):
        # Entering the mount namespace would start in its "/" without --wd.
        return ["nsenter", "-t", str(self.proc.pid), "-n", "-m", "--wd=%s" % cwd, "--", "/bin/bash", "-c", command]

    def attempt(self, command, cwd=ROOT, timeout=120, env=None):
        return subprocess.run(self.argv(command, cwd), capture_output=True, text=True, timeout=timeout, env=env)

    def run(self, command, cwd=ROOT, timeout=120, env=None):
        done = self.attempt(command, cwd, timeout, env)
        assert done.returncode == 0, "%s: exit %d\n%s%s" % (command, done.returncode, done.stdout, done.stderr)
        return done.stdout

    def start(self, command, log_path, cwd=ROOT):
        """Starts a command that runs until Ctrl-C; its output goes to log_path."""
        log = open(log_path, "w")
        proc = subprocess.Popen(self.argv(command, cwd), stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        log.close()
        self.started.append(proc)
        return proc

    def interrupt(self, proc, timeout=30):
        """Ctrl-C as the README says: SIGINT to the command's process group."""
        os.killpg(proc.pid, signal.SIGINT)
        return proc.wait(timeout=timeout)

    def stop(self):
        for proc in self.started:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.proc.kill()
        self.proc.wait()


@pytest.fixture
def host():
    h = PrivateHost()
    yield h
    h.stop()


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_for_line(path, pattern, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if re.search(pattern, read(path), re.M):
            return
        assert proc.poll() is None, "ended with %s:\n%s" % (proc.returncode, read(path))
        time.sleep(0.1)
    raise AssertionError("no %r within %d s:\n%s" % (pattern, timeout, read(path)))


def release_build():
    """The install section's first command, run once for the tests that use
    the release build."""
    [commands] = command_blocks(section("Install and package"))
    assert commands[0] == "cmake --workflow --preset release"
    done = subprocess.run(commands[0], shell=True, cwd=ROOT, capture_output=True, text=True, timeout=3600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return commands


@needs_root
def test_the_set_up_section_runs_the_program(host, tmp_path):
    """scripts/run.sh as written, until Ctrl-C; the section's other command,
    scripts/test.sh, is what runs this suite."""
    blocks = command_blocks(section("Set-up, on a fresh Debian 12 machine as root"))
    assert blocks[:2] == [["scripts/run.sh"], ["scripts/test.sh"]]
    release_build()
    # Its data folder and autostart entry in a private HOME, not this machine's.
    home = shlex.quote(str(tmp_path))
    program = host.start("env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME=%s scripts/run.sh" % home, tmp_path / "run.log")
    wait_for_line(tmp_path / "run.log", r"^lumivane-vesk \S+: data folder %s/\.local/share/LumivaneVesk, .*"
                  r"settings page http://127\.0\.0\.1:17431/$" % re.escape(str(tmp_path)), program, 600)
    assert "<title>" in host.run("curl -s http://127.0.0.1:17431/")
    assert host.interrupt(program) == 0


@needs_root
def test_the_install_section_as_written(tmp_path):
    """Every command, word for word: `cmake --install` with DESTDIR set, so
    the files land in a staging folder instead of this machine's /usr/local,
    and apt-get in simulation (APT_CONFIG), as scripts/test-package.sh
    installs the package for real."""
    commands = release_build()
    install, package, apt = commands[1:]
    stage = tmp_path / "stage"
    env = dict(os.environ, DESTDIR=str(stage))
    done = subprocess.run(install, shell=True, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    prefix = stage / "usr" / "local"
    version = subprocess.run([str(prefix / "bin" / "lumivane-vesk"), "--version"], capture_output=True, text=True,
                             timeout=20)
    assert version.stdout.startswith("lumivane-vesk "), version.stdout + version.stderr
    for name in ("lib/lumivane-vesk/lumivane-vesk-desktop.so", "share/applications/lumivane-vesk.desktop",
                 "share/man/man1/lumivane-vesk.1.gz", "share/doc/lumivane-vesk/copyright",
                 "share/doc/lumivane-vesk/changelog.gz", "share/icons/hicolor/scalable/apps/lumivane-vesk.svg"):
        assert (prefix / name).is_file(), name

    done = subprocess.run(package, shell=True, cwd=ROOT, capture_output=True, text=True, timeout=3600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    deb = shlex.split(apt)[-1]
    assert os.path.isfile(os.path.join(ROOT, deb)), deb
    fields = subprocess.run(["dpkg-deb", "-f", os.path.join(ROOT, deb), "Package", "Version"],
                            capture_output=True, text=True, check=True).stdout
    assert fields == "Package: lumivane-vesk\nVersion: %s\n" % version.stdout.split()[1]
    config = tmp_path / "apt.conf"
    config.write_text('APT::Get::Simulate "true";\n')
    done = subprocess.run(apt, shell=True, cwd=ROOT, env=dict(os.environ, APT_CONFIG=str(config)),
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and re.search(r"^Inst lumivane-vesk ", done.stdout, re.M), done.stdout + done.stderr


@needs_root
def test_the_simulator_section_as_written(host, tmp_path):
    text = section("The API without a card: the simulator")
    setup, requests_block = command_blocks(text)
    for command in setup[:-1]:
        host.run(command, timeout=3600)
    program = host.start(setup[-1], tmp_path / "program.log")
    wait_for_line(tmp_path / "program.log", r"settings page http://127\.0\.0\.1:17431/$", program, 60)

    work = tmp_path / "till"
    work.mkdir()
    (work / "invoice.json").write_text(json.dumps(readme_invoice(), ensure_ascii=False), encoding="utf-8")
    # What "What a till sends" says is tried against the same program.
    till = section("What a till sends and what it gets back")
    codes = dict(re.findall(r"^\| (\d{4}) \| ([^|]+) \|", till, re.M))

    def curl(*args):
        return host.run(" ".join(["curl", "-s"] + [shlex.quote(a) for a in args]), cwd=work)

    def post_invoice(body, *headers):
        return json.loads(curl("-X", "POST", "-H", "Content-Type: application/json", *headers, "-d", json.dumps(body),
                               "http://127.0.0.1:17431/api/v3/invoices"))

    status_command, pin_command, invoice_command, by_id_command = requests_block
    assert json.loads(host.run(status_command, cwd=work))["isPinRequired"] is True
    assert post_invoice(readme_invoice())["modelState"] == [{"errors": ["1500"], "property": ""}]
    assert "1500" in codes
    assert json.loads(host.run(pin_command, cwd=work)) == "0100"
    receipt = json.loads(host.run(invoice_command, cwd=work))
    assert receipt["totalAmount"] == 120.0 and receipt["invoiceNumber"]
    assert json.loads(host.run(by_id_command, cwd=work))["invoiceNumber"] == receipt["invoiceNumber"]

    other = dict(readme_invoice(), items=[dict(readme_invoice()["items"][0], name="Mleko")])
    again = post_invoice(other, "-H", "RequestId: till1-0001")
    assert again["invoiceNumber"] == receipt["invoiceNumber"], "the first receipt, whatever the body"
    headers = curl("-D", "-", "-o", "/dev/null", "-X", "POST", "-H", "Content-Type: application/json",
                   "-H", "RequestId: till1-0001", "-d", json.dumps(other), "http://127.0.0.1:17431/api/v3/invoices")
    assert "RequestId: till1-0001" in headers.splitlines(), headers
    assert curl("http://127.0.0.1:17431/api/v3/invoices/till1-unknown") == "null"
    refund = dict(readme_invoice(), transactionType="Refund", referentDocumentNumber=receipt["invoiceNumber"],
                  referentDocumentDT=receipt["sdcDateTime"])
    assert post_invoice(refund)["invoiceCounterExtension"] == "ПР"
    refused = [
        (post_invoice(readme_invoice(), "-H", "RequestId: " + "x" * 33), "", "2801"),
        (post_invoice(dict(readme_invoice(), transactionType="Refund")), "referentDocumentNumber", "2800"),
        (post_invoice(dict(readme_invoice(), payment=[])), "payment", "2807"),
        (post_invoice(dict(readme_invoice(), items=[dict(readme_invoice()["items"][0], labels=["Q"])])),
         "items[0].labels[0]", "2310"),
    ]
    for answer, prop, code in refused:
        assert answer["modelState"] == [{"errors": [code], "property": prop}], answer
        assert code in codes, code
    for pin, code in (("12345", "2806"), ("1111", "2100"), ("9494", "0100")):
        assert json.loads(curl("-X", "POST", "--data", pin, "http://127.0.0.1:17431/api/v3/pin")) == code
        assert "pin" in codes[code], code
    assert host.interrupt(program) == 0


@needs_root
def test_the_card_mode_section_as_written(host, tmp_path):
    text = section("Card mode with the virtual card and the stand-in TaxCore")
    rig_block, program_block, till_block = command_blocks(text)
    release_build()
    for command in rig_block[:-1]:
        host.run(command, timeout=1200)
    rig = host.start(rig_block[-1], tmp_path / "rig.log")
    wait_for_line(tmp_path / "rig.log", r"^ready: card uid TSTC0001", rig, 120)
    env_file = host.run("cat /tmp/vesk-rig.env")
    names = {line.split("=", 1)[0] for line in env_file.splitlines()}
    assert names == {"PCSCLITE_CSOCK_NAME", "SSL_CERT_FILE", "SOFTHSM2_CONF", "LUMIVANE_VESK_PKCS11_MODULE"}
    assert "LUMIVANE_VESK_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so" in env_file.splitlines()

    for command in program_block[:-1]:
        host.run(command)
    program = host.start(program_block[-1], tmp_path / "program.log")
    wait_for_line(tmp_path / "program.log", r"mode card, settings page http://127\.0\.0\.1:17431/$", program, 60)

    work = tmp_path / "till"
    work.mkdir()
    (work / "invoice.json").write_text(json.dumps(readme_invoice(), ensure_ascii=False), encoding="utf-8")
    pin, receipt, listing = till_block
    assert readme_pin("### Card mode with the virtual card") in pin
    assert json.loads(host.run(pin, cwd=work)) == "0100"
    receipt = json.loads(host.run(receipt, cwd=work))
    assert receipt["requestedBy"] == "TSTC0001", receipt
    sent = receipt["invoiceNumber"] + ".json"
    deadline = time.monotonic() + 90
    # The folder appears with the first package sent.
    while sent not in host.attempt(listing, cwd=work).stdout.split():
        assert time.monotonic() < deadline, "no %s in audit/sent:\n%s" % (sent, read(tmp_path / "program.log"))
        time.sleep(0.5)

    info = re.search(r"`(build/release/vesk-app/lumivane-vesk --card-info)`", text).group(1)
    environment = re.search(r"(env -u SSL_CERT_DIR \$\(cat /tmp/vesk-rig.env\) LUMIVANE_VESK_DIR=\S+)",
                            program_block[-1]).group(1)
    shown = host.run(environment + " " + info, timeout=60)
    assert "uid: TSTC0001" in shown.splitlines(), shown
    assert host.interrupt(program) == 0
    assert host.interrupt(rig) == 0
    assert "vesk-rig.env" not in host.run("ls /tmp")
