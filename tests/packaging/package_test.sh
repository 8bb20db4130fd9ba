#!/bin/bash
# Makes the Debian packages from a finished build (cpack's rebuild step finds
# nothing to do) and checks them: what each holds and needs (the headless
# package no Qt and no fonts), the version against --version, the maintainer
# scripts, lintian's verdict where lintian is present, the bash completion,
# and the unit (systemd-analyze verify, and security's exposure at most 2.0).
set -euo pipefail
build="$1"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}
has() { grep -q " $2\$" <<<"$1" || fail "$2 missing from $3"; }
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log" >&2
  fail "cpack failed"
fi
robot=$(ls "$out"/mirvo-robot_*.deb)
root="$out/root"
dpkg-deb -x "$robot" "$root"

# The headless package: the program, the unit, the manual page, the
# completion and the documents Debian asks for.
contents=$(dpkg-deb -c "$robot")
for f in ./usr/bin/mirvo-robot ./usr/lib/systemd/system/mirvo-robot@.service \
  ./usr/share/man/man1/mirvo-robot.1.gz ./usr/share/bash-completion/completions/mirvo-robot \
  ./usr/share/doc/mirvo-robot/copyright ./usr/share/doc/mirvo-robot/changelog.gz \
  ./usr/share/doc/mirvo-robot/README.md ./usr/share/doc/mirvo-robot/settings.ini.example; do
  has "$contents" "$f" mirvo-robot
done
grep " ./usr/bin/mirvo-robot\$" <<<"$contents" | grep -q '^-rwxr-xr-x' ||
  fail "mirvo-robot is not executable"
if grep -E 'mirvo-standin|\.so$|\.desktop$|/icons/' <<<"$contents"; then
  fail "the headless package holds the stand-in or the desktop's files"
fi
# The tests' crash points cannot be armed in the shipped program.
if grep -E 'faults' <<<"$contents" || grep -aq MIRVO_FAULT_AT "$root/usr/bin/mirvo-robot"; then
  fail "the package holds the test build's crash points"
fi
depends=$(dpkg-deb -f "$robot" Depends)
for d in adduser libcurl libsystemd0; do
  grep -q "$d" <<<"$depends" || fail "no dependency on $d: $depends"
done
if grep -Eq 'qt|font' <<<"$depends"; then fail "the headless package needs Qt or a font: $depends"; fi
version=$(dpkg-deb -f "$robot" Version)
[ "$("$root/usr/bin/mirvo-robot" --version)" = "mirvo-robot $version" ] ||
  fail "--version is not the package's $version"
zcat "$root/usr/share/man/man1/mirvo-robot.1.gz" | grep -q -- '--settings' ||
  fail "the manual page lists no options"

# Maintainer scripts: the system user, running robots stopped on removal,
# and no ldconfig (no package ships a library the linker's cache knows).
dpkg-deb -I "$robot" postinst | grep -q "adduser --system" || fail "postinst makes no system user"
dpkg-deb -I "$robot" prerm | grep -q "stop 'mirvo-robot@\*.service'" ||
  fail "prerm does not stop the running robots"
mkdir "$out/control"
for deb in "$out"/*.deb; do
  dpkg-deb -e "$deb" "$out/control/$(basename "$deb")"
done
if grep -rl ldconfig "$out/control"; then fail "a maintainer script calls ldconfig"; fi

# The desktop package, when the build has the desktop UI: its module where
# the program looks for it, its entry, icons and metainfo, and Qt, the fonts
# and the translations with it.
if [ -e "$build/app/mirvo-robot-gui.so" ]; then
  gui=$(ls "$out"/mirvo-robot-gui_*.deb)
  gui_contents=$(dpkg-deb -c "$gui")
  module_dir=$(grep -aoE '\.\./lib/[a-z0-9_-]+/mirvo-robot/' "$root/usr/bin/mirvo-robot" | head -n 1)
  [ -n "$module_dir" ] || fail "the program names no module folder"
  for f in "./usr/${module_dir#../}mirvo-robot-gui.so" ./usr/libexec/mirvo-robot/desktop-start \
    ./usr/share/applications/mirvo-robot.desktop \
    ./usr/share/icons/hicolor/scalable/apps/mirvo-robot.svg \
    ./usr/share/icons/hicolor/256x256/apps/mirvo-robot.png \
    ./usr/share/metainfo/cn.mirvo.robot.metainfo.xml \
    ./usr/share/doc/mirvo-robot-gui/copyright ./usr/share/doc/mirvo-robot-gui/changelog.gz; do
    has "$gui_contents" "$f" mirvo-robot-gui
  done
  gui_depends=$(dpkg-deb -f "$gui" Depends)
  for d in "mirvo-robot (= $version)" fonts-wqy-microhei fonts-arphic-uming fonts-noto-color-emoji \
    qt6-translations-l10n libqt6widgets6; do
    grep -qF "$d" <<<"$gui_depends" || fail "mirvo-robot-gui does not depend on $d: $gui_depends"
  done
  [ -z "$(ls "$out/control/$(basename "$gui")" | grep -v 'control\|md5sums')" ] ||
    fail "mirvo-robot-gui has maintainer scripts"
fi

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$out"/*.deb >"$out/lintian.log" 2>&1 || true
  if grep -E '^[EW]: ' "$out/lintian.log"; then fail "lintian has errors or warnings"; fi
fi

# The completion offers the options the program's --help lists.
if [ -r /usr/share/bash-completion/bash_completion ]; then
  offered=$(PATH="$root/usr/bin:$PATH" bash -c '
    . /usr/share/bash-completion/bash_completion
    . "$1/usr/share/bash-completion/completions/mirvo-robot"
    COMP_WORDS=(mirvo-robot --sett); COMP_CWORD=1; COMP_LINE="mirvo-robot --sett"
    COMP_POINT=${#COMP_LINE}
    _mirvo_robot mirvo-robot --sett mirvo-robot
    printf "%s\n" "${COMPREPLY[@]}"' _ "$root" 2>/dev/null)
  [ "$offered" = "--settings=" ] || fail "bash completes --sett as: $offered"
fi

if command -v systemd-analyze >/dev/null; then
  unit="$root/usr/lib/systemd/system/mirvo-robot@.service"
  # An instance of the template, with its command where the package put it.
  mkdir -p "$out/units"
  check="$out/units/mirvo-robot@check.service"
  sed "s|/usr/bin/mirvo-robot|$root/usr/bin/mirvo-robot|" "$unit" >"$check"
  if ! systemd-analyze verify "$check" >"$out/verify.log" 2>&1; then
    cat "$out/verify.log" >&2
    fail "systemd-analyze verify refused the unit"
  fi
  # It says "ignoring" about a bad setting and still succeeds: any word is a fault.
  if [ -s "$out/verify.log" ]; then
    cat "$out/verify.log" >&2
    fail "systemd-analyze verify complained"
  fi
  # The threshold is in tenths: an exposure above 2.0 fails.
  if ! systemd-analyze security --offline=true --threshold=20 "$check" >"$out/security.log" 2>&1; then
    grep -E '✗|Overall' "$out/security.log" >&2
    fail "the unit is exposed more than 2.0"
  fi
  exposure=$(grep -o 'Overall exposure level[^:]*: [0-9.]*' "$out/security.log" | grep -o '[0-9.]*$')
fi
echo "package_test: $(cd "$out" && ls *.deb | tr '\n' ' ')ok; unit exposure ${exposure:-not rated}"
