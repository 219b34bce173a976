#!/usr/bin/env python3
"""Lifetimes that follow use, on the whole portal (Slurm back end, whose jobs run Debian's real
Jupyter Notebook server through the apptainer stand-in):
    portal_test.py TESSIVAR_BINARY DATA_DIR

  1. "Keep running" (-expiry 1h -max-lifetime 1h0m5s): the new Expiry is in the state file with the
     first one kept as OriginalExpiry, a second press stops at the cap with its notice; after a
     restart the portal shows the same expiry and still reaches the server (its secret is kept).
  2. Idle stop (-idle-stop 30s): a kernel busy for 60 s with no browser connected is not stopped;
     once it is done, a tab that only polls the start page (the page, the status, the probe the
     page sends through the relay) does not keep it: it is removed with the reason "idle", shown
     in the log, the metric and on the start page.
Prints "N passed, N failed" at the end; exit status 0 only when every check passed."""
import base64
import calendar
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import http.client

BIN, DATA = (os.path.abspath(a) for a in sys.argv[1:3])
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import portal_driver  # noqa: E402
from portal_driver import COOKIE, Checks, wait_until  # noqa: E402

SLURM_DIR = portal_driver.SLURM_DIR
portal_driver.use_test_cluster()

checks = Checks()
check = checks.check
IDLE = 30
BUSY = 60
ARGS = ["-slurm", "-verbose", "-expiry", "1h", "-max-lifetime", "1h0m5s", "-idle-stop", f"{IDLE}s"]


class Portal(portal_driver.Portal):
    def __init__(self, state, append=False):
        super().__init__(BIN, DATA, state, ARGS, cwd=state, log_name=os.path.join(state, "portal.log"),
                         append=append)


def stored(state, env_id):
    with open(os.path.join(state, "tessivar.db.json")) as f:
        return next((r for r in json.load(f) if r["ID"] == env_id), {})


def rfc3339(text):
    """Seconds since the epoch of one of the state file's times, with the fraction it carries."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)", text)
    if not m:
        return None
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    offset = (1 if zone[0] == "+" else -1) * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return calendar.timegm(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")) - offset + float(m.group(2) or 0)


def server_answers(portal, env_id, seconds=120):
    return wait_until(lambda: portal.request("GET", f"/_/{env_id}/api/status")[0] == 200, seconds, 0.2)


def text_frames(data):
    """The JSON messages of the whole server frames at the start of `data`, and the rest of it."""
    messages = []
    while len(data) >= 2:
        length, at = data[1] & 0x7F, 2
        if length == 126:
            if len(data) < 4:
                break
            length, at = struct.unpack("!H", data[2:4])[0], 4
        elif length == 127:
            if len(data) < 10:
                break
            length, at = struct.unpack("!Q", data[2:10])[0], 10
        if len(data) < at + length:
            break
        if data[0] & 0x0F == 0x1:
            messages.append(json.loads(data[at:at + length]))
        data = data[at + length:]
    return messages, data


class Kernel:
    """A kernel made through the portal, driven over its WebSocket channels like a browser."""

    def __init__(self, portal, env_id):
        self.port, self.base = portal.port, f"/_/{env_id}/"
        status, page, headers = self.http("GET", "tree")
        found = [re.match(r"_xsrf=([^;]+)", v) for k, v in headers if k.lower() == "set-cookie"]
        found = [m.group(1) for m in found if m]
        check("the tree page answers through the portal with its _xsrf cookie", status == 200 and found, status)
        self.xsrf = found[0] if found else ""
        status, body, _ = self.http("POST", "api/kernels", json.dumps({"name": "python3"}).encode())
        check("a kernel is made through the portal", status == 201, status)
        self.id = json.loads(body)["id"]

    def replace(self):
        """Shuts the kernel down and starts another in its place, as a person restarts a stuck one."""
        self.http("DELETE", f"api/kernels/{self.id}")
        status, body, _ = self.http("POST", "api/kernels", json.dumps({"name": "python3"}).encode())
        self.id = json.loads(body)["id"] if status == 201 else self.id
        return status == 201

    def cookie(self):
        return f"{COOKIE}; _xsrf={self.xsrf}" if getattr(self, "xsrf", None) else COOKIE

    def http(self, method, path, body=None, probe=False):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Cookie": self.cookie(), "Host": f"127.0.0.1:{self.port}"}
        if probe:  # a check of the state, which the relay does not count as use
            headers["X-Portal-Probe"] = "1"
        if getattr(self, "xsrf", None):
            headers["X-XSRFToken"] = self.xsrf
        if body is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, self.base + path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data, r.getheaders()

    def state(self):
        """The kernel's execution_state as the server reads it (asked without counting as use by
        the portal or by the server)."""
        status, body, _ = self.http("GET", "api/kernels?no_track_activity=1", probe=True)
        if status != 200:
            return f"HTTP {status}"
        return next((k.get("execution_state") for k in json.loads(body) if k.get("id") == self.id), "gone")

    @staticmethod
    def send(s, session, msg_type, content):
        """Sends one message on the shell channel as a masked WebSocket frame; its msg_id."""
        msg_id = uuid.uuid4().hex
        payload = json.dumps({
            "header": {"msg_id": msg_id, "msg_type": msg_type, "session": session, "username": "test",
                       "version": "5.3", "date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())},
            "parent_header": {}, "metadata": {}, "channel": "shell", "buffers": [],
            "content": content}).encode()
        mask = os.urandom(4)
        frame = bytes([0x81, 0x80 | 127]) + struct.pack("!Q", len(payload)) + mask
        s.sendall(frame + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        return msg_id

    def open_channels(self, session):
        """The kernel's WebSocket through the portal, or None when the upgrade was refused."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall((f"GET {self.base}api/kernels/{self.id}/channels?session_id={session} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{self.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
                   f"Origin: http://127.0.0.1:{self.port}\r\nCookie: {self.cookie()}\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(1)
            if not chunk:
                break
            head += chunk
        if not check("the kernel's WebSocket opens through the portal", head.startswith(b"HTTP/1.1 101"), head[:200]):
            s.close()
            return None
        return s

    def settles(self, s, session, readings, seconds):
        """Whether the server reads the kernel idle twice, 0.5 s apart, within `seconds`.

        A person runs a cell once the page has settled, not within the same millisecond as the
        socket opens. On opening, the server asks the kernel for its info on the shell and the
        control channel; the control channel has a thread of its own, so its "idle" can reach the
        server after the "busy" of a cell sent at once, and the server then reads a busy kernel as
        idle. Like a notebook front end, the client asks the kernel for its info every 5 s while
        the server has not read it idle: a status the kernel published before the server's
        subscription to it took hold is lost, and the kernel reads "starting" until its next
        message. Each ask is use of the environment, as a tab's is, so the wait cannot outlast
        the idle bound."""
        def idle_twice():
            readings.append(self.state())
            if readings[-1] != "idle":
                return False
            time.sleep(0.5)
            readings.append(self.state())
            return readings[-1] == "idle"

        for _ in range(max(1, seconds // 5)):
            self.send(s, session, "kernel_info_request", {})
            if wait_until(idle_twice, 5, 0.2):
                return True
        return False

    def run_and_leave(self, code):
        """Sends `code` for execution, waits until the kernel says it is busy, and closes the socket.
        A kernel the server still reads as not idle after 30 s is replaced once: now and then a
        fresh notebook server never reads its first kernel's state (it stays "starting" whatever
        the kernel does), and a person would restart that kernel."""
        session = uuid.uuid4().hex
        readings = []
        s = self.open_channels(session)
        if s is None:
            return False
        settled = self.settles(s, session, readings, 30)
        if not settled:
            s.close()
            readings.append("(replaced)")
            s = self.open_channels(session) if self.replace() else None
            if s is None:
                return False
            settled = self.settles(s, session, readings, 60)
        if not check("the server reads the new kernel idle before the cell runs", settled,
                     f"read {', '.join(readings[-30:])}"):
            s.close()
            return False
        msg_id = self.send(s, session, "execute_request", {
            "code": code, "silent": False, "store_history": False, "user_expressions": {},
            "allow_stdin": False, "stop_on_error": True})
        busy = False
        deadline = time.time() + 60
        buffer = b""
        seen = []
        while time.time() < deadline and not busy:
            chunk = s.recv(65536)
            if not chunk:
                break
            buffer += chunk
            messages, buffer = text_frames(buffer)
            for m in messages:
                seen.append(f"{m.get('msg_type')}:{m.get('content', {}).get('execution_state', '')}")
                busy = busy or (m.get("msg_type") == "status" and m["content"].get("execution_state") == "busy"
                                and m.get("parent_header", {}).get("msg_id") == msg_id)
        s.close()
        return check("the kernel says it is busy with the cell, and the browser goes away", busy, seen[-20:])


def keep_running(state):
    portal = Portal(state)
    try:
        status, _ = portal.request("POST", "/environments", "flavor=jupyter%2Fscipy&allocation=tiny")
        ids = portal.ids()
        env_id = ids[-1] if ids else 0
        check("launched", status == 303 and env_id, (status, ids))
        check("the environment runs", portal.reaches(env_id, "running", 180), portal.status(env_id))
        check("its server answers through the portal", server_answers(portal, env_id), portal.text()[-1500:])
        first = stored(state, env_id)
        check("a fresh record has no OriginalExpiry", "OriginalExpiry" not in first, first)
        # A press within the first 5 s would move the expiry to now + 1h, short of the cap: the
        # press comes once the cap (launch + 1h0m5s) is the nearer of the two.
        time.sleep(max(0.0, rfc3339(first["Expiry"]) - 3600 + 5.5 - time.time()))

        status, _, notice = portal.exchange("POST", f"/environments/{env_id}/extend", "")
        after = stored(state, env_id)
        cap = rfc3339(first["Expiry"]) + 5  # launched at Expiry - 1h, longest 1h0m5s
        check("keep running answers 303 with its notice", status == 303 and "keeps running" in notice, (status, notice))
        check("the state file keeps the first expiry as OriginalExpiry",
              after.get("OriginalExpiry") == first["Expiry"], after)
        check("the new Expiry in the state file stops at the longest lifetime",
              abs(rfc3339(after["Expiry"]) - cap) < 1e-3, (first, after))
        status, _, notice = portal.exchange("POST", f"/environments/{env_id}/extend", "")
        check("a second press is refused at the cap", "longest lifetime" in notice, notice)
        check("and changes nothing", stored(state, env_id) == after, stored(state, env_id))
        other = portal.exchange("POST", f"/environments/{env_id}/extend", "", cookie="user=mallory")[0]
        check("someone else's press is refused", other in (401, 403), other)
        listing = portal.request("GET", f"/environments/{env_id}")[1]
    finally:
        portal.stop()

    portal = Portal(state, append=True)
    check("after a restart the API shows the same expiry",
          portal.request("GET", f"/environments/{env_id}")[1] == listing, (listing, portal.request("GET", f"/environments/{env_id}")))
    check("and the relay still reaches the server with its secret", server_answers(portal, env_id, 30),
          portal.text()[-1500:])
    return portal, env_id


def idle_evidence(portal, state):
    """What tells a wrong idle stop apart: the portal's asks of the server that got no answer and its
    stop, and the end of the job's own output (the notebook server's log)."""
    asks = [line for line in portal.text().splitlines()
            if "did not tell its use" in line or "stopping idle environment" in line]
    job_output = ""
    for name in sorted(os.listdir(state)):
        if name.startswith("slurm-") and name.endswith(".out"):
            with open(os.path.join(state, name), errors="replace") as f:
                lines = f.readlines()
            # A kernel restarted on new ports leaves the server's own watch of it on the old ones.
            restarts = [l for l in lines if "KernelRestarter" in l or "Kernel started" in l]
            job_output += f"--- {name}\n" + "".join(restarts[-6:]) + "".join(lines[-25:])
    return "\n".join(asks[-12:]) + "\n" + job_output


def idle_stop(portal, state, env_id):
    kernel = Kernel(portal, env_id)
    if not kernel.run_and_leave(f"import time; time.sleep({BUSY})"):
        return
    started = time.time()
    readings = []  # the server's own reading of the kernel while it runs, for a failure's evidence
    stop_polling = threading.Event()

    def tab():  # what an open start page sends, and nothing else
        while not stop_polling.is_set():
            if time.time() < started + IDLE + 20:
                readings.append(f"{time.time() - started:.0f}s {kernel.state()}")
            portal.request("GET", "/")
            portal.request("GET", f"/environments/{env_id}?k=status")
            c = http.client.HTTPConnection("127.0.0.1", portal.port, timeout=30)
            c.request("GET", f"/_/{env_id}/", headers={"Cookie": COOKIE, "X-Portal-Probe": "1"})
            c.getresponse().read()
            c.close()
            time.sleep(2)

    poller = threading.Thread(target=tab, daemon=True)
    poller.start()
    try:
        time.sleep(max(0, started + IDLE + 20 - time.time()))
        status = portal.status(env_id)
        check(f"a kernel busy for {BUSY} s keeps the environment past the {IDLE} s idle bound",
              status == "running", f"{status}\nthe server read the kernel: {', '.join(readings)}\n"
              f"{idle_evidence(portal, state)}")
        gone = wait_until(lambda: portal.status(env_id) != "running", BUSY + IDLE + 40, 0.5)
        took = time.time() - started
        check("once the kernel is done and only the start page polls, it is stopped",
              gone and took >= BUSY + IDLE - 5, (portal.status(env_id), round(took)))
        check("through the normal deletion: killed", portal.reaches(env_id, "killed", 60), portal.status(env_id))
    finally:
        stop_polling.set()
        poller.join(10)
    record = stored(state, env_id)
    check("the state file gives the reason", record.get("Reason") == "idle", record)
    log = portal.text()
    check("the log line gives the reason", re.search(
        rf"INFO stopping idle environment id={env_id} .*reason=idle", log) is not None, log[-2000:])
    metrics = portal.request("GET", "/metrics", cookie=None)[1]
    check("the metric counts it", re.search(r'^tessivar_removals_total\{reason="idle"\} 1$', metrics, re.M), metrics)
    page = portal.request("GET", "/")[1]
    check("the start page tells why it went", f'id="stopped-{env_id}" data-reason="idle"' in page, page[-1500:])


def main():
    taken = 0
    out = subprocess.run(["squeue", "-h", "--format=%k"], capture_output=True, text=True, timeout=60).stdout
    for m in re.finditer(r"tessivar\.id=(\d+)", out):
        taken = max(taken, int(m.group(1)))
    base = max(taken + 1, random.randrange(3000, 5000))
    with tempfile.TemporaryDirectory(prefix="tessivar-lifetime-test-") as state:
        with open(os.path.join(state, "tessivar.db.json"), "w") as f:
            json.dump([{"ID": base - 1, "User": "earlier", "Flavor": "jupyter/scipy", "Status": "killed",
                        "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}], f)
        portal = None
        try:
            portal, env_id = keep_running(state)
            idle_stop(portal, state, env_id)
        finally:
            if portal:
                portal.stop()
            out = subprocess.run(["squeue", "-h", "--format=%A,%k"], capture_output=True, text=True).stdout
            for line in out.splitlines():
                job, _, comment = line.partition(",")
                if comment == f"tessivar.id={base}":
                    subprocess.run(["scancel", job], check=False)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
