#!/usr/bin/env bash
# Installs, upgrades and removes the Windows package with Wine's msiexec in
# the build's Wine prefix, as an administrator deploying it silently would,
# and compares files, registry values and the service with what the package
# promises. Both packages are signed with a test certificate first and
# installed signed.
#   msi.sh WORKDIR PREFIX MSIINFO VELO.MSI VERSION PREVIOUS.MSI PREVIOUS_VERSION PROGRAMS_DIR LANGUAGE_DIR ADDIN
# PREVIOUS.MSI is the same package with a lower version and the library ADDIN
# (which records its DllInstall calls in dllinstall.txt beside the program
# that loads it) as its 64-bit add-in. Exit 77 (skipped) where the product is
# installed already: the test never touches it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$here/../../scripts
work=$1 prefix=$2 msiinfo=$3 current_src=$4 cur_version=$5 previous_src=$6 prev_version=$7 programs=$8 languages=$9
addin=${10}

wine() { timeout 300 "$scripts/wine-run" --prefix "$prefix" -- "$@" </dev/null; }
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
fail() { echo "FAILED: $*" >&2; exit 1; }
strip_cr() { tr -d '\r'; }

service=orra_bkupdservoutlook
key='HKLM\SOFTWARE\Tessel\Orra-OutlookAddins'
drive=$prefix/drive_c
folder_rel='Program Files (x86)/Tessel/Tessel Orra Plug-in for Microsoft Outlook'
folder=$drive/$folder_rel
folder_win='C:\Program Files (x86)\Tessel\Tessel Orra Plug-in for Microsoft Outlook'
release_key=$(printf '%032d' 7 | base64)   # 32 bytes, as the updater takes it
ca_bundle='C:\ProgramData\Tessel test\ca.pem'
lookup='https://lookup.msi-test.example/cas/casapi/auth/lookup'

wine cmd /c exit >/dev/null 2>&1 || true   # makes and boots the prefix
service_state() { wine sc query "$service" 2>/dev/null | strip_cr | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
if [ -n "$(service_state)" ] || [ -n "$(find "$drive/Program Files (x86)/Tessel" -type f 2>/dev/null | head -n 1)" ]; then
  echo "the product is installed in $prefix already: not touched"
  exit 77
fi

product_code() { "$msiinfo" export "$1" Property | strip_cr | awk -F'\t' '$1=="ProductCode"{print $2}'; }
installed() { wine reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" >/dev/null 2>&1; }
msi() {  # msi LOG ARGS...: msiexec silently with a verbose log; fails the test on a non-zero exit
  local log=$1; shift
  wine msiexec "$@" /qn /l*v "$(winpath "$work/$log")" >/dev/null 2>&1 || fail "msiexec $* ended with $? (log: $work/$log)"
}

rm -rf "$work"
mkdir -p "$work"
# Whatever happens, nothing of the product stays in the prefix, and the
# user's data folder is as it was.
user=$(wine cmd /c echo %USERNAME% 2>/dev/null | strip_cr)
profile=$(wine cmd /c echo %USERPROFILE% 2>/dev/null | strip_cr | sed 's/^C:\\//; s/\\/\//g')
data=$drive/$profile/TesselOrraPlugins
data_existed=0
[ -d "$data" ] && data_existed=1 && (cd "$data" && find . -type f | sort) > "$work/data-before.txt"
# The product was absent at the start: whatever of it is left after a failed
# step is the test's own.
cleanup() {
  local m
  for m in "$current" "$previous"; do
    if [ -f "$m" ] && installed "$(product_code "$m")"; then
      wine msiexec /x "$(winpath "$m")" /qn >/dev/null 2>&1 || true
    fi
  done
  wine sc delete "$service" >/dev/null 2>&1 || true
  # The user's registration of the add-in (the package leaves it), through
  # the build's library: registered again from there first, since the
  # unregistration looks for the registered files.
  if wine reg query 'HKCU\Software\Classes\VeloPlugins.Connect.1' >/dev/null 2>&1; then
    wine regsvr32 /s /n /i:user "$(winpath "$programs/VeloPlugins.dll")" >/dev/null 2>&1 || true
    wine regsvr32 /s /u /n /i:user "$(winpath "$programs/VeloPlugins.dll")" >/dev/null 2>&1 || true
  fi
  wine reg delete "$key" /f >/dev/null 2>&1 || true
  rm -rf "$drive/Program Files (x86)/Tessel"
  if [ $data_existed = 0 ]; then
    rm -rf "$data"
  elif [ -d "$data" ]; then
    (cd "$data" && find . -type f | sort) | comm -13 "$work/data-before.txt" - | (cd "$data" && xargs -r -d '\n' rm -f)
  fi
}
current=$work/velo.msi previous=$work/velo-previous.msi
trap cleanup EXIT
cp "$current_src" "$current"
cp "$previous_src" "$previous"

# --- signatures -------------------------------------------------------------
"$scripts/sign-windows" --make-test-cert "$work/cert" >/dev/null
"$scripts/sign-windows" --cert "$work/cert/test-signing.p12" --pass-file "$work/cert/test-signing.pass" \
  "$current" "$previous" >/dev/null
"$scripts/sign-windows" --verify --ca "$work/cert/test-ca.pem" "$current" "$previous" >/dev/null ||
  fail "a signed package does not verify"
if "$scripts/sign-windows" --verify --ca "$work/cert/test-ca.pem" "$current_src" 2>/dev/null; then
  fail "the unsigned package verifies"
fi

# --- what an installation must hold -------------------------------------------
# check_installation VERSION CABUNDLE_LINE WITH_ADDIN: files, their contents,
# registry and service. WITH_ADDIN 1: the recording library ADDIN as the
# add-in; 2: the build's VeloPlugins.dll. Either way the installation has
# registered it for the console user through the library's DllInstall.
check_installation() {
  local version=$1 ca_line=$2 with_addin=$3 f
  local files expected_files="Config.xml LogConfig.xml RequestInterfaces.ini "
  [ "$with_addin" = 1 ] && expected_files+="Update/dllinstall.txt "
  expected_files+="Update/orra_RegBrisk.exe Update/orra_bkupd.exe Update/orra_bkupdserv.exe "
  [ "$with_addin" != 0 ] && expected_files+="bin/VeloPlugins64.dll bin/VeloPlugins64_user.dll "
  expected_files+="bin/VeloSetting.exe lang1033.ini lang2052.ini "
  files=$(cd "$drive" && find "Program Files (x86)/Tessel" -type f | sed "s|^$folder_rel/||" | LC_ALL=C sort | tr '\n' ' ')
  [ "$files" = "$expected_files" ] || fail "installed files: $files"
  [ -d "$folder/bin" ] || fail "no bin folder"
  if [ "$with_addin" = 1 ]; then
    for f in VeloPlugins64.dll VeloPlugins64_user.dll; do cmp -s "$addin" "$folder/bin/$f" || fail "bin/$f is not the add-in"; done
    [ "$(strip_cr < "$folder/Update/dllinstall.txt")" = "install=1 cmd=user user=$user" ] ||
      fail "add-in registration: $(cat "$folder/Update/dllinstall.txt")"
  elif [ "$with_addin" = 2 ]; then
    for f in VeloPlugins64.dll VeloPlugins64_user.dll; do
      cmp -s "$programs/VeloPlugins.dll" "$folder/bin/$f" || fail "bin/$f is not the build's add-in"
    done
    # Only the library's own registration writes its ProgID.
    wine reg query 'HKCU\Software\Classes\VeloPlugins.Connect.1' >/dev/null 2>&1 ||
      fail "the add-in is not registered for the console user"
  fi
  for f in orra_bkupd.exe orra_bkupdserv.exe orra_RegBrisk.exe; do
    cmp -s "$programs/$f" "$folder/Update/$f" || fail "Update/$f differs from the build's"
  done
  cmp -s "$programs/VeloSetting.exe" "$folder/bin/VeloSetting.exe" || fail "bin/VeloSetting.exe differs from the build's"
  for f in lang2052.ini lang1033.ini; do cmp -s "$languages/$f" "$folder/$f" || fail "$f differs from the source's"; done
  local ini expected
  ini=$(strip_cr < "$folder/RequestInterfaces.ini")
  expected="[Interface]
LookupInterface=$lookup
LoginInterface=/uccserver/uccapi/user/login
HeartBeatInterface=/uccserver/uccapi/message/heartbeat
ConfAnswer=/uniform/rs/conference/processConferenceInvitation
ConfSettingInterface=/uccserver/uccapi/user/confsetting
ConfSettingUpdateInterface=/uccserver/uccapi/user/confsettingupdate${ca_line}
[version]
SCLversion=fastness
VersionNum=$version"
  [ "$ini" = "$expected" ] || fail "RequestInterfaces.ini is
$ini
instead of
$expected"
  grep -q "<release version=\"Velo_$version\">" "$folder/Config.xml" || fail "Config.xml: $(cat "$folder/Config.xml")"
  grep -q "<LogConfig><LogLevel>5</LogLevel><LogFolderSize>104857600</LogFolderSize></LogConfig>" "$folder/LogConfig.xml" ||
    fail "LogConfig.xml: $(cat "$folder/LogConfig.xml")"

  local values
  values=$(wine reg query "$key" 2>/dev/null | strip_cr | sed -n 's/^ \{4\}\([A-Za-z]*\) \{4\}REG_SZ \{4\}/\1=/p' | sort)
  [ "$values" = "InstallPath=$folder_win
ReleasePublicKey=$release_key
Version=$version" ] || fail "registry values of $key:
$values"

  [ "$(service_state)" = RUNNING ] || fail "service $service: '$(service_state)' instead of RUNNING"
  local config
  config=$(wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" 2>/dev/null | strip_cr)
  grep "ImagePath" <<<"$config" | grep -qiF "$folder_win\Update\orra_bkupdserv.exe" || fail "service program: $config"
  grep -q "Start  *REG_DWORD  *0x2$" <<<"$config" || fail "service start type: $config"
  grep -q "ObjectName  *REG_SZ  *LocalSystem$" <<<"$config" || fail "service account: $config"
}

# --- install the previous release, with the deployment's settings ------------
mkdir -p "$data"
printf '[Account]\r\nAccountAccount=someone\r\n' > "$data/msi-test-Setting.ini"
msi install-previous.log /i "$(winpath "$previous")" RELEASEKEY="$release_key" CABUNDLE="$ca_bundle" \
  LOOKUPINTERFACE="$lookup"
check_installation "$prev_version" "
CABundle=$ca_bundle" 1
installed "$(product_code "$previous")" || fail "the previous package is not registered as installed"

# --- major upgrade: the current release over it --------------------------------
# Settings not given again take their defaults: CABundle goes, the lookup
# address is given again.
touch "$folder/Update/outlook" "$folder/bin/VeloPlugins_bak.dll"
mkdir -p "$folder/update_cache/bin" && touch "$folder/update_cache/bin/VeloPlugins_1.dll"
msi upgrade.log /i "$(winpath "$current")" RELEASEKEY="$release_key" LOOKUPINTERFACE="$lookup"
check_installation "$cur_version" "" 2
installed "$(product_code "$previous")" && fail "the previous package is still registered after the upgrade"
installed "$(product_code "$current")" || fail "the current package is not registered as installed"

# An older package does not go over a newer one (1603, the launch condition
# on the newer release found; 67 as a Unix exit code), and changes nothing.
rc=0
wine msiexec /i "$(winpath "$previous")" /qn /l*v "$(winpath "$work/downgrade.log")" >/dev/null 2>&1 || rc=$?
[ $rc = $((1603 % 256)) ] || fail "the previous package over the current one: exit code $rc instead of 1603"
grep -a -q "WIX_DOWNGRADE_DETECTED = $(product_code "$current")" "$work/downgrade.log" ||
  fail "the downgrade's log does not name the newer release"
check_installation "$cur_version" "" 2

# --- removal ---------------------------------------------------------------------
touch "$folder/Update/outlook" "$folder/bin/VeloPlugins_bak.dll"
mkdir -p "$folder/update_cache/bin" && touch "$folder/update_cache/Config.xml" "$folder/update_cache/bin/VeloPlugins_1.dll"
msi remove.log /x "$(winpath "$current")"
left=$(cd "$drive" && find "Program Files (x86)" -path '*Tessel*' | tr '\n' ';')
[ -z "$left" ] || fail "left after removal: $left"
wine reg query "$key" >/dev/null 2>&1 && fail "$key is left after removal"
wine reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" >/dev/null 2>&1 && fail "service $service is left"
installed "$(product_code "$current")" && fail "the package is still registered after removal"
# The service is stopped (and its process gone) before any file is deleted.
order=$(strip_cr < "$work/remove.log" | grep -a -o "Action ended [0-9:]*: \(RemoveUpdateService\|RemoveFiles\)\. Return value [0-9]" | tail -2 |
        sed 's/Action ended [0-9:]*: //; s/\. Return value / /' | tr '\n' ';')
[ "$order" = "RemoveUpdateService 1;RemoveFiles 1;" ] || fail "removal order: $order"
[ -f "$data/msi-test-Setting.ini" ] || fail "the user's own data went with the removal"
echo "msi: installed $prev_version with RELEASEKEY, CABUNDLE, LOOKUPINTERFACE; upgraded to $cur_version; removed (nothing left, user data kept); packages signed and verified"
