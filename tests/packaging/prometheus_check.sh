#!/bin/bash
# The Prometheus files in packaging/prometheus: promtool takes the scrape
# configuration with its rule file, finds the targets file's instances, the
# alerts fire when they should (prometheus_rules_test.yml), and every robot
# series they name is one the robot serves.
set -euo pipefail
src="$1"
dir="$src/packaging/prometheus"
fail() {
  echo "prometheus_check: $*" >&2
  exit 1
}
if ! command -v promtool >/dev/null; then
  echo "prometheus_check: no promtool (Debian's prometheus package)"
  exit 77
fi
promtool check config "$dir/prometheus.yml"
promtool check rules "$dir/mirvo-robot-rules.yml"
promtool test rules "$src/tests/packaging/prometheus_rules_test.yml"
found=$(promtool check service-discovery --timeout=2s "$dir/prometheus.yml" mirvo-robot 2>/dev/null)
for account in agent shop2; do
  grep -q "\"account\": \"$account\"" <<<"$found" || fail "no target for $account: $found"
done
for name in $(grep -o 'mirvo_[a-z_]*' "$dir/mirvo-robot-rules.yml" | sort -u); do
  grep -q "\"$name\"" "$src/robot/metrics_server.cpp" || fail "the robot serves no $name"
done
echo "prometheus_check: configuration, rules and alerts pass"
