#!/usr/bin/env bash
# Installs the Debian packages the build needs. Does nothing when all are present.
set -euo pipefail
pkgs=(cmake ninja-build g++ ccache pkg-config
      libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev libopenblas0-pthread
      nlohmann-json3-dev libcpp-httplib-dev libstb-dev libsndfile1-dev libicu-dev
      libboost1.81-dev libssl-dev libpcre2-dev openssl clang-format python3
      clang libclang-rt-14-dev libomp-dev
      ffmpeg sox espeak-ng)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
