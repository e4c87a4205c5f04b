#!/usr/bin/env bash
# Installs with apt-get (as root) what the build and the whole test suite need and a fresh
# machine may lack. Without root it only lists what is missing.
set -euo pipefail
packages=(cmake g++ make libgtest-dev googletest faketime valgrind clang libclang-rt-14-dev mandoc
  man-db python3 dpkg-dev weechat-headless weechat-plugins ngircd clang-16 libc++-16-dev
  libc++abi-16-dev libunwind-16-dev build-essential debhelper devscripts lintian autopkgtest git ii
  irssi iroffer tmux libminiupnpc-dev libnatpmp-dev miniupnpd-nftables nftables iproute2)
missing=()
for package in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) == 'install ok installed' ]] ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
