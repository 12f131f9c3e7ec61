#!/usr/bin/python3
"""A stand-in for TaxCore's public API over HTTPS, for tests on loopback.

Serves, under any path prefix (the card's apiUrl may carry one):

  GET .../api/v3/tax-rates       {"allTaxRates": [...], "currentTaxRates": [...]}
  GET .../api/v3/configuration   {"endpoints": {"root", "taxCoreApi", "vsdc"}, "ntpServer", "taxCoreApi", ...}

and a control endpoint for the tests that drive it:

  GET  /_standin/state     {"requests": [paths in order], "counts": {"tax-rates": n, "configuration": n}}
  POST /_standin/control   a JSON object, each key optional:
        "reset": true            the start's answers, no faults, counters cleared (applied first)
        "status": 500 | null     every TaxCore answer gets this status (null: back to 200)
        "statusFor": {"tax-rates": 500}   the same for one endpoint
        "delay": seconds         sleep before each TaxCore answer (time-outs)
        "raw": {"configuration": "text"}  answer this body instead of the JSON
        "taxRates": {...}        the tax-rates answer from now on
        "configuration": {...}   the configuration answer from now on
        "clear": true            counters cleared

Started with --cert/--key (a server certificate for 127.0.0.1 and localhost,
made by the harness) and --port (0: any); the port taken is written to
--port-file once the socket listens.
"""

import argparse
import copy
import http.server
import json
import os
import ssl
import sys
import threading
import time

VAT = {"name": "VAT", "categoryType": 0, "orderId": 1,
       "taxRates": [{"rate": 20, "label": "Ђ"}, {"rate": 10, "label": "Е"}]}
NO_VAT = {"name": "No VAT", "categoryType": 0, "orderId": 2,
          "taxRates": [{"rate": 0, "label": "А"}]}
# Same orderId as VAT: their taxes share one entry of the card's payload.
ECO = {"name": "Eco", "categoryType": 0, "orderId": 1, "taxRates": [{"rate": 5, "label": "Ж"}]}
PER_UNIT = {"name": "Excise", "categoryType": 2, "orderId": 3,
            "taxRates": [{"rate": 1.5, "label": "Ф"}]}

OLD_GROUP = {"validFrom": "2020-01-01T00:00:00", "groupId": 1, "taxCategories": [VAT, NO_VAT]}
GROUP = {"validFrom": "2025-01-01T00:00:00", "groupId": 2,
         "taxCategories": [VAT, NO_VAT, ECO, PER_UNIT]}
# The same groupId as in allTaxRates with another rate: allTaxRates wins.
CHANGED_GROUP = {"validFrom": "2025-01-01T00:00:00", "groupId": 2, "taxCategories": [NO_VAT]}


def start_answers(base):
    return {
        "tax-rates": {"allTaxRates": [OLD_GROUP, GROUP], "currentTaxRates": [CHANGED_GROUP]},
        "configuration": {
            "country": "RS",
            "endpoints": {"root": base + "/v/", "taxCoreApi": base + "/", "vsdc": base + "/vsdc/"},
            "ntpServer": "127.0.0.1",
            "organizationName": "Stand-in Tax Administration",
            "taxCoreApi": base + "/",
        },
    }


class StandIn:
    def __init__(self, base):
        self.base = base
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.answers = copy.deepcopy(start_answers(self.base))
        self.status = None
        self.status_for = {}
        self.delay = 0.0
        self.raw = {}
        self.requests = []

    def control(self, request):
        with self.lock:
            if request.get("reset"):
                self.reset()
            if request.get("clear"):
                self.requests = []
            if "status" in request:
                self.status = request["status"]
            if "statusFor" in request:
                self.status_for = dict(request["statusFor"])
            if "delay" in request:
                self.delay = float(request["delay"])
            if "raw" in request:
                self.raw = dict(request["raw"])
            if "taxRates" in request:
                self.answers["tax-rates"] = request["taxRates"]
            if "configuration" in request:
                self.answers["configuration"] = request["configuration"]

    def state(self):
        with self.lock:
            counts = {"tax-rates": 0, "configuration": 0}
            for path in self.requests:
                for name in counts:
                    if path.endswith("/api/v3/" + name):
                        counts[name] += 1
            return {"requests": list(self.requests), "counts": counts}

    def answer(self, path, accept):
        """(status, body bytes) of a TaxCore request, or None for an unknown path."""
        name = None
        for candidate in ("tax-rates", "configuration"):
            if path.endswith("/api/v3/" + candidate):
                name = candidate
        if name is None:
            return None
        with self.lock:
            self.requests.append(path)
            delay = self.delay
            status = self.status_for.get(name, self.status) or 200
            body = self.raw.get(name)
            if body is None:
                body = json.dumps(self.answers[name], ensure_ascii=False)
        if delay:
            time.sleep(delay)
        if accept != "application/json":
            return 406, b'{"message":"Accept must be application/json"}'
        if status != 200:
            return status, b'{"message":"stand-in failure"}'
        return 200, body.encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    standin = None  # set by main

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def reply(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (a time-out test): nothing to answer

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/_standin/state":
            self.reply(200, json.dumps(self.standin.state()).encode())
            return
        answer = self.standin.answer(path, self.headers.get("Accept"))
        if answer is None:
            self.reply(404, b'{"message":"not found"}')
            return
        self.reply(*answer)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path != "/_standin/control":
            self.reply(404, b'{"message":"not found"}')
            return
        try:
            request = json.loads(body or b"{}")
            if not isinstance(request, dict):
                raise ValueError("not an object")
            self.standin.control(request)
        except (ValueError, TypeError) as e:
            self.reply(400, json.dumps({"message": str(e)}).encode())
            return
        self.reply(200, b'{"ok":true}')


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True, help="PEM server certificate (chain)")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--prefix", default="", help="path prefix of the answers' own URLs")
    args = parser.parse_args()

    server = Server((args.host, args.port), Handler)
    port = server.server_address[1]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    Handler.standin = StandIn("https://127.0.0.1:%d%s" % (port, args.prefix.rstrip("/")))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
