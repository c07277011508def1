#!/usr/bin/env bash
# Installs the Debian packages the build needs. Does nothing when all are present.
#   scripts/setup.sh --cuda   also checks for the CUDA toolkit the CUDA build needs
# The toolkit (nvcc, the runtime, cuBLAS and cuBLASLt, 12.8 or later for compute capability 12.0)
# is no Debian package that can build for current GPUs (Debian 12's nvidia-cuda-toolkit is 11.8):
# it comes from NVIDIA's installer or apt repository. The build takes nvcc from PATH, else from
# /usr/local/cuda/bin; no GPU and no driver are needed.
set -euo pipefail
if [ "${1:-}" = "--cuda" ]; then
  nvcc_bin=$(command -v nvcc || true)
  [ -n "$nvcc_bin" ] || [ ! -x /usr/local/cuda/bin/nvcc ] || nvcc_bin=/usr/local/cuda/bin/nvcc
  if [ -z "$nvcc_bin" ]; then
    echo "setup: the CUDA build needs the CUDA toolkit 12.8 or later (nvcc, cuBLAS): install it from NVIDIA" \
         "(https://developer.nvidia.com/cuda-downloads) into /usr/local/cuda or put its nvcc on PATH" >&2
    exit 1
  fi
  # nvcc on PATH may be a wrapper script that execs the real one elsewhere: the toolkit's root is
  # where nvcc itself says it is (the TOP of a dry run), else two levels above the resolved path.
  cuda_top=$(printf 'int main(){}\n' > "${TMPDIR:-/tmp}/tarn-setup-probe.cu" &&
             "$nvcc_bin" --dryrun -c "${TMPDIR:-/tmp}/tarn-setup-probe.cu" -o /dev/null 2>&1 |
             sed -n 's/^#\$ TOP=//p' | head -n 1 || true)
  rm -f "${TMPDIR:-/tmp}/tarn-setup-probe.cu"
  [ -n "$cuda_top" ] || cuda_top="$(dirname "$(readlink -f "$nvcc_bin")")/.."
  cuda_include="$(readlink -f "$cuda_top")/include"
  if [ ! -f "$cuda_include/cublasLt.h" ]; then
    echo "setup: $nvcc_bin has no cuBLAS headers ($cuda_include/cublasLt.h): install the toolkit's cuBLAS" >&2
    exit 1
  fi
fi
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
