"""A stand-in for another L-PFR on the network: records every request and
answers with what the test sets."""

import http.server
import threading

import requests


class StandinLpfr:
    def __init__(self):
        self.requests = []
        self.answer = (200, {"Content-Type": "application/json"}, b"{}")
        # While `hold` is set, each request waits for `release` after it is
        # recorded and `arrived` is set: the forwarding request stays in progress.
        self.hold = False
        self.arrived = threading.Event()
        self.release = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _any(self):
                length = int(self.headers.get("Content-Length", "0") or "0")
                body = self.rfile.read(length) if length else b""
                outer.requests.append({"method": self.command, "path": self.path,
                                       "headers": {k.lower(): v for k, v in self.headers.items()},
                                       "raw_headers": list(self.headers.keys()), "body": body})
                if outer.hold:
                    outer.arrived.set()
                    outer.release.wait(30)
                status, headers, payload = outer.answer
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = _any

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # clients that hang up (load tools) are not failures here

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class RequestInProgress:
    """What a stop of the program must let finish and must not start: an
    invoice forwarded through the program (`url(path)` gives its address)
    to a holding stand-in, so it is in progress, and a status request
    waiting behind it. `log()` explains a failure."""

    ANSWER = b'{"signed":"in progress"}'

    def __init__(self, standin, url, log):
        standin.hold = True
        standin.answer = (200, {"Content-Type": "application/json"}, self.ANSWER)
        self.standin = standin
        self.replies = {}
        self.first = threading.Thread(target=self._send, args=("first", url("/api/v3/invoices")))
        self.first.start()
        assert standin.arrived.wait(15), log()
        self.second = threading.Thread(target=self._send, args=("second", url("/api/v3/status")))
        self.second.start()

    def _send(self, name, url):
        try:
            self.replies[name] = requests.post(url, data=b"{}", timeout=30)
        except requests.RequestException as e:
            self.replies[name] = e

    def release(self):
        """Lets the stand-in answer the invoice and waits for its reply."""
        self.standin.release.set()
        self.first.join(30)

    def assert_only_the_first_was_answered(self):
        """The invoice was answered in full; the status request was never
        started (the stand-in saw only the invoice)."""
        self.second.join(30)
        assert self.replies["first"].status_code == 200
        assert self.replies["first"].content == self.ANSWER
        assert isinstance(self.replies["second"], requests.RequestException)
        assert [r["path"] for r in self.standin.requests] == ["/api/v3/invoices"]
