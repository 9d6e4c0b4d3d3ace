#!/bin/sh
# Regenerates the test CA and the server certificate that the HTTPS tests use (run once in
# tests/data; the PEM files are committed). The server certificate is valid for 127.0.0.1 and
# localhost; both are valid for about a hundred years.
set -eu
days=36500
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days "$days" \
  -keyout test-ca-key.pem -out test-ca.pem -subj "/CN=kelvo test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
openssl req -newkey rsa:2048 -nodes -sha256 -keyout server-key.pem -out server.csr -subj "/CN=localhost"
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
  "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > server.ext
openssl x509 -req -in server.csr -CA test-ca.pem -CAkey test-ca-key.pem -CAcreateserial -sha256 \
  -days "$days" -extfile server.ext -out server-cert.pem
rm -f server.csr server.ext test-ca.srl
