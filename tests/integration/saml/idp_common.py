"""What the two test identity providers share: the HTTP loop, the test controls and the record of
what each one saw. No SAML code: each provider does its SAML with its own library."""

import html
import json
import threading
import traceback
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# The user the provider signs in, and how to spoil the next response (a test sets these through
# GET /control?user=<json attributes>&mode=<mode>):
#   ok, unsigned, expired, audience (another audience), other-request (InResponseTo unknown)
# and what a good response signs (sign=both|response|assertion) and whether its assertion is
# encrypted for the service provider (encrypt=1).
STATE = {"attributes": {"eduPersonPrincipalName": ["alice@example.org"]}, "mode": "ok",
         "name_id": "alice", "sign": "both", "encrypt": "0"}
# What the provider saw: the last AuthnRequest and LogoutRequest, and whether their signatures
# verified.
SEEN = {}
LOCK = threading.Lock()


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as r:
        return r.read().decode()


def post_form(action, fields):
    """An auto-submitting form, as the HTTP-POST binding sends messages through the browser."""
    inputs = "".join(
        f'<input type="hidden" name="{html.escape(k)}" value="{html.escape(v)}">' for k, v in fields.items() if v)
    return (f'<!DOCTYPE html><html><body onload="document.forms[0].submit()">'
            f'<form method="post" action="{html.escape(action)}">{inputs}'
            f'<noscript><input type="submit"></noscript></form></body></html>')


class Handler(BaseHTTPRequestHandler):
    provider = None  # set by serve()

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="text/html; charset=utf-8", headers=()):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = url.query
        params = dict(urllib.parse.parse_qsl(query))
        try:
            if url.path == "/metadata":
                return self.answer(200, self.provider.metadata(), "application/samlmetadata+xml")
            if url.path == "/control":
                with LOCK:
                    if "attributes" in params:
                        STATE["attributes"] = json.loads(params["attributes"])
                    if "mode" in params:
                        STATE["mode"] = params["mode"]
                    for key in ("name_id", "sign", "encrypt"):
                        if key in params:
                            STATE[key] = params[key]
                    SEEN.clear()
                return self.answer(200, "ok\n", "text/plain")
            if url.path == "/seen":
                with LOCK:
                    return self.answer(200, json.dumps(SEEN), "application/json")
            if url.path == "/idp/profile/Logout":
                return self.answer(200, "signed out at the identity provider\n", "text/plain")
            if url.path == "/sso":
                return self.provider.sso(self, query, params)
            if url.path == "/slo":
                return self.provider.slo(self, query, params)
            return self.answer(404, "not found\n", "text/plain")
        except Exception as e:  # a refusal the test reads
            traceback.print_exc()
            return self.answer(400, f"refused: {e!r}\n", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode()
        url = urllib.parse.urlsplit(self.path)
        try:
            if hasattr(self.provider, "post"):
                return self.provider.post(self, url.path, dict(urllib.parse.parse_qsl(body)))
            return self.answer(404, "not found\n", "text/plain")
        except Exception as e:
            traceback.print_exc()
            return self.answer(400, f"refused: {e!r}\n", "text/plain")


def serve(provider, port, port_file):
    Handler.provider = provider
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    provider.base = f"http://127.0.0.1:{server.server_address[1]}"
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        import os
        os.replace(port_file + ".tmp", port_file)
    server.serve_forever()
