#!/usr/bin/env bash
# Installs every build and test dependency from Debian 12 packages (on macOS,
# from Homebrew: that road has not been run on a Mac yet).
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

if [ "$(uname -s)" = Darwin ]; then
  formulae=(cmake ninja pkg-config ccache grpc protobuf openssl@3 nlohmann-json re2 libplist fmt zlib c-ares icu4c googletest
            google-benchmark libusbmuxd ffmpeg mksh)
  missing=()
  for f in "${formulae[@]}"; do
    brew list --formula "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev nlohmann-json3-dev libre2-dev libplist-dev uuid-dev libfmt-dev zlib1g-dev libc-ares-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-grpcio python3-protobuf procps curl openssl tar
  adb libusbmuxd-tools libarchive-tools mksh
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another apt run (an unattended upgrade, a parallel job) may hold the dpkg
# lock: wait for it rather than fail.
apt_wait=(-o DPkg::Lock::Timeout=300)
"${sudo_cmd[@]}" apt-get "${apt_wait[@]}" update -qq
"${sudo_cmd[@]}" apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
