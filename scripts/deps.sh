#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. Runs apt-get update once
# (twice when the i386 architecture is added, for Wine's 32-bit half and the 32-bit libpcap).
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# The Wine tests run 32-bit Windows programs (wine32) and the 32-bit build links libpcap: both
# come from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture (for wine32 and the 32-bit libpcap)"
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -q
fi

packages=(cmake make g++ g++-multilib googletest libgtest-dev libbenchmark-dev libcli11-dev
          clang clang-14 libclang-rt-14-dev libpcap-dev tcpdump tshark iproute2
          g++-mingw-w64-i686 mingw-w64-i686-dev python3 gnuplot-nox valgrind wine wine32:i386
          libpcap0.8-dev:i386 libc6-dbg:i386)  # valgrind on the 32-bit build needs its libc symbols
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  # tshark asks whether non-root users may capture; answer no, without a prompt.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
