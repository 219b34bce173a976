#!/usr/bin/env python3
"""Stand-in for a notebook or editor server: start-notebook.py, jupyter and the editor entry point
of the local demo and test image. Python 3 standard library only.

Arguments understood (anything else is ignored, like a real server would
accept many options):
  --ServerApp.base_url=/_/12/   (also --NotebookApp.base_url=, --base-url=,
                                 --base_url=, --server-base-path=)  default "/"
  --port=8888  (also --ServerApp.port=)                    default 8888
  --ip=0.0.0.0 (also --ServerApp.ip=)                      default 0.0.0.0
  --NotebookApp.token=SECRET (also --ServerApp.token=)     default $JUPYTER_TOKEN
Environment: STANDIN_BASE_URL / STANDIN_PORT override the defaults; JUPYTER_TOKEN is the token,
as for Jupyter.

Token: when the token is not empty, every request under {base} must carry it, as Jupyter accepts
it ("Authorization: token SECRET", or ?token=SECRET); anything else gets 403. The echo never
shows the Authorization field's value.

Started as "openvscode-server" (the editor image's layout), it takes its token as the editor does
instead: from the file named by --connection-token-file FILE (a trailing line end dropped; only
0-9 A-Z a-z _ - allowed, else it exits with status 1), from --connection-token=SECRET, none with
--without-connection-token (given together with a token: exit 1), and a random one when nothing
is said. Requests must then carry it as the cookie vscode-tkn or the query parameter tkn; anything
else gets 403. The echo never shows that cookie's value.

Behaviour:
  GET  {base}                      200, JSON describing the request
  GET  {base}<anything>            200, same (path, query, headers echoed)
  POST/PUT {base}<anything>        200, JSON incl. the request body (echo)
  GET  {base} without trailing /   301 to base with slash
  any path outside {base}          404
  WebSocket upgrade under {base}   RFC 6455 echo: text/binary frames are sent
                                   back unchanged, ping -> pong, close -> close
  GET  {base}api/status            200 {"ok": true, ...} (readiness probe)
  GET  {base}... from a browser      (Accept: text/html) a small page that says it is a demo
                                   stand-in and echoes a message over a WebSocket
SIGTERM/SIGINT end the server at once (it may run as PID 1 in a container,
where default signal dispositions are ignored).
"""
import base64
import hashlib
import hmac
import http.server
import json
import os
import re
import secrets
import signal
import socketserver
import struct
import sys

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

DEMO_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>tessivar demo environment</title></head>
<body>
<h1>Demo environment</h1>
<p>This is the tessivar demo stand-in, not a real notebook: it serves this page under
<code>@BASE@</code> and echoes WebSocket messages, so the portal's relay can be tried without a
registry.</p>
<p><input id="m" value="hello"> <button id="b">send over WebSocket</button></p>
<pre id="log"></pre>
<script>
const log = (t) => { document.getElementById("log").textContent += t + "\\n"; };
const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "@BASE@api/echo";
const ws = new WebSocket(url);
ws.onopen = () => log("connected to " + url);
ws.onmessage = (e) => log("echo: " + e.data);
ws.onclose = () => log("closed");
document.getElementById("b").onclick = () => ws.send(document.getElementById("m").value);
</script>
</body></html>
"""


def parse_args(argv):
    base = os.environ.get("STANDIN_BASE_URL", "/")
    port = int(os.environ.get("STANDIN_PORT", "8888"))
    ip = "0.0.0.0"
    token = os.environ.get("JUPYTER_TOKEN", "")
    for a in argv:
        if "=" not in a:
            continue
        k, v = a.split("=", 1)
        k = k.lstrip("-")
        if k in ("ServerApp.base_url", "NotebookApp.base_url", "base-url", "base_url",
                 "server-base-path"):
            base = v
        elif k in ("port", "ServerApp.port", "NotebookApp.port"):
            port = int(v)
        elif k in ("ip", "ServerApp.ip", "NotebookApp.ip"):
            ip = v
        elif k in ("ServerApp.token", "NotebookApp.token"):
            token = v.strip("'")
    if not base.startswith("/"):
        base = "/" + base
    if not base.endswith("/"):
        base += "/"
    return base, port, ip, token


EDITOR = os.path.basename(sys.argv[0]) == "openvscode-server"
EDITOR_COOKIE = "vscode-tkn"


def editor_token(argv):
    """The editor's connection token from its arguments, or exit as the editor would."""
    without = "--without-connection-token" in argv
    token = None
    for i, a in enumerate(argv):
        if a == "--connection-token-file" or a.startswith("--connection-token-file="):
            path = a.split("=", 1)[1] if "=" in a else (argv[i + 1] if i + 1 < len(argv) else "")
            try:
                with open(path, encoding="utf-8") as f:
                    token = re.sub(r"\r?\n$", "", f.read())
            except OSError as e:
                sys.exit("Unable to read the connection token file at '%s': %s" % (path, e))
        elif a.startswith("--connection-token="):
            token = a.split("=", 1)[1]
    if without:
        if token is not None:
            sys.exit("Please do not use the argument '--connection-token' or '--connection-token-file' "
                     "at the same time as '--without-connection-token'.")
        return ""
    if token is None:
        return secrets.token_hex(16)
    if not re.fullmatch(r"[0-9A-Za-z_-]+", token):
        sys.exit("The connection token does not adhere to the characters 0-9, a-z, A-Z, _, or -.")
    return token


BASE, PORT, IP, TOKEN = parse_args(sys.argv[1:])
if EDITOR:
    TOKEN = editor_token(sys.argv[1:])


def cookie_value(handler, name):
    for field in handler.headers.get_all("Cookie", []):
        for pair in field.split(";"):
            k, _, v = pair.strip().partition("=")
            if k == name:
                return v
    return ""


def authorized(handler):
    if not TOKEN:
        return True
    if EDITOR:
        query = handler.path.split("?", 1)[1] if "?" in handler.path else ""
        given = next((p[4:] for p in query.split("&") if p.startswith("tkn=")), "")
        if not hmac.compare_digest(given.encode(), TOKEN.encode()):
            given = cookie_value(handler, EDITOR_COOKIE)
        return hmac.compare_digest(given.encode(), TOKEN.encode())
    given = handler.headers.get("Authorization", "")
    if given.lower().startswith("token "):
        given = given[6:].strip()
    else:
        query = handler.path.split("?", 1)[1] if "?" in handler.path else ""
        given = next((p[6:] for p in query.split("&") if p.startswith("token=")), "")
    return hmac.compare_digest(given.encode(), TOKEN.encode())


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    return buf


def ws_send(sock, opcode, payload):
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    sock.sendall(head + payload)  # server frames are never masked


def ws_echo_loop(sock):
    while True:
        b1, b2 = recv_exact(sock, 2)
        opcode = b1 & 0x0F
        masked = b2 & 0x80
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", recv_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", recv_exact(sock, 8))[0]
        mask = recv_exact(sock, 4) if masked else b"\0\0\0\0"
        data = bytearray(recv_exact(sock, n))
        for i in range(n):
            data[i] ^= mask[i % 4]
        data = bytes(data)
        if opcode == 0x8:  # close: echo the status code back, then stop
            ws_send(sock, 0x8, data[:2])
            return
        if opcode == 0x9:  # ping
            ws_send(sock, 0xA, data)
        elif opcode in (0x0, 0x1, 0x2):  # continuation/text/binary: echo
            ws_send(sock, opcode, data)
        # pong (0xA) and anything else: ignore


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "NotebookStandin/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("standin: %s %s\n" % (self.address_string(), fmt % args))

    def _reply(self, code, obj, extra_headers=()):
        body = (json.dumps(obj, indent=1) + "\n").encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _route(self):
        path = self.path.split("?", 1)[0]
        if path + "/" == BASE:
            self._reply(301, {"redirect": BASE}, [("Location", BASE)])
            return
        if not path.startswith(BASE):
            self._reply(404, {"error": "not under base_url", "base_url": BASE, "path": path})
            return
        if not authorized(self):
            self._reply(403, {"error": "a token is required"})
            return
        if self.headers.get("Upgrade", "").lower() == "websocket":
            key = self.headers.get("Sec-WebSocket-Key", "")
            if not key:
                self._reply(400, {"error": "missing Sec-WebSocket-Key"})
                return
            accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept)
            self.end_headers()
            self.wfile.flush()
            try:
                ws_echo_loop(self.connection)
            except (ConnectionError, OSError, ValueError):
                pass
            self.close_connection = True
            return
        if self.command == "GET" and "text/html" in self.headers.get("Accept", ""):
            body = DEMO_PAGE.replace("@BASE@", BASE).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        self._reply(200, {
            "ok": True,
            "server": "notebook-standin",
            "base_url": BASE,
            "method": self.command,
            "path": self.path,
            "headers": {k: ("(given)" if k.lower() == "authorization" else
                            re.sub(EDITOR_COOKIE + r"=[^;]*", EDITOR_COOKIE + "=(given)", v)
                            if k.lower() == "cookie" else v)
                        for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "hostname": os.uname().nodename,
        })

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _route


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: os._exit(0))
    srv = Server((IP, PORT), Handler)
    sys.stderr.write("standin: serving %s on %s:%d\n" % (BASE, IP, PORT))
    sys.stderr.flush()
    srv.serve_forever()


if __name__ == "__main__":
    main()
