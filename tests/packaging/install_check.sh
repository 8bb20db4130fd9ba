#!/usr/bin/env bash
# Installs the headless package alone on a clean Debian 12 booted with systemd
# (a debootstrap folder under systemd-nspawn, sharing the host's network) and
# runs the hardened unit against a stand-in on the host: neither Qt nor a font
# comes with it, the manual page and completion are there, the unit verifies
# and starts (READY and its status line), answers come back, its warnings are
# journal warnings, a killed robot is restarted and resumes its session
# without a scan, a stop ends it cleanly, three more instances (a, b, c, each
# with its own env file, metrics port and stand-in) run at once and
# `mirvo-robot status` (and --json) shows each running, logged in and with its
# figures, and one stopped as stopped, and removing the package stops the
# running robots. Needs root, the packages debootstrap and systemd-container,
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
standin_pids=()
cleanup() {
  [ ${#standin_pids[@]} = 0 ] || kill "${standin_pids[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
run="$work/root"
cp -a "$clean" "$run"
# A stand-in for each account: its WeChat holds one session at a time.
standin() {  # account, the folder its settings.ini and ca.pem go to
  "$build/standin/mirvo-standin" --demo --scan-after 0 --confirm-after 0 \
    --state-dir "$work/standin-$1" --write-settings "$work/settings-$1.ini" --site demo \
    --account agent --password demo >"$work/standin-$1.log" 2>&1 &
  standin_pids+=($!)
  for _ in $(seq 100); do [ -s "$work/settings-$1.ini" ] && break; sleep 0.1; done
  mkdir -p "$2"
  # The unit has a private /tmp: the CA goes into the instance's folder.
  sed "s|^ca_file = .*|ca_file = /var/lib/mirvo-robot/$1/ca.pem|" "$work/settings-$1.ini" \
    >"$2/settings.ini"
  cp "$work/standin-$1/ca.pem" "$2/"
}
standin agent "$run/root"
for i in a b c; do
  standin "$i" "$run/root/fleet/$i"
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
    >"$run/root/fleet/$i/port"
done
cp "$deb" "$run/root/mirvo.deb"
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
step fleet
for i in a b c; do
  install -m 600 /dev/stdin /etc/mirvo-robot/$i.password <<<'demo'
  echo "MIRVO_ARGS=--site demo --account agent --reply-all --metrics 127.0.0.1:$(cat /root/fleet/$i/port)" \
    >/etc/mirvo-robot/$i.env
  install -d -o mirvo-robot -g mirvo-robot -m 700 /var/lib/mirvo-robot/$i
  install -o mirvo-robot -g mirvo-robot -m 600 /root/fleet/$i/settings.ini /root/fleet/$i/ca.pem \
    /var/lib/mirvo-robot/$i/
done
systemctl start mirvo-robot@a mirvo-robot@b mirvo-robot@c || fail "start a, b and c"
figures='\tlogged in as [^\t]+\tsince [^\t]+\trelayed [1-9][0-9]*, answered [1-9][0-9]*\tlast message '
fleet_up() { [ "$(mirvo-robot status | grep -cP "^[abc]\trunning$figures")" = 3 ]; }
for _ in $(seq 60); do fleet_up && break; sleep 1; done
mirvo-robot status
mirvo-robot status --json | tee /root/fleet-running.json
fleet_up || fail "a, b and c are not all shown running, logged in and answering"
mirvo-robot status | grep -qP '^agent\tstopped\t' || fail "the stopped agent is not shown stopped"
systemctl stop mirvo-robot@b
mirvo-robot status
mirvo-robot status --json >/root/fleet-b-stopped.json
mirvo-robot status | grep -qP '^b\tstopped\t-\t' || fail "the stopped b is not shown stopped"
[ "$(mirvo-robot status | grep -cP "^[ac]\trunning$figures")" = 2 ] ||
  fail "a and c are not shown running once b stopped"
step remove
systemctl start "$unit" && sleep 5
systemctl is-active "$unit" || fail "not started again"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq mirvo-robot >>/root/apt.log 2>&1 ||
  fail "apt remove"
for u in "$unit" mirvo-robot@a mirvo-robot@c; do
  systemctl is-active "$u" && fail "$u still running after the package was removed"
done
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
# The JSON status, read as a monitoring script would.
python3 - "$run/root/fleet-running.json" "$run/root/fleet-b-stopped.json" <<'JSON' ||
import json, sys
def shown(path):
    return {i["account"]: i for i in json.load(open(path))}
def running(i):
    return (i["state"] == "running" and i["logged_in_as"] and i["since"]
            and i["relayed"] > 0 and i["answered"] > 0 and i["last_message"])
first, then = shown(sys.argv[1]), shown(sys.argv[2])
for a in "abc":
    assert running(first[a]), first[a]
assert first["agent"]["state"] == "stopped", first["agent"]
assert then["b"]["state"] == "stopped" and then["b"]["relayed"] is None, then["b"]
for a in "ac":
    assert running(then[a]), then[a]
assert then["a"]["relayed"] >= first["a"]["relayed"], (first["a"], then["a"])
print("status --json: a, b and c running with their figures; b then stopped")
JSON
  { echo "FAILED: status --json"; exit 1; }
! grep -q '^FAILED' "$run/check.out" && grep -q '^== done' "$run/check.out"
