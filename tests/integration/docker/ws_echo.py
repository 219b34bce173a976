#!/usr/bin/env python3
"""WebSocket echo check: ws_echo.py HOST PORT PATH [COOKIE]
Does the RFC 6455 handshake, sends one masked text frame, expects the same
text back, sends a close frame.  Exit 0 on success.  Stdlib only."""
import base64, hashlib, os, socket, struct, sys

host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
cookie = f"Cookie: {sys.argv[4]}\r\n" if len(sys.argv) > 4 else ""
key = base64.b64encode(os.urandom(16)).decode()
s = socket.create_connection((host, port), timeout=10)
s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
           f"Sec-WebSocket-Version: 13\r\n{cookie}\r\n").encode())
resp = b""
while b"\r\n\r\n" not in resp:
    c = s.recv(1)
    if not c:
        sys.exit("connection closed during handshake: %r" % resp)
    resp += c
head = resp.decode()
want = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
assert head.startswith("HTTP/1.1 101"), head
assert want in head, head
msg = b"hello websocket"
mask = os.urandom(4)
s.sendall(bytes([0x81, 0x80 | len(msg)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(msg)))
b1, b2 = s.recv(2)
data = s.recv(b2 & 0x7F)
assert b1 == 0x81 and data == msg, (b1, data)
s.sendall(bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b"\x03\xe8")))
print("websocket echo OK:", data.decode())
