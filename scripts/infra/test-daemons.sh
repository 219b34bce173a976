# shellcheck shell=bash disable=SC2034  # sourced; the scripts that source it use the names
# Sourced by the scripts that start and stop the tests' own daemons: every socket, pid file, data
# folder, port, bridge, address range and network namespace they use, in one place. None of them is
# a default of Docker or of the machine, so a daemon the user already runs (dockerd on
# /var/run/docker.sock, with its docker0 bridge and its port 2376) is never met, let alone changed.
# Each value can be set from outside; tests/integration/CMakeLists.txt gives the tests the same
# layout (socket and ports) through their environment.
INFRA_DIR=${INFRA_DIR:-/tmp/tessivar-infra}      # logs, certificates, sockets, pid files
TEST_DATA_DIR=${TEST_DATA_DIR:-/var/lib/tessivar-test}  # the daemons' images and containers

# The Docker back end's daemon, in the machine's own network namespace. It adds no iptables rules
# (published ports go through docker-proxy), so it cannot disturb the rules of another daemon.
TEST_DOCKERD_DIR=${TEST_DOCKERD_DIR:-$INFRA_DIR/dockerd}   # docker.sock, docker.pid, exec/, config
TEST_DOCKERD_SOCK=$TEST_DOCKERD_DIR/docker.sock
TEST_DOCKERD_PID=$TEST_DOCKERD_DIR/docker.pid
TEST_DOCKERD_DATA=${TEST_DOCKERD_DATA:-$TEST_DATA_DIR/dockerd}
TEST_DOCKERD_BRIDGE=${TEST_DOCKERD_BRIDGE:-tessdock0}
TEST_DOCKERD_BRIDGE_ADDR=${TEST_DOCKERD_BRIDGE_ADDR:-172.31.248.1/24}
TEST_DOCKERD_POOL=${TEST_DOCKERD_POOL:-172.31.240.0/22}

# The sshd of the ssh transport; its sessions reach the daemon above.
SSH_PORT=${SSH_PORT:-2224}
SSH_DIR=${SSH_DIR:-$INFRA_DIR/sshd}

# The two-node swarm: manager and worker, each a dockerd in a network namespace of its own, joined
# by a veth pair on a /24 that exists only between the two namespaces. The manager's Engine API
# with mutual TLS listens on the machine's loopback (the socket is made there and handed to the
# daemon), so the portal and the tests reach it as they would a remote manager.
TEST_SWARM_DIR=${TEST_SWARM_DIR:-$INFRA_DIR/swarm}   # manager.sock/.pid, worker.sock/.pid, exec roots
TEST_SWARM_PORT=${TEST_SWARM_PORT:-2396}             # mutual TLS on 127.0.0.1
TEST_SWARM_NS_MANAGER=${TEST_SWARM_NS_MANAGER:-tess-swm}
TEST_SWARM_NS_WORKER=${TEST_SWARM_NS_WORKER:-tess-sww}
TEST_SWARM_NET=${TEST_SWARM_NET:-10.213.78}          # /24 prefix: .1 manager, .2 worker
TEST_SWARM_OVERLAY_POOL=${TEST_SWARM_OVERLAY_POOL:-10.213.0.0/18}

TLS_DIR=${TLS_DIR:-$INFRA_DIR/tls}
