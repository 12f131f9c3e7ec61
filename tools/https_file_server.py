#!/usr/bin/python3
"""Serves the files of a folder over HTTPS on 127.0.0.1 (a free port, printed
on its own line once it listens) for the self-update tests. "/redirect/NAME"
answers 302 to "/NAME" ("/redirect/http://…" to that address). With
--log FILE every GET path is appended to FILE, one a line. Runs until SIGTERM.

  tools/https_file_server.py ROOT CERT KEY [--log FILE]
"""

import argparse
import functools
import http.server
import ssl


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("root")
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("--log")
    args = parser.parse_args()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def do_GET(self):
            if args.log:
                with open(args.log, "a") as f:
                    f.write(self.path + "\n")
            if self.path.startswith("/redirect/"):
                target = self.path[len("/redirect/"):]
                self.send_response(302)
                self.send_header("Location", target if target.startswith("http") else "/" + target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            super().do_GET()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=args.root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
