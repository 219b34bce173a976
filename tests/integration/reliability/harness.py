"""What the reliability checks share: the real portal as a child process, the real Docker daemon
over its socket, and a state directory seeded so that this run's environments never collide with
anyone else's on a shared daemon.

Every container a run makes carries an ID of its own range (seeded above every label the daemon
has seen), so a run touches only its own containers and removes them all at the end."""
import http.client
import json
import os
import random
import re
import socket
import subprocess
import sys
import time
from urllib.parse import quote

DAEMON = os.environ.get("DOCKER_HOST", "unix:///var/run/docker.sock")
assert DAEMON.startswith("unix://"), "the checks talk to a local daemon socket"
DAEMON_SOCK = DAEMON[len("unix://"):]
API = "/v" + os.environ.setdefault("DOCKER_API_VERSION", "1.41")
COOKIE = "user=anonymous"
ORDER = ["enqueued", "creating", "running", "expunged", "deleting", "killed"]
RANK = {s: i for i, s in enumerate(ORDER)}


class Checks:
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
        print(f"{self.passed} passed, {self.failed} failed", flush=True)
        return 0 if self.failed == 0 and self.passed > 0 else 1


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("docker", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def daemon(method, path):
    c = UnixConnection(DAEMON_SOCK)
    c.request(method, API + path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, (json.loads(body) if body.strip() else None)


def labelled(all_containers):
    q = ("all=1&" if all_containers else "") + "filters=" + quote(json.dumps({"label": ["tessivar.id"]}), safe="")
    return daemon("GET", "/containers/json?" + q)[1] or []


def label_id(c):
    v = c["Labels"].get("tessivar.id", "")
    return int(v) if v.isdigit() else None


class IDRange:
    """The IDs this run may use: from a floor above every label on the daemon."""

    def __init__(self):
        highest = max([label_id(c) or 0 for c in labelled(True)] + [0])
        self.floor = highest + 1_000_000 + random.randrange(1_000_000)

    def mine(self, env_id):
        return env_id is not None and env_id > self.floor

    def running(self, state=None):
        """{id: container id} of this run's running containers. With `state`, only those whose ID is
        one of the signed-in user's records in that state file: on a daemon shared with other runs,
        a run seeded from the labels it saw may take the IDs right above this one's."""
        known = None
        if state is not None:
            known = {r["ID"] for r in read_state(state) if r["User"] == "anonymous"}
        return {label_id(c): c["Id"] for c in labelled(False)
                if self.mine(label_id(c)) and (known is None or label_id(c) in known)}

    def remove_all(self, state=None):
        """Removes this run's containers, running or not (with `state`: as running() tells them)."""
        known = None
        if state is not None:
            try:
                known = {r["ID"] for r in read_state(state) if r["User"] == "anonymous"}
            except (OSError, ValueError):
                known = None
        for c in labelled(True):
            if self.mine(label_id(c)) and (known is None or label_id(c) in known):
                daemon("DELETE", f"/containers/{c['Id']}?force=1")


def foreign_records(ids, known):
    """Records for running labelled containers that are not this run's and not in `known`: without
    them the portal's start-up rebuild would stop at a container it has no record of."""
    out = []
    for c in labelled(False):
        i = label_id(c)
        if i is not None and not ids.mine(i) and i not in known:
            out.append({"ID": i, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "running",
                        "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    return out


def seed_state(state, ids):
    records = foreign_records(ids, set())
    # The ID counter continues above the highest stored ID, so this run's IDs start above the floor.
    records.append({"ID": ids.floor, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "killed",
                    "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(records, f)


def add_foreign(state, ids):
    """Before a restart: adds records for foreign containers that appeared meanwhile."""
    path = os.path.join(state, "tessivar.db.json")
    with open(path) as f:
        records = json.load(f)
    extra = foreign_records(ids, {r["ID"] for r in records})
    if extra:
        with open(path, "w") as f:
            json.dump(records + extra, f)
    return len(extra)


def start_portal(binary, data, state, ids, args, log_name, attempts=5):
    """Starts the portal on a state file that another run's containers may outpace: a labelled
    container that appears on the shared daemon between the seeding and the portal's own listing
    ends its start ("environment with id N not found"); that N is someone else's, so the record is
    added and the start tried again. Any other failure is raised."""
    for attempt in range(attempts):
        add_foreign(state, ids)
        try:
            return Portal(binary, data, state, args, log_name=log_name)
        except RuntimeError as e:
            m = re.search(r"environment with id (\d+) not found", str(e))
            if not m or ids.mine(int(m.group(1))) or attempt == attempts - 1:
                raise
            log(f"another run's container {m.group(1)} appeared during the start; starting again")
            time.sleep(0.5)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Portal:
    def __init__(self, binary, data, state, args=(), env=None, log_name=None, wait=True):
        self.port = free_port()
        self.log_path = os.path.join(state if log_name is None else os.path.dirname(log_name),
                                     log_name or f"portal-{self.port}.log")
        self.log = open(self.log_path, "a")
        self.proc = subprocess.Popen(
            [binary, "-address", f"127.0.0.1:{self.port}", "-app-data", data + "/", "-app-state", state + "/",
             "-app-config", state + "/", *args],
            stdout=self.log, stderr=subprocess.STDOUT, env=env or os.environ.copy())
        if wait:
            self.wait_ready()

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

    def request(self, method, path, body=None, cookie=COOKIE, timeout=180):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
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

    def launch(self, allocation="tiny"):
        """(status, notice) of a launch form post."""
        status, _, notice = self.request("POST", "/environments", f"flavor=jupyter%2Fscipy&allocation={allocation}")
        return status, notice

    def delete(self, env_id):
        status, _, notice = self.request("POST", f"/environments/{env_id}/delete")
        return status, notice

    def listing(self):
        """{id: status} of the user's environments that are not killed."""
        body = self.request("GET", "/environments")[1]
        return {int(i): s for i, s in re.findall(r"\{(\d+) anonymous \S+ (\S+) ", body)}

    def status(self, env_id):
        return self.request("GET", f"/environments/{env_id}?k=status")[1].strip()

    def metric(self, name):
        body = self.request("GET", "/metrics", cookie=None)[1]
        m = re.search(r"^" + re.escape(name) + r"(\{[^}]*\})? (-?\d+)$", body, re.M)
        return int(m.group(2)) if m else None

    def wait_status(self, env_id, want, seconds=120):
        deadline = time.time() + seconds
        s = ""
        while time.time() < deadline:
            s = self.status(env_id)
            if s == want:
                return True
            time.sleep(0.05)
        return False

    def text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def read_state(state):
    """The state file's records as {id: record}, or raises when it is not one complete document."""
    with open(os.path.join(state, "tessivar.db.json"), "rb") as f:
        raw = f.read()
    records = json.loads(raw)  # a cut-short or mixed document does not parse
    if not isinstance(records, list):
        raise ValueError("not a list")
    return records


def wait_until(condition, seconds, step=0.1):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)
