#!/usr/bin/env bash
# Installs every Debian package that building, running or testing needs.
# Idempotent and quiet when everything is present.
#   scripts/install-deps.sh          build + run
#   scripts/install-deps.sh --test   also the test harness
#   scripts/install-deps.sh --windows  the Windows cross-build (asked for by
#                                      scripts/cross-deps-windows.sh, after
#                                      the Linux tests)
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev libboost-dev nlohmann-json3-dev
  libqrcodegencpp-dev libgif-dev libpcsclite-dev pcscd libp11-dev p11-kit
  libhowardhinnant-date-dev libicu-dev xdg-utils ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  dpkg-dev file
)
test_pkgs=(
  python3 python3-pytest python3-requests python3-cryptography curl
  vsmartcard-vpcd iproute2 util-linux softhsm2 opensc openssl
  zbar-tools minisign desktop-file-utils lintian wrk strace
  xvfb xauth dbus dbus-x11 python3-gi gir1.2-glib-2.0
  chromium chromium-driver python3-selenium
  clang-16 libclang-rt-16-dev
)

# The mingw-w64 compilers, wine and the tools that fetch Debian's source
# packages; the -dev packages give the versions the Windows libraries are
# built at (scripts/cross-deps-windows.sh).
windows_pkgs=(
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev dpkg-dev
  libssl-dev libcurl4-openssl-dev libicu-dev libgif-dev libqrcodegencpp-dev
  googletest libboost-dev nlohmann-json3-dev libhowardhinnant-date-dev
)

case "${1:-}" in
  --test) want=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
  --windows) want=("${windows_pkgs[@]}") ;;
  *) want=("${build_pkgs[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then exit 0; fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
