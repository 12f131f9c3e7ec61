#!/usr/bin/python3
"""Mode card without a real card: a private pcscd whose reader holds the
virtual TaxCore card (uid TSTC0001, PIN 1234), the same card's certificate
and key in a SoftHSM token, and the TaxCore stand-in over HTTPS that accepts
that certificate, the rig the end-to-end tests of the audit link use. Needs
root (the pcscd runs in its own mount and network namespace) and the test
packages (scripts/install-deps.sh --test).

  tools/card_mode_rig.py --env-file /tmp/vesk-rig.env

Once the rig is up it writes the environment the program needs to reach it
(PCSCLITE_CSOCK_NAME, SSL_CERT_FILE, SOFTHSM2_CONF and
LUMIVANE_VESK_PKCS11_MODULE, SoftHSM2's module, which holds the card's key)
to --env-file as NAME=VALUE lines, prints "ready", and runs until SIGINT or
SIGTERM, which stop everything it started.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e"))

from harness.card_identity import UID  # noqa: E402
from harness.link_rig import PIN, LinkRig  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--env-file", required=True, help="where to write the program's environment")
    args = parser.parse_args()
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    rig = LinkRig("cardrig").start()
    try:
        env = rig.program_env()
        with open(args.env_file, "w") as f:
            for name in sorted(env):
                f.write("%s=%s\n" % (name, env[name]))
        print("ready: card uid %s, PIN %s, TaxCore stand-in %s" % (UID, PIN, rig.taxcore.base), flush=True)
        stop.wait()
    finally:
        rig.stop()
        try:
            os.unlink(args.env_file)
        except OSError:
            pass


if __name__ == "__main__":
    main()
