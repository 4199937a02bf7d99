#!/usr/bin/env bash
# Makes, in folder DIR, a test CA and server certificates for TLS tests, all with the openssl command
# line and fresh keys each time (nothing here is ever trusted outside a test):
#   ca.pem           the test CA, to be trusted by the client under test
#   server.key       the private key of every server certificate below
#   good.pem         for 127.0.0.1 and localhost, signed by the test CA
#   wrong-name.pem   for wrong-name.invalid only, signed by the test CA
#   expired.pem      for 127.0.0.1 and localhost, signed by the test CA, valid only during January 2020
#   untrusted.pem    for 127.0.0.1 and localhost, self-signed
#   ca-bundle.pem    the system's trusted CAs followed by the test CA
set -euo pipefail
dir=${1:?usage: make-test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
rm -rf ca-db && mkdir ca-db && : > ca-db/index.txt && echo 1000 > ca-db/serial

cat > openssl.cnf <<CNF
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
default_ca = test_ca
[test_ca]
database = ca-db/index.txt
new_certs_dir = ca-db
serial = ca-db/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[any_name]
commonName = supplied
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[wrong_name]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong-name.invalid
CNF

# RSA, not ECDSA: Wine's crypt32 refused an ECDSA certificate whose signature's s had 31 bytes as
# "signature invalid" (r or s is that short in about one signature in 128); RSA signatures have one
# length.
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
key ca.key
key server.key
openssl req -config openssl.cnf -x509 -new -key ca.key -subj "/CN=Zelvor Test CA" -days 30 \
  -extensions ca_ext -out ca.pem
openssl req -config openssl.cnf -new -key server.key -subj "/CN=Zelvor test server" -out server.csr
sign() {  # sign OUT EXTENSIONS [openssl ca validity options...]
  local out=$1 ext=$2
  shift 2
  openssl ca -config openssl.cnf -batch -notext -cert ca.pem -keyfile ca.key -in server.csr \
    -extfile openssl.cnf -extensions "$ext" -out "$out" "$@" 2>/dev/null
}
sign good.pem loopback -days 30
sign wrong-name.pem wrong_name -days 30
sign expired.pem loopback -startdate 20200101000000Z -enddate 20200131000000Z
openssl req -config openssl.cnf -x509 -new -key server.key -subj "/CN=Zelvor test server" -days 30 \
  -extensions loopback -out untrusted.pem

system=/etc/ssl/certs/ca-certificates.crt
{ [ -f "$system" ] && cat "$system"; cat ca.pem; } > ca-bundle.pem
