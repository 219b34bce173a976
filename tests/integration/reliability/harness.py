"""What the reliability checks share: the real portal as a child process, the real Docker daemon
over its socket, and a state directory seeded so that this run's environments never collide with
anyone else's on a shared daemon.

Every container a run makes carries an ID of its own range (seeded above every label the daemon
has seen), so a run touches only its own containers and removes them all at the end."""
import json
import os
import random
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import portal_driver  # noqa: E402
from docker_socket import daemon, label_id, labelled  # noqa: E402,F401  (the scripts reach them here)
from portal_driver import Checks, free_port, wait_until  # noqa: E402,F401

ORDER = ["enqueued", "creating", "running", "expunged", "deleting", "killed"]
RANK = {s: i for i, s in enumerate(ORDER)}


class IDRange:
    """The IDs this run may use: from a floor above every label on the daemon."""

    def __init__(self):
        highest = max([label_id(c) or 0 for c in labelled(True)] + [0])
        self.floor = highest + 1_000_000 + random.randrange(1_000_000)

    def mine(self, env_id):
        return env_id is not None and env_id > self.floor

    def running(self, state=None):
        """{id: container id} of this run's running containers. With `state`, only those whose ID is
        one of the signed-in user's records in that state file: on a daemon shared with other runs,
        a run seeded from the labels it saw may take the IDs right above this one's."""
        known = None
        if state is not None:
            known = {r["ID"] for r in read_state(state) if r["User"] == "anonymous"}
        return {label_id(c): c["Id"] for c in labelled(False)
                if self.mine(label_id(c)) and (known is None or label_id(c) in known)}

    def remove_all(self, state=None):
        """Removes this run's containers, running or not (with `state`: as running() tells them)."""
        known = None
        if state is not None:
            try:
                known = {r["ID"] for r in read_state(state) if r["User"] == "anonymous"}
            except (OSError, ValueError):
                known = None
        for c in labelled(True):
            if self.mine(label_id(c)) and (known is None or label_id(c) in known):
                daemon("DELETE", f"/containers/{c['Id']}?force=1")


def foreign_records(ids, known):
    """Records for running labelled containers that are not this run's and not in `known`: without
    them the portal's start-up rebuild would stop at a container it has no record of."""
    out = []
    for c in labelled(False):
        i = label_id(c)
        if i is not None and not ids.mine(i) and i not in known:
            out.append({"ID": i, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "running",
                        "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    return out


def seed_state(state, ids):
    records = foreign_records(ids, set())
    # The ID counter continues above the highest stored ID, so this run's IDs start above the floor.
    records.append({"ID": ids.floor, "User": "someone-else", "Flavor": "jupyter/scipy", "Status": "killed",
                    "Expiry": "2999-01-01T00:00:00Z", "Allocation": "tiny"})
    with open(os.path.join(state, "tessivar.db.json"), "w") as f:
        json.dump(records, f)


def add_foreign(state, ids):
    """Before a restart: adds records for foreign containers that appeared meanwhile."""
    path = os.path.join(state, "tessivar.db.json")
    with open(path) as f:
        records = json.load(f)
    extra = foreign_records(ids, {r["ID"] for r in records})
    if extra:
        with open(path, "w") as f:
            json.dump(records + extra, f)
    return len(extra)


def start_portal(binary, data, state, ids, args, log_name, attempts=5):
    """Starts the portal on a state file that another run's containers may outpace: a labelled
    container that appears on the shared daemon between the seeding and the portal's own listing
    ends its start ("environment with id N not found"); that N is someone else's, so the record is
    added and the start tried again. Any other failure is raised."""
    for attempt in range(attempts):
        add_foreign(state, ids)
        try:
            return Portal(binary, data, state, args, log_name=log_name)
        except RuntimeError as e:
            m = re.search(r"environment with id (\d+) not found", str(e))
            if not m or ids.mine(int(m.group(1))) or attempt == attempts - 1:
                raise
            log(f"another run's container {m.group(1)} appeared during the start; starting again")
            time.sleep(0.5)


class Portal(portal_driver.Portal):
    """The shared portal driver as these checks use it: a log that runs on across restarts, patient
    requests (a loaded portal may take long), and the launch and delete forms with their notices."""

    def __init__(self, binary, data, state, args=(), env=None, log_name=None, wait=True):
        super().__init__(binary, data, state, args, env=env, log_name=log_name, wait=wait, append=True,
                         request_timeout=180)

    def launch(self, allocation="tiny"):
        """(status, notice) of a launch form post."""
        status, _, notice = self.exchange("POST", "/environments", f"flavor=jupyter%2Fscipy&allocation={allocation}")
        return status, notice

    def delete(self, env_id):
        status, _, notice = self.exchange("POST", f"/environments/{env_id}/delete")
        return status, notice


def read_state(state):
    """The state file's records as {id: record}, or raises when it is not one complete document."""
    with open(os.path.join(state, "tessivar.db.json"), "rb") as f:
        raw = f.read()
    records = json.loads(raw)  # a cut-short or mixed document does not parse
    if not isinstance(records, list):
        raise ValueError("not a list")
    return records


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)
