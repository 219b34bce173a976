#!/usr/bin/env python3
"""What another site and an environment cannot do, through the real portal on the Docker back end:
cross_site_test.py TESSIVAR_BINARY DATA_DIR

  1. a cross-site launch and a cross-site GET of /environments/{id}/delete (a link, an <img>) are
     refused with 403 and change nothing; the same requests from the portal's own page work;
  2. the environment (the stand-in server echoes what it receives) never sees the portal's cookies,
     while its own cookies reach it; a cross-site write to it is refused;
  3. the portal's pages carry the protective fields; a bare-LF request and an unclear transfer
     coding are answered at once (400, 501).
Prints "N passed, N failed" at the end; exit status 0 only when every check passed."""
import http.client
import json
import os
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import portal_test as pt  # noqa: E402  (shares the portal and daemon helpers; reads the same arguments)

check = pt.check


def request(portal, method, path, headers, body=None):
    c = http.client.HTTPConnection("127.0.0.1", portal.port, timeout=30)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read().decode("utf-8", "replace")
    c.close()
    return r.status, dict(r.getheaders()), data


def raw(portal, data):
    s = socket.create_connection(("127.0.0.1", portal.port), timeout=10)
    s.sendall(data)
    got = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    except socket.timeout:
        pass
    s.close()
    return got.decode("latin-1")


def run(state):
    portal = pt.Portal(state)
    host = f"127.0.0.1:{portal.port}"
    signed_in = {"Cookie": pt.COOKIE}
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    launch_body = "flavor=jupyter%2Fscipy&allocation=tiny"
    try:
        status, _, body = request(portal, "POST", "/environments",
                                  {**signed_in, **form, "Sec-Fetch-Site": "cross-site"}, launch_body)
        check("a cross-site launch is refused", status == 403, (status, body))
        status, _, body = request(portal, "POST", "/environments",
                                  {**signed_in, **form, "Origin": "http://evil.example"}, launch_body)
        check("a launch from another Origin is refused", status == 403, (status, body))
        listing = portal.request("GET", "/environments")[1]
        check("nothing was launched", "anonymous" not in listing, listing)

        status, _, _ = request(portal, "POST", "/environments",
                               {**signed_in, **form, "Sec-Fetch-Site": "same-origin", "Origin": "http://" + host},
                               launch_body)
        check("a launch from the portal's page works", status == 303, status)
        ids = portal.ids()
        env_id = ids[-1] if ids else 0
        seen = portal.wait_status(env_id, "running")
        check("the environment runs", seen[-1] == "running", seen)
        cid = pt.container_of(env_id)
        if cid:
            pt.mine.append(cid)

        base = f"/_/{env_id}/"
        status, body = 0, ""
        for _ in range(100):
            status, _, body = request(portal, "GET", base + "api/status",
                                      {"Cookie": "user=anonymous; _xsrf=abc; msg=notice"})
            if status == 200:
                break
            time.sleep(0.1)
        if check("a page through the relay", status == 200, (status, body[:200])):
            cookie = json.loads(body)["headers"].get("Cookie", "")
            check("the environment sees its own cookie and none of the portal's", cookie == "_xsrf=abc", cookie)
        status, _, body = request(portal, "POST", base + "api/contents",
                                  {**signed_in, "Sec-Fetch-Site": "cross-site", "Content-Type": "text/plain"}, "x")
        check("a cross-site write to the environment is refused", status == 403, (status, body))
        status, _, body = request(portal, "POST", base + "api/contents",
                                  {**signed_in, "Origin": "http://" + host, "Content-Type": "text/plain"}, "x")
        check("a same-origin write reaches it", status == 200, (status, body[:200]))

        status, headers, _ = request(portal, "GET", "/", signed_in)
        check("the start page carries its policy",
              status == 200 and headers.get("Content-Security-Policy") == "default-src 'self'; frame-ancestors 'none'"
              and headers.get("Cache-Control") == "no-store" and headers.get("X-Content-Type-Options") == "nosniff",
              headers)
        status, headers, _ = request(portal, "GET", base + "api/status", signed_in)
        check("relayed answers are the environment's own", "Content-Security-Policy" not in headers, headers)

        answer = raw(portal, f"GET / HTTP/1.1\nHost: {host}\n\n".encode())
        check("a bare-LF request is answered 400 at once", answer.startswith("HTTP/1.1 400 "), answer[:80])
        answer = raw(portal, f"POST {base}x HTTP/1.1\r\nHost: {host}\r\nCookie: {pt.COOKIE}\r\n"
                             "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n".encode())
        check("an unclear transfer coding is answered 501", answer.startswith("HTTP/1.1 501 "), answer[:80])

        status, _, _ = request(portal, "GET", f"/environments/{env_id}/delete", {**signed_in, "Sec-Fetch-Site": "cross-site"})
        check("a cross-site deletion link is refused", status == 403, status)
        check("the environment still runs", portal.status(env_id) == "running", portal.status(env_id))
        status, _, _ = request(portal, "GET", f"/environments/{env_id}/delete", {**signed_in, "Sec-Fetch-Site": "same-origin"})
        check("the portal's own deletion works", status == 303, status)
        seen = portal.wait_status(env_id, "killed")
        check("deletion reaches killed", seen[-1] == "killed", seen)
    finally:
        portal.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="tessivar-crosssite-") as state:
        pt.seed_state(state)
        try:
            run(state)
        finally:
            for cid in pt.mine:
                pt.daemon("DELETE", f"/containers/{cid}?force=1")
    return pt.checks.summary()


if __name__ == "__main__":
    sys.exit(main())
