"""What the integration scripts share to drive the real portal: the pass/fail counter, a free
loopback port, the portal program as a child process with its own log, and waiting on a condition.

The scripts are run as `python3 path/to/script.py ...`, so each puts this folder on sys.path before
importing this module. Back-end specifics (the Docker socket, Slurm's queue, the swarm's services)
stay with the scripts that need them."""
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time

COOKIE = "user=anonymous"


class Checks:
    """Counts and prints checks; summary() prints the "N passed, N failed" line the runs are read by."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, what, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print(("ok   " if ok else "FAIL ") + what + ("" if ok else f": {detail}"), flush=True)
        return ok

    def summary(self):
        """Prints the counts; the exit status: 0 only when checks ran and none failed."""
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def page_and_websocket(checks, portal, env_id, what):
    """Checks an environment of the tests' echo image through the portal: a page (its path, query and
    the browser's Host header relayed) and a WebSocket. Asked at once, even while the server may still
    be starting: the portal holds the request until the server answers, so the answer is the page,
    never a 502."""
    base = f"/_/{env_id}/"
    status, body = portal.request("GET", base + "api/status?since=1")
    if checks.check(f"{what}: a page through {base}", status == 200, f"{status} {body[:200]}"):
        echo = json.loads(body)
        checks.check(f"{what}: path and query relayed", echo.get("path") == base + "api/status?since=1",
                     echo.get("path"))
        checks.check(f"{what}: the browser's Host header kept",
                     echo["headers"].get("Host") == f"127.0.0.1:{portal.port}", echo["headers"])
    ws_echo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "docker", "ws_echo.py")
    ws = subprocess.run([sys.executable, ws_echo, "127.0.0.1", str(portal.port), base + "api/kernels/k/channels",
                         COOKIE], capture_output=True, text=True, timeout=30)
    checks.check(f"{what}: a WebSocket through {base}", ws.returncode == 0, ws.stdout + ws.stderr)


# The tests' own Slurm cluster (scripts/infra/start-slurm.sh): its folder holds slurm.conf, the
# daemons' pid files and bin/, the stand-ins (apptainer) that must come first on the PATH.
SLURM_DIR = os.environ.get("SLURM_DIR", os.path.join(os.environ.get("INFRA_DIR", "/tmp/tessivar-infra"), "tslurm"))


def use_test_cluster():
    """Points this process, the Slurm commands it runs and the portals it starts (their jobs inherit
    both) at the tests' own cluster: its configuration, and its stand-ins first on the PATH."""
    os.environ["SLURM_CONF"] = os.path.join(SLURM_DIR, "slurm.conf")
    os.environ["PATH"] = os.path.join(SLURM_DIR, "bin") + ":" + os.environ["PATH"]


def wait_until(condition, seconds, step=0.1):
    """True as soon as condition() is; after `seconds`, whatever a last call answers."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


class Portal:
    """The portal program on a free loopback port, its output in a log file.

    `args` follow the address and directory options (a back end's flags, -verbose, limits); `env`
    replaces the environment the program inherits; `cwd` is its working directory (Slurm jobs write
    their output files there). The log is named after the port in `state` unless `log_name` gives a
    path; `append` keeps what an earlier portal wrote to the same log. With `wait`, the constructor
    returns once the port accepts connections and raises RuntimeError (with the log's tail) when the
    program ends or does not listen within `start_seconds`."""

    def __init__(self, binary, data, state, args=(), env=None, log_name=None, wait=True, cwd=None,
                 append=False, request_timeout=30, start_seconds=60):
        self.port = free_port()
        self.request_timeout = request_timeout
        self.log_path = os.path.join(state if log_name is None else os.path.dirname(log_name),
                                     log_name or f"portal-{self.port}.log")
        self.log = open(self.log_path, "a" if append else "w")
        self.proc = subprocess.Popen(
            [binary, "-address", f"127.0.0.1:{self.port}", "-app-data", data + "/", "-app-state", state + "/",
             "-app-config", state + "/", *args],
            stdout=self.log, stderr=subprocess.STDOUT, env=env or os.environ.copy(), cwd=cwd)
        if wait:
            self.wait_ready(start_seconds)

    def wait_ready(self, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("portal ended at start: " + self.text()[-2000:])
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("portal did not start: " + self.text()[-2000:])

    def exchange(self, method, path, body=None, cookie=COOKIE, timeout=None):
        """(status, body, notice): the notice is the "msg" cookie a form post leaves for the next page."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout or self.request_timeout)
        headers = {"Cookie": cookie} if cookie else {}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read().decode("utf-8", "replace")
        notice = ""
        for name, value in r.getheaders():
            if name.lower() == "set-cookie" and value.startswith("msg="):
                notice = value[4:].split(";")[0].strip('"')
        c.close()
        return r.status, data, notice

    def request(self, method, path, body=None, cookie=COOKIE, timeout=None):
        """(status, body)."""
        return self.exchange(method, path, body, cookie, timeout)[:2]

    def status(self, env_id):
        return self.request("GET", f"/environments/{env_id}?k=status")[1].strip()

    def wait_status(self, env_id, want, seconds=120):
        """The statuses seen, in order without repeats, until `want` or for `seconds`."""
        seen = []
        deadline = time.time() + seconds
        while time.time() < deadline:
            s = self.status(env_id)
            if not seen or seen[-1] != s:
                seen.append(s)
            if s == want:
                break
            time.sleep(0.05)
        return seen

    def reaches(self, env_id, want, seconds=120):
        """Whether the environment shows `want` within `seconds`."""
        return self.wait_status(env_id, want, seconds)[-1:] == [want]

    def ids(self):
        """The signed-in user's environment IDs on the listing page, in page order."""
        listing = self.request("GET", "/environments")[1]
        return [int(m) for m in re.findall(r"\{(\d+) anonymous ", listing)]

    def listing(self):
        """{id: status} of the user's environments that are not killed."""
        body = self.request("GET", "/environments")[1]
        return {int(i): s for i, s in re.findall(r"\{(\d+) anonymous \S+ (\S+) ", body)}

    def metric(self, name):
        body = self.request("GET", "/metrics", cookie=None)[1]
        m = re.search(r"^" + re.escape(name) + r"(\{[^}]*\})? (-?\d+)$", body, re.M)
        return int(m.group(2)) if m else None

    def text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """Kills the program (no clean shutdown: what a crash leaves is what the next start reads)."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()

    kill = stop
