#!/usr/bin/env python3
"""Crash loop against the real Docker daemon:
crash_loop.py TESSIVAR_BINARY DATA_DIR [--changes N] [--seed S]

The portal is killed with SIGKILL at random moments while a client launches and deletes
environments and the expiry sweep discards them, and started again on the same state file, until
at least N status changes have reached the file. After every kill:
  - the state file is one complete document (it parses) that keeps every record it had before,
    with no status gone backwards;
  - every launch whose answer was received (303, no notice) is in it, and every deletion whose
    answer was received is "expunged", "deleting" or "killed".
At the end a last portal synchronises, every environment it runs has its container and none is
left over; then every environment is deleted, all reach "killed" and no container of this run
still runs. Prints the counts and "N passed, N failed"; exit status 0 only when every check
passed."""
import argparse
import os
import random
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import RANK  # noqa: E402

CAPACITY = 6
ARGS = ["-capacity", str(CAPACITY), "-limit", "1000", "-expiry", "8s"]


def mine(doc, ids):
    return {r["ID"]: r["Status"] for r in doc if ids.mine(r["ID"]) and r["User"] == "anonymous"}


def client(portal, acked, stop, rng):
    """Launches and deletes until the portal is gone; records what was acknowledged."""
    while not stop.is_set():
        try:
            current = portal.listing()
            active = [i for i, s in current.items() if s in ("enqueued", "creating", "running")]
            if len(current) < CAPACITY and rng.random() < 0.6:
                status, notice = portal.launch()
                if status == 303 and notice == "":
                    acked["launches"] += 1
                    new = set(portal.listing()) - set(current)
                    acked["launch_ids"] |= new
            elif active:
                victim = rng.choice(active)
                status, notice = portal.delete(victim)
                if status == 303 and notice == "":
                    acked["delete_ids"].add(victim)
            else:
                time.sleep(0.05)
        except (OSError, ValueError, Exception):  # the portal was killed mid-request
            if portal.proc.poll() is not None:
                return
            time.sleep(0.02)


def verify_after_kill(t, state, ids, last, acked, round_no):
    try:
        doc = harness.read_state(state)
    except Exception as e:  # noqa: BLE001
        t.check(f"round {round_no}: the state file is one complete document", False, e)
        return last, 0
    now = mine(doc, ids)
    problems = []
    for i, s in last.items():
        if i not in now:
            problems.append(f"record {i} lost")
        elif RANK[now[i]] < RANK[s]:
            problems.append(f"record {i} went back from {s} to {now[i]}")
    missing = acked["launch_ids"] - set(now)
    if missing:
        problems.append(f"acknowledged launches missing: {sorted(missing)}")
    if len(now) < acked["launches"]:
        problems.append(f"{acked['launches']} launches acknowledged, {len(now)} records")
    for i in acked["delete_ids"]:
        if i in now and RANK[now[i]] < RANK["expunged"]:
            problems.append(f"acknowledged deletion of {i} shows {now[i]}")
    ok = not problems
    if not ok:
        t.check(f"round {round_no}: the file holds every acknowledged change", False, problems)
    changes = sum(RANK[s] + 1 - (RANK[last[i]] + 1 if i in last else 0) for i, s in now.items())
    return now, changes


def final_consistency(t, binary, data, state, ids):
    portal = harness.start_portal(binary, data, state, ids, ARGS, os.path.join(state, "final.log"))
    try:
        # "creating" leftovers are discarded by the expiry sweep (every 20 s): wait for it to settle.
        def settled():
            doc = mine(harness.read_state(state), ids)
            return not any(s in ("enqueued", "creating", "expunged", "deleting") for s in doc.values())
        t.check("after the last restart every environment settles", harness.wait_until(settled, 90, 0.5),
                mine(harness.read_state(state), ids))
        doc = mine(harness.read_state(state), ids)
        running = set(ids.running(state))
        want = {i for i, s in doc.items() if s == "running"}
        t.check("every running environment has its container and no container is left over", running == want,
                {"containers": sorted(running), "running records": sorted(want)})
        for i in want:
            portal.delete(i)
        t.check("every environment reaches killed after deletion",
                harness.wait_until(lambda: all(s == "killed" for s in mine(harness.read_state(state), ids).values()),
                                   120, 0.5), mine(harness.read_state(state), ids))
        t.check("no container of this run still runs", harness.wait_until(lambda: not ids.running(state), 30),
                ids.running(state))
    finally:
        portal.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("data")
    ap.add_argument("--changes", type=int, default=100)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    a = ap.parse_args()
    rng = random.Random(a.seed)
    t = harness.Checks()
    ids = harness.IDRange()
    started = time.time()
    rounds = changes = 0
    acked = {"launches": 0, "launch_ids": set(), "delete_ids": set()}
    with tempfile.TemporaryDirectory(prefix="tessivar-crash-") as state:
        harness.seed_state(state, ids)
        last = {}
        try:
            while changes < a.changes:
                rounds += 1
                try:
                    portal = harness.start_portal(a.binary, a.data, state, ids, ARGS,
                                                  os.path.join(state, "portal.log"))
                except RuntimeError as e:
                    t.check(f"round {rounds}: the portal starts on the file the last one left", False, str(e)[-1500:])
                    break
                # Mostly short lives; the second and every 6th after it outlive the first expiry
                # sweep (20 s), so even a short run sees expiry.
                life = rng.uniform(20.5, 24) if rounds % 6 == 2 else rng.uniform(0.2, 2.5)
                stop = threading.Event()
                worker = threading.Thread(target=client, args=(portal, acked, stop, rng))
                worker.start()
                time.sleep(life)
                portal.kill()
                stop.set()
                worker.join()
                last, gained = verify_after_kill(t, state, ids, last, acked, rounds)
                changes += gained
                known = set(last)
                for c in harness.labelled(True):  # stopped containers of this run are of no use
                    if harness.label_id(c) in known and c["State"] != "running":
                        harness.daemon("DELETE", f"/containers/{c['Id']}?force=1")
            t.check(f"{rounds} kills: every restart loaded a complete document holding every acknowledged change",
                    t.failed == 0)
            final_consistency(t, a.binary, a.data, state, ids)
        finally:
            ids.remove_all(state)
    print(f"crash loop: seed {a.seed}, {rounds} kills, {changes} status changes in the file, "
          f"{acked['launches']} launches and {len(acked['delete_ids'])} deletions acknowledged, "
          f"{time.time() - started:.0f} s", flush=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
