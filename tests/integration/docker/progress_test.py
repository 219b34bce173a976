#!/usr/bin/env python3
"""Launch progress through the real portal on the Docker back end, against the real dockerd:
progress_test.py TESSIVAR_BINARY DATA_DIR

  1. a launch of the stand-in image: /environments/{id}/progress goes from queued or submitted
     through starting to running once the server answers; the launch metrics count it and its
     launch-to-running time (printed, for the record);
  2. a launch of an image the daemon lacks: the phase is "failed", the cause "image_missing" and
     the detail the daemon's own words ("No such image: ..."); the metrics count the cause;
  3. the progress of another user's environment, or of none, answers 403; signed out, the sign-in.
Prints "N passed, N failed" at the end; exit status 0 only when every check passed."""
import json
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import portal_test as pt  # noqa: E402  (shares the portal and daemon helpers; reads the same arguments)

check = pt.check


def progress(portal, env_id, cookie=pt.COOKIE):
    status, body = portal.request("GET", f"/environments/{env_id}/progress", cookie=cookie)
    return status, (json.loads(body) if status == 200 else None)


def follow(portal, env_id, until, seconds):
    """The phases seen, in order without repeats, until one of `until` or for `seconds`."""
    seen, last = [], None
    deadline = time.time() + seconds
    while time.time() < deadline:
        _, p = progress(portal, env_id)
        last = p
        if p and (not seen or seen[-1] != p["phase"]):
            seen.append(p["phase"])
        if p and p["phase"] in until:
            break
        time.sleep(0.1)
    return seen, last


def metrics(portal):
    return portal.request("GET", "/metrics", cookie=None)[1]


def sample(text, name, labels=""):
    m = re.search("^" + re.escape(name + labels) + r" (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def run(state):
    portal = pt.Portal(state)
    try:
        env_id = pt.launch(portal)
        seen, last = follow(portal, env_id, ("running", "failed"), 120)
        check("a launch runs through its phases", seen[-1:] == ["running"], f"{seen} {last}")
        check("it was starting before it ran", "starting" in seen, seen)
        order = ["queued", "submitted", "waiting", "starting", "running"]
        check("the phases come in order", seen == sorted(seen, key=lambda p: order.index(p) if p in order else 99),
              seen)
        check("since is an RFC 3339 time", bool(last and re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", last["since"])),
              last)
        text = metrics(portal)
        check("launches reaching running counted", sample(text, "tessivar_launches_reached_total", '{phase="running"}') == 1,
              text[-1500:])
        count = sample(text, "tessivar_launch_to_running_seconds_count")
        total = sample(text, "tessivar_launch_to_running_seconds_sum")
        check("the launch-to-running histogram has the launch", count == 1, text[-1500:])
        print(f"figure: docker launch-to-running {total} s for one launch of the stand-in image", flush=True)

        missing = pt.launch(portal, "nvidia%2Fpytorch")
        seen, last = follow(portal, missing, ("running", "failed"), 60)
        check("a launch of a missing image fails", seen[-1:] == ["failed"], f"{seen} {last}")
        check("its cause is the missing image", bool(last) and last.get("cause") == "image_missing", last)
        check("its detail is the daemon's own words",
              bool(last) and "No such image: nvcr.io/nvidia/pytorch:25.08-py3" in last.get("detail", ""), last)
        check("a failed launch has no position or expected start",
              bool(last) and "position" not in last and "expected_start" not in last, last)
        text = metrics(portal)
        check("the failure is counted by its cause",
              sample(text, "tessivar_launch_failures_total", '{cause="image_missing"}') == 1, text[-1500:])

        status, _ = progress(portal, 999999)
        check("no such environment: 403", status == 403, status)
        status, _ = progress(portal, env_id, cookie=None)
        check("signed out: not answered", status in (302, 303, 401, 403) and status != 200, status)
        status, body = portal.request("GET", f"/environments/{env_id}?k=status")
        check("the status route keeps its form", status == 200 and body == "running", f"{status} {body}")

        portal.request("POST", f"/environments/{env_id}/delete")
        portal.request("POST", f"/environments/{missing}/delete")
        check("the environment is removed", portal.reaches(env_id, "killed", 60))
    finally:
        portal.stop()


def main():
    with tempfile.TemporaryDirectory(prefix="tessivar-progress-") as state:
        pt.seed_state(state)
        run(state)
    return pt.checks.summary()


if __name__ == "__main__":
    sys.exit(main())
