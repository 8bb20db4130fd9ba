#!/usr/bin/env bash
# Installs the headless package alone on a clean Debian 12 booted with systemd
# (a debootstrap folder under systemd-nspawn, sharing the host's network) and
# runs the hardened unit against a stand-in on the host: neither Qt nor a font
# comes with it, the manual page and completion are there, the unit verifies
# and starts (READY and its status line), answers come back, its warnings are
# journal warnings, a killed robot is restarted and resumes its session
# without a scan, a stop ends it cleanly, and removing the package stops a
# running robot. Needs root, the packages debootstrap and systemd-container,
# and Debian's mirror; it is run by hand, not by CI. Prints the robot's journal,
# the unit's systemd-analyze security figure and the checks' results.
# Usage: install_check.sh [BUILD_DIR]   (MIRVO_DEB12_ROOT: the cached clean root;
# the packages are made in BUILD_DIR with `cmake --build BUILD_DIR --target package`)
set -euo pipefail
build="$(realpath "${1:-build}")"
clean="${MIRVO_DEB12_ROOT:-/var/tmp/mirvo-deb12-root}"
deb="$(ls "$build"/mirvo-robot_*_amd64.deb | tail -n 1)"
if [ ! -x "$clean/bin/systemctl" ]; then
  debootstrap --include=systemd,systemd-sysv,dbus bookworm "$clean"
fi
work="$(mktemp -d /var/tmp/mirvo-install-XXXXXX)"
standin_pid=
cleanup() {
  [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
run="$work/root"
cp -a "$clean" "$run"
"$build/standin/mirvo-standin" --demo --scan-after 0 --confirm-after 0 --state-dir "$work/standin" \
  --write-settings "$work/settings.ini" --site demo --account agent --password demo \
  >"$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do [ -s "$work/settings.ini" ] && break; sleep 0.1; done
# The unit has a private /tmp: the CA goes into the instance's folder.
sed -i "s|^ca_file = .*|ca_file = /var/lib/mirvo-robot/agent/ca.pem|" "$work/settings.ini"
cp "$deb" "$run/root/mirvo.deb"
cp "$work/settings.ini" "$work/standin/ca.pem" "$run/root/"
cat >"$run/root/check.sh" <<'CHECK'
#!/bin/bash
exec >/check.out 2>&1
step() { echo "== $*"; }
fail() { echo "FAILED: $*"; }
unit=mirvo-robot@agent
step install
apt-get update -qq >/root/apt.log 2>&1 &&
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /root/mirvo.deb >>/root/apt.log 2>&1 ||
  { tail -20 /root/apt.log; fail "apt install"; }
install -m 600 /dev/stdin /etc/mirvo-robot/agent.password <<<'demo'
# An unknown --reply-to name makes the one warning of a good run.
echo 'MIRVO_ARGS=--site demo --account agent --reply-all --reply-to=无此人' >/etc/mirvo-robot/agent.env
install -d -o mirvo-robot -g mirvo-robot -m 700 /var/lib/mirvo-robot/agent
install -o mirvo-robot -g mirvo-robot -m 600 /root/settings.ini /root/ca.pem /var/lib/mirvo-robot/agent/
step contents
dpkg-query -W -f '${Package}\n' | grep -E 'qt6|fonts-' &&
  fail "Qt or a font came with the headless package"
for f in /usr/share/man/man1/mirvo-robot.1.gz /usr/share/bash-completion/completions/mirvo-robot; do
  [ -e "$f" ] || fail "$f missing"
done
mirvo-robot --version
step verify
systemd-analyze verify "$unit.service" || fail "systemd-analyze verify"
step start
systemctl enable --now "$unit" || fail "enable --now"
systemctl show -p StatusText "$unit"
sleep 10
journalctl -u "$unit" | grep -q ' answered ' || fail "no answer within 10 s"
step security
systemd-analyze security "$unit.service" | grep -E '✗|Overall'
systemd-analyze security --threshold=20 "$unit.service" >/dev/null || fail "exposure above 2.0"
step journal
journalctl -p warning -u "$unit" --no-pager | grep -q 'no friend or group is called 无此人' ||
  fail "the --reply-to warning is not a journal warning"
journalctl -p warning -u "$unit" --no-pager | grep -q ' answered ' &&
  fail "event lines are journal warnings"
step crash
systemctl kill -s SIGKILL "$unit"
sleep 20
systemctl is-active "$unit" || fail "not restarted"
journalctl -u "$unit" | grep -q 'resuming the stored WeChat session' || fail "session not resumed"
step stop
systemctl stop "$unit"
systemctl show -p Result -p NRestarts -p ExecMainStatus "$unit"
[ "$(systemctl show -p Result --value "$unit")" = success ] || fail "stop did not end it cleanly"
journalctl -u "$unit" --no-pager | grep -v '█\|▀\|▄'
ls -l /var/lib/mirvo-robot/agent
step remove
systemctl start "$unit" && sleep 5
systemctl is-active "$unit" || fail "not started again"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq mirvo-robot >>/root/apt.log 2>&1 ||
  fail "apt remove"
systemctl is-active "$unit" && fail "still running after the package was removed"
pgrep -u mirvo-robot && fail "a robot process is left"
step done
systemctl poweroff
CHECK
chmod +x "$run/root/check.sh"
cat >"$run/etc/systemd/system/install-check.service" <<'UNIT'
[Unit]
After=multi-user.target network-online.target
[Service]
Type=oneshot
ExecStart=/root/check.sh
[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/install-check.service \
  "$run/etc/systemd/system/multi-user.target.wants/install-check.service"
timeout 900 systemd-nspawn --register=no --keep-unit --resolv-conf=copy-host -D "$run" -b \
  --console=pipe >"$work/boot.log" 2>&1 || true
cat "$run/check.out"
! grep -q '^FAILED' "$run/check.out" && grep -q '^== done' "$run/check.out"
