#!/usr/bin/env python3
"""The whole portal on the Docker back end, against the real dockerd:
portal_test.py TESSIVAR_BINARY DATA_DIR

  1. launch through the API: "enqueued"/"creating" -> "running"; a page and a WebSocket through
     /_/{id}/ (the browser's Host header kept); metrics answer;
  2. restart of the portal: the route is rebuilt from the running container, the relay works
     without a new launch; deletion -> "killed" with the container killed;
  3. the daemon unreachable at start: exit status 1 with the reason;
  4. a container stopped behind the portal's back: a request to it is held for the relay's
     start-up window and answered 502, then the back end, asked, has the environment removed;
  5. the daemon gone while serving (a socat relay in front of it is killed): metrics and the relay
     keep answering, the errors are logged;
  6. the environment's secret: in the container's environment only; its published port refuses
     requests without it; no log line, page or state file shows it; the key file is private;
  7. two portals (two state files) on the one daemon, with environments of the same ID: each
     relays to, rebuilds and removes only its own container;
  8. the editor (openvscode) flavor: started by the portal's own entry point with its secret in a
     file, its published port refuses requests without the vscode-tkn cookie, the portal presents
     it (a forged one from the browser is dropped) on pages and WebSockets.
Prints "N passed, N failed" at the end; exit status 0 only when every check passed."""
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN, DATA = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import portal_driver  # noqa: E402
from docker_socket import DAEMON_SOCK, daemon, labelled  # noqa: E402
from portal_driver import COOKIE, Checks, free_port  # noqa: E402

checks = Checks()
check = checks.check
mine = []  # container IDs this test made


class Portal(portal_driver.Portal):
    """The portal on the Docker back end, logging verbosely into the state directory."""

    def __init__(self, state, env=None):
        super().__init__(BIN, DATA, state, ["-verbose"], env=env)


def seed_state(state):
    """A state file that knows every running labelled container (a developer's own portal may
    share this daemon) and puts the ID counter above every label the daemon has seen."""
    records, highest = [], 0
    running = {int(c["Labels"]["tessivar.id"]) for c in labelled(False) if c["Labels"]["tessivar.id"].isdigit()}
    for c in labelled(True):
        if c["Labels"]["tessivar.id"].isdigit():
            highest = max(highest, int(c["Labels"]["tessivar.id"]))
    for i in sorted(running):
        records.append({"ID": i, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "running",
                        "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    if highest and highest not in running:
        records.append({"ID": highest, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "killed",
                        "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(records, f)


def container_of(env_id):
    for c in labelled(False):
        if c["Labels"].get("tessivar.id") == str(env_id):
            return c["Id"]
    return None


def launch(portal, flavor="jupyter%2Fscipy"):
    status, _ = portal.request("POST", "/environments", f"flavor={flavor}&allocation=tiny")
    check("launch request answered 303", status == 303, status)
    listing = portal.request("GET", "/environments")[1]
    ids = [int(m) for m in re.findall(r"\{(\d+) anonymous ", listing)]
    check("the environment is listed", len(ids) >= 1, listing)
    return max(ids) if ids else 0


def direct(port, path, token=None, cookie=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Authorization": "token " + token} if token else {}
    if cookie:
        headers["Cookie"] = cookie
    c.request("GET", path, headers=headers)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def secret_kept(portal, state, env_id, cid):
    info = daemon("GET", f"/containers/{cid}/json")[1]
    tokens = [e.split("=", 1)[1] for e in info["Config"]["Env"] or [] if e.startswith("JUPYTER_TOKEN=")]
    if not check("the container has its secret in its environment",
                 len(tokens) == 1 and re.fullmatch(r"[0-9a-f]{64}", tokens[0]), info["Config"]["Env"]):
        return
    secret = tokens[0]
    check("the secret is not on the container's command line",
          all(secret not in a for a in (info["Config"]["Cmd"] or []) + (info.get("Args") or [])), info["Args"])
    check("the container carries the instance label",
          re.fullmatch(r"[0-9a-f]{12}", info["Config"]["Labels"].get("tessivar.instance", "")), info["Config"]["Labels"])
    port = int(info["NetworkSettings"]["Ports"]["8888/tcp"][0]["HostPort"])
    base = f"/_/{env_id}/api/status"
    check("straight to the container's port without the secret: 403", direct(port, base) == 403, direct(port, base))
    check("straight to the container's port with another secret: 403", direct(port, base, "0" * 64) == 403)
    check("straight to the container's port with the secret: 200", direct(port, base, secret) == 200)
    shown = [portal.request("GET", p)[1] for p in ("/", "/environments", f"/environments/{env_id}",
                                                 f"/_/{env_id}/api/status", "/metrics")]
    check("no page shows the secret", all(secret not in s for s in shown))
    check("the log does not show the secret", secret not in portal.text())
    with open(os.path.join(state, "tessivar.db.json")) as f:
        check("the state file does not hold the secret", secret not in f.read())
    key = os.path.join(state, "tessivar.db.json.key")
    check("the portal key beside the state file is private",
          os.path.exists(key) and (os.stat(key).st_mode & 0o777) == 0o600 and os.path.getsize(key) == 32)


def launch_restart_delete(state):
    portal = Portal(state)
    try:
        env_id = launch(portal)
        seen = portal.wait_status(env_id, "running")
        check("launch reaches running", seen[-1] == "running" and set(seen) <= {"enqueued", "creating", "running"},
              seen)
        cid = container_of(env_id)
        if cid:
            mine.append(cid)
        check("its container runs", cid is not None)
        portal_driver.page_and_websocket(checks, portal, env_id, "first portal")
        if cid:
            secret_kept(portal, state, env_id, cid)
        status, metrics = portal.request("GET", "/metrics", cookie=None)
        check("metrics report the daemon's processors",
              status == 200 and re.search(r"^tessivar_cpu_cores [1-9]", metrics, re.M) is not None, metrics[:300])
    finally:
        portal.stop()

    portal = Portal(state)
    try:
        check("the restarted portal knows the environment as running", portal.status(env_id) == "running",
              portal.status(env_id))
        portal_driver.page_and_websocket(checks, portal, env_id, "restarted portal")
        status, _ = portal.request("POST", f"/environments/{env_id}/delete")
        check("deletion answered 303", status == 303, status)
        seen = portal.wait_status(env_id, "killed")
        check("deletion reaches killed", seen[-1] == "killed", seen)
        if cid:
            st = daemon("GET", f"/containers/{cid}/json")[1]["State"]
            check("the container was killed", not st["Running"] and st["ExitCode"] == 137, st)
            status, _ = portal.request("GET", f"/_/{env_id}/api/status")
            check("no relay to a killed environment", status != 200, status)
    finally:
        portal.stop()


def editor(state):
    portal = Portal(state)
    try:
        env_id = launch(portal, "openvscode%2Fpython")
        seen = portal.wait_status(env_id, "running")
        check("editor: launch reaches running", seen[-1] == "running", seen)
        cid = container_of(env_id)
        if cid:
            mine.append(cid)
        if not check("editor: its container runs", cid is not None):
            return
        info = daemon("GET", f"/containers/{cid}/json")[1]
        tokens = [e.split("=", 1)[1] for e in info["Config"]["Env"] or [] if e.startswith("JUPYTER_TOKEN=")]
        if not check("editor: the secret is in the container's environment", len(tokens) == 1, info["Config"]["Env"]):
            return
        secret = tokens[0]
        argv = (info["Config"]["Entrypoint"] or []) + (info["Config"]["Cmd"] or [])
        check("editor: started by the portal's entry point with a token file",
              argv[:2] == ["/bin/sh", "-c"] and "--connection-token-file" in argv[2]
              and "--without-connection-token" not in " ".join(argv), argv)
        check("editor: the secret is not on the command line", all(secret not in a for a in argv))
        port = int(info["NetworkSettings"]["Ports"]["3000/tcp"][0]["HostPort"])
        base = f"/_/{env_id}/"
        # Wait through the portal first: the editor may still be starting.
        status, body = portal.request("GET", base + "api/status", cookie=COOKIE + "; vscode-tkn=forged")
        if check("editor: a page through the portal", status == 200, f"{status} {body[:200]}"):
            sent = json.loads(body)["headers"].get("Cookie", "")
            check("editor: the portal presents its cookie in place of the browser's",
                  sent.count("vscode-tkn=") == 1 and "forged" not in sent and "vscode-tkn=(given)" in sent, sent)
        check("editor: straight to the port without the token: 403", direct(port, base) == 403)
        check("editor: straight to the port with a forged cookie: 403",
              direct(port, base, cookie="vscode-tkn=" + "0" * 64) == 403)
        check("editor: straight to the port with a JUPYTER-style token: 403", direct(port, base, token=secret) == 403)
        check("editor: straight to the port with the secret as its cookie: 200",
              direct(port, base, cookie="vscode-tkn=" + secret) == 200)
        ws = subprocess.run([sys.executable, os.path.join(HERE, "ws_echo.py"), "127.0.0.1", str(portal.port),
                             base + "stable-x", COOKIE], capture_output=True, text=True, timeout=30)
        check("editor: a WebSocket through the portal", ws.returncode == 0, ws.stdout + ws.stderr)
        shown = [portal.request("GET", p)[1] for p in ("/", "/environments", base + "api/status")]
        check("editor: no page or log line shows the secret",
              all(secret not in s for s in shown) and secret not in portal.text())
        status, _ = portal.request("POST", f"/environments/{env_id}/delete")
        check("editor: deletion reaches killed", status == 303 and portal.wait_status(env_id, "killed")[-1] == "killed")
    finally:
        portal.stop()


def stopped_outside(state):
    portal = Portal(state)
    try:
        env_id = launch(portal)
        portal.wait_status(env_id, "running")
        cid = container_of(env_id)
        check("stopped outside: its container runs", cid is not None)
        if not cid:
            return
        mine.append(cid)
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        check("stopped outside: a page through the portal first", status == 200, status)
        daemon("POST", f"/containers/{cid}/kill")
        start = time.time()
        status, _ = portal.request("GET", f"/_/{env_id}/api/status", timeout=90)
        took = time.time() - start
        # Refused connections look like a server still starting: the request is held for the relay's
        # start-up window (30 s) before the 502.
        check("stopped outside: the relay holds the request, then answers 502", status == 502 and 25 < took < 45,
              (status, took))
        seen = portal.wait_status(env_id, "killed", 30)
        check("stopped outside: asked, the back end has it removed", seen[-1] == "killed", seen)
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        check("stopped outside: the relay then refuses it at once", status == 303, status)
        check("stopped outside: the log says why", "environment stopped outside the portal" in portal.text(),
              portal.text()[-600:])
    finally:
        portal.stop()


def daemon_down_at_start(state):
    env = os.environ.copy()
    env["DOCKER_HOST"] = "unix:///nonexistent/docker.sock"
    p = subprocess.run([BIN, "-address", f"127.0.0.1:{free_port()}", "-app-data", DATA + "/", "-app-state",
                        state + "/", "-app-config", state + "/"], env=env, capture_output=True, text=True,
                       timeout=60)
    check("daemon down at start: exit status 1", p.returncode == 1, p.returncode)
    check("daemon down at start: the reason is printed",
          "cannot connect to the Docker daemon at unix:///nonexistent/docker.sock" in p.stderr, p.stderr)


def daemon_gone_while_serving(state):
    proxy = os.path.join(state, "docker-proxy.sock")
    relay = subprocess.Popen(["socat", f"UNIX-LISTEN:{proxy},fork", f"UNIX-CONNECT:{DAEMON_SOCK}"],
                             start_new_session=True)
    for _ in range(100):
        if os.path.exists(proxy):
            break
        time.sleep(0.02)
    env = os.environ.copy()
    env["DOCKER_HOST"] = "unix://" + proxy
    portal = Portal(state, env)
    try:
        env_id = launch(portal)
        seen = portal.wait_status(env_id, "running")
        check("launch through the relay reaches running", seen[-1] == "running", seen)
        cid = container_of(env_id)
        if cid:
            mine.append(cid)
        os.killpg(relay.pid, signal.SIGKILL)  # the daemon is gone for the portal
        relay.wait()
        status, metrics = portal.request("GET", "/metrics", cookie=None)
        check("daemon gone: metrics still answer", status == 200, status)
        check("daemon gone: metrics report zero processors", re.search(r"^tessivar_cpu_cores 0$", metrics, re.M),
              metrics[:300])
        portal_driver.page_and_websocket(checks, portal, env_id, "daemon gone")
        check("daemon gone: the portal still runs", portal.proc.poll() is None)
        check("daemon gone: the error is logged", "ERROR failed to get system information err=" in portal.text(),
              portal.text()[-600:])
    finally:
        portal.stop()
        if relay.poll() is None:
            os.killpg(relay.pid, signal.SIGKILL)
            relay.wait()


def served_by(portal, env_id):
    """The host name (the container's short ID) of the container that answers under /_/{id}/."""
    status, body = 0, ""
    for _ in range(100):
        status, body = portal.request("GET", f"/_/{env_id}/api/status")
        if status == 200:
            return json.loads(body).get("hostname")
        time.sleep(0.1)
    return f"({status})"


def two_portals(state_a, state_b):
    a, b = Portal(state_a), Portal(state_b)
    try:
        id_a, id_b = launch(a), launch(b)
        check("two portals: both reach running",
              a.wait_status(id_a, "running")[-1] == "running" and b.wait_status(id_b, "running")[-1] == "running")
        # A container's host name is the start of its ID.
        ours = {}
        for name, portal, env_id in (("a", a, id_a), ("b", b, id_b)):
            host = served_by(portal, env_id)
            for c in labelled(False):
                if c["Labels"].get("tessivar.id") == str(env_id) and c["Id"].startswith(host or "-"):
                    ours[name] = c["Id"]
        mine.extend(ours.values())
        check("two portals: each relays to a container of its own",
              len(ours) == 2 and ours["a"] != ours["b"], ours)
        if len(ours) != 2 or ours["a"] == ours["b"]:
            return
        label = {n: daemon("GET", f"/containers/{cid}/json")[1]["Config"]["Labels"]["tessivar.instance"]
                 for n, cid in ours.items()}
        check("two portals: different instance labels", label["a"] != label["b"], label)
        # The same ID in both, which is what made a restart take the other portal's container.
        check("two portals: the same environment ID in both", id_a == id_b, (id_a, id_b))

        a.stop()
        a = Portal(state_a)
        check("two portals: the restarted portal rebuilds its own route", ours["a"].startswith(served_by(a, id_a)))
        check("two portals: the other portal's container is named in the log once",
              a.text().count(f"container of another portal instance left alone container={ours['b']}") == 1,
              a.text()[-800:])
        a.request("POST", f"/environments/{id_a}/delete")
        check("two portals: deletion reaches killed", a.wait_status(id_a, "killed")[-1] == "killed")
        state_of = {n: daemon("GET", f"/containers/{cid}/json")[1]["State"]["Running"] for n, cid in ours.items()}
        check("two portals: only the deleting portal's container was killed",
              state_of == {"a": False, "b": True}, state_of)
        check("two portals: the other portal still relays", ours["b"].startswith(served_by(b, id_b)))
    finally:
        a.stop()
        b.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="tessivar-portal-") as state:
        seed_state(state)
        try:
            launch_restart_delete(state)
            editor(state)
            daemon_down_at_start(state)
        finally:
            for cid in mine:
                daemon("DELETE", f"/containers/{cid}?force=1")
            mine.clear()
    with tempfile.TemporaryDirectory(prefix="tessivar-portal-") as state:
        seed_state(state)
        try:
            stopped_outside(state)
            daemon_gone_while_serving(state)
        finally:
            for cid in mine:
                daemon("DELETE", f"/containers/{cid}?force=1")
            mine.clear()
    with tempfile.TemporaryDirectory(prefix="tessivar-a-") as state_a, \
            tempfile.TemporaryDirectory(prefix="tessivar-b-") as state_b:
        seed_state(state_a)  # the same state for both: the next ID is the same in both
        shutil.copy(os.path.join(state_a, "tessivar.db.json"), state_b)
        try:
            two_portals(state_a, state_b)
        finally:
            for cid in mine:
                daemon("DELETE", f"/containers/{cid}?force=1")
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
