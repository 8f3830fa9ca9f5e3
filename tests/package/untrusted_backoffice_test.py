#!/usr/bin/env python3
"""A paired bridge whose backoffice shows a self-signed certificate never
trusts it: the board says the website cannot be reached and the backoffice
never sees a request. The same check as the end-to-end test
WorkLoop.SelfSignedBackofficeIsNeverTrusted, for a program without the POSIX
test programs around it: the hosted Windows workflow runs it on Windows, where
libcurl uses Schannel and Windows' certificate store (under Wine, Schannel
accepts such a certificate, so scripts/windows_tests.sh leaves it out).

Usage: untrusted_backoffice_test.py PROGRAM [RUNNER...]
Needs the openssl command (to make the certificate)."""
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    program, runner = sys.argv[1], sys.argv[2:]
    work = tempfile.mkdtemp()
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)

    requests = []

    class Backoffice(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            requests.append(self.path)
            self.send_response(204)
            self.end_headers()

        do_POST = do_GET

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backoffice)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    backoffice = "https://127.0.0.1:%d" % server.server_address[1]

    data = os.path.join(work, "data")
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"server": backoffice, "token": "t" * 64, "name": "Zaak"}, f)
    ui = "127.0.0.1:%d" % free_port()
    env = dict(os.environ, KOVRA_ZENDOOR_DIR=data, KOVRA_ZENDOOR_UI=ui, KOVRA_ZENDOOR_LAN="uit",
               KOVRA_ZENDOOR_SCAN="127.0.0.1:1", KOVRA_ZENDOOR_NOBROWSER="1", CUPS_SERVER="127.0.0.1:1")
    with open(os.path.join(work, "out"), "w") as out:
        bridge = subprocess.Popen(runner + [program, "-achtergrond"], env=env, stdout=out, stderr=out,
                                  stdin=subprocess.DEVNULL)
    board = ""
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "website niet bereikbaar: " not in board:
            time.sleep(0.2)
            try:
                with urllib.request.urlopen("http://%s/status.json" % ui, timeout=5) as r:
                    board = r.read().decode("utf-8", "replace")
            except OSError:
                pass
    finally:
        bridge.kill()
        bridge.wait()
        server.shutdown()
    if "website niet bereikbaar: " not in board:
        sys.exit("untrusted_backoffice_test: the board never said the website cannot be reached: " + board)
    if requests:
        sys.exit("untrusted_backoffice_test: the bridge trusted the certificate and asked %s" % requests)
    print("untrusted_backoffice_test: the self-signed backoffice was refused: ok")


if __name__ == "__main__":
    main()
