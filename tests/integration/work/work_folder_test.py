#!/usr/bin/env python3
"""Each user's work folder with a real Jupyter Notebook server:
    work_folder_test.py TESSIVAR_BINARY DATA_DIR docker
    work_folder_test.py TESSIVAR_BINARY DATA_DIR slurm
    work_folder_test.py TESSIVAR_BINARY DATA_DIR swarm

docker: in real containers, on a Docker daemon of the test's own (its own socket, data root, bridge
tesswork0), so the image it builds under a catalogue name meets no other test's stand-in image.
slurm: on the single-node test cluster, whose jobs run the apptainer stand-in (Debian's Jupyter
Notebook server, which shows a bound folder where the image would).
swarm: on the two-node test swarm, whose worker (a daemon in its own network namespace on this
machine, so sharing its file system as an NFS mount would) binds the folder into the task's
container; a file written in there lands in the user's folder, and "Delete my files" empties it.
  1. a file saved through Jupyter's contents API in environment 1 lies in the user's folder under
     the work root, and is there in environment 2, launched after 1 was deleted; a container
     mounts that folder and nothing else at /home/jovyan/work, a job binds it there;
  2. the start page shows the folder's size; the metrics show the total;
  3. "Delete my files": refused while an environment is active, without confirmation and from
     another site; then it empties the folder and leaves what a link inside points to alone.
  4. (docker) two more users, one named "../../x/y", whose environments were stored before the
     start: each container gets its own user's folder inside the work root; a file one writes is
     in that folder only, and the other's container does not see it.
Prints "N passed, N failed"; exit status 0 only when every check passed."""
import http.client
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

BIN, DATA, MODE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import portal_driver  # noqa: E402
from portal_driver import Checks, wait_until  # noqa: E402

DAEMON_DIR = os.environ.get("WORK_TEST_DOCKERD", "/tmp/tessivar-work-dockerd")
PRIVATE = os.path.join(HERE, "..", "reliability", "private_dockerd.sh")
IMAGE = "quay.io/jupyter/scipy-notebook:2025-09-16"
DAEMON_ENV = dict(os.environ, PRIVATE_DOCKERD_BRIDGE="tesswork0", PRIVATE_DOCKERD_CIDR="172.31.247.1/24",
                  PRIVATE_DOCKERD_CGROUP="tessivar-worktest")
SLURM_DIR = portal_driver.SLURM_DIR

checks = Checks()
check = checks.check


INFRA = os.environ.get("INFRA_DIR", "/tmp/tessivar-infra")
TLS = os.path.join(INFRA, "tls")
# The tests' own swarm (scripts/infra/start-swarm.sh): the manager's mutual-TLS API on loopback, and
# the worker's socket, where the environments' containers run.
SWARM_HOST = f"tcp://127.0.0.1:{os.environ.get('TEST_SWARM_PORT', '2396')}"
WORKER = f"unix://{os.path.join(INFRA, 'swarm', 'worker.sock')}"


def docker(*args, check_rc=True, host=None):
    env = dict(os.environ, DOCKER_HOST=host or f"unix://{DAEMON_DIR}/docker.sock")
    return subprocess.run(["docker", *args], env=env, capture_output=True, text=True, check=check_rc).stdout


def container_of(env_id):
    for line in docker("ps", "-q", "--filter", f"label=tessivar.id={env_id}").split():
        return line
    return None


def job_text(env_id):
    """The command line the stand-in recorded for the environment's job."""
    try:
        with open(os.path.join(SLURM_DIR, "apptainer-calls.log")) as f:
            lines = [line for line in f if f"--port={env_id + 30000}" in line]
        return lines[-1] if lines else ""
    except OSError:
        return ""


def main():
    state = tempfile.mkdtemp(prefix="tessivar-work-")
    os.chmod(state, 0o755)
    work = os.path.join(state, "work")
    portal = None
    try:
        if MODE == "docker":
            subprocess.run([PRIVATE, "start", DAEMON_DIR], env=DAEMON_ENV, check=True)
            if not docker("image", "ls", "-q", IMAGE).strip():
                subprocess.run([os.path.join(HERE, "build_jupyter_image.sh"), IMAGE], check=True,
                               env=dict(os.environ, DOCKER_HOST=f"unix://{DAEMON_DIR}/docker.sock"))
            env = dict(os.environ, DOCKER_HOST=f"unix://{DAEMON_DIR}/docker.sock", DOCKER_API_VERSION="1.41")
            # Launched by the start-up synchronisation: the cookie sign-in knows one user only.
            with open(os.path.join(state, "tessivar.db.json"), "w") as f:
                json.dump([{"ID": i, "User": user, "Flavor": "jupyter/scipy", "Status": "enqueued",
                            "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"} for i, user in OTHERS], f)
            portal = portal_driver.Portal(BIN, DATA, state, ["-verbose", "-work-root", work], env=env)
            run(portal, work)
            other_users(portal, work)
        elif MODE == "swarm":
            seed(state)
            portal = portal_driver.Portal(BIN, DATA, state, [
                "-swarm", "-swarm-host", SWARM_HOST, "-swarm-cacert", os.path.join(TLS, "ca.pem"),
                "-swarm-cert", os.path.join(TLS, "cert.pem"), "-swarm-key", os.path.join(TLS, "key.pem"),
                "-verbose", "-work-root", work])
            run_swarm(portal, work)
        else:
            portal_driver.use_test_cluster()
            seed(state)
            portal = portal_driver.Portal(BIN, DATA, state, ["-slurm", "-verbose", "-work-root", work], cwd=state)
            run(portal, work)
    finally:
        if portal:
            # Left behind by a failed check: removed by the portal before it stops.
            for env_id in portal.listing():
                portal.request("POST", f"/environments/{env_id}/delete")
                portal.reaches(env_id, "killed", 60)
            if checks.failed:
                print(portal.text()[-6000:])
            portal.stop()
        if MODE == "docker":
            for cid in docker("ps", "-q", "--filter", "label=tessivar", check_rc=False).split():
                docker("kill", cid, check_rc=False)
            subprocess.run([PRIVATE, "stop", DAEMON_DIR], env=DAEMON_ENV, check=False)
        shutil.rmtree(state, ignore_errors=True)
    sys.exit(checks.summary())


OTHERS = [(1, "../../x/y"), (2, "bob")]


def other_users(portal, work):
    for env_id, user in OTHERS:
        check(f"the stored environment of {user!r} runs", wait_until(lambda: container_of(env_id), 120), env_id)
    hostile, bob = (container_of(i) for i, _ in OTHERS)
    folder = os.path.join(work, "u-..%2F..%2Fx%2Fy")
    mounts = json.loads(docker("inspect", "--format", "{{json .Mounts}}", hostile)) if hostile else []
    check("the user named ../../x/y gets a folder inside the work root",
          [(m["Source"], m["Destination"]) for m in mounts] == [(folder, "/home/jovyan/work")], mounts)
    docker("exec", hostile, "sh", "-c", "echo mine > /home/jovyan/work/mine.txt", check_rc=False)
    check("a file written there lands in that user's folder", os.path.isfile(os.path.join(folder, "mine.txt")),
          os.listdir(work))
    check("and nowhere else", sorted(os.listdir(work)) == sorted(["u-anonymous", "u-bob", "u-..%2F..%2Fx%2Fy"])
          and not os.path.exists(os.path.join(work, "..", "..", "x", "y", "mine.txt")), os.listdir(work))
    seen = docker("exec", bob, "ls", "-a", "/home/jovyan/work", check_rc=False).split() if bob else None
    check("bob's environment does not see it", seen is not None and "mine.txt" not in seen, seen)


def seed(state):
    """IDs of this run's own: Slurm jobs' ports (ID + 30000) and swarm labels meet no other run's."""
    first = random.randint(2000, 30000)
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump([{"ID": first - 1, "User": "earlier", "Flavor": "jupyter/scipy", "Status": "killed",
                    "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"}], f)


def run_swarm(portal, work):
    folder = os.path.join(work, "u-anonymous")
    env_id = launch(portal)
    check("the environment's task runs", portal.reaches(env_id, "running", 240), portal.status(env_id))
    cid = next(iter(docker("ps", "-q", "--filter", f"label=tessivar.id={env_id}", host=WORKER).split()), None)
    mounts = json.loads(docker("inspect", "--format", "{{json .Mounts}}", cid, host=WORKER)) if cid else []
    check("the worker's container binds the user's folder at /home/jovyan/work",
          [(m["Type"], m["Source"], m["Destination"]) for m in mounts] == [("bind", folder, "/home/jovyan/work")],
          mounts)
    if cid:
        docker("exec", cid, "sh", "-c", "echo kept > /home/jovyan/work/from-swarm.txt", host=WORKER, check_rc=False)
    path = os.path.join(folder, "from-swarm.txt")
    check("a file written in the task's container lands in the user's folder",
          os.path.isfile(path) and open(path).read() == "kept\n", os.listdir(folder) if os.path.isdir(folder) else None)
    portal.request("POST", f"/environments/{env_id}/delete")
    check("the environment is deleted", portal.reaches(env_id, "killed", 120), portal.status(env_id))
    status, _, notice = portal.exchange("POST", "/work/delete", "confirm=yes")
    check("'Delete my files' empties the folder", notice == "Your files were deleted." and os.listdir(folder) == [],
          (status, notice))


def launch(portal):
    before = set(portal.ids())
    status, _ = portal.request("POST", "/environments", "flavor=jupyter%2Fscipy&allocation=tiny")
    check("launch answered 303", status == 303, status)
    new = set(portal.ids()) - before
    return max(new) if new else 0


def contents(portal, env_id, method, path, body=None):
    """Jupyter's contents API through the portal's relay: (status, parsed JSON or text)."""
    c = http.client.HTTPConnection("127.0.0.1", portal.port, timeout=60)
    headers = {"Cookie": portal_driver.COOKIE}
    if body is not None:
        headers["Content-Type"] = "application/json"
    c.request(method, f"/_/{env_id}/api/contents/{path}", body=body, headers=headers)
    r = c.getresponse()
    text = r.read().decode("utf-8", "replace")
    c.close()
    try:
        return r.status, json.loads(text)
    except ValueError:
        return r.status, text


def wait_for_jupyter(portal, env_id):
    ok = wait_until(lambda: contents(portal, env_id, "GET", "work")[0] == 200, 90, 0.5)
    check(f"Jupyter in environment {env_id} lists its work folder", ok, contents(portal, env_id, "GET", "work"))


def run(portal, work):
    folder = os.path.join(work, "u-anonymous")
    page = portal.request("GET", "/")[1]
    check("the start page offers the user's files", 'id="work"' in page and "Delete my files" in page)

    # 1. saved in environment 1, found in environment 2.
    first = launch(portal)
    check("environment 1 runs", portal.reaches(first, "running"), portal.status(first))
    wait_for_jupyter(portal, first)
    saved = json.dumps({"type": "file", "format": "text", "content": "kept across environments\n"})
    status, answer = contents(portal, first, "PUT", "work/notes.txt", saved)
    check("Jupyter saved the file", status in (200, 201), (status, answer))
    path = os.path.join(folder, "notes.txt")
    check("the file lies in the user's folder", os.path.isfile(path), os.listdir(work))
    st = os.stat(folder)
    if MODE == "docker":
        if os.path.isfile(path):
            check("written by the image's user (uid 1000)", os.stat(path).st_uid == 1000, os.stat(path).st_uid)
        check("the folder belongs to uid 1000, group 100, mode 0700",
              (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (1000, 100, 0o700),
              (st.st_uid, st.st_gid, oct(st.st_mode)))
        cid = container_of(first)
        mounts = json.loads(docker("inspect", "--format", "{{json .Mounts}}", cid)) if cid else []
        check("the container mounts the user's folder and nothing else",
              [(m["Type"], m["Source"], m["Destination"]) for m in mounts] == [("bind", folder, "/home/jovyan/work")],
              mounts)
    else:
        check("the folder stays the portal's user's, mode 0700",
              (st.st_uid, st.st_mode & 0o7777) == (os.geteuid(), 0o700), (st.st_uid, oct(st.st_mode)))
        check("the job binds the user's folder at /home/jovyan/work",
              f"--bind {folder}:/home/jovyan/work " in job_text(first), job_text(first))

    status, _, notice = portal.exchange("POST", "/work/delete", "confirm=yes")
    check("'Delete my files' is refused while an environment is active",
          status == 303 and "cannot be deleted" in notice and os.path.isfile(path), (status, notice))

    portal.request("POST", f"/environments/{first}/delete")
    check("environment 1 is deleted", portal.reaches(first, "killed", 60), portal.status(first))
    if MODE == "docker":
        check("its container is gone", wait_until(lambda: container_of(first) is None, 30), container_of(first))

    second = launch(portal)
    check("environment 2 runs", portal.reaches(second, "running"), portal.status(second))
    wait_for_jupyter(portal, second)
    status, answer = contents(portal, second, "GET", "work/notes.txt")
    check("environment 2 finds the file environment 1 saved",
          status == 200 and isinstance(answer, dict) and answer.get("content") == "kept across environments\n",
          (status, answer))

    # 2. sizes.
    def shown_size():
        return re.search(r'id="work-size">([^<]*)<', portal.request("GET", "/")[1])
    check("the start page shows the folder's size",
          wait_until(lambda: (m := shown_size()) is not None and m.group(1).endswith("B"), 40, 0.5),
          shown_size() and shown_size().group(1))
    check("the metrics show the work folders' total",
          wait_until(lambda: (portal.metric("tessivar_work_folder_bytes") or 0) > 0, 40, 0.5),
          portal.metric("tessivar_work_folder_bytes"))

    # 3. "Delete my files".
    portal.request("POST", f"/environments/{second}/delete")
    check("environment 2 is deleted", portal.reaches(second, "killed", 60), portal.status(second))
    outside = os.path.join(work, "..", "outside.txt")
    with open(outside, "w") as f:
        f.write("not the user's")
    os.symlink(os.path.abspath(outside), os.path.join(folder, "link-out"))
    os.makedirs(os.path.join(folder, "a", "b"), exist_ok=True)

    status, _, notice = portal.exchange("POST", "/work/delete", "")
    check("without confirmation nothing is deleted", "tick the box" in notice and os.path.isfile(path), notice)
    c = http.client.HTTPConnection("127.0.0.1", portal.port, timeout=30)
    c.request("POST", "/work/delete", body="confirm=yes",
              headers={"Cookie": portal_driver.COOKIE, "Sec-Fetch-Site": "cross-site",
                       "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    c.close()
    check("a cross-site request is refused", r.status == 403 and os.path.isfile(path), r.status)
    status, _, notice = portal.exchange("POST", "/work/delete", "confirm=yes")
    check("'Delete my files' empties the folder", status == 303 and notice == "Your files were deleted."
          and os.path.isdir(folder) and os.listdir(folder) == [], (status, notice, os.listdir(folder)))
    check("what a link inside pointed to is left alone", open(outside).read() == "not the user's")
    check("the start page shows 0 B", shown_size() is not None and shown_size().group(1) == "0 B",
          shown_size() and shown_size().group(1))


if __name__ == "__main__":
    main()
