#!/usr/bin/env bash
# Each floor includes only the floors below it: core, net, wechat and platform
# (one floor), automation, robot, then the front ends. A lower floor that must
# reach a higher one calls a hook the higher floor installs.
set -euo pipefail
cd "$1"
status=0
check() {  # <folder> <folders it must not include>
  local folder=$1
  shift
  for above in "$@"; do
    if grep -rnE "^#include \"$above/" "$folder" --include='*.h' --include='*.cpp'; then
      echo "$folder includes $above/, a higher floor" >&2
      status=1
    fi
  done
}
check core net wechat platform automation robot app ui
check net wechat platform automation robot app ui
check wechat automation robot app ui
check platform automation robot app ui
check automation robot app ui
check robot app ui
exit $status
