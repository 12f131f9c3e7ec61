#!/usr/bin/python3
"""Mode card without a real card: a private pcscd with two virtual readers
(the first holds a card without the TaxCore applet, the second the virtual
TaxCore card, uid TSTC0001, PIN 1234) and the TaxCore stand-in over HTTPS,
the same rig the end-to-end tests use. Needs root (the pcscd runs in its own
mount and network namespace) and the test packages
(scripts/install-deps.sh --test).

  tools/card_mode_rig.py --env-file /tmp/vesk-rig.env

Once the rig is up it writes the environment the program needs to reach it
(PCSCLITE_CSOCK_NAME, SSL_CERT_FILE) to --env-file as NAME=VALUE lines,
prints "ready", and runs until SIGINT or SIGTERM, which stop everything it
started.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))

from harness.card_rig import CardRig  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--env-file", required=True, help="where to write the program's environment")
    args = parser.parse_args()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    rig = CardRig().start()
    try:
        env = rig.taxcore.program_env({})
        env["PCSCLITE_CSOCK_NAME"] = rig.pcscd.socket
        with open(args.env_file, "w") as f:
            for name in sorted(env):
                f.write("%s=%s\n" % (name, env[name]))
        print("ready: card uid %s, PIN 1234, TaxCore stand-in %s" % (rig.card.info["uid"], rig.taxcore.base),
              flush=True)
        stop.wait()
    finally:
        rig.stop()
        try:
            os.unlink(args.env_file)
        except OSError:
            pass


if __name__ == "__main__":
    main()
