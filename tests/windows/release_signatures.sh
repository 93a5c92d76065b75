#!/usr/bin/env bash
# A release signed by the Windows velo-sign.exe (under Wine) in a folder whose
# name no single-byte code page holds: it verifies there and with the Linux
# velo-sign, and the other way round; a changed file or signature is refused
# by both.
# usage: release_signatures.sh WORKDIR WINE-RUN PREFIX WINDOWS-VELO-SIGN LINUX-VELO-SIGN
set -euo pipefail
work=$1 wine_run=$2 prefix=$3 win_sign=$4 linux_sign=$5
fail() { echo "FAILED: $*" >&2; exit 1; }
win() { "$wine_run" --prefix "$prefix" -- "$win_sign" "$@"; }
[ -x "$linux_sign" ] || fail "no Linux velo-sign at $linux_sign (build the dev preset's velo_sign)"

rm -rf "$work"
folder=$work/$'\xe5\x8f\x91\xe5\xb8\x83 Gr\xc3\xbc\xc3\x9fe'  # "发布 Grüße"
mkdir -p "$folder/release/bin"
printf '<release version="Velo_2.0"><file path="bin/a.dll"/><file path="Config.ini"/></release>\n' \
  >"$folder/release/Config.xml"
printf 'library' >"$folder/release/bin/a.dll"
printf '[x]\r\n' >"$folder/release/Config.ini"
# Windows names: the drive Wine maps the machine's root to.
wfolder="Z:$folder"

win keygen --private "$wfolder/key.pem" --public "$wfolder/key.pub" >/dev/null || fail "keygen under Wine"
win release --key "$wfolder/key.pem" --release "$wfolder/release" >/dev/null || fail "release under Wine"
grep -q 'sha256="' "$folder/release/Config.xml" || fail "no digests written"
win verify --public "$wfolder/key.pub" --release "$wfolder/release" >/dev/null || fail "verify under Wine"
"$linux_sign" verify --public "$folder/key.pub" --release "$folder/release" >/dev/null ||
  fail "the Linux velo-sign refuses the release signed on Windows"
if win keygen --private "$wfolder/key.pem" --public "$wfolder/other.pub" >/dev/null 2>&1; then
  fail "an existing private key was replaced"
fi

# Signed on Linux, verified on Windows.
"$linux_sign" keygen --private "$folder/linux.pem" --public "$folder/linux.pub" >/dev/null
"$linux_sign" release --key "$folder/linux.pem" --release "$folder/release" >/dev/null
win verify --public "$wfolder/linux.pub" --release "$wfolder/release" >/dev/null ||
  fail "velo-sign.exe refuses the release signed on Linux"
if win verify --public "$wfolder/key.pub" --release "$wfolder/release" >/dev/null 2>&1; then
  fail "a signature verified with another publisher's key"
fi

printf 'changed' >"$folder/release/bin/a.dll"
if win verify --public "$wfolder/linux.pub" --release "$wfolder/release" >/dev/null 2>&1; then
  fail "a changed file verified under Wine"
fi
if "$linux_sign" verify --public "$folder/linux.pub" --release "$folder/release" >/dev/null 2>&1; then
  fail "a changed file verified on Linux"
fi
echo "release signatures: signed and verified across both systems; other keys and changed files refused"
