#!/usr/bin/env bash
# Installs the Debian packages that building, testing, packaging and running
# need, when missing; with --fuzz also those of scripts/fuzz.sh.
set -euo pipefail
PKGS=(build-essential cmake ninja-build ccache pkg-config
  help2man lintian bash-completion
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcurl4-openssl-dev libjsoncpp-dev zlib1g-dev libssl-dev
  libboost-dev libqrencode-dev libsystemd-dev
  libgtest-dev libgmock-dev
  # the trust store the robot checks the real services against
  ca-certificates
  # the CJK font of the windows; a virtual display and clicks for the desktop test
  fonts-wqy-microhei xauth xvfb xdotool
  # the Debian package: CPack's dependency scan (file, dpkg-shlibdeps), its
  # contents (dpkg-deb) and the unit's check (systemd-analyze)
  file dpkg-dev systemd
  # colour emoji, the Song-style face and the toolkit's translations of the windows
  fonts-noto-color-emoji fonts-arphic-uming qt6-translations-l10n locales libxcb1-dev
  # the screen-reader test (AT-SPI on a private session bus) and the desktop files' checks
  dbus-daemon at-spi2-core python3-pyatspi gir1.2-atspi-2.0 appstream desktop-file-utils
  # the metrics pages' server, and a real Prometheus and the manifests' reader for their tests
  libmicrohttpd-dev prometheus python3-yaml
  # the login page's browser test: a headless browser, its WebDriver and a QR reader
  chromium chromium-driver zbar-tools)
if [ "${1:-}" = --fuzz ]; then
  PKGS+=(clang libclang-rt-dev)
fi
# The dead-path test's network namespace and veth pair.
PKGS+=(iproute2)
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
