#!/bin/sh
# Makes the signed fixtures of the Windows signature test with the Linux build's zelvor-sign, so that
# the Windows build checks what the release tool really writes:
#   key.pem             a key pair made for these fixtures alone (a test key: it signs nothing real)
#   public-key.txt      its public key, as `zelvor-sign keygen` prints it
#   Update.ini          a manifest of two files, written and signed by zelvor-sign
#   Update-tampered.ini the same with one digest changed after signing
# Usage: tests/win32/signed/make-fixtures.sh build/zelvor-sign
set -eu
sign=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
printf 'The first file of the release.\n' >"$work/files/Zelvor.exe"
printf 'Read me.\n' >"$work/files/readme.txt"
rm -f "$here/key.pem"
"$sign" keygen "$here/key.pem" >"$here/public-key.txt"
"$sign" manifest --files "$work/files" --base http://localhost:8787/update/ --first Zelvor.exe --version 2.0 \
  --key "$here/key.pem" "$here/Update.ini"
# The first digest's last hex digit, changed: the files listed are no longer those signed.
awk '/^\[SHA256\]/ { s = 1; print; next }
     s == 1 && /=/ { d = substr($0, length($0), 1); $0 = substr($0, 1, length($0) - 1) (d == "0" ? "1" : "0"); s = 2 }
     { print }' "$here/Update.ini" >"$here/Update-tampered.ini"
