"""python -m local_sea: serve until killed.

The first line printed is the base URL; the second is a JSON object with the
storage URL, the token, the warehouse and, with --tls, the PEM file paths.
"""

import argparse
import json
import os
import signal
import sys
import threading


def _setting(text):
    name, eq, value = text.partition("=")
    if not eq:
        raise argparse.ArgumentTypeError("expected name=value")
    return name, float(value)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m local_sea", description=__doc__)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="API port (0: any free port)")
    parser.add_argument("--storage-port", type=int, default=0, help="link storage port")
    parser.add_argument("--token", default="local-sea-token", help="the accepted personal access token")
    parser.add_argument("--warehouse-id", default="local-warehouse")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a test CA made at start")
    parser.add_argument("--tls-dir", help="where the test CA's PEM files go (default: a temp dir)")
    parser.add_argument("--wrong-host-cert", action="store_true",
                        help="serve a certificate for another host name")
    parser.add_argument("--require-client-cert", action="store_true",
                        help="demand a client certificate signed by the test CA")
    parser.add_argument("--setting", type=_setting, action="append", default=[],
                        metavar="NAME=VALUE", help="change a setting (repeatable)")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)

    from .server import App

    app = App(host=args.host, port=args.port, storage_port=args.storage_port, token=args.token,
              warehouse_id=args.warehouse_id, tls=args.tls, tls_dir=args.tls_dir,
              wrong_host_cert=args.wrong_host_cert, require_client_cert=args.require_client_cert,
              settings=dict(args.setting), verbose=args.verbose).start()
    print(app.base_url)
    print(json.dumps(app.info()), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # A starter that ended without stopping the service (a test process that
    # aborted) would otherwise leave it running, holding the starter's output open.
    parent = os.getppid()
    while not stop.wait(1.0) and os.getppid() == parent:
        pass
    app.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
