#!/bin/sh
# Makes the Debian package from a finished build (cpack's rebuild step finds
# nothing to do) and checks what it holds, and the unit where systemd-analyze
# is present.
set -eu
build="$1"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  fail "cpack failed"
fi
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/mirvo-robot ./usr/lib/systemd/system/mirvo-robot@.service \
  ./usr/lib/mirvo-robot/desktop-start ./usr/share/applications/mirvo-robot.desktop \
  ./usr/share/icons/hicolor/scalable/apps/mirvo-robot.svg \
  ./usr/share/doc/mirvo-robot/README.md ./usr/share/doc/mirvo-robot/settings.ini.example; do
  echo "$contents" | grep -q " $f\$" || fail "$f missing from the package"
done
echo "$contents" | grep " ./usr/bin/mirvo-robot\$" | grep -q '^-rwxr-xr-x' ||
  fail "mirvo-robot is not executable"
depends=$(dpkg-deb -f "$deb" Depends)
for d in fonts-wqy-microhei libcurl libsystemd0; do
  echo "$depends" | grep -q "$d" || fail "no dependency on $d: $depends"
done
# A build with the desktop UI ships its module where the robot looks for it,
# and Qt comes with it.
if [ -e "$build/app/mirvo-robot-gui.so" ]; then
  echo "$contents" | grep -q " ./usr/lib/mirvo-robot/mirvo-robot-gui.so\$" ||
    fail "the desktop UI module is missing from the package"
  echo "$depends" | grep -q libqt6widgets6 || fail "no dependency on Qt's widgets: $depends"
fi
dpkg-deb -I "$deb" postinst | grep -q "adduser --system" || fail "postinst makes no system user"

if command -v systemd-analyze >/dev/null; then
  root="$out/root"
  dpkg-deb -x "$deb" "$root"
  unit="$root/usr/lib/systemd/system/mirvo-robot@.service"
  # An instance of the template, with its command where the package put it.
  mkdir -p "$out/units"
  sed "s|/usr/bin/mirvo-robot|$root/usr/bin/mirvo-robot|" "$unit" >"$out/units/mirvo-robot@check.service"
  if ! systemd-analyze verify "$out/units/mirvo-robot@check.service" >"$out/verify.log" 2>&1; then
    cat "$out/verify.log" >&2
    fail "systemd-analyze verify refused the unit"
  fi
  # It says "ignoring" about a bad setting and still succeeds: any word is a fault.
  if [ -s "$out/verify.log" ]; then
    cat "$out/verify.log" >&2
    fail "systemd-analyze verify complained"
  fi
fi
echo "package_test: $(basename "$deb") ok"
