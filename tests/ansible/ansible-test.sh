#!/usr/bin/env bash
# The Ansible test: deploy/ansible/rollout.yml run by the real ansible-playbook over real ssh
# against six relay hosts, over time: two releases, an emergency stop and its clearing, an ssh
# outage, a killed kviron-fleet, Ctrl-C of the controller and a second run.
#   bash tests/ansible/ansible-test.sh SOURCE_DIR BUILD_DIR
# Each relay is a throw-away Debian 12 root (one debootstrap root with the packages' dependencies,
# python3, sudo and openssh-server, copied six times) whose own sshd, started inside it, listens
# on 127.0.0.2 to .7 with throw-away host and user keys (host key checking on). The controller
# logs in as the unprivileged user `deploy`, who may use sudo, with the operator's own
# ansible.cfg: pipelining off and Ansible's default forks (5, fewer than the relays). Each relay
# reaches its own simulated devices (one kviron-sim --fleet per relay on 127.0.0.1, with its
# transcript). The devices' credentials reach the playbook only through Ansible Vault.
#   (h) a row whose relay is no host of the play: the playbook refuses before anything starts;
#   (a) release N: installs, provisions, runs, fetches, merges, reports; the six relays start
#       within one poll interval of each other; every device updated exactly once;
#   (c) release N+1 (13.1000, above 13.997 by version order, below it by string order) in the
#       same packages folder: every relay upgrades, runs it in its own release folder, and every
#       device takes its second package; then a run again touches no device and changes nothing;
#   (d) relay-a's devices fail past --max-failed: the others are stopped, the playbook fails
#       naming relay-a; run again the stop stands and nothing starts; with kviron_clear_stop the
#       rollout resumes and completes;
#   (g) Ctrl-C of ansible-playbook once every relay runs, then a second run that adopts the
#       running jobs (never a second kviron-fleet), while (e) relay-b's sshd is down for longer
#       than a poll and shorter than the grace period and (f) relay-c's kviron-fleet is killed
#       with SIGKILL: supervision goes on, relay-b's results are fetched, relay-c is reported
#       within two polls and the playbook fails naming it.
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
for tool in cpack debootstrap dpkg-deb chroot ansible-playbook ansible-vault ssh ssh-keygen python3 setsid; do
    command -v "$tool" > /dev/null || fail "$tool is missing (./run test installs it)"
done
. "$src/tests/package/debian-root.sh"

work=$build/ansible-test
base=$work/base
relays=(relay-a relay-b relay-c relay-d relay-e relay-f)
declare -A address=([relay-a]=127.0.0.2 [relay-b]=127.0.0.3 [relay-c]=127.0.0.4 [relay-d]=127.0.0.5
    [relay-e]=127.0.0.6 [relay-f]=127.0.0.7)
declare -A sshd_pid=() sim_pid=()
passwords=('вольт-admin-5518' 'шлюз-service-2290')
poll=5
playbook_pid=
watcher=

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

# root_processes ROOT [COMM]: the processes whose root directory is ROOT (and whose name is COMM).
root_processes() {
    local root=$1 comm=${2:-} link pid
    for link in /proc/[0-9]*/root; do
        pid=${link#/proc/}
        pid=${pid%/root}
        [ "$("${as_root[@]}" readlink "$link" 2> /dev/null)" = "$root" ] || continue
        [ -z "$comm" ] || [ "$(cat "/proc/$pid/comm" 2> /dev/null)" = "$comm" ] || continue
        echo "$pid"
    done
}

# Every process left inside a root (the relay's sshd and what it started, a kviron-fleet a failed
# case left running).
stop_root_processes() {
    local pid
    for pid in $(root_processes "$1"); do
        "${as_root[@]}" kill -KILL "$pid" 2> /dev/null || true
    done
}

cleanup() {
    local status=$? relay
    echo "[$((SECONDS - started)) s] cleaning up"
    [ -z "$watcher" ] || kill "$watcher" 2> /dev/null || true
    if [ -n "$playbook_pid" ]; then
        kill -KILL -- "-$playbook_pid" 2> /dev/null || true
        wait "$playbook_pid" 2> /dev/null || true
    fi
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
rm -rf "$work/debs" "$work/ssh" "$work/sims" "$work/inventory" "$work/results" "$work/logs" \
    "$work/ansible-home" "$work/release2"
mkdir -p "$work/cache" "$work/logs"

step "packing $build"
timeout -k 10 300 bash "$src/dist/packages.sh" "$build" "$work/debs" > "$work/logs/packages.out" \
    || fail "dist/packages.sh failed"
first_version=$(dpkg-deb -f "$work/debs"/kviron-update_*.deb Version)
first_payload=${first_version%%+*}

# Release N+1: the packaged bare program stamped with payload version 13.1000 (the same signed
# package), repacked as kviron-update with a version above the first by Debian's order.
step "release N+1 (13.1000)"
mkdir -p "$work/release2"
dpkg-deb -R "$work/debs"/kviron-update_*.deb "$work/release2/root"
"$build/kviron-stamp" --in "$build/packaged/kviron-update-bare" --out "$work/release2/root/usr/bin/kviron-update" \
    --file 1 package.tar "$build/demo-payload/package.tar" --string 32767 AUF --version 13.1000.0.0 \
    --version-string "FileDescription=Обновление встроенного ПО (firmware) УСПД КВИРОН-7" \
    --version-string "ProductName=Встроенное ПО КВИРОН" \
    --version-string "ProductVersion=AUF 13.1000.00.9999.5560" > "$work/logs/stamp2.log" 2>&1 \
    || fail "kviron-stamp could not make release N+1: $(cat "$work/logs/stamp2.log")"
second_version=13.1000+${first_version#*+}
[ "$second_version" != "13.1000+$first_version" ] || second_version=13.1000
sed -i "s/^Version: .*/Version: $second_version/" "$work/release2/root/DEBIAN/control"
(cd "$work/release2/root" && find usr -type f -print0 | sort -z | xargs -0 md5sum > DEBIAN/md5sums)
dpkg-deb --root-owner-group -b "$work/release2/root" "$work/release2/" > /dev/null \
    || fail "dpkg-deb could not pack release N+1"
dpkg --compare-versions "$second_version" gt "$first_version" || fail "$second_version is not above $first_version"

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
# The controller's login: an unprivileged user who may use sudo (no password: key login only).
debian_root_run "$base" 60 /root useradd --create-home --shell /bin/bash deploy
# No password, but not locked: sshd refuses a locked account even with a key.
debian_root_run "$base" 60 /root usermod -p '*' deploy
# sudo looks up the host's own name.
echo "127.0.1.1 $(hostname)" | "${as_root[@]}" tee -a "$base/etc/hosts" > /dev/null
echo 'deploy ALL=(ALL) NOPASSWD: ALL' | "${as_root[@]}" tee "$base/etc/sudoers.d/deploy" > /dev/null
"${as_root[@]}" chmod 440 "$base/etc/sudoers.d/deploy"
"${as_root[@]}" umount "$base/proc"

step "ssh keys and six relays"
mkdir -p "$work/ssh"
ssh-keygen -q -t ed25519 -N '' -C relay-host -f "$work/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -C controller -f "$work/ssh/id"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
: > "$work/ssh/known_hosts"

# start_sshd RELAY: the relay's sshd, in its root; waits until it listens.
start_sshd() {
    local relay=$1 root=$work/$1 i
    : > "$work/logs/sshd-$relay.log"
    "${as_root[@]}" chroot "$root" /usr/sbin/sshd -D -e -f /etc/ssh/test_sshd_config \
        -o "ListenAddress=${address[$relay]}:$port" 2>> "$work/logs/sshd-$relay.log" &
    sshd_pid[$relay]=$!
    for ((i = 0; i < 100; i++)); do
        grep -q 'Server listening' "$work/logs/sshd-$relay.log" && return 0
        kill -0 "${sshd_pid[$relay]}" 2> /dev/null || fail "sshd of $relay ended: $(cat "$work/logs/sshd-$relay.log")"
        sleep 0.1
    done
    fail "sshd of $relay did not listen within 10 s"
}

for relay in "${relays[@]}"; do
    root=$work/$relay
    "${as_root[@]}" cp -a "$base" "$root"
    "${as_root[@]}" mount -t proc proc "$root/proc"
    "${as_root[@]}" mount --bind /dev "$root/dev"
    "${as_root[@]}" install -m 600 "$work/ssh/host_key" "$root/etc/ssh/test_host_key"
    "${as_root[@]}" install -m 644 "$work/ssh/id.pub" "$root/etc/ssh/test_authorized_keys"
    "${as_root[@]}" mkdir -p "$root/run/sshd"
    printf '%s\n' "HostKey /etc/ssh/test_host_key" "AuthorizedKeysFile /etc/ssh/test_authorized_keys" \
        "PermitRootLogin no" "AllowUsers deploy" "PasswordAuthentication no" "KbdInteractiveAuthentication no" \
        "UsePAM no" "PidFile none" "Subsystem sftp internal-sftp" \
        | "${as_root[@]}" tee "$root/etc/ssh/test_sshd_config" > /dev/null
    echo "[${address[$relay]}]:$port $(cut -d' ' -f1,2 "$work/ssh/host_key.pub")" >> "$work/ssh/known_hosts"
    start_sshd "$relay"
done

# start_sims CASE: one kviron-sim --fleet per relay that has sims/CASE/RELAY.json; writes the
# inventory sims/CASE/inventory.csv of all of them with the relay column, and sims/CASE/RELAY.ca
# for a relay with HTTPS devices.
start_sims() {
    local case=$1 relay dir i header=
    dir=$work/sims/$case
    : > "$dir/rows"
    for relay in "${relays[@]}"; do
        [ -f "$dir/$relay.json" ] || continue
        "$build/kviron-sim" --fleet "$dir/$relay.json" --transcript "$dir/$relay.jsonl" \
            > "$dir/$relay.out" 2> "$dir/$relay.err" &
        sim_pid[$relay]=$!
    done
    for relay in "${relays[@]}"; do
        [ -f "$dir/$relay.json" ] || continue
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

# sim_json CASE RELAY DEVICES: the fleet file of one relay's simulator.
credentials='[{"login": "admin", "password": "'${passwords[0]}'"}, {"login": "service", "password": "'${passwords[1]}'"}]'
sim_json() {
    mkdir -p "$work/sims/$1"
    printf '{"defaults": {"version": "12.150", "credentials": %s},\n "devices": %s}\n' "$credentials" "$3" \
        > "$work/sims/$1/$2.json"
}

step "simulated devices of the releases and the controller's inventory"
mkdir -p "$work/inventory/group_vars" "$work/inventory/host_vars"
sim_json a relay-a '[{"name": "a-web", "link": "http", "count": 2}, {"name": "a-tls", "link": "https"}]'
sim_json a relay-b '[{"name": "b-gw", "link": "pgc", "count": 2, "phone": "5550100"}]'
sim_json a relay-c '[{"name": "c-raw", "link": "tcp"}, {"name": "c-web", "link": "http"}]'
sim_json a relay-d '[{"name": "d-web", "link": "http"}]'
sim_json a relay-e '[{"name": "e-raw", "link": "tcp"}]'
sim_json a relay-f '[{"name": "f-web", "link": "http"}]'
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
    echo "ansible_user: deploy"
    echo "ansible_port: $port"
    echo "ansible_python_interpreter: /usr/bin/python3"
    echo "ansible_ssh_private_key_file: $work/ssh/id"
    echo "ansible_ssh_common_args: -o UserKnownHostsFile=$work/ssh/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes"
    echo "kviron_packages_dir: $work/debs"
    echo "kviron_inventory: $work/sims/a/inventory.csv"
    echo "kviron_results_dir: $work/results"
    echo "kviron_fleet_program: $build/kviron-fleet"
    echo "kviron_poll_interval: $poll"
    echo "kviron_lost_after: 60"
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

# The operator's own Ansible settings: pipelining off, and no forks (Ansible's default, 5).
cat > "$work/inventory/ansible.cfg" << 'EOF'
[defaults]
host_key_checking = True
retry_files_enabled = False
interpreter_python = auto_silent

[ssh_connection]
pipelining = False
EOF
export ANSIBLE_CONFIG=$work/inventory/ansible.cfg ANSIBLE_HOME=$work/ansible-home \
    ANSIBLE_LOCAL_TEMP=$work/ansible-home/tmp ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
mkdir -p "$work/ansible-home/tmp"

# playbook LOG [ansible-playbook options...]: the playbook with -v, its output in LOG; its exit code.
playbook() {
    local log=$1 code=0
    shift
    timeout -k 10 600 ansible-playbook -v -i "$work/inventory/hosts.yml" \
        --vault-password-file "$work/inventory/vault-password" "$src/deploy/ansible/rollout.yml" "$@" \
        > "$log" 2>&1 || code=$?
    return "$code"
}

# Per device of the transcripts: the versions it applied, in order ("a-web-1 13.997 13.997").
applied_per_device() {
    python3 - "$@" << 'EOF'
import collections, json, sys
applied = collections.defaultdict(list)
for path in sys.argv[1:]:
    for line in open(path, encoding="utf-8"):
        if line.strip():
            event = json.loads(line)
            if event.get("event") == "package_applied":
                applied[event.get("device")].append(event.get("version"))
for name in sorted(applied):
    print(name, len(applied[name]))
EOF
}

# relay_file RELAY PATH: a file of the relay's root (read as root).
relay_file() {
    "${as_root[@]}" cat "$work/$1$2"
}
# job_field RELAY FIELD: a field of the relay's job file (~kviron/run/job.json).
job_field() {
    relay_file "$1" /var/lib/kviron/run/job.json 2> /dev/null \
        | python3 -c 'import json, sys; print(json.load(sys.stdin).get(sys.argv[1], ""))' "$2" 2> /dev/null || true
}
# run_lines RELAY RUN_DIR: how many times a kviron-fleet started in that run folder.
run_lines() {
    relay_file "$1" "$2/journal.jsonl" 2> /dev/null | grep -c '"event":"run"' || true
}
# recap LOG: the changed= counts of the play recap.
recap_changed() {
    sed -n '/^PLAY RECAP/,$p' "$1" | grep -o 'changed=[0-9]*' | sort -u
}

step "(h) a row whose relay is no host: refused before anything starts"
sed '$ s/;relay-f$/;relay-x/' "$work/sims/a/inventory.csv" > "$work/sims/a/inventory-x.csv"
sizes_before=$(wc -c "$work"/sims/a/relay-*.jsonl)
code=0
playbook "$work/logs/playbook-h.log" -e "kviron_inventory=$work/sims/a/inventory-x.csv" || code=$?
[ "$code" != 0 ] || fail "(h) the playbook accepted a row of relay-x"
grep -q 'relay-x' "$work/logs/playbook-h.log" || {
    tail -n 40 "$work/logs/playbook-h.log" >&2
    fail "(h) the refusal does not name the row's relay"
}
for relay in "${relays[@]}"; do
    [ ! -e "$work/$relay/usr/bin/kviron-fleet" ] || fail "(h) $relay got its packages installed"
    [ ! -e "$work/$relay/var/lib/kviron/run/job.json" ] || fail "(h) $relay started a run"
done
[ "$(wc -c "$work"/sims/a/relay-*.jsonl)" = "$sizes_before" ] || fail "(h) a device was contacted"

step "(a) release N: install, provision, run, fetch, merge, report"
# Every module file Ansible puts on a relay stays there (ANSIBLE_KEEP_REMOTE_FILES), so the search
# for the passwords at the end finds one that a task without pipelining wrote.
ANSIBLE_KEEP_REMOTE_FILES=1 playbook "$work/logs/playbook-a.log" || {
    tail -n 60 "$work/logs/playbook-a.log" >&2
    fail "(a) ansible-playbook failed"
}
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-a.log"
devices=$(cut -d';' -f1 "$work/sims/a/rows" | sort)
applied=$(applied_per_device "$work"/sims/a/relay-*.jsonl)
[ "$applied" = "$(printf '%s 1\n' $devices)" ] || fail "(a) not every device applied one package:
$applied"
run_a=/var/lib/kviron/runs/$first_payload
results_a=$work/results/$first_payload
# Six relays with forks 5: every relay's kviron-fleet started within one poll interval.
for relay in "${relays[@]}"; do
    relay_file "$relay" "$run_a/journal.jsonl" | python3 -c '
import datetime, json, sys
for line in sys.stdin:
    event = json.loads(line)
    if event.get("event") == "run":
        print(datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00")).timestamp())
        break'
done > "$work/logs/starts-a"
python3 - "$work/logs/starts-a" "$poll" << 'EOF' || fail "(a) the relays did not start together"
import sys
starts = [float(line) for line in open(sys.argv[1]) if line.strip()]
assert len(starts) == 6, f"{len(starts)} relays started"
spread = max(starts) - min(starts)
print(f"  the six relays started within {spread:.0f} s (poll interval {sys.argv[2]} s)")
assert spread <= float(sys.argv[2]), f"spread {spread} s"
EOF
python3 - "$results_a/merged/results.json" "$work/sims/a/rows" "$first_payload" << 'EOF' \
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
assert set(merged.get("relays", {})) == {f"relay-{x}" for x in "abcdef"}, merged.get("relays")
assert merged.get("release", {}).get("version") == sys.argv[3], merged.get("release")
EOF
[ -s "$results_a/merged/report.html" ] || fail "(a) no report.html"
for relay in "${relays[@]}"; do
    for f in results.json results.csv journal.jsonl; do
        [ -s "$results_a/relays/$relay/$f" ] || fail "(a) $f of $relay was not fetched"
    done
    "${as_root[@]}" chroot "$work/$relay" id -nG kviron | grep -qw dialout || fail "(a) kviron is not in dialout on $relay"
done
[ -s "$results_a/relays/relay-a/a-web-1/report.txt" ] || fail "(a) the devices' reports were not fetched"
# The later cases need no second proof that pipelining is not relied on: with it the playbook
# runs take half the time.
export ANSIBLE_PIPELINING=True

step "(c) release N+1 in the same packages folder: every relay upgrades and every device takes it"
cp "$work/release2"/kviron-update_*.deb "$work/debs/"
playbook "$work/logs/playbook-c.log" || {
    tail -n 60 "$work/logs/playbook-c.log" >&2
    fail "(c) ansible-playbook failed"
}
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-c.log"
applied=$(applied_per_device "$work"/sims/a/relay-*.jsonl)
[ "$applied" = "$(printf '%s 2\n' $devices)" ] || fail "(c) not every device applied both packages:
$applied"
for relay in "${relays[@]}"; do
    installed=$("${as_root[@]}" chroot "$work/$relay" dpkg-query -W -f='${Version}' kviron-update)
    [ "$installed" = "$second_version" ] || fail "(c) $relay has kviron-update $installed, not $second_version"
done
python3 - "$work/results/13.1000/merged/results.json" << 'EOF' || fail "(c) the merged results are wrong"
import json, sys
merged = json.load(open(sys.argv[1], encoding="utf-8"))
assert merged["release"]["version"] == "13.1000", merged.get("release")
bad = [d["name"] for d in merged["devices"] if d["outcome"] != "updated"]
assert not bad, f"not updated: {bad}"
EOF
sizes_before=$(wc -c "$work"/sims/a/relay-*.jsonl)
playbook "$work/logs/playbook-c2.log" || {
    tail -n 60 "$work/logs/playbook-c2.log" >&2
    fail "(c) the run again failed"
}
[ "$(wc -c "$work"/sims/a/relay-*.jsonl)" = "$sizes_before" ] || fail "(c) the run again contacted a device"
[ "$(recap_changed "$work/logs/playbook-c2.log")" = "changed=0" ] || {
    grep -E '^(changed|TASK)' "$work/logs/playbook-c2.log" | grep -B1 '^changed' >&2 || true
    fail "(c) the run again changed something: $(recap_changed "$work/logs/playbook-c2.log")"
}
stop_sims

step "(d) emergency stop: relay-a's devices fail past --max-failed"
# relay-a: devices that refuse every login (each fails at once) and, for after the fix, healthy
# ones; relay-b and relay-c: devices slow enough to be still running then (each answer 8 s late).
sim_json d relay-a '[{"name": "a-dead", "link": "http", "count": 3, "options": ["--answer-401", "always"]},
             {"name": "a-fixed", "link": "http", "count": 3}]'
for relay in relay-b relay-c; do
    sim_json d "$relay" '[{"name": "'"${relay#relay-}"'-slow", "link": "http", "count": 2, "options": ["--answer-delay-ms", "8000"]}]'
done
start_sims d
# The fix for the resume: relay-a's rows point at its healthy devices.
grep -v '^a-fixed' "$work/sims/d/inventory.csv" > "$work/sims/d/inventory-stop.csv"
python3 - "$work/sims/d/inventory.csv" "$work/sims/d/inventory-fixed.csv" << 'EOF'
import sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
fixed = {l.split(";")[0].replace("a-fixed", "a-dead"): l for l in lines if l.startswith("a-fixed")}
out = [fixed[l.split(";")[0]].replace("a-fixed", "a-dead") if l.startswith("a-dead") else l
       for l in lines if not l.startswith("a-fixed")]
open(sys.argv[2], "w", encoding="utf-8").write("\n".join(out) + "\n")
EOF
stop_vars=(-e "kviron_run_dir=/var/lib/kviron/runs/stop" -e kviron_max_failed=1 -e kviron_jobs=2)
code=0
playbook "$work/logs/playbook-d.log" -e "kviron_inventory=$work/sims/d/inventory-stop.csv" "${stop_vars[@]}" || code=$?
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-d.log"
[ "$code" != 0 ] || fail "(d) the playbook succeeded after an emergency stop"
grep -q 'первым остановился узел relay-a' "$work/logs/playbook-d.log" || {
    tail -n 40 "$work/logs/playbook-d.log" >&2
    fail "(d) the playbook's failure does not name relay-a"
}
# The bound the README documents for the delay, with this test's poll: a poll of the stopping
# relay and one of each other, the ssh round trips of those polls and of the signal (taken as
# 10 s each on a loaded machine) and the sessions' own cancel time (kviron-fleet waits up to
# 10 s for them). A relay that was never stopped would end its slow devices instead.
python3 - "$work/results/stop/relays" $((2 * poll + 30)) << 'EOF' || fail "(d) the relays did not stop as they should"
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
assert max(delays) <= bound, f"the stop took {max(delays):.1f} s, more than {bound:.0f} s"
EOF
[ -s "$work/results/emergency-stop" ] || fail "(d) no emergency stop on the controller"

step "(d) run again without kviron_clear_stop: the stop stands, nothing starts"
sizes_before=$(wc -c "$work"/sims/d/relay-*.jsonl)
runs_before=$(for relay in relay-a relay-b relay-c; do run_lines "$relay" /var/lib/kviron/runs/stop; done)
code=0
playbook "$work/logs/playbook-d2.log" -e "kviron_inventory=$work/sims/d/inventory-fixed.csv" "${stop_vars[@]}" || code=$?
[ "$code" != 0 ] || fail "(d) the playbook passed while the stop stands"
[ "$(wc -c "$work"/sims/d/relay-*.jsonl)" = "$sizes_before" ] || fail "(d) a device was contacted while the stop stands"
[ "$(for relay in relay-a relay-b relay-c; do run_lines "$relay" /var/lib/kviron/runs/stop; done)" = "$runs_before" ] \
    || fail "(d) a kviron-fleet started while the stop stands"
grep -q 'kviron_clear_stop' "$work/logs/playbook-d2.log" || fail "(d) the playbook does not say how to clear the stop"

step "(d) with kviron_clear_stop=true: the rollout resumes"
playbook "$work/logs/playbook-d3.log" -e "kviron_inventory=$work/sims/d/inventory-fixed.csv" "${stop_vars[@]}" \
    -e kviron_clear_stop=true || {
    tail -n 60 "$work/logs/playbook-d3.log" >&2
    fail "(d) the rollout did not resume and complete"
}
[ ! -e "$work/results/emergency-stop" ] || fail "(d) the stop flag stayed after kviron_clear_stop"
python3 - "$work/results/stop/merged/results.json" << 'EOF' || fail "(d) the resumed rollout is incomplete"
import json, sys
merged = json.load(open(sys.argv[1], encoding="utf-8"))
bad = [(d["name"], d["outcome"]) for d in merged["devices"] if d["outcome"] != "updated"]
assert not bad, f"not updated: {bad}"
EOF
stop_sims

step "(g) Ctrl-C of the controller once every relay runs, then a second run"
# relay-b and relay-c: slow devices (about 40 s an update, one at a time: their runs outlast the
# second run's set-up); the others quick.
sim_json g relay-a '[{"name": "ga-web", "link": "http"}]'
for relay in relay-b relay-c; do
    sim_json g "$relay" '[{"name": "g'"${relay#relay-}"'-slow", "link": "http", "count": 4, "options": ["--answer-delay-ms", "10000"]}]'
done
start_sims g
run_g=/var/lib/kviron/runs/outage
g_vars=(-e "kviron_inventory=$work/sims/g/inventory.csv" -e "kviron_run_dir=$run_g" -e kviron_jobs=1)
setsid timeout -k 10 600 ansible-playbook -v -i "$work/inventory/hosts.yml" \
    --vault-password-file "$work/inventory/vault-password" "$src/deploy/ansible/rollout.yml" "${g_vars[@]}" \
    > "$work/logs/playbook-g1.log" 2>&1 &
playbook_pid=$!
for ((i = 0; i < 600; i++)); do
    running=0
    for relay in relay-b relay-c; do
        [ "$(job_field "$relay" run_dir)" = "$run_g" ] && [ "$(run_lines "$relay" "$run_g")" -ge 1 ] && running=$((running + 1))
    done
    [ "$running" -eq 2 ] && break
    kill -0 "$playbook_pid" 2> /dev/null || {
        tail -n 40 "$work/logs/playbook-g1.log" >&2
        fail "(g) the playbook ended before relay-b and relay-c ran"
    }
    sleep 0.5
done
[ "$running" -eq 2 ] || fail "(g) relay-b and relay-c did not start within 300 s"
sleep "$poll"
kill -INT -- "-$playbook_pid" 2> /dev/null || true
for ((i = 0; i < 300; i++)); do
    kill -0 "$playbook_pid" 2> /dev/null || break
    sleep 0.1
done
kill -0 "$playbook_pid" 2> /dev/null && fail "(g) ansible-playbook did not end on SIGINT within 30 s"
wait "$playbook_pid" 2> /dev/null || true
playbook_pid=
declare -A job_pid=()
for relay in relay-b relay-c; do
    job_pid[$relay]=$(job_field "$relay" pid)
    "${as_root[@]}" kill -0 "${job_pid[$relay]}" 2> /dev/null \
        || fail "(g) the kviron-fleet of $relay did not outlive the controller's Ctrl-C"
done

# The second run; once it supervises, relay-b's sshd goes down for two polls and more, and
# relay-c's kviron-fleet is killed.
setsid timeout -k 10 600 ansible-playbook -v -i "$work/inventory/hosts.yml" \
    --vault-password-file "$work/inventory/vault-password" "$src/deploy/ansible/rollout.yml" "${g_vars[@]}" \
    > "$work/logs/playbook-g2.log" 2>&1 &
playbook_pid=$!
for ((i = 0; i < 600; i++)); do
    grep -q '^PLAY \[Follow the runs\]' "$work/logs/playbook-g2.log" && break
    kill -0 "$playbook_pid" 2> /dev/null || break
    sleep 0.5
done
sleep "$poll"
step "(e) relay-b's sshd down for $((2 * poll + 3)) s (grace 60 s); (f) relay-c's kviron-fleet killed"
for pid in $(root_processes "$work/relay-b" sshd); do
    "${as_root[@]}" kill -KILL "$pid" 2> /dev/null || true
done
wait "${sshd_pid[relay-b]}" 2> /dev/null || true
grep -q '^PLAY \[Follow the runs\]' "$work/logs/playbook-g2.log" || fail "(g) the second run did not get to following the runs"
"${as_root[@]}" kill -KILL "${job_pid[relay-c]}" || fail "(f) relay-c's run had ended before the kill"
killed_at=$SECONDS
# When the controller reports relay-c's run as gone: the seconds since the kill.
(
    for ((i = 0; i < 1200; i++)); do
        if grep -q 'процесс пропал' "$work/logs/playbook-g2.log"; then
            echo $((SECONDS - killed_at)) > "$work/logs/gone-after"
            exit 0
        fi
        sleep 0.5
    done
) &
watcher=$!
sleep $((2 * poll + 3))
start_sshd relay-b
code=0
wait "$playbook_pid" || code=$?
playbook_pid=
sleep 1
kill "$watcher" 2> /dev/null || true
wait "$watcher" 2> /dev/null || true
watcher=
sed -n '/^PLAY RECAP/,$p' "$work/logs/playbook-g2.log"
[ "$code" != 0 ] || fail "(f) the playbook passed with relay-c's kviron-fleet killed"
grep -q 'relay-c' <(sed -n '/Fail the playbook\|fatal\|FAILED/,$p' "$work/logs/playbook-g2.log") || {
    tail -n 40 "$work/logs/playbook-g2.log" >&2
    fail "(f) the playbook's failure does not name relay-c"
}
for relay in relay-b relay-c; do
    [ "$(run_lines "$relay" "$run_g")" -eq 1 ] || fail "(g) a second kviron-fleet started on $relay"
done
python3 - "$work/results/outage" << 'EOF' || fail "(e) relay-b's results are wrong"
import json, os, sys
b = json.load(open(os.path.join(sys.argv[1], "relays", "relay-b", "results.json"), encoding="utf-8"))
outcomes = [d["outcome"] for d in b["devices"]]
assert outcomes == ["updated"] * 4, outcomes
merged = json.load(open(os.path.join(sys.argv[1], "merged", "results.json"), encoding="utf-8"))
print("  merged relays:", {k: v.get("missing", False) for k, v in merged["relays"].items()})
EOF
[ -s "$work/results/outage/relays/relay-c/journal.jsonl" ] || fail "(f) relay-c's journal was not fetched"
# Within two polls: two intervals and two rounds of polls (each up to about 10 s here, as
# relay-b's polls go through ssh's retries while its sshd is down).
[ -s "$work/logs/gone-after" ] || fail "(f) the playbook never reported relay-c's run as gone"
echo "  relay-c's killed run reported $(cat "$work/logs/gone-after") s after the kill"
[ "$(cat "$work/logs/gone-after")" -le $((2 * (poll + 10))) ] || fail "(f) relay-c was reported after more than two polls"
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
