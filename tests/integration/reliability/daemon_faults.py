#!/usr/bin/env python3
"""The Docker daemon paused, killed and restarted under a serving portal:
daemon_faults.py TESSIVAR_BINARY DATA_DIR

The daemon is one of this check's own (private_dockerd.sh: own socket, roots, bridge), never the
shared one. While it is paused (SIGSTOP) metrics requests answer within their deadline with zeros,
and the sign-in, start page, ping and relay answer at once; a launch is accepted and runs once the
daemon continues. While it is killed the portal keeps serving and logs the failures; once it is
started again, launches run and metrics report the daemon again, all without restarting the
portal. Prints the latencies seen and "N passed, N failed"; exit status 0 only when every check
passed."""
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN, DATA = sys.argv[1], sys.argv[2]
SHARED = os.environ.get("DOCKER_HOST", "unix:///var/run/docker.sock")[len("unix://"):]
PRIVATE = tempfile.mkdtemp(prefix="tessivar-dockerd-")
os.environ["DOCKER_HOST"] = "unix://" + os.path.join(PRIVATE, "docker.sock")
sys.path.insert(0, HERE)
import harness  # noqa: E402

IMAGE = "quay.io/jupyter/scipy-notebook:2025-09-16"
t = harness.Checks()


def private(cmd):
    subprocess.run([os.path.join(HERE, "private_dockerd.sh"), cmd, PRIVATE], check=True)


def dockerd_pid():
    with open(os.path.join(PRIVATE, "docker.pid")) as f:
        return int(f.read())


def copy_image():
    """The stand-in image from the shared daemon, without any registry."""
    api = "/v" + os.environ["DOCKER_API_VERSION"]
    subprocess.run(
        f"curl -sf --unix-socket {SHARED} 'http://d{api}/images/{IMAGE.replace('/', '%2F')}/get' | "
        f"curl -sf --unix-socket {PRIVATE}/docker.sock -X POST -H 'Content-Type: application/x-tar' "
        f"--data-binary @- 'http://d{api}/images/load?quiet=1' >/dev/null", shell=True, check=True)


def timed(call):
    start = time.time()
    try:
        result = call()
    except Exception as e:  # noqa: BLE001
        result = e
    return time.time() - start, result


def front_answers(portal, env_id, what, limit=1.0, relayed=(200,)):
    """GET /ping, /login, / and a relayed page: each answered, and how fast. `relayed`: the
    statuses the relayed page may have; None leaves the relayed page out."""
    checks = {
        "/ping": lambda: portal.request("GET", "/ping", cookie=None)[0],
        "/login": lambda: portal.request("GET", "/login", cookie=None)[0],
        "/": lambda: portal.request("GET", "/")[0],
    }
    if relayed is not None:
        checks[f"/_/{env_id}/"] = lambda: portal.request("GET", f"/_/{env_id}/api/status")[0]
    worst = 0.0
    for path, call in checks.items():
        took, status = timed(call)
        worst = max(worst, took)
        allowed = relayed if path.startswith("/_/") else (200, 303)
        t.check(f"{what}: {path} answers within {limit} s", status in allowed and took < limit, (status, took))
    return worst


def main():
    if os.geteuid() != 0:
        print("a private dockerd needs root: skipped")
        subprocess.run(["rm", "-rf", PRIVATE], check=False)
        return 77
    ids = None
    portal = None
    figures = {}
    try:
        private("start")
        ids = harness.IDRange()
        copy_image()
        with tempfile.TemporaryDirectory(prefix="tessivar-faults-") as state:
            harness.seed_state(state, ids)
            portal = harness.Portal(BIN, DATA, state, ["-capacity", "20", "-limit", "20"],
                                    log_name=os.path.join(state, "portal.log"))
            portal.launch()
            first = max(portal.listing())
            t.check("a launch runs on the private daemon", portal.reaches(first, "running", 60), portal.status(first))
            t.check("its page is relayed",
                    harness.wait_until(lambda: portal.request("GET", f"/_/{first}/api/status")[0] == 200, 20))

            # Paused: the daemon accepts connections but answers nothing.
            os.kill(dockerd_pid(), 19)  # SIGSTOP
            metrics = []
            scrapes = [threading.Thread(target=lambda: metrics.append(timed(
                lambda: portal.metric("tessivar_cpu_cores")))) for _ in range(8)]
            for s in scrapes:
                s.start()
            time.sleep(0.5)
            figures["paused worst front"] = front_answers(portal, first, "daemon paused, 8 metrics requests waiting")
            took, (status, notice) = timed(portal.launch)
            t.check("daemon paused: a launch is accepted at once", status == 303 and notice == "" and took < 2,
                    (status, notice, took))
            second = max(portal.listing())
            for s in scrapes:
                s.join()
            figures["paused metrics slowest"] = max(m[0] for m in metrics)
            t.check("daemon paused: every metrics request answers within its deadline with zero processors",
                    all(m[1] == 0 and m[0] < 7 for m in metrics), metrics)
            t.check("daemon paused: the wait is logged",
                    "WARN back end totals not answered in time" in portal.text())

            os.kill(dockerd_pid(), 18)  # SIGCONT
            t.check("daemon continued: the launch made while it was paused runs",
                    portal.reaches(second, "running", 120), portal.status(second))
            t.check("daemon continued: metrics report its processors again",
                    harness.wait_until(lambda: (portal.metric("tessivar_cpu_cores") or 0) > 0, 15))

            # Killed: connections are refused.
            os.kill(dockerd_pid(), 9)
            time.sleep(0.5)
            took, cpus = timed(lambda: portal.metric("tessivar_cpu_cores"))
            figures["killed metrics"] = took
            t.check("daemon killed: metrics answer at once with zeros", cpus == 0 and took < 2, (cpus, took))
            # The published port went with the daemon (its docker-proxy): a relayed request is held as
            # for an environment still starting (up to the relay's start-up window) and then gets a
            # 502; the rest of the front answers at once meanwhile.
            figures["killed worst front"] = front_answers(portal, first, "daemon killed", relayed=None)
            status, notice = portal.launch()
            third = max(portal.listing())
            t.check("daemon killed: a launch is accepted", status == 303 and notice == "", (status, notice))
            t.check("daemon killed: its creation fails and is logged",
                    harness.wait_until(lambda: "ERROR failed to create container" in portal.text(), 30))

            private("start")
            status, notice = portal.launch()
            fourth = max(portal.listing())
            t.check("daemon restarted: a new launch runs without restarting the portal",
                    status == 303 and portal.reaches(fourth, "running", 120), portal.status(fourth))
            t.check("daemon restarted: metrics report its processors again",
                    harness.wait_until(lambda: (portal.metric("tessivar_cpu_cores") or 0) > 0, 15))
            t.check("the portal ran throughout", portal.proc.poll() is None, portal.text()[-1000:])
            t.check("the failed launch stays visible to its user as creating",
                    portal.status(third) == "creating", portal.status(third))
    finally:
        if portal:
            portal.kill()
        try:
            if ids:
                ids.remove_all()
        except OSError:
            pass
        private("stop")
        subprocess.run(["rm", "-rf", PRIVATE], check=False)
    print("daemon faults: " + ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in figures.items()), flush=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
