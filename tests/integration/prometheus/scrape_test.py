#!/usr/bin/env python3
"""A real Prometheus scrapes the portal's /metrics:
scrape_test.py TESSIVAR_BINARY DATA_DIR

Starts the portal (Docker back end, the local test daemon) and Debian's prometheus, each on a free
loopback port with its own temporary directory, Prometheus scraping every second; then asks
Prometheus's HTTP API for the target's health and for each of the portal's series, and stops both.
Prints "N passed, N failed"; exit status 0 only when every check passed."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from portal_driver import Checks, free_port  # noqa: E402

BIN, DATA = sys.argv[1], sys.argv[2].rstrip("/") + "/"
PROMETHEUS = shutil.which("prometheus")
checks = Checks()
check = checks.check


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.read().decode()


def wait_until(what, probe, seconds):
    """Calls probe() until it returns something true; returns that, or None after `seconds`."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            got = probe()
            if got:
                return got
        except OSError:
            pass
        time.sleep(0.25)
    print(f"gave up waiting for {what}", flush=True)
    return None


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def labelled_running():
    """IDs of running containers labelled "tessivar" on the local daemon."""
    sock = os.environ.get("DOCKER_HOST", "unix:///var/run/docker.sock").replace("unix://", "")
    out = subprocess.run(["curl", "-sf", "--unix-socket", sock,
                          f"http://d/v{os.environ.get('DOCKER_API_VERSION', '1.41')}/containers/json?"
                          + urllib.parse.urlencode({"filters": json.dumps({"label": ["tessivar"]})})],
                         capture_output=True, text=True)
    return [c["Id"] for c in json.loads(out.stdout or "[]")]


def main(work):
    if not check("prometheus is installed (scripts/install-deps.sh all)", PROMETHEUS is not None):
        return
    # The portal ends its start-up on a labelled container that its state file does not know, so
    # the daemon must hold none (CTest's resource lock keeps the other portal tests away; outside
    # CTest, another portal's environments may still be going away).
    if not check("the daemon runs no other portal's environments",
                 wait_until("the daemon's labelled containers to go", lambda: not labelled_running(), 60),
                 "labelled containers keep running: stop the other portal"):
        return
    portal_port, prom_port = free_port(), free_port()
    portal_log = open(os.path.join(work, "portal.log"), "w")
    portal = subprocess.Popen([BIN, "-address", f"127.0.0.1:{portal_port}", "-app-data", DATA,
                               "-app-state", work + "/", "-app-config", work + "/"],
                              stdout=portal_log, stderr=subprocess.STDOUT)
    prom = None
    try:
        base = f"http://127.0.0.1:{portal_port}"
        if not check("the portal answers /ping", wait_until("the portal", lambda: get(base + "/ping")[0] == 200, 30)):
            return
        status, text = get(base + "/metrics")
        check("/metrics answers the text format", status == 200 and "# TYPE tessivar_build counter" in text, text[:300])

        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write(f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: tessivar
    scrape_timeout: 1s
    static_configs:
      - targets: ["127.0.0.1:{portal_port}"]
""")
        prom_log = open(os.path.join(work, "prometheus.log"), "w")
        prom = subprocess.Popen([PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={work}/tsdb",
                                 f"--web.listen-address=127.0.0.1:{prom_port}", "--storage.tsdb.retention.time=1h"],
                                stdout=prom_log, stderr=subprocess.STDOUT)
        api = f"http://127.0.0.1:{prom_port}/api/v1/"

        def query(q):
            status, body = get(api + "query?" + urllib.parse.urlencode({"query": q}))
            answer = json.loads(body)
            return answer["data"]["result"] if status == 200 and answer["status"] == "success" else []

        def target_up():
            targets = json.loads(get(api + "targets")[1])["data"]["activeTargets"]
            return targets and targets[0]["health"] == "up" and targets[0]

        target = wait_until("the scrape", target_up, 30)
        if not check("Prometheus scrapes the portal and finds it up", bool(target), "see prometheus.log"):
            return
        check("the scrape met no error", target["lastError"] == "", target["lastError"])

        # Each series once it has been stored (the first scrape may land after the target shows up).
        want = ["tessivar_queue_length", "tessivar_environments", "tessivar_cpu_cores", "tessivar_memory_gb",
                "tessivar_gpus", "tessivar_build", "tessivar_launches_reached_total", "tessivar_launch_failures_total",
                "tessivar_launch_to_running_seconds_bucket", "tessivar_launch_to_running_seconds_count"]
        found = {}
        for name in want:
            found[name] = wait_until(name, lambda: query(f'{name}{{job="tessivar"}}'), 10)
            check(f"the query API returns {name}", bool(found[name]))
        if found.get("tessivar_environments"):
            sample = found["tessivar_environments"][0]
            check("tessivar_environments carries status=running and reads 0",
                  sample["metric"].get("status") == "running" and sample["value"][1] == "0", sample)
        if found.get("tessivar_build"):
            sample = found["tessivar_build"][0]
            labels = sample["metric"]
            check("tessivar_build carries version, revision and built",
                  labels.get("version", "").startswith("v") and labels.get("revision") and labels.get("built"), labels)
            started = float(sample["value"][1])
            check("tessivar_build reads the start time", abs(started - time.time()) < 120, started)
        if found.get("tessivar_cpu_cores"):
            cores = float(found["tessivar_cpu_cores"][0]["value"][1])
            check("the daemon's CPUs are reported", cores >= 1, cores)
        up = query('up{job="tessivar"}')
        check("up{job=\"tessivar\"} is 1", bool(up) and up[0]["value"][1] == "1", up)
        samples = query('scrape_samples_scraped{job="tessivar"}')
        # Seven single samples, the removals by their 4 reasons, then the launch families: 5 phases,
        # 6 causes and the histogram's 10 buckets with its sum and count.
        check("every scrape brings the thirty-four samples", bool(samples) and samples[0]["value"][1] == "34", samples)
    finally:
        stop(prom)
        stop(portal)
        portal_log.close()
    check("the portal was still running when stopped", portal.returncode in (-15, 0), portal.returncode)


work = tempfile.mkdtemp(prefix="tessivar-prometheus.")
try:
    main(work)
finally:
    if checks.failed:
        for log in ("portal.log", "prometheus.log"):
            path = os.path.join(work, log)
            if os.path.exists(path):
                print(f"--- {log}", flush=True)
                print(open(path).read()[-4000:], flush=True)
    shutil.rmtree(work, ignore_errors=True)
sys.exit(checks.summary())
