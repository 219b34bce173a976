#!/bin/bash
# gen-tls-certs.sh [DIR]: a test CA and server and client certificates for the Docker Engine API
# over mutual TLS (dockerd --tlsverify, or a TLS relay in front of the daemon's socket). openssl
# only, no prompts.
# Output in DIR (default ${INFRA_DIR:-/tmp/tessivar-infra}/tls):
#   ca.pem ca-key.pem            test CA (10 years)
#   server-cert.pem server-key.pem   CN=localhost, SAN IP:127.0.0.1, DNS:localhost,
#                                    serverAuth
#   cert.pem key.pem             client, CN=test-client, clientAuth
# (cert.pem/key.pem/ca.pem are the names DOCKER_CERT_PATH expects.)
# Idempotent: existing files are kept.  Takes well under a second (EC P-256).
set -euo pipefail
D=${1:-${INFRA_DIR:-/tmp/tessivar-infra}/tls}
mkdir -p "$D"; chmod 700 "$D"; cd "$D"
[ -f ca.pem ] && [ -f server-cert.pem ] && [ -f cert.pem ] && { echo "certs already in $D"; exit 0; }
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; chmod 600 "$1"; }
key ca-key.pem
openssl req -x509 -new -key ca-key.pem -sha256 -days 3650 -subj "/CN=test-docker-ca" -out ca.pem
key server-key.pem
openssl req -new -key server-key.pem -subj "/CN=localhost" -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyEncipherment\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 -sha256 -extfile server.ext -out server-cert.pem 2>/dev/null
key key.pem
openssl req -new -key key.pem -subj "/CN=test-client" -out client.csr
printf 'extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature\n' > client.ext
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3650 -sha256 -extfile client.ext -out cert.pem 2>/dev/null
rm -f server.csr client.csr server.ext client.ext
echo "certs written to $D"
