#!/bin/sh
# The desktop entry and the AppStream metainfo as the desktop's own tools read
# them: both must validate without a word. Exits 77 (skipped) without the tools.
# usage: desktop_files_test.sh PACKAGING_DIR
set -eu
dir="$1"
command -v desktop-file-validate >/dev/null && command -v appstreamcli >/dev/null || {
  echo "SKIPPED: desktop-file-validate and appstreamcli are needed (scripts/setup-deps.sh installs them)"
  exit 77
}
out=$(desktop-file-validate "$dir/mirvo-robot.desktop" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
appstreamcli validate --no-net --pedantic "$dir/cn.mirvo.robot.metainfo.xml"
grep -q '^Keywords=' "$dir/mirvo-robot.desktop" || { echo "no Keywords in the desktop entry"; exit 1; }
echo "desktop_files: ok"
