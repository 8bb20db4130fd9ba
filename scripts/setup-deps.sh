#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need, when missing.
set -euo pipefail
PKGS=(build-essential cmake ninja-build ccache pkg-config
  help2man lintian bash-completion
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev libjsoncpp-dev zlib1g-dev libssl-dev
  libboost-dev libqrencode-dev libpng-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-wqy-microhei xauth xvfb xdotool
  libmicrohttpd-dev prometheus python3-yaml)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
