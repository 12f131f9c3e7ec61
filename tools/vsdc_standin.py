#!/usr/bin/python3
"""A stand-in for TaxCore's V-SDC over HTTPS that requires a client
certificate, for tests on loopback.

Every request is answered with --status, a JSON body naming what was
received, Content-Type application/json, the request's RequestId echoed and
one more header (X-Standin) that a forwarder must not pass on. Each request
is appended to --requests as one JSON line: method, path, headers, body and
the client certificate's subject serialNumber.

Started with --cert/--key (the server's certificate), --client-ca (the CA
that issued the card certificates it accepts) and --port (0: any); the port
taken is written to --port-file once the socket listens.
"""

import argparse
import http.server
import json
import os
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    options = None
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        serial = None
        for rdn in self.connection.getpeercert().get("subject", ()):
            for key, value in rdn:
                if key == "serialNumber" and serial is None:
                    serial = value
        record = {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                  "body": body.decode("utf-8", "replace"), "clientSerialNumber": serial}
        with self.lock:
            with open(self.options.requests, "a") as f:
                f.write(json.dumps(record) + "\n")
        answer = json.dumps({"vsdc": True, "path": self.path, "method": self.command}).encode()
        self.send_response(self.options.status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        if self.headers.get("RequestId"):
            self.send_header("RequestId", self.headers["RequestId"])
        self.send_header("X-Standin", "1")
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--client-ca", required=True)
    parser.add_argument("--requests", required=True)
    parser.add_argument("--status", type=int, default=201)
    args = parser.parse_args()
    Handler.options = args

    server = Server((args.host, args.port), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.client_ca)
    context.verify_mode = ssl.CERT_REQUIRED
    server.socket = context.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
