"""The program's file operations as strace records them, checked against the
rules of durable storage: a file that matters is never truncated in place,
its bytes are flushed before it is renamed into place, and every name it
gets or loses (a file created, renamed or deleted, a folder made) is
followed by a flush of its folder before the thread that made the change
takes its next step that others can see: a reply to a till, a journal line,
a request to TaxCore (which may count a package as sent), or the deletion of
the record a package was sealed from.

    tracer = strace_command(trace_path)   # a Program's wrapper
    ...
    trace = FileTrace.parse(read_text(trace_path), data_dir, program_port, taxcore_port)
    assert trace.violations() == []
"""

import os
import re

TRACED = ("trace=openat,open,creat,write,pwrite64,writev,sendto,sendmsg,fsync,fdatasync,rename,renameat,"
          "renameat2,unlink,unlinkat,mkdir,mkdirat,ftruncate,truncate")


def strace_command(output):
    """strace of the program and its threads, with the file (or socket)
    behind every descriptor and no buffer contents."""
    return ["strace", "-f", "-qq", "-yy", "-s", "0", "-o", output, "-e", TRACED]


_LINE = re.compile(r"^(\d+) +(.*)$")
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
_CALL = re.compile(r"^(\w+)\((.*)\) += (-?\d+)(<[^>]*>)?")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A socket's annotation holds "->": it is matched whole before a path.
_FD = re.compile(r"^(-?\d+|AT_FDCWD)(<(TCPv?6?:\[[^\]]*\]|[^>]*)>)?")
_TCP = re.compile(r"^TCPv?6?:\[(.*):(\d+)->(.*):(\d+)\]$")


def _unescape(text):
    return text.encode("latin-1", "backslashreplace").decode("unicode_escape").encode("latin-1").decode(
        "utf-8", "replace")


def _real(path):
    """The path with its folder's links resolved (the folder may outlive the
    file)."""
    path = os.path.normpath(path)
    return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))


def _first_fd(args):
    m = _FD.match(args)
    return m.group(3) if m else None


def _calls(text):
    """(line index at which the call began, thread id, name, argument text,
    result, the result's path) for every finished call, in the order they
    finished; unfinished calls are joined to their resumption."""
    started = {}
    for index, raw in enumerate(text.splitlines()):
        m = _LINE.match(raw)
        if not m:
            continue
        tid, rest = int(m.group(1)), m.group(2)
        begin = index
        if rest.endswith("<unfinished ...>"):
            started[tid] = (index, rest[: -len("<unfinished ...>")].rstrip())
            continue
        r = _RESUMED.match(rest)
        if r:
            if tid not in started:
                continue
            begin, head = started.pop(tid)
            rest = head + r.group(2)
        c = _CALL.match(rest)
        if not c:
            continue
        path = c.group(4)[1:-1] if c.group(4) else None
        yield begin, tid, c.group(1), c.group(2), int(c.group(3)), path


class FileTrace:
    def __init__(self, data_dir, port, taxcore_port, also=()):
        self.data_dir = os.path.realpath(data_dir)
        self.port = port
        self.taxcore_port = taxcore_port
        self.also = [os.path.realpath(p) for p in also]
        self.pending = []  # [line index, thread, what happened, path, folder]
        self.dirty = {}  # path -> thread that wrote it since its last flush
        self.found = []
        self.reported = set()
        self.seen = []  # (call, path) of the operations on files that matter

    @classmethod
    def parse(cls, text, data_dir, port, taxcore_port, also=()):
        """`also`: files outside the data folder that matter too."""
        trace = cls(data_dir, port, taxcore_port, also)
        for call in _calls(text):
            trace._take(*call)
        for index, tid, what, path, _ in trace.pending:
            trace.found.append("%s %s (thread %d) never had its folder flushed" % (what, path, tid))
        return trace

    def violations(self):
        return list(self.found)

    def matters(self, path):
        if path is None:
            return False
        path = _real(path)
        # The folders an entry lies in too: made without a flush of their
        # own parent, they could take the entry with them.
        if path in self.also or any(entry.startswith(path + os.sep) for entry in self.also):
            return True
        if not (path == self.data_dir or path.startswith(self.data_dir + os.sep)):
            return False
        relative = os.path.relpath(path, self.data_dir)
        top = relative.split(os.sep)[0]
        # The error logs and the web view's data are no records.
        # Nor are files written aside to be renamed into place.
        return top not in ("logs", "webview") and not os.path.basename(path).endswith((".tmp", ".new"))

    def _name_changed(self, index, tid, what, path):
        path = _real(path)
        self.pending.append((index, tid, what, path, os.path.dirname(path)))
        self.seen.append((what, path))

    def _checkpoint(self, tid, step, itself=None):
        """Each fault once: a name reported here is not looked at again."""
        kept = []
        for entry in self.pending:
            _, owner, what, path, _ = entry
            if owner == tid and path != itself:
                self.found.append("%s %s, folder not flushed before %s" % (what, path, step))
            else:
                kept.append(entry)
        self.pending = kept
        for path, owner in self.dirty.items():
            if owner == tid and self.matters(path) and (path, step) not in self.reported:
                self.reported.add((path, step))
                self.found.append("%s written, not flushed before %s" % (path, step))

    def _socket_write(self, tid, peer):
        m = _TCP.match(peer or "")
        if not m:
            return
        local, remote = int(m.group(2)), int(m.group(4))
        if local == self.port:
            self._checkpoint(tid, "a reply")
        elif remote == self.taxcore_port:
            self._checkpoint(tid, "a request to TaxCore")

    def _take(self, index, tid, name, args, result, result_path):
        if result < 0:
            return
        strings = [_unescape(s) for s in _STRING.findall(args)]
        if name in ("openat", "open", "creat"):
            path = result_path or (strings[0] if strings else None)
            flags = args.split(",")[2 if name == "openat" else 1] if name != "creat" else "O_CREAT|O_TRUNC"
            if self.matters(path):
                if "O_TRUNC" in flags:
                    self.found.append("%s opened with O_TRUNC" % path)
                if "O_CREAT" in flags and "O_DIRECTORY" not in flags:
                    self._name_changed(index, tid, "created", path)
        elif name in ("write", "pwrite64", "writev", "sendto", "sendmsg"):
            target = _first_fd(args)
            if target is None:
                return
            if target.startswith("TCP"):
                self._socket_write(tid, target)
            elif target.startswith("/"):
                if os.path.basename(target) == "invoices.jsonl" and self.matters(target):
                    # A new journal's own name may follow its first line.
                    self._checkpoint(tid, "the journal line", itself=_real(target))
                self.dirty[_real(target)] = tid
        elif name in ("fsync", "fdatasync"):
            target = _first_fd(args)
            if target is None:
                return
            target = os.path.realpath(target)
            self.dirty.pop(target, None)
            self.pending = [p for p in self.pending if not (p[4] == target and p[0] < index)]
        elif name in ("rename", "renameat", "renameat2"):
            if len(strings) < 2:
                return
            source, target = _real(strings[0]), _real(strings[1])
            if self.matters(target) and source in self.dirty:
                self.found.append("%s renamed over %s before its bytes were flushed" % (source, target))
            self.dirty.pop(source, None)
            if self.matters(target):
                self._name_changed(index, tid, "renamed into", target)
            if self.matters(source) and os.path.dirname(source) != os.path.dirname(target):
                self._name_changed(index, tid, "moved away", source)
        elif name in ("unlink", "unlinkat"):
            if not strings:
                return
            path = _real(strings[0])
            if not self.matters(path):
                return
            folder = os.path.dirname(path)
            if os.path.basename(folder) == "unsealed":
                package = os.path.join(os.path.dirname(folder), os.path.basename(path))
                if any(p[3] == package for p in self.pending) or package in self.dirty:
                    self.found.append("record %s deleted before its package was on the disk" % path)
            self._name_changed(index, tid, "deleted", path)
        elif name in ("mkdir", "mkdirat"):
            if strings and self.matters(strings[0]):
                self._name_changed(index, tid, "made", strings[0])
        elif name in ("ftruncate", "truncate"):
            path = _first_fd(args) if name == "ftruncate" else (strings[0] if strings else None)
            if self.matters(path):
                self.found.append("%s truncated in place" % path)
