#!/usr/bin/env python3
"""listen-fd.py HOST:PORT CMD [ARGS...]: opens a listening TCP socket on HOST:PORT in the current
network namespace, hands it to CMD as descriptor 3 with LISTEN_FDS=1 (socket activation, as
systemd does it; the command sets LISTEN_PID to its own pid before it starts the daemon) and runs
CMD in place of this process. A daemon that CMD moves into another network namespace keeps
listening here: the socket belongs to the namespace it was made in."""
import os
import socket
import sys

host, _, port = sys.argv[1].rpartition(":")
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((host, int(port)))
listener.listen(128)
if listener.fileno() != 3:
    os.dup2(listener.fileno(), 3)
    listener.close()
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ.pop("LISTEN_PID", None)
os.execvp(sys.argv[2], sys.argv[2:])
