#!/usr/bin/env bash
# The Ansible test: deploy/ansible/rollout.yml run by the real ansible-playbook over real ssh
# against three relay hosts.
#   bash tests/ansible/ansible-test.sh SOURCE_DIR BUILD_DIR
# Each relay is a throw-away Debian 12 root (one debootstrap root with the packages' dependencies,
# python3, sudo and openssh-server, copied three times) whose own sshd, started inside it, listens
# on 127.0.0.2, .3 and .4 with throw-away host and user keys (host key checking on). Each relay
# reaches its own simulated devices (one kviron-sim --fleet per relay on 127.0.0.1, each with its
# transcript). The devices' credentials reach the playbook only through Ansible Vault.
#   (0) an inventory with a row of an unknown relay and one without relay: the playbook fails on
#       the controller (kviron-fleet relays), naming both rows, before any relay is touched;
#   (a) the playbook installs the packages of BUILD_DIR (dist/packages.sh), provisions the
#       credentials, runs, fetches, merges and reports: every device updated exactly once;
#   (b) run again it touches no device and changes nothing (changed=0);
#   (c) one relay's devices fail past --max-failed: the other relays' runs are stopped, the
#       playbook fails naming that relay; the measured delay of the stop is printed.
# No password may appear in the playbook's output, in any file of the roots, or in the results.
# Everything lives in BUILD_DIR/ansible-test/; processes are stopped, mounts undone and the roots
# removed at the end. Needs root (or sudo without a password) for debootstrap, mount and chroot.
set -euo pipefail

[ $# -eq 2 ] || {
    echo "usage: bash tests/ansible/ansible-test.sh SOURCE_DIR BUILD_DIR" >&2
    exit 2
}
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

fail() {
    echo "ansible test: $*" >&2
    exit 1
}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2> /dev/null || fail "needs root, or sudo without a password (debootstrap, mount, chroot)"
    as_root=(sudo -n)
fi
export PATH=$PATH:/usr/sbin:/sbin
for tool in cpack debootstrap dpkg-deb chroot ansible-playbook ansible-vault ssh ssh-keygen python3; do
    command -v "$tool" > /dev/null || fail "$tool is missing (./run test installs it)"
done
. "$src/tests/package/debian-root.sh"

work=$build/ansible-test
base=$work/base
relays=(relay-a relay-b relay-c)
declare -A address=([relay-a]=127.0.0.2 [relay-b]=127.0.0.3 [relay-c]=127.0.0.4)
declare -A sshd_pid=() sim_pid=()
passwords=('вольт-admin-5518' 'шлюз-service-2290')

# stop_pid PID: SIGTERM, SIGKILL after 5 s, reaped.
stop_pid() {
    local pid=$1 i
    [ -n "$pid" ] || return 0
    "${as_root[@]}" kill -TERM "$pid" 2> /dev/null || true
    for ((i = 0; i < 50; i++)); do
        "${as_root[@]}" kill -0 "$pid" 2> /dev/null || break
        sleep 0.1
    done
    "${as_root[@]}" kill -KILL "$pid" 2> /dev/null || true
    wait "$pid" 2> /dev/null || true
}

stop_sims() {
    local relay
    for relay in "${!sim_pid[@]}"; do
        stop_pid "${sim_pid[$relay]}"
        unset "sim_pid[$relay]"
    done
}

# Every process left inside a root (the relay's sshd and what it started, a kviron-fleet a failed
# case left running): the processes whose root directory is the relay's root.
stop_root_processes() {
    local root=$1 link pid
    for link in /proc/[0-9]*/root; do
        pid=${link#/proc/}
        pid=${pid%/root}
        [ "$("${as_root[@]}" readlink "$link" 2> /dev/null)" = "$root" ] || continue
        "${as_root[@]}" kill -KILL "$pid" 2> /dev/null || true
    done
}

cleanup() {
    local status=$? relay
    echo "[$((SECONDS - started)) s] cleaning up"
    stop_sims
    for relay in "${!sshd_pid[@]}"; do
        stop_pid "${sshd_pid[$relay]}"
    done
    for relay in "${relays[@]}"; do
        [ -d "$work/$relay" ] || continue
        stop_root_processes "$work/$relay"
        debian_root_remove "$work/$relay" || status=1
    done
    debian_root_remove "$base" || status=1
    echo "[$((SECONDS - started)) s] cleaned up"
    exit "$status"
}
trap cleanup EXIT
trap 'echo "ansible test: line $LINENO failed: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
phase_start=$SECONDS
step() {
    echo "[$((SECONDS - started)) s, previous step $((SECONDS - phase_start)) s] $*"
    phase_start=$SECONDS
}

# Roots left by an interrupted run go first (with their mounts).
for root in "$base" "${relays[@]/#/$work/}"; do
    debian_root_remove "$root" || fail "could not remove the old root $root"
done
rm -rf "$work/debs" "$work/ssh" "$work/sims" "$work/inventory" "$work/results" "$work/logs"
mkdir -p "$work/cache" "$work/logs"

step "packing $build"
timeout -k 10 300 bash "$src/dist/packages.sh" "$build" "$work/debs" > "$work/logs/packages.out" \
    || fail "dist/packages.sh failed"
# The package's version is PAYLOAD+BUILD; the devices end on the payload version.
payload_version=$(dpkg-deb -f "$work/debs"/kviron-update_*.deb Version)
payload_version=${payload_version%%+*}

step "debootstrap of the relays' root"
debian_root_make "$base" "$work/cache" "$work/logs/debootstrap.log" || fail "no Debian 12 root"
depends=$(for deb in "$work/debs"/*.deb; do dpkg-deb -f "$deb" Depends; done \
    | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
step "installing the packages' dependencies, python3, sudo and openssh-server"
debian_root_run "$base" 600 /root apt-get install -y -q --no-install-recommends $depends python3 sudo \
    openssh-server > "$work/logs/apt.log" 2>&1 || {
    tail -n 30 "$work/logs/apt.log" >&2
    fail "apt-get could not install the relays' packages"
}
debian_root_run "$base" 60 /root apt-get clean
"${as_root[@]}" umount "$base/proc"

step "ssh keys and three relays"
mkdir -p "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -C relay-host -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -C controller -f "$work/ssh/id"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
: > "$work/ssh/known_hosts"
for relay in "${relays[@]}"; do
    root=$work/$relay
    "${as_root[@]}" cp -a "$base" "$root"
    "${as_root[@]}" mount -t proc proc "$root/proc"
    "${as_root[@]}" mount --bind /dev "$root/dev"
    "${as_root[@]}" install -m 600 "$work/ssh/host_key" "$root/etc/ssh/test_host_key"
    "${as_root[@]}" install -m 600 "$work/ssh/id.pub" "$root/etc/ssh/test_authorized_keys"
    "${as_root[@]}" mkdir -p "$root/run/sshd"
    printf '%s\n' "HostKey /etc/ssh/test_host_key" "AuthorizedKeysFile /etc/ssh/test_authorized_keys" \
        "PermitRootLogin prohibit-password" "PasswordAuthentication no" "KbdInteractiveAuthentication no" \
        "UsePAM no" "PidFile none" "Subsystem sftp internal-sftp" \
        | "${as_root[@]}" tee "$root/etc/ssh/test_sshd_config" > /dev/null
    "${as_root[@]}" chroot "$root" /usr/sbin/sshd -D -e -f /etc/ssh/test_sshd_config \
        -o "ListenAddress=${address[$relay]}:$port" 2> "$work/logs/sshd-$relay.log" &
    sshd_pid[$relay]=$!
    echo "[${address[$relay]}]:$port $(cut -d' ' -f1,2 "$work/ssh/host_key.pub")" >> "$work/ssh/known_hosts"
done
for relay in "${relays[@]}"; do
    for ((i = 0; i < 100; i++)); do
        grep -q 'Server listening' "$work/logs/sshd-$relay.log" && break
        kill -0 "${sshd_pid[$relay]}" 2> /dev/null || fail "sshd of $relay ended: $(cat "$work/logs/sshd-$relay.log")"
        sleep 0.1
    done
    grep -q 'Server listening' "$work/logs/sshd-$relay.log" || fail "sshd of $relay did not listen within 10 s"
done

# start_sims CASE: one kviron-sim --fleet per relay, from sims/CASE/RELAY.json; writes the
# inventory sims/CASE/inventory.csv of all of them with the relay column, and sims/CASE/RELAY.ca
# for a relay with HTTPS devices.
start_sims() {
    local case=$1 relay dir i header=
    dir=$work/sims/$case
    : > "$dir/rows"
    for relay in "${relays[@]}"; do
        "$build/kviron-sim" --fleet "$dir/$relay.json" --transcript "$dir/$relay.jsonl" \
            > "$dir/$relay.out" 2> "$dir/$relay.err" &
        sim_pid[$relay]=$!
    done
    for relay in "${relays[@]}"; do
        for ((i = 0; i < 100; i++)); do
            grep -q '^READY$' "$dir/$relay.out" && break
            kill -0 "${sim_pid[$relay]}" 2> /dev/null || fail "kviron-sim of $relay ended: $(cat "$dir/$relay.err")"
            sleep 0.1
        done
        grep -q '^READY$' "$dir/$relay.out" || fail "kviron-sim of $relay was not ready within 10 s"
        header=$(head -n 1 "$dir/$relay.out")
        sed '1d; /^READY$/d' "$dir/$relay.out" | sed "s/\$/;$relay/" >> "$dir/rows"
        ca=$(sed -n 's/^CA //p' "$dir/$relay.err")
        [ -z "$ca" ] || cp "$ca" "$dir/$relay.ca"
    done
    { echo "$header;relay"; cat "$dir/rows"; } > "$dir/inventory.csv"
}

step "simulated devices of case (a) and the controller's inventory"
mkdir -p "$work/sims/a" "$work/sims/c" "$work/inventory/group_vars" "$work/inventory/host_vars"
credentials='[{"login": "admin", "password": "'${passwords[0]}'"}, {"login": "service", "password": "'${passwords[1]}'"}]'
cat > "$work/sims/a/relay-a.json" << EOF
{"defaults": {"version": "12.150", "credentials": $credentials},
 "devices": [{"name": "a-web", "link": "http", "count": 3}, {"name": "a-tls", "link": "https"},
             {"name": "a-raw", "link": "tcp", "count": 2}]}
EOF
cat > "$work/sims/a/relay-b.json" << EOF
{"defaults": {"version": "12.150", "credentials": $credentials},
 "devices": [{"name": "b-gw", "link": "pgc", "count": 2, "phone": "5550100"},
             {"name": "b-web", "link": "http", "count": 2}]}
EOF
cat > "$work/sims/a/relay-c.json" << EOF
{"defaults": {"version": "12.150", "credentials": $credentials},
 "devices": [{"name": "c-web", "link": "http", "count": 2}, {"name": "c-raw", "link": "tcp"}]}
EOF
start_sims a
[ -f "$work/sims/a/relay-a.ca" ] || fail "kviron-sim of relay-a printed no CA"

# The vault: a throw-away password file and the credentials as a vaulted value.
printf '%s\n' "vault-$RANDOM-$RANDOM-$RANDOM" > "$work/inventory/vault-password"
chmod 600 "$work/inventory/vault-password"
printf '{"auto": {"login": "admin", "password": "%s"}, "table": [{"login": "service", "password": "%s"}]}' \
    "${passwords[0]}" "${passwords[1]}" \
    | ansible-vault encrypt_string --vault-password-file "$work/inventory/vault-password" \
        --stdin-name kviron_credentials > "$work/inventory/group_vars/vault.part" 2> "$work/logs/vault.err"
{
    echo "ansible_user: root"
    echo "ansible_port: $port"
    echo "ansible_python_interpreter: /usr/bin/python3"
    echo "ansible_ssh_private_key_file: $work/ssh/id"
    echo "ansible_ssh_common_args: -o UserKnownHostsFile=$work/ssh/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes"
    echo "kviron_packages_dir: $work/debs"
    echo "kviron_inventory: $work/sims/a/inventory.csv"
    echo "kviron_results_dir: $work/results"
    echo "kviron_fleet_program: $build/kviron-fleet"
    echo "kviron_poll_interval: 1"
    echo "kviron_jobs: 4"
    cat "$work/inventory/group_vars/vault.part"
} > "$work/inventory/group_vars/relays.yml"
rm "$work/inventory/group_vars/vault.part"
echo "kviron_trusted_ca: $work/sims/a/relay-a.ca" > "$work/inventory/host_vars/relay-a.yml"
{
    echo "relays:"
    echo "  hosts:"
    for relay in "${relays[@]}"; do
        echo "    $relay: {ansible_host: ${address[$relay]}}"
    done
} > "$work/inventory/hosts.yml"

export ANSIBLE_CONFIG=$src/deploy/ansible/ansible.cfg ANSIBLE_HOME=$work/ansible-home \
    ANSIBLE_LOCAL_TEMP=$work/ansible-home/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
# playbook LOG [ansible-playbook options...]: the playbook with -v, its output in LOG; its exit code.
playbook() {
    local log=$1 code=0
    shift
    timeout -k 10 300 ansible-playbook -v -i "$work/inventory/hosts.yml" \
        --vault-password-file "$work/inventory/vault-password" "$src/deploy/ansible/rollout.yml" "$@" \
        > "$log" 2>&1 || code=$?
    return "$code"
}

# Per device of a transcript: how many packages it applied.
applied_per_device() {
    python3 - "$@" << 'EOF'
import collections, json, sys
count = collections.Counter()
for path in sys.argv[1:]:
    for line in open(path, encoding="utf-8"):
        if line.strip():
            event = json.loads(line)
            if event.get("event") == "package_applied":
                count[event.get("device")] += 1
for name in sorted(count):
    print(name, count[name])
EOF
}

step "(0) an inventory with rows no relay runs: the playbook stops before it touches a relay"
printf '%s\n' "$(head -n 1 "$work/sims/a/inventory.csv")" > "$work/sims/a/unassigned.csv"
sed -n '2p' "$work/sims/a/inventory.csv" | sed 's/;relay-a$/;relay-x/' >> "$work/sims/a/unassigned.csv"
sed -n '3p' "$work/sims/a/inventory.csv" | sed 's/;relay-a$/;/' >> "$work/sims/a/unassigned.csv"
if playbook "$work/logs/playbook-0.log" -e "kviron_inventory=$work/sims/a/unassigned.csv"; then
    fail "(0) the playbook went on with rows that no relay runs"
fi
# (The failed task's output is JSON: the quotes around the name may be escaped.)
grep -q 'узел \\\?"relay-x\\\?" не входит в число узлов (relay-a, relay-b, relay-c)' \
    "$work/logs/playbook-0.log" || {
    tail -n 30 "$work/logs/playbook-0.log" >&2
    fail "(0) the playbook does not name the row of an unknown relay"
}
grep -q 'Строки без узла: 2; ничего не запущено' "$work/logs/playbook-0.log" ||
    fail "(0) the playbook does not count the rows without relay"
for relay in "${relays[@]}"; do
    [ ! -e "$work/$relay/usr/bin/kviron-fleet" ] || fail "(0) $relay got the packages all the same"
done

step "(a) the playbook: install, provision, run, fetch, merge, report"
playbook "$work/logs/playbook-a.log" || {
    tail -n 60 "$work/logs/playbook-a.log" >&2
    fail "(a) ansible-playbook failed"
}
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-a.log"
devices=$(cut -d';' -f1 "$work/sims/a/rows" | sort)
applied=$(applied_per_device "$work"/sims/a/relay-*.jsonl)
[ "$applied" = "$(printf '%s 1\n' $devices)" ] || fail "(a) not every device applied one package:
$applied"
python3 - "$work/results/merged/results.json" "$work/sims/a/rows" "$payload_version" << 'EOF' \
    || fail "(a) the merged results are wrong"
import json, sys
merged = json.load(open(sys.argv[1], encoding="utf-8"))
want = {}
for line in open(sys.argv[2], encoding="utf-8"):
    fields = line.rstrip("\n").split(";")
    want[fields[0]] = fields[-1]
got = {d["name"]: d for d in merged["devices"]}
assert set(got) == set(want), f"devices {sorted(got)} != {sorted(want)}"
for name, relay in want.items():
    d = got[name]
    assert d.get("relay") == relay, f"{name}: relay {d.get('relay')}, expected {relay}"
    assert d["outcome"] == "updated" and d["version_after"] == sys.argv[3], f"{name}: {d}"
assert set(merged.get("relays", {})) == {"relay-a", "relay-b", "relay-c"}, merged.get("relays")
EOF
[ -s "$work/results/merged/report.html" ] || fail "(a) no report.html"
for relay in "${relays[@]}"; do
    for f in results.json results.csv journal.jsonl; do
        [ -s "$work/results/relays/$relay/$f" ] || fail "(a) $f of $relay was not fetched"
    done
done
[ -s "$work/results/relays/relay-a/a-web-1/report.txt" ] || fail "(a) the devices' reports were not fetched"

step "(b) the playbook again: no device touched, nothing changed"
sizes_before=$(wc -c "$work"/sims/a/relay-*.jsonl)
playbook "$work/logs/playbook-b.log" || {
    tail -n 60 "$work/logs/playbook-b.log" >&2
    fail "(b) ansible-playbook failed"
}
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-b.log"
[ "$(wc -c "$work"/sims/a/relay-*.jsonl)" = "$sizes_before" ] || fail "(b) a device was contacted again"
changed=$(sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-b.log" | grep -o 'changed=[0-9]*' | sort -u)
[ "$changed" = "changed=0" ] || {
    grep -E '^(changed|TASK)' "$work/logs/playbook-b.log" | grep -B1 '^changed' >&2 || true
    fail "(b) the second run changed something: $changed"
}
stop_sims

step "(c) emergency stop: relay-a's devices fail past --max-failed"
# relay-a: devices that refuse every login (each fails at once); relay-b and relay-c: devices
# slow enough to be still running then (each answer 8 s late: about 30 s an update).
cat > "$work/sims/c/relay-a.json" << EOF
{"defaults": {"version": "12.150", "credentials": $credentials},
 "devices": [{"name": "a-dead", "link": "http", "count": 3, "options": ["--answer-401", "always"]}]}
EOF
for relay in relay-b relay-c; do
    cat > "$work/sims/c/$relay.json" << EOF
{"defaults": {"version": "12.150", "credentials": $credentials},
 "devices": [{"name": "${relay#relay-}-slow", "link": "http", "count": 4, "options": ["--answer-delay-ms", "8000"]}]}
EOF
done
start_sims c
code=0
playbook "$work/logs/playbook-c.log" -e "kviron_inventory=$work/sims/c/inventory.csv" \
    -e "kviron_run_dir=/var/lib/kviron/runs/stop" -e kviron_max_failed=1 -e kviron_jobs=2 || code=$?
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-c.log"
[ "$code" != 0 ] || fail "(c) the playbook succeeded after an emergency stop"
grep -q 'первым остановился узел relay-a' "$work/logs/playbook-c.log" || {
    tail -n 40 "$work/logs/playbook-c.log" >&2
    fail "(c) the playbook's failure does not name relay-a"
}
# The bound the README documents for the delay, with this test's 1 s poll: a poll of the stopping
# relay and one of each other (1 s each), the ssh round trips of those polls and of the signal
# (taken as 10 s each on a loaded machine) and the sessions' own cancel time (kviron-fleet waits
# up to 10 s for them). A relay that was never stopped would end its slow devices instead and
# have none cancelled.
python3 - "$work/results/relays" 32 << 'EOF' || fail "(c) the relays did not stop as they should"
import datetime, json, os, sys
top = sys.argv[1]
def load(relay):
    return json.load(open(os.path.join(top, relay, "results.json"), encoding="utf-8"))
def journal_ends(relay):
    ends = []
    for line in open(os.path.join(top, relay, "journal.jsonl"), encoding="utf-8"):
        if '"event":"ended"' in line:
            ends.append(datetime.datetime.fromisoformat(json.loads(line)["time"].replace("Z", "+00:00")))
    return ends
a = load("relay-a")
assert a["stopped"] == "max_failed", a["stopped"]
stop = max(journal_ends("relay-a"))
delays = []
for relay in ("relay-b", "relay-c"):
    r = load(relay)
    outcomes = [d["outcome"] for d in r["devices"]]
    assert r["stopped"] == "signal", f"{relay}: stopped {r['stopped']}"
    assert "cancelled" in outcomes, f"{relay}: {outcomes}"
    delays.append((max(journal_ends(relay)) - stop).total_seconds())
    print(f"  {relay}: {outcomes}")
print("  delay from relay-a's stop to the last cancelled device: "
      + ", ".join(f"{d:.1f} s" for d in delays))
bound = float(sys.argv[2])
assert max(delays) <= bound, f"the stop took {max(delays):.1f} s, more than the documented {bound:.0f} s"
EOF
stop_sims

step "no password in the output, the roots or the results"
# The roots' own files only (-xdev: not their /proc and /dev). The simulators' files hold the
# passwords: the search must find them there.
for password in "${passwords[@]}"; do
    grep -qF -- "$password" "$work/sims/a/relay-a.json" || fail "the search does not find $work/sims/a/relay-a.json"
    found=$("${as_root[@]}" find "$work/logs" "$work/results" "${relays[@]/#/$work/}" -xdev -type f -print0 \
        | "${as_root[@]}" xargs -0 grep -lF -- "$password" || true)
    [ -z "$found" ] || fail "a password is in:
$found"
done
grep -q 'kviron-credentials' "$work/logs/playbook-a.log" || fail "the provisioning did not run"
step "done"
