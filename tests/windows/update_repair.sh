#!/usr/bin/env bash
# The update and the repair through the installed package, under Wine: the
# package is installed silently with a release key and the update server
# stand-in's test authority, a newer release signed with that key is
# published on the stand-in (a Linux program on 127.0.0.1), and
#   1. the update event set as the add-in sets it makes the service start
#      orra_bkupd.exe, which verifies the release, swaps in the new
#      bin/VeloPlugins64.dll (the old one kept as the backup) and writes the
#      finish marker;
#   2. a mail client running with the add-in switched off (LoadBehavior 2)
#      and without the add-in's signal makes the service repair it
#      (LoadBehavior 3 again, orra_RegBrisk.exe registering the library).
#   update_repair.sh WORKDIR PREFIX VELO.MSI VERSION PROGRAMS_DIR HOST_BIN_DIR EVENT_SETTER MAIL_CLIENT
# HOST_BIN_DIR holds the Linux update_server and velo-sign; EVENT_SETTER opens
# a named event and sets it; MAIL_CLIENT runs for a minute at most. Exit 77
# (skipped) where the product is installed already: the test never touches it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
work=$1 prefix=$2 msi_src=$3 version=$4 programs=$5 host_bin=$6 event_setter=$7 mail_client_src=$8

wine() { timeout 300 "$scripts/wine-run" --prefix "$prefix" -- "$@" </dev/null; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
strip_cr() { tr -d '\r'; }
wait_for() {  # wait_for SECONDS COMMAND...: true once COMMAND succeeds
  local end=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 1; done
}

for p in update_server velo-sign; do
  [ -x "$host_bin/$p" ] || fail "no $host_bin/$p: build it first (cmake --build --preset dev --target update_server velo_sign)"
done

service=orra_bkupdservoutlook
drive=$prefix/drive_c
folder_rel='Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Outlook'
folder=$drive/$folder_rel
addin_key='HKCU\Software\Microsoft\Office\Outlook\Addins\VeloPlugins.Connect'

wine cmd /c exit >/dev/null 2>&1 || true   # makes and boots the prefix
service_state() { wine sc query "$service" 2>/dev/null | strip_cr | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
if [ -n "$(service_state)" ] || [ -n "$(find "$drive/Program Files (x86)/Tessel" -type f 2>/dev/null | head -n 1)" ]; then
  echo "the product is installed in $prefix already: not touched"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work"
profile=$(wine cmd /c echo %USERPROFILE% 2>/dev/null | strip_cr | sed 's/^C:\\//; s/\\/\//g')
data=$drive/$profile/TesselOrraPlugins
data_existed=0
if [ -d "$data" ]; then
  data_existed=1
  cp -a "$data" "$work/data-before"
fi
msi=$work/velo.msi
cp "$msi_src" "$msi"
server_pid="" client_pid=""
# The product was absent at the start: whatever of it is left is the test's
# own. The user's data folder is put back as it was.
cleanup() {
  # The mail client is Wine's process of that id (wine-run execs Wine).
  if [ -n "$client_pid" ]; then kill "$client_pid" 2>/dev/null || true; wait "$client_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  wine msiexec /x "$(winpath "$msi")" /qn >/dev/null 2>&1 || true
  wine sc delete "$service" >/dev/null 2>&1 || true
  # The user's registration of the add-in (the package leaves it), through
  # the build's library: registered again from there first, since the
  # unregistration looks for the registered files.
  if wine reg query 'HKCU\Software\Classes\VeloPlugins.Connect.1' >/dev/null 2>&1; then
    wine regsvr32 /s /n /i:user "$(winpath "$programs/VeloPlugins.dll")" >/dev/null 2>&1 || true
    wine regsvr32 /s /u /n /i:user "$(winpath "$programs/VeloPlugins.dll")" >/dev/null 2>&1 || true
  fi
  wine reg delete "$addin_key" /f >/dev/null 2>&1 || true
  wine reg delete 'HKLM\SOFTWARE\Tessel\Orra-OutlookAddins' /f >/dev/null 2>&1 || true
  rm -rf "$drive/Program Files (x86)/Tessel"
  rm -rf "$data"
  if [ $data_existed = 1 ]; then cp -a "$work/data-before" "$data"; fi
}
trap cleanup EXIT

# --- the update server stand-in with the installed release ---------------------
release=$work/release
mkdir -p "$release" "$work/publisher"
printf '<?xml version="1.0"?>\n<release version="Velo_%s">\n</release>\n' "$version" > "$release/Config.xml"
"$host_bin/velo-sign" keygen --private "$work/publisher/publisher.pem" --public "$work/publisher/publisher.pub" >/dev/null
"$host_bin/velo-sign" release --key "$work/publisher/publisher.pem" --release "$release" >/dev/null
"$host_bin/update_server" --release "$release" --tls --certs "$work/certs" --ready-file "$work/update.url" \
  --record "$work/requests.txt" > "$work/update-server.out" 2>&1 &
server_pid=$!
wait_for 20 test -s "$work/update.url" || fail "the update server stand-in did not start: $(cat "$work/update-server.out")"
url=$(strip_cr < "$work/update.url" | head -n 1)
ca=$work/certs/ca.pem
[ -f "$ca" ] || fail "the stand-in made no test authority at $ca"

# --- silent installation with the publisher's key and the stand-in's authority ---
touch "$work/install.started"
sleep 1
wine msiexec /i "$(winpath "$msi")" /qn /l*v "$(winpath "$work/install.log")" \
  RELEASEKEY="$(tr -d '\n' < "$work/publisher/publisher.pub")" CABUNDLE="$(winpath "$ca")" >/dev/null 2>&1 ||
  fail "msiexec /i ended with $? (log: $work/install.log)"
wait_for 30 test "$(service_state)" = RUNNING || fail "service $service: '$(service_state)' instead of RUNNING"
cmp -s "$programs/VeloPlugins.dll" "$folder/bin/VeloPlugins64.dll" || fail "bin/VeloPlugins64.dll is not the build's add-in"
# The update log of this run: the files of the processes started since the
# installation (one file per process run).
update_log() {
  find "$data/UpdateLog" -type f -newer "$work/install.started" -exec cat {} + 2>/dev/null | strip_cr
}
logged() { update_log | grep -F -- "$1" >/dev/null; }

# The add-in's login leaves the update server's addresses in the user's settings.
mkdir -p "$data"
printf '[Account]\r\nUpgradeCheckUrl=%s/update/Config.xml\r\nUpgradeDownUrl=%s/package/\r\n' "$url" "$url" > "$data/Setting.ini"

# --- 1. a newer release, signed by the publisher, and the add-in's request ------
IFS=. read -r v1 v2 v3 v4 <<<"$version"
newer=$v1.$v2.$v3.$((v4 + 1))
mkdir -p "$release/bin"
{
  printf '<?xml version="1.0"?>\n<release version="Velo_%s">\n' "$newer"
  for variant in VeloPlugins VeloPlugins64 VeloPlugins_user VeloPlugins64_user; do
    # The build's library with the release stamped at its end (it loads as before).
    { cat "$programs/VeloPlugins.dll"; printf '\nVelo release %s\n' "$newer"; } > "$release/bin/${variant}_$newer.dll"
    printf '  <file path="bin/%s_%s.dll"/>\n' "$variant" "$newer"
  done
  printf '</release>\n'
} > "$release/Config.xml.new"
mv "$release/Config.xml.new" "$release/Config.xml"
"$host_bin/velo-sign" release --key "$work/publisher/publisher.pem" --release "$release" >/dev/null
"$host_bin/velo-sign" verify --public "$work/publisher/publisher.pub" --release "$release" >/dev/null ||
  fail "the published release does not verify"

[ ! -e "$folder/Update/outlook" ] || fail "a finish marker before any update"
[ "$(wine "$event_setter" 'Global\Orra_OutlookUpdateForOutlook' 2>/dev/null | strip_cr)" = set ] ||
  fail "the service's update event cannot be set"
wait_for 120 test -e "$folder/Update/outlook" || fail "orra_bkupd.exe wrote no finish marker; update log:
$(update_log | tail -n 40)"
wait_for 20 logged "succeed to finish update" || fail "the update log shows no finished update"
for line in "CreateProcess successful : C:/$folder_rel/Update/orra_bkupd.exe" \
            "release signature verified"; do
  logged "$line" || fail "the update log lacks \"$line\":
$(update_log | grep -e CreateProcess -e signature)"
done
grep -q 'Config.xml.sig' "$work/requests.txt" || fail "the updater did not fetch the release's signature"
tail -c 40 "$folder/bin/VeloPlugins64.dll" | grep "Velo release $newer" >/dev/null || fail "bin/VeloPlugins64.dll is not the new release's"
cmp -s "$programs/VeloPlugins.dll" "$folder/bin/VeloPlugins64_bak.dll" || fail "no backup of the installed add-in"
grep -q "Velo_$newer" "$folder/Config.xml" || fail "Config.xml is not the new release's: $(cat "$folder/Config.xml")"
echo "update: the service started orra_bkupd.exe, which verified Velo_$newer, swapped in bin/VeloPlugins64.dll (backup kept) and wrote Update/outlook"

# --- 2. the mail client with the add-in switched off ------------------------------
load_behavior() { wine reg query "$addin_key" /v LoadBehavior 2>/dev/null | strip_cr | sed -n 's/.*REG_DWORD *0x\([0-9a-f]*\).*/\1/p'; }
[ "$(load_behavior)" = 3 ] || fail "the add-in is not registered with LoadBehavior 3 after the installation: '$(load_behavior)'"
wine reg add "$addin_key" /v LoadBehavior /t REG_DWORD /d 2 /f >/dev/null 2>&1 || fail "cannot switch the add-in off"
[ "$(load_behavior)" = 2 ] || fail "LoadBehavior is '$(load_behavior)' after switching the add-in off"
repairs() { update_log | grep -c "Somthing Wrong! Need Repair Office Addin\"" || true; }
regbrisk_starts() { update_log | grep -c "CreateProcess successful : .*orra_RegBrisk.exe" || true; }
registered="DllInstall(TRUE, user) of C:/$folder_rel/bin/VeloPlugins64.dll returned 0x00000000"
registrations() { update_log | grep -cF -- "$registered" || true; }
repairs_before=$(repairs) regbrisk_before=$(regbrisk_starts) registrations_before=$(registrations)
mkdir -p "$work/office"
cp "$mail_client_src" "$work/office/OUTLOOK.exe"
"$scripts/wine-run" --prefix "$prefix" -- "$work/office/OUTLOOK.exe" </dev/null >/dev/null 2>&1 &
client_pid=$!
more_repairs() { [ "$(repairs)" -gt "$repairs_before" ]; }
wait_for 60 more_repairs || fail "the service did not repair; update log:
$(update_log | tail -n 30)"
wait_for 30 test "$(load_behavior)" = 3 || fail "LoadBehavior is '$(load_behavior)' after the repair"
[ "$(regbrisk_starts)" -gt "$regbrisk_before" ] || fail "the repair did not start orra_RegBrisk.exe"
more_registrations() { [ "$(registrations)" -gt "$registrations_before" ]; }
wait_for 30 more_registrations || fail "orra_RegBrisk.exe did not register the new library: no further \"$registered\""
echo "repair: the mail client ran without the add-in's signal; the service repaired it (LoadBehavior 3, orra_RegBrisk.exe registered bin/VeloPlugins64.dll)"

# --- removal -------------------------------------------------------------------------
kill "$client_pid" 2>/dev/null || true
wait "$client_pid" 2>/dev/null || true
client_pid=""
wine msiexec /x "$(winpath "$msi")" /qn /l*v "$(winpath "$work/remove.log")" >/dev/null 2>&1 ||
  fail "msiexec /x ended with $? (log: $work/remove.log)"
left=$(cd "$drive" && find "Program Files (x86)" -path '*Tessel*' | tr '\n' ';')
[ -z "$left" ] || fail "left after removal: $left"
[ -z "$(service_state)" ] || fail "service $service is left after removal"
echo "removed: nothing of the package left"
