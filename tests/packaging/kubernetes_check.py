#!/usr/bin/env python3
"""Checks the Kubernetes manifests against the robot they run: the image's
command line with the manifest's arguments is one the program takes, the
metrics port, probe paths and scrape annotations are those it serves, the
password file is where the Secret is mounted, the state volume is the
image's working directory, the pod's user is the image's, and the grace
period and liveness bound match the systemd unit's stop time-out and
watchdog. Where kubectl reaches a cluster, kubectl apply --dry-run=client
takes the manifests too.
Usage: kubernetes_check.py SOURCE_DIR ROBOT_EXE"""
import json
import re
import shutil
import subprocess
import sys

try:
    import yaml
except ImportError:
    print("kubernetes_check: no python3-yaml")
    sys.exit(77)

src, robot = sys.argv[1], sys.argv[2]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def option(args, name):
    """The value of --name VALUE or --name=VALUE (the last one counts)."""
    value = None
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            value = args[i + 1]
        elif a.startswith(name + "="):
            value = a[len(name) + 1:]
    return value


manifest = f"{src}/packaging/kubernetes/mirvo-robot.yaml"
with open(manifest) as f:
    docs = {d["kind"]: d for d in yaml.safe_load_all(f)}
with open(f"{src}/packaging/container/Containerfile") as f:
    containerfile = f.read().replace("\\\n", " ")
with open(f"{src}/packaging/mirvo-robot@.service") as f:
    unit = f.read()


def instruction(name):
    m = re.search(rf"^{name}\s+(.+)$", containerfile, re.M)
    return m.group(1).strip() if m else ""


def unit_seconds(key):
    m = re.search(rf"^{key}=(\d+)s$", unit, re.M)
    return int(m.group(1)) if m else None


sts, secret, service = docs["StatefulSet"], docs["Secret"], docs["Service"]
pod = sts["spec"]["template"]
container = pod["spec"]["containers"][0]
command = json.loads(instruction("ENTRYPOINT")) + container["args"]

# The program takes the command line whole (--version ends after parsing).
run = subprocess.run([robot] + command[1:] + ["--version"], capture_output=True, text=True)
check(run.returncode == 0, f"the robot refuses {command[1:]}: {run.stderr.strip()}")
version = run.stdout.split()[-1] if run.stdout else ""
check(container["image"].endswith(":" + version),
      f"image {container['image']} is not the program's version {version}")
check(sts["spec"]["replicas"] == 1, "more than one pod for one account")

# Metrics: the port it listens on, the probes and Prometheus's annotations.
metrics = option(command, "--metrics") or ""
host, _, port = metrics.rpartition(":")
check(host == "0.0.0.0", f"--metrics {metrics} is not reachable from outside the pod")
ports = {p["name"]: p["containerPort"] for p in container["ports"]}
check(ports.get("metrics") == int(port or 0), f"containerPort {ports} is not --metrics {metrics}")
check(instruction("EXPOSE") == port, f"the image exposes {instruction('EXPOSE')}, not {port}")
notes = pod["metadata"]["annotations"]
check(notes.get("prometheus.io/port") == port, "the scrape annotation's port")
check(notes.get("prometheus.io/path") == "/metrics", "the scrape annotation's path")
help_text = subprocess.run([robot, "--help"], capture_output=True, text=True).stdout
for probe, path in (("livenessProbe", "/healthz"), ("readinessProbe", "/readyz")):
    got = container[probe]["httpGet"]
    check(got["path"] == path and got["port"] == "metrics", f"{probe} is not {path} on metrics")
    check(path in help_text, f"the robot does not serve {path}")
live = container["livenessProbe"]
check(live["periodSeconds"] * live["failureThreshold"] == unit_seconds("WatchdogSec"),
      "the liveness bound is not the unit's watchdog")

# The password file is the Secret's key where the Secret is mounted.
mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
volumes = {v["name"]: v for v in pod["spec"]["volumes"]}
password = option(command, "--password-file") or ""
folder, _, key = password.rpartition("/")
secret_volume = [n for n, v in volumes.items() if "secret" in v]
check(len(secret_volume) == 1 and mounts.get(secret_volume[0]) == folder,
      f"--password-file {password} is not in the Secret's mount")
check(volumes[secret_volume[0]]["secret"]["secretName"] == secret["metadata"]["name"],
      "the Secret mounted is not the manifest's")
check(key in secret.get("stringData", secret.get("data", {})), f"the Secret has no key {key}")

# State: the claim's volume is the image's working directory and volume.
claims = [c["metadata"]["name"] for c in sts["spec"]["volumeClaimTemplates"]]
workdir = instruction("WORKDIR")
check(len(claims) == 1 and mounts.get(claims[0]) == workdir,
      f"the state claim is not mounted at the working directory {workdir}")
check(instruction("VOLUME") == workdir, "the image's volume is not its working directory")
check("--keep-session" in command, "the session is not kept across restarts")

# The user, the stop signal and the time to stop.
user = instruction("USER").split(":")[0]
security = pod["spec"]["securityContext"]
check(user.isdigit() and security.get("runAsUser") == int(user), "the pod's user is not the image's")
check(security.get("runAsNonRoot") is True, "the pod may run as root")
check(instruction("STOPSIGNAL") == "SIGTERM" and re.search(r"^KillSignal=SIGTERM$", unit, re.M),
      "the stop signal is not SIGTERM, which runs the exit path")
check(pod["spec"]["terminationGracePeriodSeconds"] > unit_seconds("TimeoutStopSec"),
      "the grace period is not above the unit's stop time-out")
check(service["spec"]["selector"] == sts["spec"]["selector"]["matchLabels"]
      and sts["spec"]["serviceName"] == service["metadata"]["name"],
      "the headless service does not select the pod")

kubectl = shutil.which("kubectl")
if kubectl and subprocess.run([kubectl, "version", "--request-timeout=3s"],
                              capture_output=True).returncode == 0:
    applied = subprocess.run([kubectl, "apply", "--dry-run=client", "-f", manifest],
                             capture_output=True, text=True)
    check(applied.returncode == 0, f"kubectl apply --dry-run=client: {applied.stderr.strip()}")
else:
    print("kubernetes_check: no cluster for kubectl; its dry run is left out")

for f in failures:
    print("kubernetes_check: " + f, file=sys.stderr)
if failures:
    sys.exit(1)
print("kubernetes_check: the manifests agree with the program")
