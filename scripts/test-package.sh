#!/usr/bin/env bash
# Builds the Debian package from a build folder (default build/ci), installs
# it on this machine, checks the installed program and removes it again.
# Run as root, after the build; scripts/test.sh calls it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/ci}"
version=$(sed -n 's/^project(LumivaneVesk VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
out="$build/package"
rm -rf "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
deb="$out/lumivane-vesk_${version}_amd64.deb"
[[ -f "$deb" ]] || { echo "test-package: no $deb" >&2; exit 1; }

if dpkg-query -W -f='${Status}' lumivane-vesk 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-package: lumivane-vesk is installed on this machine already; not touching it" >&2
  exit 1
fi
work=$(mktemp -d)
remove() {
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
printf '{"port": %d, "autostart": true}' "$port" >"$work/data/config.json"
env -u LOCALAPPDATA LUMIVANE_VESK_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
  LUMIVANE_VESK_HEADLESS=1 PCSCLITE_CSOCK_NAME="$work/no-pcscd.comm" \
  lumivane-vesk >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 150); do
  grep -q "settings page http://127.0.0.1:$port/" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "settings page http://127.0.0.1:$port/" "$work/log" || { kill "$pid" 2>/dev/null; fail "no start: $(cat "$work/log")"; }
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
[[ $rc -eq 0 ]] || fail "exit $rc after SIGTERM"
grep -qx 'Exec="/usr/bin/lumivane-vesk"' "$work/home/.config/autostart/LumivaneVesk.desktop" ||
  fail "autostart entry: $(cat "$work/home/.config/autostart/LumivaneVesk.desktop")"
echo "test-package: $deb installed, checked and removed"
