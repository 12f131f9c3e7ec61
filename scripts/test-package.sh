#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build/ci; it must be
# configured with VESK_PACKAGED, as the ci and package presets are), checks it
# with lintian, installs it on this machine, checks the installed program and
# removes it again. Run as root, after the build; scripts/test.sh calls it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/ci}"
version=$(sed -n 's/^project(LumivaneVesk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="$build/package"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb="$out/lumivane-vesk_${version}_amd64.deb"
[[ -f "$deb" ]] || { echo "test-package: no $deb" >&2; exit 1; }
# Any error or warning fails (lintian --fail-on); informational notes are shown.
if ! lint=$(lintian --fail-on error,warning --display-info "$deb" 2>&1); then
  echo "$lint" >&2
  echo "test-package: lintian found faults in $deb" >&2
  exit 1
fi
grep -v '^running with root privileges' <<<"$lint" >&2 || true

if dpkg-query -W -f='${Status}' lumivane-vesk 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-package: lumivane-vesk is installed on this machine already; not touching it" >&2
  exit 1
fi
work=$(mktemp -d)
remove() {
  # What this script started and a failed check left running.
  for started in "${pid:-}" "${site_pid:-}"; do
    [[ -n "$started" ]] && kill "$started" 2>/dev/null || true
  done
  apt-get -o DPkg::Lock::Timeout=300 remove -y -qq lumivane-vesk >/dev/null || true
  rm -rf "$work"
}
trap remove EXIT
# apt-get resolves the package's Depends from the archive (dpkg -i would not).
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
  --no-install-recommends "$PWD/$deb" >/dev/null

fail() { echo "test-package: $*" >&2; exit 1; }
[[ "$(command -v lumivane-vesk)" == /usr/bin/lumivane-vesk ]] || fail "not on PATH as /usr/bin/lumivane-vesk"
[[ "$(lumivane-vesk --version)" == "lumivane-vesk $version" ]] || fail "--version: $(lumivane-vesk --version)"
desktop-file-validate /usr/share/applications/lumivane-vesk.desktop
[[ -f /usr/share/icons/hicolor/scalable/apps/lumivane-vesk.svg ]] || fail "no icon"
[[ -f /usr/lib/lumivane-vesk/lumivane-vesk-desktop.so ]] || fail "no desktop module"
depends=$(dpkg-query -W -f='${Depends}' lumivane-vesk)
for needed in libpcsclite1 libcurl4 libp11 libgtk-3-0 libwebkit2gtk-4.1-0 pcscd p11-kit-modules xdg-utils; do
  [[ "$depends" == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

# The installed program, started as a user would at sign-in, writes an
# autostart entry that starts the installed file; SIGTERM ends it with 0.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/data" "$work/home"
# Starts the installed program headless in the private folders with the
# given extra NAME=VALUE variables, its output in $1; waits for its start-up
# line. Sets pid.
start_installed() {
  local log=$1
  shift
  env -u LOCALAPPDATA LUMIVANE_VESK_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    LUMIVANE_VESK_HEADLESS=1 PCSCLITE_CSOCK_NAME="$work/no-pcscd.comm" "$@" lumivane-vesk >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 150); do
    grep -q "settings page http://127.0.0.1:$port/" "$log" && return
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  fail "no start: $(cat "$log")"
}
printf '{"port": %d, "autostart": true}' "$port" >"$work/data/config.json"
start_installed "$work/log"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[[ $rc -eq 0 ]] || fail "exit $rc after SIGTERM"
grep -qx 'Exec="/usr/bin/lumivane-vesk"' "$work/home/.config/autostart/LumivaneVesk.desktop" ||
  fail "autostart entry: $(cat "$work/home/.config/autostart/LumivaneVesk.desktop")"

# The packaged program's update check against a local manifest that offers a
# newer signed build (the build's test hooks point it there): the settings
# page names the version and the package manager; nothing is downloaded, and
# the package's file is as dpkg installed it, although the check runs as root.
if grep -q '^VESK_UPDATE_TEST_HOOKS:BOOL=ON$' "$build/CMakeCache.txt"; then
  site="$work/site"
  mkdir -p "$site/downloads"
  (cd "$work" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj '/CN=Package Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 &&
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext -out server.pem &&
    minisign -G -W -p release.pub -s release.key) >/dev/null 2>&1 || fail "test CA or release key"
  printf '#!/bin/sh\necho replaced\n' >"$site/new.bin"
  minisign -S -s "$work/release.key" -m "$site/new.bin" -x "$work/new.bin.minisig" -t 'file:new.bin' >/dev/null
  /usr/bin/python3 tools/https_file_server.py "$site" "$work/server.pem" "$work/server.key" --log "$work/requests" \
    >"$work/site-port" &
  site_pid=$!
  for _ in $(seq 100); do [[ -s "$work/site-port" ]] && break; sleep 0.05; done
  site_port=$(cat "$work/site-port")
  offered="$version.1"
  /usr/bin/python3 -c 'import json, sys; print(json.dumps({"version": sys.argv[1], "url": sys.argv[2], "signature": open(sys.argv[3]).read()}))' \
    "$offered" "https://127.0.0.1:$site_port/new.bin" "$work/new.bin.minisig" >"$site/downloads/lumivane-vesk-update.json"
  printf '{"port": %d, "autostart": false, "language": "en"}' "$port" >"$work/data/config.json"
  start_installed "$work/update-log" LUMIVANE_VESK_UPDATE_BASE="https://127.0.0.1:$site_port" \
    LUMIVANE_VESK_UPDATE_KEY="$(sed -n 2p "$work/release.pub")" LUMIVANE_VESK_UPDATE_ROOTS="$work/ca.pem"
  answer=$(curl -s --max-time 60 -X POST -H 'X-Vesk-Ui: 1' -H 'Content-Type: application/json' "http://127.0.0.1:$port/ui/update" |
    /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["update"])' || true)
  kill -TERM "$pid"
  wait "$pid" || true
  pid=
  kill "$site_pid"
  wait "$site_pid" 2>/dev/null || true
  site_pid=
  [[ "$answer" == "A new version is available through the package manager: $offered" ]] ||
    fail "update line: '$answer'; program: $(cat "$work/update-log")"
  [[ "$(cat "$work/requests")" == /downloads/lumivane-vesk-update.json ]] || fail "requests: $(cat "$work/requests")"
  dpkg --verify lumivane-vesk || fail "dpkg --verify flags the installed files"
  [[ ! -e /usr/bin/lumivane-vesk-update.exe ]] || fail "a staged update beside /usr/bin/lumivane-vesk"
else
  echo "test-package: $build has no update test hooks (VESK_UPDATE_TEST_HOOKS); the update check is not tried" >&2
fi
echo "test-package: $deb linted, installed, checked and removed"
