#!/usr/bin/python3
"""A stand-in for TaxCore's public API over HTTPS, for tests on loopback.

Serves, under any path prefix (the card's apiUrl may carry one):

  GET .../api/v3/tax-rates       {"allTaxRates": [...], "currentTaxRates": [...]}
  GET .../api/v3/configuration   {"endpoints": {"root", "taxCoreApi", "vsdc"}, "ntpServer", "taxCoreApi", ...}

TaxCore's SDC API (same prefix rule):

  GET  .../api/v3/sdc/token            needs the card's client certificate (--client-ca)
                                       {"token", "expiresAt": "YYYY-MM-DD HH:MM:SSZ"}
  every other .../api/v3/sdc/ request needs TaxCoreAuthenticationToken of a given token:
  GET  .../api/v3/sdc/commands         the initialization commands ("initialCommands")
  POST .../api/v3/sdc/audit            a package: decrypted with the TaxCore key (the
                                       virtual card's taxcore-key.pem, "taxcoreKey") and
                                       kept; {"status": "packageStatus", "commands": queued}
  PUT  .../api/v3/sdc/status           "true"; the queued "statusCommands"
  POST .../api/v3/sdc/audit-proof      an audit request, kept
  PUT  .../api/v3/sdc/commands/{id}    an acknowledgement, kept

and a control endpoint for the tests that drive it:

  GET  /_standin/state     {"requests": [paths in order], "counts": {"tax-rates": n, "configuration": n}}
  POST /_standin/control   a JSON object, each key optional:
        "reset": true            the start's answers, no faults, counters cleared (applied first)
        "status": 500 | null     every TaxCore answer gets this status (null: back to 200)
        "statusFor": {"tax-rates": 500}   the same for one endpoint
        "delay": seconds         sleep before each TaxCore answer (time-outs)
        "silent": true | false   TaxCore requests are read and never answered (the
                                 connection stays open until silence is lifted, then
                                 closes without an answer); the public API's are
                                 still counted
        "raw": {"configuration": "text"}  answer this body instead of the JSON
        "taxRates": {...}        the tax-rates answer from now on
        "configuration": {...}   the configuration answer from now on
        "clear": true            counters cleared
        "taxcoreKey": path       PEM private key that opens the packages
        "initialCommands": [..]  the answer of GET /sdc/commands
        "statusCommands": [..]   commands for the next status answer (given once)
        "auditCommands": [..]    commands for the next package answer (given once)
        "packageStatus": 4       the status of package answers
        "tokenExpiresAt": text   the expiresAt of new tokens
        "sdcStatus": {"status": 500}   an SDC endpoint's HTTP status (token, commands,
                                 audit, status, audit-proof, ack)

  GET  /_standin/sdc       what the SDC API saw: tokens (client serialNumbers),
                           packages (decrypted audit data), packageErrors, statusReports,
                           auditRequests, acks, commandRequests, badTokens, and per
                           token request whether its TLS session was resumed
                           (tokenResumed: the client signed nothing for it)

Started with --cert/--key (a server certificate for 127.0.0.1 and localhost,
made by the harness) and --port (0: any); the port taken is written to
--port-file once the socket listens.
"""

import argparse
import base64
import copy
import datetime
import http.server
import json
import os
import ssl
import sys
import threading
import time

try:
    from cryptography.hazmat.primitives import padding as sym_padding
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # the public API alone still works
    serialization = None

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
        self.voice = threading.Condition(self.lock)  # silence lifted
        self.reset()

    def reset(self):
        self.answers = copy.deepcopy(start_answers(self.base))
        self.status = None
        self.status_for = {}
        self.delay = 0.0
        self.silent = False
        self.raw = {}
        self.requests = []
        self.sdc_reset()

    def sdc_reset(self):
        self.taxcore_key = getattr(self, "taxcore_key", None)
        self.initial_commands = []
        self.status_commands = []
        self.audit_commands = []
        self.package_status = 4
        self.token_expires_at = None
        self.sdc_status = {}
        self.tokens = set()
        self.seen = {"tokens": [], "tokenResumed": [], "packages": [], "packageErrors": [], "statusReports": [],
                     "auditRequests": [], "acks": [], "commandRequests": 0, "badTokens": 0}

    def sdc_state(self):
        with self.lock:
            return copy.deepcopy(self.seen)

    def open_package(self, text):
        package = json.loads(text)
        if self.taxcore_key is None:
            raise ValueError("no TaxCore key given")
        with open(self.taxcore_key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        aes_key = key.decrypt(base64.b64decode(package["key"]), padding.PKCS1v15())
        iv = key.decrypt(base64.b64decode(package["iv"]), padding.PKCS1v15())
        if len(aes_key) != 32 or len(iv) != 16:
            raise ValueError("key %d bytes, iv %d bytes" % (len(aes_key), len(iv)))
        decryptor = Cipher(algorithms.AES(aes_key), modes.CBC(iv)).decryptor()
        padded = decryptor.update(base64.b64decode(package["payload"])) + decryptor.finalize()
        unpadder = sym_padding.PKCS7(128).unpadder()
        return json.loads(unpadder.update(padded) + unpadder.finalize())

    def sdc_answer(self, method, name, rest, headers, body, client_serial, resumed=False):
        """(status, body bytes) of an SDC request."""
        with self.lock:
            forced = self.sdc_status.get(name)
        if name == "token":
            if method != "GET":
                return 405, b'{"message":"GET only"}'
            if client_serial is None:
                return 401, b'{"message":"a client certificate is required"}'
            if forced:
                return forced, b'{"message":"stand-in token failure"}'
            with self.lock:
                token = "tok-%d-%s" % (len(self.seen["tokens"]) + 1, client_serial)
                self.tokens.add(token)
                self.seen["tokens"].append(client_serial)
                self.seen["tokenResumed"].append(resumed)
                expires = self.token_expires_at
            if expires is None:
                later = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=2)
                expires = later.strftime("%Y-%m-%d %H:%M:%SZ")
            return 200, json.dumps({"token": token, "expiresAt": expires}).encode()
        with self.lock:
            if headers.get("TaxCoreAuthenticationToken") not in self.tokens:
                self.seen["badTokens"] += 1
                return 401, b'{"message":"unknown token"}'
            if (headers.get("Accept"), headers.get("Content-Type")) != ("application/json",
                                                                         "application/json"):
                return 406, b'{"message":"Accept and Content-Type must be application/json"}'
        if forced:
            return forced, b'{"message":"stand-in SDC failure"}'
        text = body.decode("utf-8", "replace")
        with self.lock:
            if name == "commands" and method == "GET" and rest == "":
                self.seen["commandRequests"] += 1
                return 200, json.dumps(self.initial_commands).encode()
            if name == "commands" and method == "PUT" and rest:
                self.seen["acks"].append({"commandId": rest, "body": text})
                return 200, b""
            if name == "status" and method == "PUT":
                self.seen["statusReports"].append(text)
                commands, self.status_commands = self.status_commands, []
                return 200, json.dumps(commands).encode()
            if name == "audit-proof" and method == "POST":
                self.seen["auditRequests"].append(json.loads(text))
                return 200, b'{}'
            if name == "audit" and method == "POST":
                try:
                    self.seen["packages"].append(self.open_package(text))
                except Exception as e:  # noqa: BLE001 - any fault is the test's finding
                    self.seen["packageErrors"].append("%s: %s" % (type(e).__name__, e))
                    return 400, json.dumps({"message": str(e)}).encode()
                commands, self.audit_commands = self.audit_commands, []
                return 200, json.dumps({"status": self.package_status, "commands": commands}).encode()
        return 404, b'{"message":"not found"}'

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
            if "silent" in request:
                self.silent = bool(request["silent"])
            if "raw" in request:
                self.raw = dict(request["raw"])
            if "taxRates" in request:
                self.answers["tax-rates"] = request["taxRates"]
            if "configuration" in request:
                self.answers["configuration"] = request["configuration"]
            if request.get("sdcReset"):
                self.sdc_reset()
            if "taxcoreKey" in request:
                self.taxcore_key = request["taxcoreKey"]
            if "initialCommands" in request:
                self.initial_commands = list(request["initialCommands"])
            if "statusCommands" in request:
                self.status_commands = list(request["statusCommands"])
            if "auditCommands" in request:
                self.audit_commands = list(request["auditCommands"])
            if "packageStatus" in request:
                self.package_status = request["packageStatus"]
            if "tokenExpiresAt" in request:
                self.token_expires_at = request["tokenExpiresAt"]
            if "sdcStatus" in request:
                self.sdc_status = dict(request["sdcStatus"])
            self.voice.notify_all()  # silence may have been lifted

    def wait_while_silent(self):
        """True when the request came while TaxCore was silent: it returns once
        silence is lifted, and the request goes unanswered."""
        with self.lock:
            if not self.silent:
                return False
            while self.silent:
                self.voice.wait()
            return True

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
        if self.wait_while_silent():
            return SILENT
        if delay:
            time.sleep(delay)
        if accept != "application/json":
            return 406, b'{"message":"Accept must be application/json"}'
        if status != 200:
            return status, b'{"message":"stand-in failure"}'
        return 200, body.encode("utf-8")


SILENT = "silent"  # an answer never given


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

    def client_serial(self):
        try:
            cert = self.connection.getpeercert()
        except (AttributeError, ValueError):
            return None
        for rdn in (cert or {}).get("subject", ()):
            for key, value in rdn:
                if key == "serialNumber":
                    return value
        return None

    def sdc(self, path, body):
        """Answers an SDC request; False when the path is not one."""
        marker = "/api/v3/sdc/"
        at = path.find(marker)
        if at < 0:
            return False
        name, _, rest = path[at + len(marker):].partition("/")
        if self.standin.wait_while_silent():
            self.close_connection = True
            return True
        resumed = bool(getattr(self.connection, "session_reused", False))
        self.reply(*self.standin.sdc_answer(self.command, name, rest, self.headers, body,
                                            self.client_serial(), resumed))
        return True

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_PUT(self):
        body = self.read_body()
        if not self.sdc(self.path.split("?", 1)[0], body):
            self.reply(404, b'{"message":"not found"}')

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/_standin/state":
            self.reply(200, json.dumps(self.standin.state()).encode())
            return
        if path == "/_standin/sdc":
            self.reply(200, json.dumps(self.standin.sdc_state()).encode())
            return
        if self.sdc(path, b""):
            return
        answer = self.standin.answer(path, self.headers.get("Accept"))
        if answer is None:
            self.reply(404, b'{"message":"not found"}')
            return
        if answer is SILENT:
            self.close_connection = True
            return
        self.reply(*answer)

    def do_POST(self):
        body = self.read_body()
        if self.sdc(self.path.split("?", 1)[0], body):
            return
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
    """TLS is set up in each connection's own thread: a client that is slow to
    finish its handshake holds up only itself, never the accepting loop."""
    daemon_threads = True
    tls = None  # the server's SSLContext

    def finish_request(self, request, client_address):
        request.settimeout(60)
        try:
            connection = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(connection, client_address)
        finally:
            connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert", required=True, help="PEM server certificate (chain)")
    parser.add_argument("--key", required=True, help="PEM private key")
    parser.add_argument("--prefix", default="", help="path prefix of the answers' own URLs")
    parser.add_argument("--client-ca", help="CA of the card certificates the token request accepts")
    args = parser.parse_args()

    server = Server((args.host, args.port), Handler)
    port = server.server_address[1]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        # Asked of every client; only the token request insists on one.
        context.load_verify_locations(args.client_ca)
        context.verify_mode = ssl.CERT_OPTIONAL
    server.tls = context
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
