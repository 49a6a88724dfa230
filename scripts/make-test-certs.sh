#!/usr/bin/env bash
# Makes a throw-away PKI for tests and the demo in OUTDIR:
#   ca.pem / ca.key            a test CA
#   server.pem / server.key    a server certificate for localhost and 127.0.0.1, signed by the CA
#   other.pem / other.key      a certificate for another name (wrong.example), signed by the CA
#   rogue-ca.pem, rogue.pem / rogue.key   a localhost certificate from an unknown CA
# Usage: make-test-certs.sh OUTDIR   (existing files are replaced)
set -euo pipefail
out=${1:?usage: make-test-certs.sh OUTDIR}
mkdir -p "$out"
cd "$out"
days=30
q() { "$@" >/dev/null 2>&1; }

mkca() {  # name subject
  q openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days $days \
    -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
mkcert() {  # name ca cn san
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$4" > "$1.ext"
  q openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days $days \
    -extfile "$1.ext"
  rm -f "$1.csr" "$1.ext"
}

mkca ca "dns_filterd test CA"
mkcert server ca localhost "DNS:localhost,IP:127.0.0.1"
mkcert other ca wrong.example "DNS:wrong.example"
mkca rogue-ca "unknown test CA"
mkcert rogue rogue-ca localhost "DNS:localhost,IP:127.0.0.1"
rm -f ./*.srl
