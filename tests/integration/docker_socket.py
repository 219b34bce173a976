"""The local Docker daemon over its Unix socket, as the Docker-backed integration scripts ask it:
the daemon named by DOCKER_HOST (when unset, the tests' own daemon of scripts/infra/start-dockerd.sh,
never the machine's /var/run/docker.sock), at DOCKER_API_VERSION (1.41 when unset). The portals
these scripts start inherit both."""
import http.client
import json
import os
import socket
from urllib.parse import quote

DAEMON = os.environ.setdefault(
    "DOCKER_HOST", "unix://" + os.environ.get("INFRA_DIR", "/tmp/tessivar-infra") + "/dockerd/docker.sock")
assert DAEMON.startswith("unix://"), "the checks talk to a local daemon socket"
DAEMON_SOCK = DAEMON[len("unix://"):]
API = "/v" + os.environ.setdefault("DOCKER_API_VERSION", "1.41")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("docker", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def daemon(method, path):
    """(status, decoded JSON body or None) of one Engine API call."""
    c = UnixConnection(DAEMON_SOCK)
    c.request(method, API + path)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, (json.loads(body) if body.strip() else None)


def labelled(all_containers):
    """The containers carrying the "tessivar.id" label: running ones, or with all_containers every one."""
    q = ("all=1&" if all_containers else "") + "filters=" + quote(json.dumps({"label": ["tessivar.id"]}), safe="")
    return daemon("GET", "/containers/json?" + q)[1] or []


def label_id(c):
    """The environment ID on a container's label, or None when it is not a number."""
    v = c["Labels"].get("tessivar.id", "")
    return int(v) if v.isdigit() else None
