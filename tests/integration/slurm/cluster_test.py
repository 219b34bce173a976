#!/usr/bin/env python3
"""The portal on the tests' two-node Slurm cluster (scripts/infra/start-slurm.sh: node n1 on this
host, node n2 in a network namespace of its own) and with jobs under users' own accounts
(tests/integration/slurm/accounts.sh):
    cluster_test.py TESSIVAR_BINARY DATA_DIR

  1. a job placed on n2 (SBATCH_PARTITION=n2only) is opened through /_/{id}/: tree page and a
     kernel computing 1+1; nothing of it answers on this host's loopback, so the portal reached it
     at n2's address; after a portal restart the same holds at the first request; "tiny" and
     "small" jobs carry their processors and memory (scontrol show job);
  2. with -slurm-submit-as user: two portals whose user maps name tessivar-u1 and tessivar-u2 each
     run a job under that account (%u); a kernel in the first one's job cannot read its portal's
     key or state file, nor the other account's job's environment; a portal whose user has no
     account answers the launch with the notice and submits nothing;
  3. with -slurm-submit-as user and both nodes held by jobs of this script: the user's pending job
     shows its own reason in the launch's progress, not that of a held job another account
     submitted with the same comment; once the nodes are free it runs;
  4. a job kept pending by a limit (it asks for more time than its partition allows) shows that
     reason in plain words in the launch's progress; held as well, it is deleted through the
     portal: "killed" within seconds, never "running", the job gone from squeue.
Prints "N passed, N failed" at the end; exit status 0 only when every check passed."""
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time

BIN, DATA = (os.path.abspath(a) for a in sys.argv[1:3])
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import portal_driver  # noqa: E402
from portal_driver import COOKIE, Checks, wait_until  # noqa: E402

JUPYTER_CLIENT = os.path.join(HERE, "..", "relay", "jupyter_client.py")
SLURM_DIR = portal_driver.SLURM_DIR
portal_driver.use_test_cluster()
N2_ADDRESS = "10.231.21.2"
NO_ACCOUNT_NOTICE = "There is no account for you on the cluster"
checks = Checks()
check = checks.check
submitted = set()  # environment IDs of this run, cancelled at the end whatever happened
own_jobs = []  # numbers of jobs this script submitted itself, cancelled at the end


def squeue():
    """{environment ID: (job number, state, user, node)} of the jobs Slurm lists now."""
    out = subprocess.run(["squeue", "-h", "--format=%A,%T,%u,%N,%k"], capture_output=True, text=True, timeout=60)
    jobs = {}
    for line in out.stdout.splitlines():
        fields = line.split(",")
        if len(fields) == 5 and re.fullmatch(r"tessivar\.id=[1-9]\d*", fields[4]):
            jobs.setdefault(int(fields[4].split("=")[1]), tuple(fields[:4]))
    return jobs


def job_resources(number):
    """(NumCPUs, memory) of a job as `scontrol show job` reports them."""
    out = subprocess.run(["scontrol", "show", "job", "-o", number], capture_output=True, text=True).stdout
    cpus = re.search(r"\bNumCPUs=(\d+)", out)
    mem = re.search(r"\bTRES=\S*\bmem=(\w+)", out)
    return (cpus.group(1) if cpus else None, mem.group(1) if mem else None)


class Portal(portal_driver.Portal):
    def __init__(self, state, args=(), extra_env=None):
        env = os.environ.copy()
        env.update(extra_env or {})
        super().__init__(BIN, DATA, state, ["-slurm", "-verbose", *args], env=env, cwd=state)

    def launch(self, allocation="tiny"):
        """(new environment ID or 0, the notice the launch left)."""
        before = set(self.ids())
        status, _, notice = self.exchange("POST", "/environments", f"flavor=jupyter%2Fscipy&allocation={allocation}")
        check(f"launch ({allocation}) answered 303", status == 303, status)
        new = sorted(set(self.ids()) - before)
        submitted.update(new)
        return (new[-1] if new else 0), notice

    def delete(self, env_id, what):
        self.request("POST", f"/environments/{env_id}/delete")
        seen = self.wait_status(env_id, "killed", 90)
        check(f"{what}: deleted", seen[-1] == "killed" and wait_until(lambda: env_id not in squeue(), 60, 0.5),
              (seen, squeue().get(env_id)))


def seed(state, first_id):
    """A state file whose counter sits at first_id - 1, so this run's IDs are its own."""
    rows = [{"ID": first_id - 1, "User": "earlier", "Flavor": "jupyter/scipy", "Status": "killed",
             "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}]
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(rows, f)


def kernel(portal, env_id, what, code="1+1", expected="2"):
    base = f"/_/{env_id}/"
    ok = wait_until(lambda: portal.request("GET", base + "api/status")[0] == 200, 90, 0.2)
    check(f"{what}: the notebook answers through {base}", ok, portal.request("GET", base + "api/status")[0])
    run = subprocess.run([sys.executable, JUPYTER_CLIENT, "127.0.0.1", str(portal.port), base, COOKIE, code, expected],
                         capture_output=True, text=True, timeout=180)
    return check(f"{what}: tree page and a kernel computing {code if len(code) < 20 else 'its check'}",
                 run.returncode == 0, run.stdout[-800:] + run.stderr[-800:])


def refused_on_loopback(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=3).close()
        return False
    except OSError:
        return True


def wait_running(portal, env_id, what):
    seen = portal.wait_status(env_id, "running", 180)
    return check(f"{what}: running", seen[-1] == "running", (seen, squeue().get(env_id), portal.text()[-1500:]))


def job_on_the_second_node(root, first_id):
    state = os.path.join(root, "placed")
    os.makedirs(state)
    seed(state, first_id)
    portal = Portal(state, extra_env={"SBATCH_PARTITION": "n2only"})
    try:
        check("with jobs under the portal's account, start-up warns that they can read its keys",
              "WARN slurm jobs run under the portal's own account and can read its key files" in portal.text(),
              portal.text()[-1500:])
        env_id, _ = portal.launch("tiny")
        if not wait_running(portal, env_id, "job on n2"):
            return
        job = squeue().get(env_id)
        check("the job runs on n2", job is not None and job[3] == "n2", job)
        kernel(portal, env_id, "job on n2")
        check("nothing of it answers on this host's loopback: the portal reached n2's address",
              refused_on_loopback(env_id + 30000))
        if job:
            check('"tiny" asks Slurm for 2 processors and 1908 MiB', job_resources(job[0]) == ("2", "1908M"),
                  job_resources(job[0]))
    finally:
        portal.stop()

    portal = Portal(state, extra_env={"SBATCH_PARTITION": "n2only"})
    try:
        status, _ = portal.request("GET", f"/_/{env_id}/api/status")
        check("after a restart the relay reaches n2 at the first request", status == 200, status)
        log = portal.text()
        check("the route is rebuilt at start-up with n2's address",
              f"INFO rebuilt route for running environment id={env_id} host={N2_ADDRESS}" in log, log[-1500:])
        kernel(portal, env_id, "restarted portal, job on n2")
        portal.delete(env_id, "job on n2")

        small, _ = portal.launch("small")
        job = None
        if wait_until(lambda: small in squeue(), 60, 0.5):
            job = squeue()[small]
        check('"small" asks Slurm for 2 processors and 7630 MiB', job is not None
              and job_resources(job[0]) == ("2", "7630M"), job and job_resources(job[0]))
        wait_running(portal, small, "small job")
        portal.delete(small, "small job")
    finally:
        portal.stop()


def read_check_code(paths, other_port):
    """Kernel code that tries to read each path and the environment of the process serving on
    `other_port`, and gives 'denied' only when every attempt is refused."""
    return (
        "import os\n"
        "def tries():\n"
        f"    for p in {paths!r}:\n"
        "        try:\n"
        "            open(p, 'rb').read(); yield 'read ' + p\n"
        "        except PermissionError:\n"
        "            yield 'denied'\n"
        "    for pid in filter(str.isdigit, os.listdir('/proc')):\n"
        "        try:\n"
        "            args = open(f'/proc/{pid}/cmdline', 'rb').read().split(b'\\0')\n"
        "        except OSError:\n"
        "            continue\n"
        f"        if b'--port={other_port}' in args:\n"
        "            try:\n"
        "                open(f'/proc/{pid}/environ', 'rb').read(); yield 'read environ'\n"
        "            except PermissionError:\n"
        "                yield 'denied'\n"
        "r = list(tries())\n"
        "'denied' if r and set(r) == {'denied'} and len(r) > " + str(len(paths)) + " else r\n"
    )


def jobs_under_users_accounts(root, first_id):
    portals, ids = {}, {}
    try:
        for n, account in ((1, "tessivar-u1"), (2, "tessivar-u2")):
            state = os.path.join(root, f"user{n}")
            os.makedirs(state)
            seed(state, first_id + 10 * n)
            user_map = os.path.join(state, "users.map")
            with open(user_map, "w") as f:
                f.write(f"# sign-in name, account\nanonymous {account}\n")
            portals[account] = Portal(state, ["-slurm-submit-as", "user", "-slurm-user-map", user_map])
            check(f"{account}: no warning about the portal's account",
                  "slurm jobs run under the portal's own account" not in portals[account].text())
            ids[account], _ = portals[account].launch("tiny")
            wait_running(portals[account], ids[account], f"{account}'s job")
        for account, env_id in ids.items():
            job = squeue().get(env_id)
            check(f"{account}'s job runs as {account} (%u)", job is not None and job[2] == account, job)
        first, second = portals["tessivar-u1"], portals["tessivar-u2"]
        kernel(first, ids["tessivar-u1"], "tessivar-u1's job")
        state = os.path.dirname(first.log_path)
        secrets = [os.path.join(state, "tessivar.db.json.key"), os.path.join(state, "tessivar.db.json"),
                   os.path.join(os.path.dirname(second.log_path), "tessivar.db.json.key")]
        check("the portal key files exist", all(os.path.exists(p) for p in secrets[:2]), secrets)
        kernel(first, ids["tessivar-u1"], "tessivar-u1's job reading the portals' key and state files and "
               "tessivar-u2's job's environment: refused", read_check_code(secrets, ids["tessivar-u2"] + 30000),
               "'denied'")
        for account, env_id in ids.items():
            portals[account].delete(env_id, f"{account}'s job (cancelled as {account})")
    finally:
        for p in portals.values():
            p.stop()

    state = os.path.join(root, "nobody")
    os.makedirs(state)
    seed(state, first_id + 30)
    portal = Portal(state, ["-slurm-submit-as", "user"])  # "anonymous" has no account here
    try:
        before = set(squeue())
        env_id, notice = portal.launch("tiny")
        check("a user without an account gets the notice", NO_ACCOUNT_NOTICE in notice.replace("+", " "), notice)
        check("and no environment", env_id == 0, env_id)
        time.sleep(2)
        check("and no job", set(squeue()) - before == set(), squeue())
        check("the refusal is logged", "WARN no local account for the user, launch refused user=anonymous"
              in portal.text(), portal.text()[-1000:])
    finally:
        portal.stop()


def sbatch(state, *args):
    """The number of a job this script submits itself (root's), or ""."""
    out = subprocess.run(["sbatch", "--parsable", "--output=/dev/null", *args], capture_output=True, text=True,
                         cwd=state)
    number = out.stdout.strip().split(";")[0]
    if number:
        own_jobs.append(number)
    return number


def jobs_named(env_id):
    """[(job number, state, user)] of every job whose comment names env_id, in listing order."""
    out = subprocess.run(["squeue", "-h", "--format=%A,%T,%u,%k"], capture_output=True, text=True, timeout=60)
    return [tuple(f[:3]) for f in (l.split(",") for l in out.stdout.splitlines())
            if len(f) == 4 and f[3] == f"tessivar.id={env_id}"]


def pending_under_users_account(root, first_id):
    state = os.path.join(root, "pending")
    os.makedirs(state)
    seed(state, first_id)
    env_id = first_id  # the next ID this portal gives
    user_map = os.path.join(state, "users.map")
    with open(user_map, "w") as f:
        f.write("anonymous tessivar-u1\n")
    blockers = [sbatch(state, "--exclusive", "--partition=all", f"--nodelist={node}", "--comment",
                       "tessivar-test-blocker", "--wrap", "sleep 600") for node in ("n1", "n2")]
    decoy = sbatch(state, "--hold", "--comment", f"tessivar.id={env_id}", "--wrap", "sleep 600")
    if not check("pending: the blockers and the decoy are submitted", all(blockers) and decoy, (blockers, decoy)):
        return
    check("pending: both nodes are held", wait_until(
        lambda: all(subprocess.run(["squeue", "-h", "-j", b, "-o", "%T"], capture_output=True, text=True)
                    .stdout.strip() == "RUNNING" for b in blockers), 60, 0.5))
    portal = Portal(state, ["-slurm-submit-as", "user", "-slurm-user-map", user_map])
    try:
        launched, _ = portal.launch("tiny")
        check("pending: the launch gets the ID the decoy names", launched == env_id, launched)
        progress = lambda: json.loads(portal.request("GET", f"/environments/{env_id}/progress")[1])
        check("pending: the user's job waits under the user's account", wait_until(
            lambda: ("PENDING", "tessivar-u1") in [(j[1], j[2]) for j in jobs_named(env_id)], 60, 0.5),
            jobs_named(env_id))
        check("pending: its progress shows the scheduler's reason for its own job",
              wait_until(lambda: progress()["phase"] == "waiting", 60, 0.5), progress())
        shown = progress()
        print("progress of a job pending under the user's account: " + json.dumps(shown), flush=True)
        check("pending: not the held decoy's reason", "held" not in shown.get("detail", "")
              and shown.get("detail", "").startswith("Waiting in the scheduler's queue"), shown)
        for job in blockers + [decoy]:
            subprocess.run(["scancel", job], check=False)
        wait_running(portal, env_id, "pending: once the nodes are free, the user's job")
        portal.delete(env_id, "pending: the user's job")
    finally:
        portal.stop()


LIMITED_PARTITION = "tessivar-short"  # one minute at most, on both nodes; created here when missing


def pending_on_a_limit(root, first_id):
    state = os.path.join(root, "limit")
    os.makedirs(state)
    seed(state, first_id)
    env_id = first_id
    made = subprocess.run(["scontrol", "create", f"PartitionName={LIMITED_PARTITION}", "Nodes=n1,n2",
                           "MaxTime=1", "State=UP"], capture_output=True, text=True)
    exists = subprocess.run(["scontrol", "show", "partition", LIMITED_PARTITION], capture_output=True, text=True)
    if not check("limit: the one-minute partition is there", exists.returncode == 0, (made.stderr, exists.stderr)):
        return
    # sbatch takes the partition and the time asked for from its environment, which the portal
    # passes on: the job asks for 10 minutes in a partition that allows 1, so it waits.
    portal = Portal(state, extra_env={"SBATCH_PARTITION": LIMITED_PARTITION, "SBATCH_TIMELIMIT": "10"})
    try:
        launched, _ = portal.launch("tiny")
        check("limit: the launch gets its ID", launched == env_id, launched)
        progress = lambda: json.loads(portal.request("GET", f"/environments/{env_id}/progress")[1])
        check("limit: the job waits in the scheduler's queue",
              wait_until(lambda: progress()["phase"] == "waiting", 60, 0.5), progress())
        shown = progress()
        print("progress of a job kept pending by a limit: " + json.dumps(shown), flush=True)
        # Slurm 22.05 gives this wait as PartitionConfig, later ones as PartitionTimeLimit.
        check("limit: its progress says the partition does not allow what it asks",
              "than its partition allows" in shown.get("detail", ""), shown)
        # Held as well, it can never run: deleting it through the portal must not wait for that.
        for number, _, _ in jobs_named(env_id):
            subprocess.run(["scontrol", "hold", number], check=False)
        check("limit: the job is held", wait_until(lambda: "held" in progress().get("detail", ""), 30, 0.5), progress())
        started = time.monotonic()
        status, _ = portal.request("POST", f"/environments/{env_id}/delete")
        check("limit: the deletion is accepted", status in (200, 303), status)
        seen = portal.wait_status(env_id, "killed", 60)
        took = time.monotonic() - started
        check("limit: the pending job's environment is deleted (killed) at once", seen[-1] == "killed" and took < 30,
              (seen, round(took, 1), portal.text()[-1500:]))
        check("limit: never running on the way", "running" not in seen, seen)
        check("limit: the job is gone from squeue", wait_until(lambda: not jobs_named(env_id), 30, 0.5),
              jobs_named(env_id))
        check("limit: the launch gave way and cancelled its job",
              f"INFO environment deleted while its slurm job waited, job cancelled id={env_id}" in portal.text(),
              portal.text()[-1500:])
        check("limit: the portal serves on", portal.proc.poll() is None and portal.request("GET", "/environments")[0] == 200)
    finally:
        portal.stop()


def main():
    if subprocess.run(["id", "tessivar-u1"], capture_output=True).returncode != 0:
        print("the test accounts are missing: tests/integration/slurm/accounts.sh up")
        return 1
    base = max(max(squeue().keys(), default=0) + 1, random.randrange(2100, 4000))
    with tempfile.TemporaryDirectory(prefix="tessivar-slurm-cluster-") as root:
        try:
            job_on_the_second_node(root, base)
            jobs_under_users_accounts(root, base + 10)
            pending_under_users_account(root, base + 50)
            pending_on_a_limit(root, base + 60)
        finally:
            for job in own_jobs:
                subprocess.run(["scancel", job], check=False)
            leftovers = squeue()
            for env_id in submitted:
                if env_id in leftovers:
                    subprocess.run(["scancel", leftovers[env_id][0]], check=False)  # root: Slurm's admin
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main())
