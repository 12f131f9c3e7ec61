"""A stand-in for another L-PFR on the network: records every request and
answers with what the test sets."""

import http.server
import threading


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
