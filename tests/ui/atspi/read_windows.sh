#!/usr/bin/env bash
# Reads the program's windows as a screen reader does: a session bus of its
# own, the accessibility bus started on it before the program, the windows on
# a virtual display under a Chinese locale, and Debian's AT-SPI bindings
# reading them (read_windows.py). Exits 77 (skipped) where no session bus or
# accessibility stack can be had.
# usage: read_windows.sh WINDOW_TOUR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tour=$1
# Debian's interpreter, which holds Debian's bindings.
py=/usr/bin/python3
skip() {
  echo "SKIPPED: $* (scripts/setup-deps.sh installs it)"
  exit 77
}

if [ "${2:-}" != --inside ]; then
  command -v dbus-run-session >/dev/null || skip "no session bus: dbus-run-session is missing"
  command -v dbus-send >/dev/null || skip "no dbus-send"
  command -v Xvfb >/dev/null || skip "no Xvfb"
  command -v localedef >/dev/null || skip "no localedef"
  [ -x /usr/libexec/at-spi-bus-launcher ] || skip "no accessibility bus: at-spi2-core is missing"
  "$py" -c 'import pyatspi' 2>/dev/null || skip "no python3-pyatspi"
  exec dbus-run-session -- "$0" "$tour" --inside
fi

work=$(mktemp -d /tmp/mirvo-atspi-XXXXXX)
# The display and the program go with the script.
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

# The locale the test reads the buttons in, made here without touching the
# system's.
mkdir -p "$work/locale" "$work/account"
localedef -i zh_CN -f UTF-8 "$work/locale/zh_CN.UTF-8" 2>/dev/null ||
  skip "cannot generate the zh_CN.UTF-8 locale (locales)"

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
read -r -t 20 display <&3 || { echo "Xvfb did not start"; exit 1; }
exec 3>&-

# Asking for the bus's address starts it (and its registry) on this session.
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
  >/dev/null || skip "the accessibility bus did not start on the session bus"

fifo="$work/ready"
mkfifo "$fifo"
env DISPLAY=":$display" QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
  LOCPATH="$work/locale" LANG=zh_CN.UTF-8 LANGUAGE= LC_ALL= \
  "$tour" "$work/account" >"$fifo" 2>"$work/tour.log" &
if ! read -r -t 30 line <"$fifo" || [ "$line" != ready ]; then
  echo "the windows did not come up:"
  cat "$work/tour.log"
  exit 1
fi
MIRVO_TOUR_LOG="$work/tour.log" "$py" "$here/read_windows.py"
