#!/usr/bin/env bash
# Signs copies of the given Windows programs with a test certificate and
# checks that each verifies, that signing twice leaves one signature, and
# that a changed byte or another authority fails verification.
# usage: signatures.sh WORKDIR PROGRAM...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sign=$here/../../scripts/sign-windows
work=$1; shift
rm -rf "$work/files" "$work/other"
mkdir -p "$work/files"
"$sign" --make-test-cert "$work/cert" >/dev/null
"$sign" --make-test-cert "$work/other" >/dev/null
cert=(--cert "$work/cert/test-signing.p12" --pass-file "$work/cert/test-signing.pass")

fail() { echo "FAILED: $*" >&2; exit 1; }
copies=()
for p in "$@"; do
  cp "$p" "$work/files/"
  copies+=("$work/files/$(basename "$p")")
done
"$sign" "${cert[@]}" "${copies[@]}" >/dev/null
"$sign" "${cert[@]}" "${copies[0]}" >/dev/null
"$sign" --verify --ca "$work/cert/test-ca.pem" "${copies[@]}" || fail "a signed program does not verify"
n=$(osslsigncode verify -CAfile "$work/cert/test-ca.pem" -in "${copies[0]}" 2>&1 | sed -n 's/^Number of verified signatures: //p')
[ "$n" = 1 ] || fail "signing twice left '$n' signatures instead of one"

if "$sign" --verify --ca "$work/other/test-ca.pem" "${copies[0]}" 2>/dev/null; then
  fail "a signature verified against an authority that did not issue it"
fi
tampered=$work/files/tampered.exe
cp "${copies[0]}" "$tampered"
printf 'X' | dd of="$tampered" bs=1 seek=4096 conv=notrunc 2>/dev/null
if "$sign" --verify --ca "$work/cert/test-ca.pem" "$tampered" 2>/dev/null; then
  fail "a program changed after signing still verifies"
fi
if "$sign" --verify --ca "$work/cert/test-ca.pem" "$1" 2>/dev/null; then
  fail "an unsigned program verifies"
fi
echo "signatures: ${#copies[@]} programs signed and verified; changed, unsigned and foreign-authority cases refused"
