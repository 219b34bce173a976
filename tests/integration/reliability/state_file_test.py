#!/usr/bin/env python3
"""The state file on a real file system that stops taking writes, end to end:
state_file_test.py TESSIVAR_BINARY DATA_DIR

  1. start-up refuses a state directory it cannot write (a read-only directory for an unprivileged
     portal, a full disk), with exit status 1 and the directory named;
  2. while serving, the state directory fills up (a small tmpfs) and later goes read-only: a launch
     is answered with a notice and starts no container, further launches are refused, a deletion is
     refused and the environment keeps running, the metric reads 0 and the log says why; once the
     disk is back, the background retry saves everything, the metric reads 1, and a restart loads a
     file in which the refused launch is "killed" and nothing runs that the file does not know.
Needs root (mount). Prints "N passed, N failed"; exit status 0 only when every check passed, 77 when
the file systems cannot be mounted here."""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BIN, DATA = sys.argv[1], sys.argv[2]
NOTICE_UNSAVED = "The environment could not be saved, so it was not launched. Please try again later."
NOTICE_UNWRITABLE = ("New environments cannot be launched right now because the service cannot save its state. "
                     "Please try again later.")
NOTICE_DELETE_UNSAVED = "The deletion could not be saved, so the environment keeps running. Please try again later."
t = harness.Checks()


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


def start_up_refusals(work, ids):
    # An unprivileged portal in a directory it may not write (root would write anyway).
    ro = os.path.join(work, "readonly")
    os.mkdir(ro)
    harness.seed_state(ro, ids)
    os.chown(ro, 65534, 65534)
    os.chown(os.path.join(ro, "tessivar.db.json"), 65534, 65534)
    os.chmod(ro, 0o555)
    p = run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BIN, "-address",
             f"127.0.0.1:{harness.free_port()}", "-app-data", DATA + "/", "-app-state", ro + "/", "-app-config",
             ro + "/"])
    t.check("read-only directory at start: exit status 1", p.returncode == 1, (p.returncode, p.stderr[-500:]))
    t.check("read-only directory at start: the directory is named",
            f"state directory {ro} is not writable: Permission denied" in p.stderr, p.stderr[-500:])

    # A full disk.
    full = os.path.join(work, "full")
    os.mkdir(full)
    mount(full, "size=64k")
    try:
        harness.seed_state(full, ids)
        fill(full)
        p = run([BIN, "-address", f"127.0.0.1:{harness.free_port()}", "-app-data", DATA + "/", "-app-state",
                 full + "/", "-app-config", full + "/"])
        t.check("full disk at start: exit status 1", p.returncode == 1, (p.returncode, p.stderr[-500:]))
        t.check("full disk at start: the directory is named",
                f"state directory {full} is not writable: No space left on device" in p.stderr, p.stderr[-500:])
    finally:
        umount(full)


def mount(path, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path], check=True)


def umount(path):
    subprocess.run(["umount", "-l", path], check=False)


def fill(path):
    """Fills the file system, leaving no room for another page."""
    fd = os.open(os.path.join(path, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError:
        pass
    finally:
        os.close(fd)


def launched_id(portal, before):
    return max(set(portal.listing()) - before, default=None)


def serving_through_faults(work, ids):
    state = os.path.join(work, "serving")
    os.mkdir(state)
    mount(state, "size=1m")
    portal = None
    try:
        harness.seed_state(state, ids)
        portal = harness.start_portal(BIN, DATA, state, ids, ["-capacity", "1000", "-limit", "1000"],
                                      os.path.join(work, "serving.log"))
        status, notice = portal.launch()
        first = launched_id(portal, set())
        t.check("a launch with room on the disk is taken", status == 303 and notice == "" and first, (status, notice))
        t.check("it runs", first and portal.reaches(first, "running"), portal.status(first))
        t.check("metric: the state file is writable", portal.metric("tessivar_state_file_writable") == 1)

        for fault in ("full", "read-only"):
            if fault == "full":
                fill(state)
            else:
                subprocess.run(["mount", "-o", "remount,ro", state], check=True)
            before = set(portal.listing())
            status, notice = portal.launch()
            t.check(f"{fault}: the launch is answered with the not-saved notice",
                    status == 303 and notice == NOTICE_UNSAVED, (status, notice))
            t.check(f"{fault}: the user does not see it", set(portal.listing()) == before, portal.listing())
            status, notice = portal.launch()
            t.check(f"{fault}: further launches are refused", notice == NOTICE_UNWRITABLE, notice)
            status, notice = portal.delete(first)
            t.check(f"{fault}: a deletion is refused and the environment keeps running",
                    notice == NOTICE_DELETE_UNSAVED and portal.status(first) == "running", (notice, portal.status(first)))
            t.check(f"{fault}: metric reads 0", portal.metric("tessivar_state_file_writable") == 0)
            reason = "No space left on device" if fault == "full" else "Read-only file system"
            t.check(f"{fault}: the log says why", "ERROR problem writing state file" in portal.text() and
                    reason in portal.text(), portal.text()[-800:])
            time.sleep(1.5)  # long enough for a queued creation to have reached the daemon
            t.check(f"{fault}: no container was started for it", set(ids.running()) == {first}, ids.running())

            if fault == "full":
                os.remove(os.path.join(state, "filler"))
            else:
                subprocess.run(["mount", "-o", "remount,rw", state], check=True)
            t.check(f"{fault}: once the disk is back the retry saves everything",
                    harness.wait_until(lambda: portal.metric("tessivar_state_file_writable") == 1, 15))
            t.check(f"{fault}: the log says so",
                    portal.text().count("INFO state file written again") == (1 if fault == "full" else 2))

        records = {r["ID"]: r["Status"] for r in harness.read_state(state) if r["User"] == "anonymous"}
        refused = sorted(i for i in records if ids.mine(i) and i != first)
        t.check("the refused launches are in the file as killed",
                len(refused) == 2 and all(records[i] == "killed" for i in refused), records)
        status, notice = portal.launch()
        t.check("launches are taken again", status == 303 and notice == "", notice)
        portal.kill()

        portal = harness.start_portal(BIN, DATA, state, ids, ["-capacity", "1000", "-limit", "1000"],
                                      os.path.join(work, "serving.log"))
        t.check("after a restart the first environment still runs", portal.status(first) == "running")
        time.sleep(1)
        expected = {r["ID"] for r in harness.read_state(state) if r["User"] == "anonymous" and r["Status"] != "killed"}
        t.check("after a restart nothing runs that the file does not know",
                harness.wait_until(lambda: set(ids.running(state)) <= expected, 30), (ids.running(state), expected))
    finally:
        if portal:
            portal.kill()
        umount(state)


def main():
    probe = tempfile.mkdtemp(prefix="tessivar-mount-")
    try:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe], capture_output=True).returncode:
            print("tmpfs cannot be mounted here (not root?): skipped")
            return 77
        umount(probe)
    finally:
        os.rmdir(probe)
    ids = harness.IDRange()
    with tempfile.TemporaryDirectory(prefix="tessivar-state-") as work:
        os.chmod(work, 0o755)
        try:
            start_up_refusals(work, ids)
            serving_through_faults(work, ids)
        finally:
            ids.remove_all()
            ro = os.path.join(work, "readonly")
            if os.path.isdir(ro):
                os.chmod(ro, 0o755)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
