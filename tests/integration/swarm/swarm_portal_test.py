#!/usr/bin/env python3
"""The whole portal on the Swarm back end, against the real two-node swarm of
scripts/infra/start-swarm.sh (manager with mutual TLS on 127.0.0.1:$TEST_SWARM_PORT, worker in a
network namespace of its own):
swarm_portal_test.py TESSIVAR_BINARY DATA_DIR

  1. launch: service with both labels on service and container, the limits, the constraint
     "node.role==worker", the flavor's arguments, one ingress port; its task runs on the worker;
     "running"; a page and a WebSocket through /_/{id}/ to a stand-in for the routing mesh on the
     manager's loopback at the published port (this kernel has no IPVS);
  2. restart: "running" kept, the route rebuilt on the first request with both log lines, later
     requests without touching the Engine; deletion: service removed, "killed";
  3. a missing image: task "rejected", the wait ends at the rejection, the record stays "creating",
     the launch's progress shows "failed" with the task's error;
  4. two services labelled with one ID: the duplicate error logged, the first service used;
  5. a client certificate from another CA and none at all refused by the daemon; unreadable
     certificate files and a missing option end start-up;
  6. an "enqueued" record from before a restart, unknown to the swarm, queued again and created;
  7. 50 launches at once with capacity 50: all reach "running", each with its own service.
Prints "N passed, N failed"; exit status 0 only when every check passed. Figures go to stdout."""
import http.client
import json
import os
import re
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import quote

BIN, DATA = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import portal_driver  # noqa: E402
from portal_driver import Checks, free_port  # noqa: E402

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
STANDIN = os.path.join(ROOT, "scripts", "infra", "notebook-standin.py")
INFRA = os.environ.get("INFRA_DIR", "/tmp/tessivar-infra")
TLS, OTHER = os.path.join(INFRA, "tls"), os.path.join(INFRA, "tls-other")
SWARM_PORT = int(os.environ.get("TEST_SWARM_PORT", "2396"))
SWARM_HOST = f"tcp://127.0.0.1:{SWARM_PORT}"
checks = Checks()
check = checks.check


def engine(method, path, body=None, tls=TLS):
    """The Engine API over mutual TLS, the way the portal reaches it."""
    ctx = ssl.create_default_context(cafile=os.path.join(TLS, "ca.pem"))
    ctx.load_cert_chain(os.path.join(tls, "cert.pem"), os.path.join(tls, "key.pem"))
    c = http.client.HTTPSConnection("127.0.0.1", SWARM_PORT, context=ctx, timeout=30)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    c.request(method, "/v1.41" + path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, (json.loads(data) if data.strip() else None)


def label_filter(label):
    return quote(json.dumps({"label": {label: True}}), safe="")


def services(env_id):
    return engine("GET", f"/services?status=true&filters={label_filter(f'tessivar.id={env_id}')}")[1] or []


def tasks(env_id):
    return engine("GET", f"/tasks?filters={label_filter(f'tessivar.id={env_id}')}")[1] or []


def remove_all_services():
    for s in engine("GET", f"/services?filters={label_filter('tessivar')}")[1] or []:
        engine("DELETE", f"/services/{s['ID']}")


def seed_state(state, first_id):
    """IDs of one portal start above first_id, so portals of this test never share a label."""
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump([{"ID": first_id, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "killed",
                    "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}], f)


class Portal(portal_driver.Portal):
    """The portal on the Swarm back end, reaching the manager with the client certificate of `cert_dir`."""

    def __init__(self, state, *extra, cert_dir=TLS):
        super().__init__(BIN, DATA, state, ["-swarm", "-swarm-host", SWARM_HOST,
                                            "-swarm-cacert", os.path.join(TLS, "ca.pem"),
                                            "-swarm-cert", os.path.join(cert_dir, "cert.pem"),
                                            "-swarm-key", os.path.join(cert_dir, "key.pem"), *extra])

    def launch(self, flavor="jupyter%2Fscipy"):
        """(status, the new environment's ID or 0)."""
        before = set(self.ids())
        status, _ = self.request("POST", "/environments", f"flavor={flavor}&allocation=tiny")
        new = sorted(set(self.ids()) - before)
        return status, (new[-1] if new else 0)


class MeshStandIn:
    """Stands in for the swarm's routing mesh on the manager's loopback: the notebook stand-in at
    the service's published port, serving under the environment's base URL."""

    def __init__(self, env_id, port):
        self.port = port
        self.proc = subprocess.Popen([sys.executable, STANDIN, f"--ServerApp.base_url=/_/{env_id}/",
                                      f"--port={port}", "--ip=127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def launch_relay_restart_delete(state, figures):
    portal = Portal(state)
    mesh = None
    try:
        t0 = time.time()
        status, env_id = portal.launch()
        check("launch answered 303", status == 303 and env_id > 0, (status, env_id))
        seen = portal.wait_status(env_id, "running", 90)
        figures["launch_to_running_s"] = round(time.time() - t0, 2)
        check("launch reaches running", seen[-1] == "running" and set(seen) <= {"enqueued", "creating", "running"},
              seen)
        listed = services(env_id)
        check("one service carries the ID", len(listed) == 1, listed)
        if not listed:
            return None
        spec = listed[0]["Spec"]
        instance = spec.get("Labels", {}).get("tessivar.instance", "")
        check("the portal's instance label", re.fullmatch(r"[0-9a-f]{12}", instance), spec.get("Labels"))
        labels = {"tessivar": "true", "tessivar.id": str(env_id), "tessivar.instance": instance}
        check("service labels", spec.get("Labels") == labels, spec.get("Labels"))
        cs = spec["TaskTemplate"]["ContainerSpec"]
        check("container labels", cs.get("Labels") == labels, cs.get("Labels"))
        tokens = [e.split("=", 1)[1] for e in cs.get("Env", []) if e.startswith("JUPYTER_TOKEN=")]
        check("the environment's secret in the container's environment only",
              len(tokens) == 1 and re.fullmatch(r"[0-9a-f]{64}", tokens[0]) and
              tokens[0] not in " ".join(cs.get("Args", [])) and tokens[0] not in portal.text(), cs.get("Env"))
        check("the flavor's arguments", cs.get("Args", [])[:1] == ["start-notebook.py"] and
              f"--ServerApp.base_url=/_/{env_id}/" in " ".join(cs.get("Args", [])), cs.get("Args"))
        limits = spec["TaskTemplate"].get("Resources", {}).get("Limits", {})
        check("limits of tiny", limits == {"NanoCPUs": 1500000000, "MemoryBytes": 2000000000}, limits)
        check("only workers", spec["TaskTemplate"].get("Placement", {}).get("Constraints") == ["node.role==worker"],
              spec["TaskTemplate"].get("Placement"))
        ports = listed[0].get("Endpoint", {}).get("Ports", [])
        check("one ingress port for 8888", len(ports) == 1 and ports[0]["TargetPort"] == 8888 and
              ports[0]["PublishMode"] == "ingress" and ports[0].get("PublishedPort", 0) > 0, ports)
        running = [t for t in tasks(env_id) if t["Status"]["State"] == "running"]
        nodes = {n["ID"]: n for n in engine("GET", "/nodes")[1]}
        check("its task runs on the worker", len(running) == 1 and
              nodes[running[0]["NodeID"]]["Spec"]["Role"] == "worker", running)
        if running:
            cl = running[0]["Spec"]["ContainerSpec"].get("Labels", {})
            check("the task's container carries the labels", cl == labels, cl)
        m = re.search(r"swarm service is now running wait_time_seconds=(\d+)", portal.text())
        figures["swarm_wait_polls"] = int(m.group(1)) if m else None
        check("creation logged to the end",
              "swarm service is now up and running" in portal.text() and
              f"endpoint=127.0.0.1:{ports[0]['PublishedPort']}" in portal.text(), portal.text()[-800:])

        mesh = MeshStandIn(env_id, ports[0]["PublishedPort"])
        portal_driver.page_and_websocket(checks, portal, env_id, "first portal")
        status, metrics = portal.request("GET", "/metrics", cookie=None)
        check("metrics report the swarm's processors",
              status == 200 and re.search(r"^tessivar_cpu_cores [1-9]", metrics, re.M) is not None, metrics[:300])
    finally:
        portal.stop()

    portal = Portal(state)
    try:
        check("the restarted portal keeps running", portal.status(env_id) == "running", portal.status(env_id))
        portal_driver.page_and_websocket(checks, portal, env_id, "restarted portal")
        text = portal.text()
        check("route rebuilt on the first request, both lines logged",
              "couldn't find any registered route for environment, trying to fetch and register a current one "
              f"id={env_id}" in text and "successfully re-registered route for environment" in text, text[-800:])
        portal_driver.page_and_websocket(checks, portal, env_id, "restarted portal, later request")
        check("later requests do not rebuild", portal.text().count("couldn't find any registered route") == 1,
              portal.text()[-800:])
        status, _ = portal.request("POST", f"/environments/{env_id}/delete")
        check("deletion answered 303", status == 303, status)
        seen = portal.wait_status(env_id, "killed", 60)
        check("deletion reaches killed", seen[-1] == "killed", seen)
        check("the service is removed", services(env_id) == [], services(env_id))
        check("removal logged", "removing swarm service" in portal.text(), portal.text()[-600:])
    finally:
        portal.stop()
        if mesh:
            mesh.stop()
    return env_id


def missing_image_start(state):
    portal = Portal(state)
    status, env_id = portal.launch("nvidia%2Fpytorch")
    check("missing image: launch answered", status == 303 and env_id > 0, (status, env_id))
    return portal, env_id


def missing_image_finish(portal, env_id):
    try:
        states = []
        for _ in range(100):
            states = [t["Status"]["State"] for t in tasks(env_id)]
            if "rejected" in states:
                break
            time.sleep(0.2)
        check("missing image: the task is rejected", "rejected" in states, states)
        # The rejection ends the wait at once (no 180 polls): the launch has failed.
        line = f"ERROR swarm service task failed, no longer waiting tessivar_id={env_id}"
        deadline = time.time() + 60
        while time.time() < deadline and line not in portal.text():
            time.sleep(1)
        check("missing image: the wait ends and is logged", line in portal.text(), portal.text()[-600:])
        status, body = portal.request("GET", f"/environments/{env_id}/progress")
        progress = json.loads(body) if status == 200 else {}
        check("missing image: the launch shows failed, the task rejected",
              progress.get("phase") == "failed" and progress.get("cause") == "task_rejected", (status, body))
        check("missing image: the detail is the task's own error",
              progress.get("detail", "").startswith("The swarm rejected the task: ") and
              "nvcr.io" in progress.get("detail", ""), progress)
        check("missing image: the record stays creating", portal.status(env_id) == "creating", portal.status(env_id))
        check("missing image: no running logged",
              f"swarm service is now up and running" not in portal.text(), portal.text()[-600:])
    finally:
        portal.stop()
        for s in services(env_id):
            engine("DELETE", f"/services/{s['ID']}")


def duplicate_labels(state):
    portal = Portal(state)
    try:
        next_id = max([json.load(open(os.path.join(state, "tessivar.db.json")))[-1]["ID"]]) + 1
        image = "quay.io/jupyter/scipy-notebook:2025-09-16"
        labels = {"tessivar": "true", "tessivar.id": str(next_id)}
        status, first = engine("POST", "/services/create", {
            "Labels": labels, "TaskTemplate": {"ContainerSpec": {"Image": image, "Labels": labels,
                                                                 "Args": ["start-notebook.py"]},
                                               "Placement": {"Constraints": ["node.role==worker"]}},
            "EndpointSpec": {"Ports": [{"TargetPort": 8888, "PublishMode": "ingress"}]}})
        check("duplicate: a first service made outside the portal", status == 201, (status, first))
        status, env_id = portal.launch()
        check("duplicate: launch gets the labelled ID", env_id == next_id, (env_id, next_id))
        seen = portal.wait_status(env_id, "running", 90)
        check("duplicate: reaches running on the first service", seen[-1] == "running", seen)
        check("duplicate: the error is logged",
              f"failed to list services error=\"found mulitple services with the same tessivar id {env_id}\""
              in portal.text(), portal.text()[-600:])
        listed = services(env_id)
        first_port = listed[0]["Endpoint"]["Ports"][0]["PublishedPort"] if listed else 0
        check("duplicate: the first listed service is routed to",
              f"endpoint=127.0.0.1:{first_port}" in portal.text(), (first_port, portal.text()[-600:]))
    finally:
        portal.stop()
        for s in services(next_id):
            engine("DELETE", f"/services/{s['ID']}")


def tls_refusals(state):
    def refused(cmd):
        return subprocess.run(cmd, capture_output=True).returncode != 0

    ok = subprocess.run(["curl", "-sf", "--cacert", f"{TLS}/ca.pem", "--cert", f"{TLS}/cert.pem", "--key",
                         f"{TLS}/key.pem", f"https://127.0.0.1:{SWARM_PORT}/_ping"], capture_output=True)
    check("mutual TLS: the test certificate is accepted", ok.returncode == 0, ok.stderr)
    check("mutual TLS: no client certificate is refused",
          refused(["curl", "-sf", "--cacert", f"{TLS}/ca.pem", f"https://127.0.0.1:{SWARM_PORT}/_ping"]))
    check("mutual TLS: a certificate from another CA is refused",
          refused(["curl", "-sf", "--cacert", f"{TLS}/ca.pem", "--cert", f"{OTHER}/cert.pem", "--key",
                   f"{OTHER}/key.pem", f"https://127.0.0.1:{SWARM_PORT}/_ping"]))
    portal = Portal(state, cert_dir=OTHER)
    try:
        status, metrics = portal.request("GET", "/metrics", cookie=None)
        check("other CA: the portal serves, metrics show zeros", status == 200 and
              re.search(r"^tessivar_cpu_cores 0$", metrics, re.M) is not None, metrics[:300])
        check("other CA: the refusal is logged", "ERROR failed to list nodes" in portal.text(), portal.text()[-600:])
        check("other CA: the portal still runs", portal.proc.poll() is None)
    finally:
        portal.stop()

    def start(*args):
        return subprocess.run([BIN, "-address", f"127.0.0.1:{free_port()}", "-app-data", DATA + "/",
                               "-app-state", state + "/", "-app-config", state + "/", *args],
                              capture_output=True, text=True, timeout=60)

    p = start("-swarm", "-swarm-host", SWARM_HOST, "-swarm-cacert", f"{TLS}/ca.pem", "-swarm-cert",
              "/nonexistent/cert.pem", "-swarm-key", f"{TLS}/key.pem")
    check("unreadable certificate: exit 1 with the tls config message",
          p.returncode == 1 and "failed to create tls config" in p.stderr, (p.returncode, p.stderr))
    for host in ("unix:///var/run/docker.sock", "ssh://manager.example.org"):
        p = start("-swarm", "-swarm-host", host, "-swarm-cacert", f"{TLS}/ca.pem", "-swarm-cert",
                  f"{TLS}/cert.pem", "-swarm-key", f"{TLS}/key.pem")
        check(f"{host.split(':')[0]} host: exit 1, refused as not reached over TLS",
              p.returncode == 1 and "is not a tcp:// or https:// address" in p.stderr, (p.returncode, p.stderr))
    fresh = os.path.join(state, "fresh") + "/"
    os.makedirs(fresh)
    p = subprocess.run([BIN, "-address", f"127.0.0.1:{free_port()}", "-app-data", DATA + "/", "-app-state", fresh,
                        "-app-config", fresh, "-swarm", "-swarm-cacert", f"{TLS}/ca.pem", "-slurm"],
                       capture_output=True, text=True, timeout=60)
    check("missing option: exit 1 naming cert, after the state file was made",
          p.returncode == 1 and "missing value for flag cert" in p.stderr and
          os.path.exists(fresh + "tessivar.db.json"), (p.returncode, p.stderr))


def enqueued_across_restart(state):
    """A launch accepted but not yet created when the portal stopped: the swarm knows no task for
    it ("killed"), and start-up synchronisation queues it again instead of losing it."""
    with open(os.path.join(state, "tessivar.db.json")) as f:
        records = json.load(f)
    env_id = records[-1]["ID"] + 1
    records.append({"ID": env_id, "User": "anonymous", "Flavor": "jupyter/scipy", "Status": "enqueued",
                    "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(records, f)
    portal = Portal(state)
    try:
        seen = portal.wait_status(env_id, "running", 90)
        check("enqueued before a restart: created after it", seen[-1] == "running", (seen, portal.text()[-600:]))
        portal.request("POST", f"/environments/{env_id}/delete")
        check("enqueued before a restart: removed", portal.wait_status(env_id, "killed", 60)[-1] == "killed")
    finally:
        portal.stop()
        for s in services(env_id):
            engine("DELETE", f"/services/{s['ID']}")


def fifty_at_once(state, figures):
    portal = Portal(state, "-capacity", "50", "-limit", "50")
    try:
        t0 = time.time()
        answers = []

        def post():
            answers.append(portal.request("POST", "/environments", "flavor=jupyter%2Fscipy&allocation=tiny")[0])

        threads = [threading.Thread(target=post) for _ in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        check("50 launches answered", answers.count(303) == 50, answers)
        ids = portal.ids()
        check("50 environments recorded", len(ids) == 50, len(ids))
        # The portal itself gives up on a service after 180 listings a second apart.
        pending, deadline = set(ids), time.time() + 480
        while pending and time.time() < deadline:
            pending = {i for i in pending if portal.status(i) != "running"}
            time.sleep(0.5)
        figures["fifty_all_running_s"] = round(time.time() - t0, 1)
        check("all 50 reach running", not pending,
              {i: (portal.status(i), [l for l in portal.text().splitlines() if f"id={i} " in l or l.endswith(f"id={i}")][-8:])
               for i in sorted(pending)})
        per_id = {i: len(services(i)) for i in ids}
        check("each with its own service", all(n == 1 for n in per_id.values()), per_id)
        waits = [int(w) for w in re.findall(r"swarm service is now running wait_time_seconds=(\d+)", portal.text())]
        if waits:
            figures["fifty_wait_polls_median"] = statistics.median(waits)
        for i in ids:
            portal.request("POST", f"/environments/{i}/delete")
        pending, deadline = set(ids), time.time() + 60
        while pending and time.time() < deadline:
            pending = {i for i in pending if portal.status(i) != "killed"}
            time.sleep(0.5)
        check("all 50 removed", not pending and all(services(i) == [] for i in ids), sorted(pending))
    finally:
        portal.stop()


def main():
    remove_all_services()
    figures = {}
    dirs = [tempfile.TemporaryDirectory(prefix="tessivar-swarm-") for _ in range(6)]
    for n, d in enumerate(dirs):
        seed_state(d.name, 1000 * (n + 1))
    try:
        # The missing image waits its 180 polls while everything else runs.
        waiting = missing_image_start(dirs[0].name)
        launch_relay_restart_delete(dirs[1].name, figures)
        duplicate_labels(dirs[2].name)
        tls_refusals(dirs[3].name)
        enqueued_across_restart(dirs[5].name)
        fifty_at_once(dirs[4].name, figures)
        missing_image_finish(*waiting)
    finally:
        remove_all_services()
        for d in dirs:
            d.cleanup()
    print("figures " + json.dumps(figures))
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
