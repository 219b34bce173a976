#!/usr/bin/env python3
"""Concurrent launches and deletions through the API against the real Docker daemon:
load.py TESSIVAR_BINARY DATA_DIR [--requests N] [--capacity C]

Half of the N requests are launches fired at once; once the accepted ones run, the other half, deletions of every
accepted environment and further launches, are fired at once. Throughout, a sampler watches the
user's active environments and this run's running containers: never more than C. Every accepted
launch is in the state file and reaches "running" (or "killed" once deleted), every accepted
deletion reaches "killed", and at the end nothing of this run is active and no container of it
runs. Prints the figures and "N passed, N failed"; exit status 0 only when every check passed."""
import argparse
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

NOTICE_CAPACITY = "We've reached our maximum capacity of running environments. Please try again later."


def fire(requests):
    """Runs every callable at the same moment, each on its own thread; their results in order."""
    results = [None] * len(requests)
    gate = threading.Barrier(len(requests))

    def run(i, call):
        gate.wait()
        try:
            results[i] = call()
        except Exception as e:  # noqa: BLE001
            results[i] = ("error", str(e))

    threads = [threading.Thread(target=run, args=(i, c)) for i, c in enumerate(requests)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("data")
    ap.add_argument("--requests", type=int, default=40)
    ap.add_argument("--capacity", type=int, default=5)
    a = ap.parse_args()
    t = harness.Checks()
    ids = harness.IDRange()
    started = time.time()
    with tempfile.TemporaryDirectory(prefix="tessivar-load-") as state:
        harness.seed_state(state, ids)
        # Seeded records of other users' running containers count against the capacity too.
        foreign = sum(1 for r in harness.read_state(state) if r["Status"] == "running")
        portal = harness.Portal(a.binary, a.data, state,
                                ["-capacity", str(a.capacity + foreign), "-limit", str(a.requests)],
                                log_name=os.path.join(state, "portal.log"))
        peak = {"active": 0, "containers": 0}
        figures = {}
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                try:
                    active = sum(1 for s in portal.listing().values() if s != "killed")
                    peak["active"] = max(peak["active"], active)
                    peak["containers"] = max(peak["containers"], len(ids.running(state)))
                except OSError:
                    pass
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            half = a.requests // 2
            first = fire([portal.launch] * half)
            accepted = sum(1 for r in first if r == (303, ""))
            refused = sum(1 for r in first if r == (303, NOTICE_CAPACITY))
            t.check(f"{half} launches at once: exactly {a.capacity} accepted, the rest refused for capacity",
                    accepted == a.capacity and refused == half - a.capacity, (accepted, refused, first))
            launched = set(portal.listing())
            t.check("every accepted launch is listed", len(launched) == accepted, launched)
            settle = time.time()
            t.check("every accepted launch reaches running",
                    all(portal.reaches(i, "running", 300) for i in sorted(launched)),
                    {i: portal.status(i) for i in launched})
            figures["all running after"] = time.time() - settle

            # Deletions of every accepted environment and further launches, all at once.
            second = fire([lambda i=i: portal.delete(i) for i in sorted(launched)] +
                          [portal.launch] * (a.requests - half - len(launched)))
            deletions = second[:len(launched)]
            relaunched = sum(1 for r in second[len(launched):] if r == (303, ""))
            t.check("every deletion is accepted", all(r == (303, "") for r in deletions), deletions)
            t.check("every other answer is a redirect, accepted or refused for capacity",
                    all(r in ((303, ""), (303, NOTICE_CAPACITY)) for r in second[len(launched):]), second)

            everything = set(portal.listing()) | launched
            settle = time.time()
            t.check("every deleted environment reaches killed",
                    all(portal.reaches(i, "killed", 180) for i in sorted(launched)))
            later = everything - launched
            t.check("every launch accepted meanwhile reaches running",
                    all(portal.reaches(i, "running", 180) for i in sorted(later)),
                    {i: portal.status(i) for i in later})
            for i in sorted(later):
                portal.delete(i)
            t.check("and then killed", all(portal.reaches(i, "killed", 180) for i in sorted(later)))
            figures["second wave settled after"] = time.time() - settle

            records = {r["ID"]: r["Status"] for r in harness.read_state(state)
                       if ids.mine(r["ID"]) and r["User"] == "anonymous"}
            t.check("the state file holds exactly the accepted launches, all killed",
                    set(records) == everything and all(s == "killed" for s in records.values()), records)
            t.check("no container of this run still runs", harness.wait_until(lambda: not ids.running(state), 30),
                    ids.running(state))
            t.check("the portal still runs", portal.proc.poll() is None, portal.text()[-1000:])
        finally:
            stop.set()
            sampler.join()
            portal.kill()
            ids.remove_all(state)
        t.check(f"never more than {a.capacity} active", peak["active"] <= a.capacity, peak)
        t.check(f"never more than {a.capacity} containers running", peak["containers"] <= a.capacity, peak)
        print(f"load: {a.requests} requests, capacity {a.capacity}: {accepted} + {relaunched} launches accepted, "
              f"{len(launched)} deletions, peak {peak['active']} active / {peak['containers']} containers, "
              + "".join(f"{k} {v:.1f} s, " for k, v in figures.items())
              + f"{time.time() - started:.0f} s in all", flush=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
