#!/usr/bin/env python3
"""The whole portal on the Slurm back end, against the tests' own Slurm cluster, its jobs held to
node n1 (partition n1only) and running the apptainer stand-in (Debian's Jupyter Notebook server):
    portal_test.py TESSIVAR_BINARY DATA_DIR INFRA_SCRIPTS_DIR

  1. launch -> "creating" (job PENDING) -> "running" (job RUNNING); the notebook's tree page and a
     kernel computing 1+1 over its WebSocket channels through /_/{id}/; restart of the portal:
     synchronisation finds it "running" and the relay works at once; deletion -> "killed", the
     job gone from squeue;
  2. with the node held by a blocker job: a launch waits in "creating", its progress shows the
     pending reason in plain words (held once `scontrol hold` holds it) and the launch behind it
     its place in the portal's queue; slurmctld stopped during
     that wait (the wait logs and goes on) while a second portal starting against the stopped
     slurmctld exits 1 with squeue's error and leaves its state file as it was; slurmctld started
     again; the pending job cancelled -> "killed", and the launch queued behind it reaches
     "running" once the node is free;
  3. sbatch refusing the job (SBATCH_PARTITION names no partition): "killed", its progress shows
     sbatch's message, the portal serves on;
     an "enqueued" record left by an earlier run is queued again at start-up and submitted.
  4. a running job cancelled with scancel behind the portal's back: a request to it is held through
     the relay's 30 s start-up window and answered 502; the portal asks Slurm, finds the job gone
     and removes the environment ("killed").
Prints "N passed, N failed" at the end; exit status 0 only when every check passed."""
import http.client
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import time

BIN, DATA, INFRA = (os.path.abspath(a) for a in sys.argv[1:4])
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import portal_driver  # noqa: E402
from portal_driver import COOKIE, Checks, wait_until  # noqa: E402

JUPYTER_CLIENT = os.path.join(HERE, "..", "relay", "jupyter_client.py")
SLURM_DIR = portal_driver.SLURM_DIR
portal_driver.use_test_cluster()
N1_ADDRESS = "10.231.21.1"  # where jobs on n1 serve
checks = Checks()
check = checks.check
blockers = []  # job numbers this test submitted itself


def squeue():
    """{environment ID: (job number, state)} of the jobs Slurm lists now."""
    out = subprocess.run(["squeue", "-h", "--format=%A,%T,%k"], capture_output=True, text=True, timeout=60)
    jobs = {}
    for line in out.stdout.splitlines():
        fields = line.split(",")
        if len(fields) == 3 and re.fullmatch(r"tessivar\.id=[1-9]\d*", fields[2]):
            jobs.setdefault(int(fields[2].split("=")[1]), (fields[0], fields[1]))
    return jobs


def job_times(number):
    """(SubmitTime, StartTime) of a job as Slurm recorded them, in seconds since the epoch."""
    out = subprocess.run(["scontrol", "show", "job", "-o", number], capture_output=True, text=True).stdout
    times = dict(re.findall(r"(SubmitTime|StartTime)=(\S+)", out))
    try:
        return tuple(time.mktime(time.strptime(times[k], "%Y-%m-%dT%H:%M:%S")) for k in ("SubmitTime", "StartTime"))
    except (KeyError, ValueError):
        return None


class Portal(portal_driver.Portal):
    """The portal on the Slurm back end. Jobs inherit its environment (with `extra_env` added) and
    its working directory, the state directory, where their output files land."""

    def __init__(self, state, extra_env=None, wait=True):
        env = os.environ.copy()
        env["SBATCH_PARTITION"] = "n1only"  # one node: the blocker job below holds it all
        env.update(extra_env or {})
        super().__init__(BIN, DATA, state, ["-slurm", "-verbose"], env=env, wait=wait, cwd=state)

    def launch(self):
        """The new environment's ID, checked to be the one new on the listing."""
        before = set(self.ids())
        status, _ = self.request("POST", "/environments", "flavor=jupyter%2Fscipy&allocation=tiny")
        check("launch request answered 303", status == 303, status)
        new = sorted(set(self.ids()) - before)
        check("the environment is listed", len(new) == 1, new)
        return new[-1] if new else 0


def seed(state, first_id, records=()):
    """A state file whose counter sits at first_id - 1, so this run's IDs are its own."""
    rows = [{"ID": first_id - 1, "User": "earlier", "Flavor": "jupyter/scipy", "Status": "killed",
             "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}]
    rows += list(records)
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(rows, f)


def notebook_through_portal(portal, env_id, what):
    base = f"/_/{env_id}/"
    status = 0
    for _ in range(600):  # the notebook server may still be starting inside the running job
        status, _ = portal.request("GET", base + "api/status")
        if status == 200:
            break
        time.sleep(0.1)
    check(f"{what}: the notebook answers through {base}", status == 200, status)
    run = subprocess.run([sys.executable, JUPYTER_CLIENT, "127.0.0.1", str(portal.port), base, COOKIE],
                         capture_output=True, text=True, timeout=180)
    check(f"{what}: tree page and a kernel computing 1+1 = 2 over WebSockets", run.returncode == 0,
          run.stdout + run.stderr)


def job_secret(env_id):
    """JUPYTER_TOKEN in the environment of the notebook server the job for env_id runs."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            if b"notebook" not in args or f"--port={env_id + 30000}".encode() not in args:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                for entry in f.read().split(b"\0"):
                    if entry.startswith(b"JUPYTER_TOKEN="):
                        return entry.split(b"=", 1)[1].decode()
        except OSError:
            continue
    return ""


def secret_kept(portal, state, env_id, calls):
    secret = job_secret(env_id)
    if not check("the job's server has its secret in its environment", re.fullmatch(r"[0-9a-f]{64}", secret),
                 secret):
        return
    c = http.client.HTTPConnection(N1_ADDRESS, env_id + 30000, timeout=10)
    c.request("GET", f"/_/{env_id}/api/status")
    r = c.getresponse()
    r.read()
    c.close()
    check("straight to the job's port without the secret: 403", r.status == 403, r.status)
    shown = {
        "ps": subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout,
        "squeue": subprocess.run(["squeue", "-o", "%all"], capture_output=True, text=True).stdout,
        "scontrol": subprocess.run(["scontrol", "show", "job", "-d"], capture_output=True, text=True).stdout,
        "the apptainer command line": "".join(calls),
        "the portal's log": portal.text(),
        "the start page": portal.request("GET", "/")[1],
    }
    with open(os.path.join(state, "tessivar.db.json")) as f:
        shown["the state file"] = f.read()
    for where, text in shown.items():
        check(f"{where} does not show the secret", secret not in text)


def slurmctld_pid():
    try:
        with open(os.path.join(SLURM_DIR, "slurmctld.pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return 0


def stop_slurmctld():
    pid = slurmctld_pid()
    if not pid:
        return False
    os.kill(pid, 15)
    for _ in range(100):
        try:
            os.kill(pid, 0)
        except OSError:
            return True
        time.sleep(0.1)
    return False


def start_slurm():
    run = subprocess.run([os.path.join(INFRA, "start-slurm.sh")], capture_output=True, text=True, timeout=120)
    return check("slurmctld started again", run.returncode == 0, run.stdout + run.stderr)


def launch_restart_delete(state, first_id):
    seed(state, first_id)
    portal = Portal(state)
    try:
        started = time.time()
        env_id = portal.launch()
        check("the first ID follows the stored ones", env_id == first_id, env_id)
        seen, job, job_states = [], None, []
        deadline = time.time() + 120
        while time.time() < deadline:
            s = portal.status(env_id)
            if not seen or seen[-1] != s:
                seen.append(s)
            found = squeue().get(env_id)
            if found:
                job = found[0]
                if not job_states or job_states[-1] != found[1]:
                    job_states.append(found[1])
            if s == "running":
                break
            time.sleep(0.05)
        running_at = time.time()
        check("launch: creating, then running", seen[-1] == "running" and "creating" in seen
              and set(seen) <= {"enqueued", "creating", "running"}, seen)
        check("the job is submitted with its comment and runs", job is not None and job_states[-1] == "RUNNING",
              job_states)
        times = job_times(job) if job else None
        if times:
            scheduler = times[1] - times[0]
            print(f"figure: launch request to running {running_at - started:.1f} s; Slurm's part (submit to "
                  f"start, 1 s resolution) {scheduler:.0f} s; the portal's part {running_at - started - scheduler:.1f} s",
                  flush=True)
        log = portal.text()
        check("creation is logged", f"started creation of environment id={env_id} user=anonymous" in log
              and "scheduled slurm job" in log, log[-2000:])
        # The job is RUNNING a moment before its script reaches apptainer: wait for the call.
        calls, deadline = [], time.time() + 60
        while not calls and time.time() < deadline:
            calls = [l for l in apptainer_calls_since_start() if f"--port={env_id + 30000}" in l]
            if not calls:
                time.sleep(0.5)
        check("the job ran the image under apptainer with the notebook's arguments",
              len(calls) == 1 and f"run docker://quay.io/jupyter/scipy-notebook:2025-09-16 start-notebook.py "
              f"--NotebookApp.password= --ServerApp.base_url=/_/{env_id}/ "
              f"--port={env_id + 30000}" in calls[0], calls)
        notebook_through_portal(portal, env_id, "first portal")
        secret_kept(portal, state, env_id, calls)
    finally:
        portal.stop()

    portal = Portal(state)
    try:
        log = portal.text()
        check("synchronisation finds the job running", f"INFO found running environment id={env_id}" in log, log)
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        check("after the restart the relay works at once", status == 200, status)
        check("the route is rebuilt once", portal.text().count(f"rebuilt route for running environment id={env_id}") == 1,
              portal.text()[-1500:])
        notebook_through_portal(portal, env_id, "restarted portal")
        status, _ = portal.request("POST", f"/environments/{env_id}/delete")
        check("deletion answered 303", status == 303, status)
        seen = portal.wait_status(env_id, "killed", 60)
        check("deletion reaches killed", seen[-1] == "killed", seen)
        check("the job is gone from squeue", env_id not in squeue(), squeue())
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        check("the relay refuses the killed environment", status in (303, 403, 404), status)
    finally:
        portal.stop()


def job_cancelled_behind_the_portal(state, first_id):
    """scancel outside the portal: the relay holds a request through its start-up window, answers
    502, and the portal, asking Slurm, finds the job gone and removes the environment."""
    seed(state, first_id)
    portal = Portal(state)
    try:
        env_id = portal.launch()
        seen = portal.wait_status(env_id, "running", 120)
        check("cancelled behind the portal: the environment ran first", seen[-1] == "running", seen)
        status = 0
        for _ in range(600):
            status, _ = portal.request("GET", f"/_/{env_id}/api/status")
            if status == 200:
                break
            time.sleep(0.1)
        check("cancelled behind the portal: the notebook answered", status == 200, status)
        job = squeue().get(env_id)
        if job:
            subprocess.run(["scancel", job[0]], check=False)
        check("cancelled behind the portal: scancel'd",
              job is not None and wait_until(lambda: env_id not in squeue(), 60, 0.2), squeue())
        # The relay holds the request for its 30 s start-up window before it gives up.
        started = time.time()
        c = http.client.HTTPConnection("127.0.0.1", portal.port, timeout=90)
        c.request("GET", f"/_/{env_id}/api/status", headers={"Cookie": COOKIE})
        answer = c.getresponse()
        answer.read()
        c.close()
        waited = time.time() - started
        check("a request to the cancelled job gets 502 after the start-up window", answer.status == 502 and waited >= 25,
              (answer.status, round(waited, 1)))
        seen = portal.wait_status(env_id, "killed", 60)
        check("the portal asks Slurm and marks the environment killed", seen[-1] == "killed", seen)
        log = portal.text()
        check("the stop outside the portal is logged",
              f"WARN environment stopped outside the portal; removing it id={env_id}" in log, log[-2000:])
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        check("the relay no longer forwards to the killed environment", status in (303, 403, 404), status)
    finally:
        portal.stop()


def failed_job_and_slurmctld_restart(state, other_state, first_id):
    # Holds the whole node, so the portal's jobs stay pending.
    out = subprocess.run(["sbatch", "--parsable", "--exclusive", "--partition=n1only", "--output=/dev/null",
                          "--comment", "tessivar-test-blocker", "--wrap", "sleep 600"],
                         capture_output=True, text=True, cwd=state)
    blocker = out.stdout.strip().split(";")[0]
    if not check("the blocker job is submitted", out.returncode == 0 and blocker, out.stderr):
        return
    blockers.append(blocker)
    seed(state, first_id)
    portal = Portal(state)
    try:
        doomed = portal.launch()
        later = portal.launch()
        check("the launch waits in creating while its job is pending",
              wait_until(lambda: portal.status(doomed) == "creating"
                         and squeue().get(doomed, ("", ""))[1] == "PENDING", 60, 0.2),
              (portal.status(doomed), squeue()))
        check("the launch behind it is still enqueued", portal.status(later) == "enqueued", portal.status(later))
        # What the page shows meanwhile: the scheduler's reason in plain words, the place in the
        # portal's queue; a hold shows as held.
        progress = lambda env_id: json.loads(portal.request("GET", f"/environments/{env_id}/progress")[1])
        check("the pending launch shows the scheduler's reason",
              wait_until(lambda: progress(doomed)["phase"] == "waiting"
                         and progress(doomed)["detail"].startswith("Waiting in the scheduler's queue"), 30, 0.5),
              progress(doomed))
        queued = progress(later)
        check("the launch behind it shows its place in the portal's queue",
              queued["phase"] == "queued" and queued.get("position") == 1, queued)
        held = squeue().get(doomed)
        if held:
            subprocess.run(["scontrol", "hold", held[0]], check=False)
            check("a held job shows as held", wait_until(lambda: "held" in progress(doomed)["detail"], 30, 0.5),
                  progress(doomed))
            print("progress of a held job: " + json.dumps(progress(doomed)), flush=True)
            subprocess.run(["scontrol", "release", held[0]], check=False)

        # slurmctld goes away in the middle of the wait.
        stored = {"ID": 7, "User": "anonymous", "Flavor": "jupyter/scipy", "Status": "running",
                  "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}
        seed(other_state, 7, [stored])
        with open(os.path.join(other_state, "tessivar.db.json"), "rb") as f:
            before = f.read()
        check("slurmctld stopped", stop_slurmctld())
        starting = Portal(other_state, wait=False)
        try:
            code = starting.proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            code = None
        text = starting.text()
        starting.stop()
        check("a portal starting while slurmctld is down exits 1", code == 1, (code, text[-1500:]))
        check("with squeue's error", re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d squeue: exit status 1: .+", text, re.M)
              is not None, text[-1500:])
        with open(os.path.join(other_state, "tessivar.db.json"), "rb") as f:
            check("its state file is left as it was", f.read() == before)

        check("the failed listing inside the wait is logged",
              wait_until(lambda: f"ERROR problem listing slurm jobs id={doomed} err=" in portal.text(), 60, 0.2),
              portal.text()[-1500:])
        check("the portal serves while slurmctld is down", portal.proc.poll() is None
              and portal.request("GET", "/environments")[0] == 200)
        if not start_slurm():
            return
        check("the wait resumes: the launch is still creating", portal.status(doomed) == "creating",
              portal.status(doomed))

        # The pending job is cancelled before it ever ran: the wait ends, the next launch goes on.
        job = squeue().get(doomed)
        check("the pending job survived slurmctld's restart", job is not None and job[1] == "PENDING", job)
        if job:
            subprocess.run(["scancel", job[0]], check=False)
        seen = portal.wait_status(doomed, "killed", 60)
        check("a job that ends before it runs ends the wait with killed", seen[-1] == "killed", seen)
        check("and is logged", f"ERROR slurm job ended before it ran id={doomed}" in portal.text())
        check("the next launch proceeds", wait_until(lambda: portal.status(later) == "creating", 30, 0.2),
              portal.status(later))
        subprocess.run(["scancel", blocker], check=False)
        seen = portal.wait_status(later, "running", 120)
        check("once the node is free it reaches running", seen[-1] == "running", seen)
        notebook_through_portal(portal, later, "launch after a failed one")
        portal.request("POST", f"/environments/{later}/delete")
        seen = portal.wait_status(later, "killed", 60)
        check("and is deleted", seen[-1] == "killed", seen)
        check("the portal never ended", portal.proc.poll() is None)
    finally:
        portal.stop()
        if slurmctld_pid() == 0 or subprocess.run(["scontrol", "ping"], capture_output=True).returncode != 0:
            start_slurm()


def refused_submission(state, first_id):
    # A request accepted by an earlier run that stopped before submitting it: Slurm knows nothing
    # of it, and start-up queues it again.
    lost = {"ID": first_id, "User": "anonymous", "Flavor": "jupyter/scipy", "Status": "enqueued",
            "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}
    seed(state, first_id, [lost])
    portal = Portal(state, {"SBATCH_PARTITION": "no-such-partition"})
    try:
        check("a request lost with the previous run's queue is queued again",
              f"INFO re-enqueueing environment id={first_id}" in portal.text(), portal.text()[-1500:])
        seen = portal.wait_status(first_id, "killed", 60)
        check("and submitted (here refused: killed)", seen[-1] == "killed"
              and f"problem submitting slurm job id={first_id} " in portal.text(), seen)
        env_id = portal.launch()
        seen = portal.wait_status(env_id, "killed", 60)
        check("a refused submission ends in killed", seen[-1] == "killed" and "running" not in seen, seen)
        log = portal.text()
        check("the refusal is logged with the environment and sbatch's reason",
              re.search(rf"ERROR problem submitting slurm job id={env_id} err=\"sbatch: exit status 1: .*partition",
                        log) is not None, log[-1500:])
        refused = json.loads(portal.request("GET", f"/environments/{env_id}/progress")[1])
        check("the refused launch shows sbatch's own message",
              refused.get("phase") == "failed" and refused.get("cause") == "scheduler_refused"
              and "sbatch: error" in refused.get("detail", "") and "partition" in refused.get("detail", ""), refused)
        check("the portal keeps serving", portal.proc.poll() is None and portal.request("GET", "/environments")[0] == 200)
        check("no job was left behind", env_id not in squeue(), squeue())
    finally:
        portal.stop()


APPTAINER_CALLS = os.path.join(SLURM_DIR, "apptainer-calls.log")
calls_offset = 0  # the stand-in's log is kept across runs, and an earlier run may have used the same IDs


def apptainer_calls_since_start():
    with open(APPTAINER_CALLS, errors="replace") as f:
        f.seek(calls_offset)
        return f.readlines()


def main():
    global calls_offset
    calls_offset = os.path.getsize(APPTAINER_CALLS) if os.path.exists(APPTAINER_CALLS) else 0
    # IDs of this run: above any environment job Slurm lists now, with ports below the ephemeral range.
    taken = max(squeue().keys(), default=0)
    base = max(taken + 1, random.randrange(100, 2000))
    with tempfile.TemporaryDirectory(prefix="tessivar-slurm-test-") as root:
        dirs = [os.path.join(root, n) for n in ("launch", "wait", "down", "refused", "cancelled")]
        for d in dirs:
            os.makedirs(d)
        try:
            launch_restart_delete(dirs[0], base)
            failed_job_and_slurmctld_restart(dirs[1], dirs[2], base + 10)
            refused_submission(dirs[3], base + 20)
            job_cancelled_behind_the_portal(dirs[4], base + 30)
        finally:
            # A run that ends early must not leave its environments' jobs holding the node.
            leftovers = [job for env_id, (job, _) in squeue().items() if base <= env_id < base + 40]
            for job in blockers + leftovers:
                subprocess.run(["scancel", job], check=False)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
