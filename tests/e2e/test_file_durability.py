"""What the program keeps survives a power cut: the built program in mode card
with its whole link to TaxCore runs under strace while a till signs
receipts, the service thread seals them and sends them to the TaxCore
stand-in, and the settings are saved; the trace of its file operations then
shows every name that matters flushed into its folder before the next step
others can see, and no file that matters truncated in place
(harness/file_trace.py). The rules of the check itself are shown on small
traces first."""

import json
import os
import shutil

import pytest
import requests

from harness.file_trace import FileTrace, strace_command
from harness.link_rig import PIN, LinkRig
from harness.pcscd import read_text, wait_until
from harness.program import _stop_foreign, binary_path, wine_runner
from harness.till import invoice, poll

DATA = "/srv/vesk/data"
PORT = 17431
TAXCORE = 8443
REPLY = '9 write(5<TCP:[127.0.0.1:%d->127.0.0.1:50000]>, ""..., 90) = 90' % PORT
TO_TAXCORE = '7 write(8<TCP:[127.0.0.1:40000->127.0.0.1:%d]>, ""..., 500) = 500' % TAXCORE
RECORD = DATA + "/audit/unsealed/A-B-1.json"
ASIDE = DATA + "/audit/unsealed/.A-B-1.json.1-0.tmp"
PACKAGE = DATA + "/audit/A-B-1.json"
PACKAGE_ASIDE = DATA + "/audit/.A-B-1.json.1-1.tmp"


def record_written(synced_folder=True):
    lines = [
        '9 openat(AT_FDCWD, "%s", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = 6<%s>' % (ASIDE, ASIDE),
        '9 write(6<%s>, ""..., 5000) = 5000' % ASIDE,
        '9 fsync(6<%s>) = 0' % ASIDE,
        '9 rename("%s", "%s") = 0' % (ASIDE, RECORD),
    ]
    if synced_folder:
        lines.append('9 openat(AT_FDCWD, "%s/audit/unsealed", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6<%s/audit/unsealed>'
                     % (DATA, DATA))
        lines.append('9 fsync(6<%s/audit/unsealed>) = 0' % DATA)
    return lines


JOURNAL = '9 write(7<%s/invoices.jsonl>, ""..., 17000) = 17000' % DATA
JOURNAL_SYNCED = ['9 fsync(7<%s/invoices.jsonl>) = 0' % DATA]

SEALED = [
    '7 openat(AT_FDCWD, "%s", O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0600) = 6<%s>'
    % (PACKAGE_ASIDE, PACKAGE_ASIDE),
    '7 write(6<%s>, ""..., 8000) = 8000' % PACKAGE_ASIDE,
    '7 fsync(6<%s>) = 0' % PACKAGE_ASIDE,
    '7 rename("%s", "%s") = 0' % (PACKAGE_ASIDE, PACKAGE),
]
AUDIT_SYNCED = ['7 fsync(6<%s/audit>) = 0' % DATA]
RECORD_DELETED = ['7 unlink("%s") = 0' % RECORD]
UNSEALED_SYNCED = ['7 fsync(9<%s/audit/unsealed>) = 0' % DATA]


# Each case: trace lines and the start of every violation the check must find.
CASES = {
    "a receipt kept and sealed as it must be": (
        record_written() + [JOURNAL] + JOURNAL_SYNCED + [REPLY] + SEALED + AUDIT_SYNCED + RECORD_DELETED
        + UNSEALED_SYNCED + [TO_TAXCORE], []),
    "the record's folder not flushed before the journal line": (
        record_written(synced_folder=False) + [JOURNAL] + JOURNAL_SYNCED + ['9 fsync(6<%s/audit/unsealed>) = 0'
                                                                            % DATA],
        ["renamed into %s, folder not flushed before the journal line" % RECORD]),
    "the journal line not flushed before the reply": (
        record_written() + [JOURNAL, REPLY] + JOURNAL_SYNCED,
        ["%s/invoices.jsonl written, not flushed before a reply" % DATA]),
    "a record deleted before its package's name is on the disk": (
        SEALED + RECORD_DELETED + AUDIT_SYNCED + UNSEALED_SYNCED,
        ["record %s deleted before its package" % RECORD]),
    "a package sent while its record's deletion may come undone": (
        SEALED + AUDIT_SYNCED + RECORD_DELETED + [TO_TAXCORE] + UNSEALED_SYNCED,
        ["deleted %s, folder not flushed before a request to TaxCore" % RECORD]),
    "a file rewritten in place": (
        ['9 openat(AT_FDCWD, "%s/config.json", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0600) = 6<%s/config.json>'
         % (DATA, DATA), '9 fsync(6<%s/config.json>) = 0' % DATA, '9 fsync(3<%s>) = 0' % DATA],
        ["%s/config.json opened with O_TRUNC" % DATA]),
    "renamed into place before its bytes are flushed": (
        [line for line in record_written() if "fsync(6<%s>" % ASIDE not in line],
        ["%s renamed over %s before its bytes were flushed" % (ASIDE, RECORD)]),
    "a cut of a file in place, a folder never flushed": (
        ['9 ftruncate(7<%s/fenced.txt>, 0) = 0' % DATA, '9 mkdir("%s/audit", 0700) = 0' % DATA],
        ["%s/fenced.txt truncated in place" % DATA, "made %s/audit (thread 9) never had" % DATA]),
    "a flush that began before the change does not count; another thread's after it does": (
        ['7 fsync(4<%s/audit/unsealed> <unfinished ...>' % DATA] + record_written(synced_folder=False)
        + ['7 <... fsync resumed>) = 0', JOURNAL, '7 fsync(4<%s/audit/unsealed>) = 0' % DATA],
        ["renamed into %s, folder not flushed before the journal line" % RECORD]),
    "logs, files aside and places outside the data folder are no records": (
        ['9 openat(AT_FDCWD, "%s/logs/errors-2027-01-02.log", O_WRONLY|O_APPEND|O_CREAT, 0600) = 3<%s/logs/e>'
         % (DATA, DATA), '9 openat(AT_FDCWD, "/tmp/x", O_WRONLY|O_CREAT|O_TRUNC, 0600) = 3</tmp/x>', REPLY], []),
}


@pytest.mark.parametrize("name", list(CASES))
def test_the_check_finds_each_fault(name):
    lines, expected = CASES[name]
    found = FileTrace.parse("\n".join(lines) + "\n", DATA, PORT, TAXCORE).violations()
    assert len(found) == len(expected), found
    for violation, start in zip(sorted(found), sorted(expected)):
        assert violation.startswith(start), (violation, start)


@pytest.fixture(scope="module")
def rig():
    r = LinkRig("durability").start()
    yield r
    r.stop()


def audit_files(program, folder=""):
    path = os.path.join(program.data_dir, "audit", folder)
    return sorted(n for n in os.listdir(path) if n.endswith(".json") and n != "state.json") \
        if os.path.isdir(path) else []


@pytest.mark.skipif(not os.path.exists(binary_path()), reason="build the program first")
@pytest.mark.skipif(wine_runner() is not None, reason="strace follows Linux programs only")
def test_what_matters_is_on_the_disk_before_it_counts(rig, tmp_path):
    assert shutil.which("strace"), "scripts/install-deps.sh --test installs strace"
    trace_path = str(tmp_path / "trace.txt")
    program = rig.program()
    program.wrapper = strace_command(trace_path)
    autostart = os.path.join(program.home, "home", ".config", "autostart", "LumivaneVesk.desktop")
    program.start()
    try:
        r = requests.post(program.url("/api/v3/pin"), data=PIN, timeout=30)
        assert (r.status_code, r.json()) == (200, "0100"), r.text
        names = []
        for i in range(3):
            r = requests.post(program.url("/api/v3/invoices"), json=invoice(amount=10.0 + i),
                              headers={"RequestId": "durable-%d" % i}, timeout=30)
            assert r.status_code == 200, r.text
            names.append(r.json()["invoiceNumber"] + ".json")
        poll(lambda: (audit_files(program, "sent"), audit_files(program), audit_files(program, "unsealed")),
             lambda f: f == (sorted(names), [], []), "every package filed as sent", timeout=60)
        poll(rig.taxcore.sdc, lambda s: s["auditRequests"], "the audit request")
        poll(lambda: os.path.exists(os.path.join(program.data_dir, "audit", "state.json")), bool,
             "the audit state")

        body = {"port": program.port, "allowedOrigins": [], "secureElement": "card", "externalUrl": "",
                "reader": "", "network": False, "autostart": True, "language": "en"}
        r = requests.post(program.url("/ui/config"), data=json.dumps(body), timeout=30,
                          headers={"Host": "127.0.0.1:%d" % program.port, "X-Vesk-Ui": "1",
                                   "Content-Type": "application/json"})
        assert (r.status_code, r.json()["restart"]) == (200, False), r.text
        assert os.path.exists(autostart)
        # The program first, by its own PID: strace then ends with it.
        for pid in program.instance_pids():
            _stop_foreign(pid)
        wait_until(lambda: program.proc.poll() is not None, 15, "strace to end")
        trace = FileTrace.parse(read_text(trace_path), program.data_dir, program.port, rig.taxcore.port,
                                also=[autostart])
    finally:
        for pid in program.instance_pids():
            _stop_foreign(pid)
        print(program.log())
        program.cleanup()
    assert trace.violations() == [], "\n".join(trace.violations())
    # The trace saw what the run did, so that a silent trace cannot pass.
    seen = {(what, os.path.relpath(path, os.path.realpath(program.data_dir))) for what, path in trace.seen}
    for name in names:
        assert ("renamed into", os.path.join("audit", "unsealed", name)) in seen, sorted(seen)
        assert ("deleted", os.path.join("audit", "unsealed", name)) in seen
        assert ("renamed into", os.path.join("audit", name)) in seen
        assert ("renamed into", os.path.join("audit", "sent", name)) in seen
    for made in ("config.json", "taxcore.json", os.path.join("audit", "state.json")):
        assert ("renamed into", made) in seen
    assert ("made", "audit") in seen and ("made", os.path.join("audit", "unsealed")) in seen
