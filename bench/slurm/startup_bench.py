#!/usr/bin/env python3
"""Start-up of the Slurm back end with a long history, and one launch split into its parts:
    startup_bench.py TESSIVAR_BINARY DATA_DIR RECORDS
The state file holds RECORDS environments, all "killed" but the last ten ("expunged", so
synchronisation marks them "killed" without the scheduler). `squeue` is reached through a
counting wrapper on PATH, so the figures show how many listings start-up took. Prints figures;
the portal's own log stays in the temporary directory's portal.log while it runs."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import http.client

BIN, DATA, RECORDS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), int(sys.argv[3])


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def timed_squeue():
    best = None
    for _ in range(5):
        t = time.perf_counter()
        subprocess.run(["squeue", "-h", "--format=%A,%T,%u,%N,%k"], capture_output=True, check=True)
        d = time.perf_counter() - t
        best = d if best is None else min(best, d)
    return best


def taken_ids():
    out = subprocess.run(["squeue", "-h", "--format=%k"], capture_output=True, text=True).stdout
    return [int(m) for m in re.findall(r"^tessivar\.id=(\d+)$", out, re.M)]


with tempfile.TemporaryDirectory(prefix="tessivar-slurm-bench-") as d:
    wrap = os.path.join(d, "bin")
    os.makedirs(wrap)
    counter = os.path.join(d, "squeue-calls")
    real = shutil.which("squeue")
    with open(os.path.join(wrap, "squeue"), "w") as f:
        f.write(f"#!/bin/sh\necho >> {counter}\nexec {real} \"$@\"\n")
    os.chmod(os.path.join(wrap, "squeue"), 0o755)

    first = max(taken_ids() + [0]) + 1
    rows = []
    for i in range(RECORDS):
        rows.append({"ID": first + i, "User": f"user{i % 50}", "Flavor": "jupyter/scipy",
                     "Status": "expunged" if i >= RECORDS - 10 else "killed",
                     "Expiry": "2026-01-01T00:00:00Z", "Allocation": "tiny"})
    with open(os.path.join(d, "tessivar.db.json"), "w") as f:
        json.dump(rows, f)

    env = dict(os.environ, PATH=wrap + ":" + os.environ["PATH"])
    port = free_port()
    log = open(os.path.join(d, "portal.log"), "w")
    started = time.perf_counter()
    proc = subprocess.Popen([BIN, "-slurm", "-address", f"127.0.0.1:{port}", "-app-data", DATA + "/",
                             "-app-state", d + "/", "-app-config", d + "/", "-capacity", "20"],
                            stdout=log, stderr=subprocess.STDOUT, env=env, cwd=d)
    while True:
        if proc.poll() is not None:
            sys.exit("the portal ended during start-up; see its log")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)
    startup = time.perf_counter() - started
    with open(counter) as f:
        listings = len(f.read().splitlines())
    one = timed_squeue()
    print(f"start-up with {RECORDS} stored records: {startup:.2f} s until the portal accepts connections, "
          f"{listings} squeue listing(s)")
    print(f"one squeue listing takes {one * 1000:.1f} ms here: one listing per record would spend about "
          f"{one * RECORDS:.0f} s; ratio {one * RECORDS / startup:.0f}x")

    # One launch: request -> "running", against the job's own submit and start times.
    def request(method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        headers = {"Cookie": "user=anonymous"}
        if body:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        c.request(method, path, body=body, headers=headers)
        r = c.getresponse()
        data = r.read().decode()
        c.close()
        return r.status, data

    t0 = time.time()
    request("POST", "/environments", "flavor=jupyter%2Fscipy&allocation=tiny")
    env_id = first + RECORDS
    while time.time() - t0 < 120 and request("GET", f"/environments/{env_id}?k=status")[1].strip() != "running":
        time.sleep(0.02)
    t_running = time.time()
    while time.time() - t0 < 180 and request("GET", f"/_/{env_id}/api/status")[0] != 200:
        time.sleep(0.05)
    t_ready = time.time()
    job = subprocess.run(["squeue", "-h", "--format=%A,%k"], capture_output=True, text=True).stdout
    number = next((l.split(",")[0] for l in job.splitlines() if l.endswith(f",tessivar.id={env_id}")), None)
    shown = subprocess.run(["scontrol", "show", "job", "-o", number or "0"], capture_output=True, text=True).stdout
    times = dict(re.findall(r"(SubmitTime|StartTime)=(\S+)", shown))
    total = t_running - t0
    if "SubmitTime" in times and "StartTime" in times:
        sub, start = (time.mktime(time.strptime(times[k], "%Y-%m-%dT%H:%M:%S")) for k in ("SubmitTime", "StartTime"))
        print(f"launch request to \"running\": {total:.2f} s; Slurm's part (submit to start, 1 s resolution): "
              f"{start - sub:.0f} s; the portal's part: {total - (start - sub):.2f} s (sbatch, the listings and the 4 s pace of its wait)")
    else:
        print(f"launch request to \"running\": {total:.2f} s (job times unavailable)")
    print(f"\"running\" to the notebook answering through the portal: {t_ready - t_running:.2f} s")
    request("POST", f"/environments/{env_id}/delete")
    while time.time() - t0 < 240 and request("GET", f"/environments/{env_id}?k=status")[1].strip() != "killed":
        time.sleep(0.1)
    proc.kill()
    proc.wait()
