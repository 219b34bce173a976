#!/usr/bin/env python3
"""Attacks one portal build from one loopback address while users on another address use it.

    attack.py PORTAL_BINARY DATA_DIR [options]

Starts the portal (127.0.0.1, a free port, a fresh state directory), signs a user in, launches an
environment on the local Docker daemon (unless --no-relay) and then, from ATTACKER (127.0.0.2):

  hold    IDLE connections that send nothing and SLOW connections that send one byte of a head
          every few seconds, reopening the ones the portal closes (a few hundred a second), while
          /ping, the signed-in start page and a relayed request are timed from 127.0.0.1, each on a
          new connection (p50/p99; a request with no answer within 5 s counts as a failure);
  heads   HEADS connections each sending 63 KB of a head that never ends: the portal's RSS while
          they are held, and --after seconds (12) after they are gone;
  posts   POSTS unsigned requests announcing and sending 10 MiB bodies to /environments: the peak
          RSS while they are sent, and --after seconds later.

Prints one line per figure and, with --json FILE, writes them there. --max-p99 MS makes the exit
status 1 when a user's p99 during the hold is above MS or a request of theirs failed.
The attacker's connections are spread over several processes (a process may hold fewer
descriptors than the attack needs)."""
import argparse
import errno
import http.client
import json
import multiprocessing as mp
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

VICTIM = "127.0.0.1"
COOKIE = "user=anonymous"
PER_PROCESS = 4000
REOPEN_PER_SECOND = 400  # per attacker process; --reopen sets it


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def free_port():
    s = socket.socket()
    s.bind((VICTIM, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


# --- the attacker's processes -------------------------------------------------------------------

def open_socket(source, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Closed with a reset when the attack ends, so no TIME_WAIT keeps the source's ports.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.setblocking(False)
    try:
        s.bind((source, 0))
        err = s.connect_ex((VICTIM, port))
    except OSError as e:
        s.close()
        return None, e.errno
    if err not in (0, errno.EINPROGRESS):
        s.close()
        return None, err
    return s, 0


def attacker(mode, count, source, port, pad, stop, ready, reopen_rate):
    """mode: "idle" (send nothing), "slow" (a head's byte every 2 s), "head" (63 KB of an endless
    head, sent once). Holds `count` connections, reopening closed ones (idle and slow), until
    `stop` is set; sets `ready` once every connection was tried."""
    raise_nofile()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    socks = {}
    pending = {}  # fd -> bytes still to send
    poller = select.poll()
    prefix = b"GET / HTTP/1.1\r\nHost: portal\r\nX-Pad: "

    def add():
        s, err = open_socket(source, port)
        if s is None:
            return False
        socks[s.fileno()] = s
        poller.register(s.fileno(), select.POLLIN | select.POLLHUP | select.POLLERR)
        if mode == "head":
            pending[s.fileno()] = prefix + b"a" * pad
        elif mode == "slow":
            pending[s.fileno()] = b""
        return True

    def drop(fd):
        s = socks.pop(fd, None)
        pending.pop(fd, None)
        if s is not None:
            poller.unregister(fd)
            s.close()

    for _ in range(count):
        add()
    ready.set()
    slow_at = 0
    next_trickle = time.time() + 2
    reopen_budget = reopen_rate
    budget_at = time.time()
    while not stop.is_set():
        for fd, ev in poller.poll(100):
            s = socks.get(fd)
            if s is None:
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(fd)
        if mode == "head":
            for fd in list(pending):
                s = socks[fd]
                try:
                    n = s.send(pending[fd])
                    pending[fd] = pending[fd][n:]
                except BlockingIOError:
                    continue
                except OSError:
                    drop(fd)
                    continue
                if not pending[fd]:
                    del pending[fd]
        elif mode == "slow" and time.time() >= next_trickle:
            next_trickle = time.time() + 2
            for fd, s in list(socks.items()):
                sent = pending.get(fd, b"")
                piece = prefix[len(sent):len(sent) + 1] if len(sent) < len(prefix) else b"a"
                try:
                    s.send(piece)
                    pending[fd] = sent + piece
                except BlockingIOError:
                    pass
                except OSError:
                    drop(fd)
        if mode in ("idle", "slow"):
            now = time.time()
            if now - budget_at >= 1:
                budget_at, reopen_budget = now, reopen_rate
            while len(socks) < count and reopen_budget > 0:
                reopen_budget -= 1
                if not add():
                    break
    for fd in list(socks):
        drop(fd)


class Attack:
    def __init__(self, mode, total, source, port, pad=0):
        self.stop = mp.Event()
        self.procs = []
        self.readies = []
        left = total
        while left > 0:
            n = min(PER_PROCESS, left)
            left -= n
            ready = mp.Event()
            p = mp.Process(target=attacker, args=(mode, n, source, port, pad, self.stop, ready, REOPEN_PER_SECOND),
                           daemon=True)
            p.start()
            self.procs.append(p)
            self.readies.append(ready)

    def wait_ready(self, seconds=60):
        deadline = time.time() + seconds
        for r in self.readies:
            r.wait(max(0.1, deadline - time.time()))

    def end(self):
        self.stop.set()
        for p in self.procs:
            p.join(30)
            if p.is_alive():
                p.kill()


def post_flood(count, port, seconds=20):
    """`count` unsigned POSTs of 10 MiB, sent as fast as the portal reads them. Gives the portal's
    answers seen (status codes), after every body was sent or its connection ended."""
    body_size = 10 * 1024 * 1024
    head = (b"POST /environments HTTP/1.1\r\nHost: portal\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            b"Content-Length: " + str(body_size).encode() + b"\r\n\r\n")
    chunk = b"a" * 65536
    conns = []
    for _ in range(count):
        s = socket.create_connection((VICTIM, port), timeout=5, source_address=(ATTACKER, 0))
        s.setblocking(False)
        conns.append({"s": s, "head": head, "left": body_size, "answer": b"", "done": False})
    deadline = time.time() + seconds
    while time.time() < deadline and not all(c["done"] for c in conns):
        wanted = [c["s"] for c in conns if not c["done"]]
        readable, writable, _ = select.select(wanted, [c["s"] for c in conns if not c["done"] and (c["head"] or c["left"])], [], 0.2)
        for c in conns:
            if c["done"]:
                continue
            s = c["s"]
            if s in readable:
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    c["done"] = True
                    continue
                if data:
                    c["answer"] += data[:200]
            if s in writable:
                try:
                    if c["head"]:
                        n = s.send(c["head"])
                        c["head"] = c["head"][n:]
                    elif c["left"]:
                        n = s.send(chunk[:min(len(chunk), c["left"])])
                        c["left"] -= n
                except BlockingIOError:
                    pass
                except OSError:
                    c["done"] = True
            if not c["head"] and not c["left"] and c["answer"]:
                c["done"] = True
    statuses = []
    for c in conns:
        m = re.match(rb"HTTP/1\.[01] (\d{3})", c["answer"])
        statuses.append(int(m.group(1)) if m else 0)
    return conns, statuses


# --- the portal and its users -------------------------------------------------------------------

class Portal:
    def __init__(self, binary, data, state, extra):
        self.port = free_port()
        self.log_path = os.path.join(state, "portal.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [binary, "-address", f"{VICTIM}:{self.port}", "-app-data", data.rstrip("/") + "/",
             "-app-state", state + "/", "-app-config", state + "/", "-capacity", "4", "-limit", "4"] + extra,
            stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(300):
            if self.proc.poll() is not None:
                break
            try:
                socket.create_connection((VICTIM, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("portal did not start: " + self.text())

    def request(self, method, path, body=None, cookie=COOKIE, timeout=30):
        c = http.client.HTTPConnection(VICTIM, self.port, timeout=timeout)
        headers = {"Cookie": cookie} if cookie else {}
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data.decode("utf-8", "replace")

    def text(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def daemon_json(path):
    sock = os.environ.get("DOCKER_HOST", "unix:///var/run/docker.sock")[len("unix://"):]
    api = "/v" + os.environ.setdefault("DOCKER_API_VERSION", "1.41")

    class Unix(http.client.HTTPConnection):
        def connect(self):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(30)
            self.sock.connect(sock)

    c = Unix("docker", timeout=30)
    c.request("GET", api + path)
    body = c.getresponse().read()
    c.close()
    return json.loads(body) if body.strip() else None


def seed_state(state):
    """Containers other portals on this daemon made are listed as someone else's, so this portal
    starts next to them, and its ID counter starts above every label the daemon has seen."""
    from urllib.parse import quote
    q = "filters=" + quote(json.dumps({"label": ["tessivar.id"]}), safe="")
    running = daemon_json("/containers/json?" + q) or []
    every = daemon_json("/containers/json?all=1&" + q) or []
    ids = {int(c["Labels"]["tessivar.id"]) for c in running if c["Labels"]["tessivar.id"].isdigit()}
    highest = max([int(c["Labels"]["tessivar.id"]) for c in every if c["Labels"]["tessivar.id"].isdigit()] or [0])
    records = [{"ID": i, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "running",
                "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"} for i in sorted(ids)]
    if highest and highest not in ids:
        records.append({"ID": highest, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "killed",
                        "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(records, f)


def launch(portal):
    portal.request("POST", "/environments", "flavor=jupyter%2Fscipy&allocation=tiny")
    ids = [int(m) for m in re.findall(r"\{(\d+) anonymous ", portal.request("GET", "/environments")[1])]
    if not ids:
        raise RuntimeError("launch failed: " + portal.text()[-2000:])
    env_id = max(ids)
    deadline = time.time() + 90
    while time.time() < deadline:
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        if status == 200:
            return env_id
        time.sleep(0.2)
    raise RuntimeError("the environment never answered through the relay: " + portal.text()[-2000:])


def remove(portal, env_id):
    try:
        portal.request("POST", f"/environments/{env_id}/delete", "")
        deadline = time.time() + 30
        while time.time() < deadline:
            if portal.request("GET", f"/environments/{env_id}?k=status")[1].strip() == "killed":
                return
            time.sleep(0.2)
    except OSError:
        pass


def timed_get(port, what, timeout=5.0):
    """One request on a new connection from the victim's address: (milliseconds, ok)."""
    method, path = what.split(" ", 1) if " " in what else ("GET", what)
    start = time.perf_counter()
    try:
        s = socket.create_connection((VICTIM, port), timeout=timeout, source_address=(VICTIM, 0))
        s.settimeout(max(0.01, timeout - (time.perf_counter() - start)))
        # As a browser asks: a kept-alive request, its answer read to its Content-Length.
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: portal\r\nCookie: {COOKIE}\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        want = int(m.group(1)) if m and method != "HEAD" else 0
        while len(body) < want:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        s.close()
        ok = data.startswith(b"HTTP/1.1 200") and len(body) >= want
    except OSError:
        ok = False
    return (time.perf_counter() - start) * 1000.0, ok


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * len(values) + 0.5)) - 1))
    return values[k]


def measure(port, paths, samples):
    out = {}
    times = {name: [] for name in paths}
    fails = {name: 0 for name in paths}
    for _ in range(samples):
        for name, path in paths.items():
            ms, ok = timed_get(port, path)
            times[name].append(ms if ok else 5000.0)
            fails[name] += 0 if ok else 1
        # A portal that no longer answers would take 5 s a request: a few failures tell enough.
        if sum(fails.values()) >= 6:
            break
    for name in paths:
        out[name] = {"p50_ms": round(percentile(times[name], 50), 2), "p99_ms": round(percentile(times[name], 99), 2),
                     "failed": fails[name], "samples": len(times[name])}
    return out


def main():
    global ATTACKER, REOPEN_PER_SECOND
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("data")
    ap.add_argument("--label", default="portal")
    ap.add_argument("--attacker", default="127.0.0.2")
    ap.add_argument("--idle", type=int, default=20000)
    ap.add_argument("--slow", type=int, default=5000)
    ap.add_argument("--heads", type=int, default=5000)
    ap.add_argument("--posts", type=int, default=40)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--settle", type=float, default=10.0, help="seconds the hold runs before users are timed")
    ap.add_argument("--reopen", type=int, default=REOPEN_PER_SECOND,
                    help="connections an attacker process reopens per second after the portal closed them")
    ap.add_argument("--after", type=float, default=12.0, help="seconds waited before RSS after an attack")
    ap.add_argument("--no-relay", action="store_true")
    ap.add_argument("--max-p99", type=float, default=0.0)
    ap.add_argument("--json")
    ap.add_argument("--portal-arg", action="append", default=[])
    args = ap.parse_args()
    ATTACKER = args.attacker
    REOPEN_PER_SECOND = args.reopen
    os.environ.setdefault("DOCKER_API_VERSION", "1.41")  # Debian 12's daemon
    raise_nofile()
    state = tempfile.mkdtemp(prefix="tessivar-attack-")
    figures = {"label": args.label}
    failed = False
    if not args.no_relay:
        seed_state(state)
    portal = Portal(args.binary, args.data, state, args.portal_arg)
    env_id = None

    def report(name, value):
        figures[name] = value
        print(f"{args.label:>8} {name:<34} {value}", flush=True)

    try:
        paths = {"ping": "/ping", "page": "/"}
        if not args.no_relay:
            env_id = launch(portal)
            # The test image's stand-in server writes an answer's head and body in two writes, and
            # on a kept-alive target connection the second waits for a delayed ACK (about 40 ms):
            # HEAD, answered in one write, times the relay itself; GET is timed as well.
            paths["relay"] = f"/_/{env_id}/api/status"
            paths["relay_head"] = f"HEAD /_/{env_id}/api/status"
        report("rss_start_mib", round(rss_mib(portal.proc.pid), 1))
        for name, m in measure(portal.port, paths, max(20, args.samples // 4)).items():
            report(f"quiet_{name}", m)

        if args.idle or args.slow:
            idle = Attack("idle", args.idle, ATTACKER, portal.port) if args.idle else None
            slow = Attack("slow", args.slow, ATTACKER, portal.port) if args.slow else None
            for a in (idle, slow):
                if a:
                    a.wait_ready()
            time.sleep(args.settle)
            for name, m in measure(portal.port, paths, args.samples).items():
                report(f"hold_{name}", m)
                if args.max_p99 and (m["p99_ms"] > args.max_p99 or m["failed"]):
                    failed = True
            report("hold_rss_mib", round(rss_mib(portal.proc.pid), 1))
            for a in (idle, slow):
                if a:
                    a.end()
            time.sleep(2)

        if args.heads:
            base = rss_mib(portal.proc.pid)
            heads = Attack("head", args.heads, ATTACKER, portal.port, pad=63 * 1024)
            heads.wait_ready()
            time.sleep(5)
            report("heads_rss_during_mib", round(rss_mib(portal.proc.pid), 1))
            report("heads_rss_growth_mib", round(rss_mib(portal.proc.pid) - base, 1))
            ping = measure(portal.port, {"ping": "/ping"}, 20)["ping"]
            report("heads_ping", ping)
            heads.end()
            time.sleep(args.after)
            report("heads_rss_after_mib", round(rss_mib(portal.proc.pid), 1))

        if args.posts:
            peak = [0.0]
            stop = mp.Event()

            def sample():
                while not stop.is_set():
                    peak[0] = max(peak[0], rss_mib(portal.proc.pid))
                    time.sleep(0.05)

            import threading
            t = threading.Thread(target=sample, daemon=True)
            t.start()
            conns, statuses = post_flood(args.posts, portal.port)
            time.sleep(0.5)
            stop.set()
            t.join()
            report("posts_answers", {str(s): statuses.count(s) for s in sorted(set(statuses))})
            report("posts_rss_peak_mib", round(peak[0], 1))
            for c in conns:
                c["s"].close()
            time.sleep(args.after)
            report("posts_rss_after_mib", round(rss_mib(portal.proc.pid), 1))
        report("portal_alive", portal.proc.poll() is None)
        log = portal.text()
        report("log_accept_failures", log.count("accept failed"))
        report("log_lines", log.count("\n"))
    finally:
        if env_id is not None:
            remove(portal, env_id)
        portal.stop()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    sys.exit(1 if failed else 0)


ATTACKER = "127.0.0.2"
if __name__ == "__main__":
    main()
