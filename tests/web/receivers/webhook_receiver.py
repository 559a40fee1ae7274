#!/usr/bin/env python3
"""A webhook receiver on loopback for the alerts' tests: prints "listening PORT" and saves each
POST it accepts as OUT/<n>.json (path, headers, body as sent); the first --fail requests are
answered 503 and counted in OUT/refused.

  webhook_receiver.py --out DIR [--port N] [--fail N] [--cert PEM --key PEM]"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--fail", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    a = p.parse_args()
    os.makedirs(a.out, exist_ok=True)
    lock = threading.Lock()
    state = {"accepted": 0, "refused": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with lock:
                if state["refused"] < a.fail:
                    state["refused"] += 1
                    with open(os.path.join(a.out, "refused"), "w") as f:
                        f.write(str(state["refused"]))
                    status = 503
                else:
                    state["accepted"] += 1
                    path = os.path.join(a.out, "%03d.json" % state["accepted"])
                    record = {"path": self.path, "headers": dict(self.headers.items()),
                              "body": body.decode("utf-8", "replace")}
                    with open(path + ".part", "w", encoding="utf-8") as f:
                        json.dump(record, f, ensure_ascii=False)
                    os.rename(path + ".part", path)
                    status = 200
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    if a.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
