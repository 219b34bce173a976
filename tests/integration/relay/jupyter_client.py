#!/usr/bin/python3
"""Drives a real Jupyter Notebook server through the relay, as a browser would:
    jupyter_client.py HOST PORT BASE [COOKIE [CODE EXPECTED]]
loads the tree page (which sets the _xsrf cookie), creates a kernel through the REST API, opens the
kernel's WebSocket channels, executes 1+1 (or CODE), expects the result 2 (or EXPECTED, the
result's text/plain form), and deletes the kernel. COOKIE ("name=value", such as the portal's
sign-in cookie) goes with every request.
Standard library only. Exits non-zero with a message on the first thing that goes wrong."""
import base64
import http.client
import json
import os
import socket
import struct
import sys
import time
import uuid

HOST, PORT, BASE = sys.argv[1], int(sys.argv[2]), sys.argv[3]
SIGN_IN = sys.argv[4] if len(sys.argv) > 4 else ""
CODE, EXPECTED = (sys.argv[5], sys.argv[6]) if len(sys.argv) > 6 else ("1+1", "2")


def with_sign_in(cookie):
    return "; ".join(c for c in (SIGN_IN, cookie) if c)
# The name the browser used for the portal: the relay must hand it to Jupyter unchanged, or
# Jupyter's origin check refuses the WebSocket.
PORTAL = "portal.test:%d" % PORT


def fail(message):
    sys.exit("FAIL: " + message)


def request(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection(HOST, PORT, timeout=30)
    conn.putrequest(method, path, skip_host=True)
    conn.putheader("Host", PORTAL)
    headers = dict(headers or {})
    if SIGN_IN:
        headers["Cookie"] = with_sign_in(headers.get("Cookie", ""))
    for k, v in headers.items():
        conn.putheader(k, v)
    data = json.dumps(body).encode() if body is not None else b""
    if body is not None:
        conn.putheader("Content-Type", "application/json")
    conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data)
    response = conn.getresponse()
    payload = response.read()
    conn.close()
    return response, payload


# 1. The tree page, with its cookie.
response, page = request("GET", BASE + "tree")
if response.status != 200 or b"<title>Home" not in page:
    fail("tree page: %d %r" % (response.status, page[:200]))
xsrf = None
for name, value in response.getheaders():
    if name.lower() == "set-cookie" and value.startswith("_xsrf="):
        xsrf = value.split(";", 1)[0][len("_xsrf="):]
if not xsrf:
    fail("no _xsrf cookie on the tree page")
auth = {"Cookie": "_xsrf=" + xsrf, "X-XSRFToken": xsrf}
print("tree page OK (%d bytes)" % len(page))

# 2. A kernel through the REST API.
response, payload = request("POST", BASE + "api/kernels", {"name": "python3"}, auth)
if response.status != 201:
    fail("create kernel: %d %r" % (response.status, payload[:300]))
kernel = json.loads(payload)["id"]
print("kernel", kernel, "created")


# 3. The kernel's WebSocket channels.
def ws_connect(path):
    s = socket.create_connection((HOST, PORT), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://%s\r\nCookie: %s\r\n\r\n"
               % (path, PORTAL, key, PORTAL, with_sign_in(auth["Cookie"]))).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            fail("connection closed during the WebSocket handshake: %r" % head)
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        fail("WebSocket handshake refused: %r" % head)
    return s


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            fail("WebSocket closed by the relay")
        data += chunk
    return data


def ws_send_text(s, text):
    payload = text.encode()
    head = bytes([0x81])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    mask = os.urandom(4)
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def ws_recv_message(s):
    message, first_opcode = b"", None
    while True:
        b1, b2 = recv_exact(s, 2)
        opcode, n = b1 & 0x0F, b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", recv_exact(s, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", recv_exact(s, 8))[0]
        data = recv_exact(s, n)
        if opcode == 0x9:  # ping: answer and go on
            mask = os.urandom(4)
            s.sendall(bytes([0x8A, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
            continue
        if opcode == 0x8:
            fail("WebSocket closed by Jupyter: %r" % data)
        if opcode != 0x0:
            first_opcode = opcode
        message += data
        if b1 & 0x80:
            return first_opcode, message


session = uuid.uuid4().hex
ws = ws_connect(BASE + "api/kernels/%s/channels?session_id=%s" % (kernel, session))
print("WebSocket channels open")

msg_id = uuid.uuid4().hex
ws_send_text(ws, json.dumps({
    "header": {"msg_id": msg_id, "msg_type": "execute_request", "session": session, "username": "test",
               "version": "5.3", "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())},
    "parent_header": {}, "metadata": {}, "channel": "shell", "buffers": [],
    "content": {"code": CODE, "silent": False, "store_history": True, "user_expressions": {},
                "allow_stdin": False, "stop_on_error": True},
}))

# 4. The result comes back on the iopub channel.
deadline = time.time() + 90
result = None
while time.time() < deadline and result is None:
    opcode, raw = ws_recv_message(ws)
    if opcode != 0x1:
        continue  # binary frames carry buffers this test does not use
    msg = json.loads(raw)
    if msg.get("parent_header", {}).get("msg_id") != msg_id:
        continue
    if msg.get("msg_type") == "execute_result":
        result = msg["content"]["data"]["text/plain"]
    elif msg.get("msg_type") == "error":
        fail("execution error: %r" % msg["content"])
if result != EXPECTED:
    fail("expected %s, got %r" % (EXPECTED, result))
print(CODE, "=", result)
ws.close()

# 5. Clean up the kernel.
response, payload = request("DELETE", BASE + "api/kernels/" + kernel, None, auth)
if response.status != 204:
    fail("delete kernel: %d %r" % (response.status, payload[:200]))
print("kernel deleted; all OK")
