#!/usr/bin/env bash
# The package test: the Debian packages of a built tree, checked and installed as a user gets them.
#   bash tests/package/package-test.sh SOURCE_DIR BUILD_DIR
# Packs BUILD_DIR (the binaries the other tests ran) with dist/packages.sh, runs lintian on each
# package (an error fails, warnings are printed), then installs both into a throw-away Debian 12
# root made by debootstrap from the host's mirror, so apt must find every dependency in the
# archive. Inside the root, from the installed files: kviron-update --version and --help, an
# unattended update of kviron-sim over HTTP on 127.0.0.1, and the options of every program's
# --help against its installed manual page. Last it purges both packages and checks that nothing
# they installed is left. Everything lives in BUILD_DIR/package-test/ (debootstrap's downloads are
# kept there for the next run); the root is removed at the end, after every mount under it is
# undone. Needs root (or sudo without a password) for debootstrap, mount and chroot.
set -euo pipefail

[ $# -eq 2 ] || {
    echo "usage: bash tests/package/package-test.sh SOURCE_DIR BUILD_DIR" >&2
    exit 2
}
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
. "$src/tools/sim-start.sh"

fail() {
    echo "package test: $*" >&2
    exit 1
}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    sudo -n true 2> /dev/null || fail "needs root, or sudo without a password (debootstrap, mount, chroot)"
    as_root=(sudo -n)
fi
for tool in cpack lintian debootstrap dpkg-deb chroot; do
    command -v "$tool" > /dev/null || PATH=$PATH:/usr/sbin:/sbin command -v "$tool" > /dev/null \
        || fail "$tool is missing (./run test installs it)"
done
export PATH=$PATH:/usr/sbin:/sbin
. "$src/tests/package/debian-root.sh"

work=$build/package-test
root=$work/root
debs=$work/debs
# The user's folder of the programs run inside the root (its /tmp is left out of the comparison).
home=/tmp/kviron-home
sim_pid=

# alive: the simulator still runs.
alive() {
    "${as_root[@]}" kill -0 "$sim_pid" 2> /dev/null
}

# stop_sim TENTHS: gives the simulator TENTHS tenths of a second to end by itself, then stops it
# (SIGTERM, after 5 s SIGKILL).
stop_sim() {
    [ -n "$sim_pid" ] || return 0
    local i
    for ((i = 0; i < $1; i++)); do
        alive || break
        sleep 0.1
    done
    "${as_root[@]}" kill -TERM "$sim_pid" 2> /dev/null || true
    for ((i = 0; i < 50; i++)); do
        alive || break
        sleep 0.1
    done
    "${as_root[@]}" kill -KILL "$sim_pid" 2> /dev/null || true
    wait "$sim_pid" 2> /dev/null || true
    sim_pid=
}

# remove_root: undoes every mount under the root and removes it (tests/package/debian-root.sh).
remove_root() {
    debian_root_remove "$root"
}

cleanup() {
    local status=$?
    stop_sim 0
    remove_root || status=1
    rm -rf "$debs"
    exit "$status"
}
trap cleanup EXIT
trap 'echo "package test: line $LINENO failed: $BASH_COMMAND" >&2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

# in_root SECONDS COMMAND...: runs COMMAND inside the root with a clean environment, stopped
# after SECONDS.
in_root() {
    local limit=$1
    shift
    debian_root_run "$root" "$limit" "$home" "$@"
}

# options_of TEXT: every --word of TEXT, once each, sorted.
options_of() {
    grep -oE -- '--[a-z][a-z0-9-]*' | sort -u
}

# The files of the root, leaving out apt's and dpkg's own state, caches, logs, /tmp (the
# programs' home is in it) and the mounted /proc.
root_files() {
    "${as_root[@]}" find "$root" -xdev \( -path "$root/var/lib/dpkg" -o -path "$root/var/lib/apt" \
        -o -path "$root/var/cache" -o -path "$root/var/log" -o -path "$root/tmp" \
        -o -path "$root/proc" \) -prune -o -print | sed "s|^$root||" | sort
}

started=$SECONDS
step() {
    echo "[$((SECONDS - started)) s] $*"
}

# A root left by an interrupted run goes first (with its mounts).
remove_root || fail "could not remove the old root $root"
mkdir -p "$work/cache"

step "packing $build"
rm -rf "$debs"
timeout -k 10 300 bash "$src/dist/packages.sh" "$build" "$debs" > "$work/packages.out" || fail "dist/packages.sh failed"
update_deb=$(ls "$debs"/kviron-update_*.deb)
tools_deb=$(ls "$debs"/kviron-tools_*.deb)
for deb in "$update_deb" "$tools_deb"; do
    echo "  $(basename "$deb")"
done
# The Debian versions: kviron-update's the payload version of the release it carries, kviron-tools'
# the project's, each with the packaging's one build number (YYYYMMDDHHMMSS, UTC) after "+".
update_version=$(dpkg-deb -f "$update_deb" Version)
tools_version=$(dpkg-deb -f "$tools_deb" Version)
[[ $update_version =~ ^[0-9]+\.[0-9]+\+([0-9]{14})$ ]] ||
    fail "kviron-update's version $update_version is not PAYLOAD+YYYYMMDDHHMMSS"
[[ $tools_version =~ ^[0-9]+\.[0-9]+\.[0-9]+\+${BASH_REMATCH[1]}$ ]] ||
    fail "kviron-tools' version $tools_version is not PROJECT_VERSION+ the build of $update_version"
[ "$(basename "$update_deb")" = "kviron-update_${update_version}_$(dpkg-deb -f "$update_deb" Architecture).deb" ] ||
    fail "$(basename "$update_deb") is not named kviron-update_VERSION_ARCH.deb"
for deb in "$update_deb" "$tools_deb"; do
    name=$(dpkg-deb -f "$deb" Package)
    entry=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/changelog.gz" | zcat | head -n 1)
    [ "$entry" = "$name ($(dpkg-deb -f "$deb" Version)) stable; urgency=medium" ] ||
        fail "the changelog of $name names another version: $entry"
done
payload_version=${update_version%%+*}

step "lintian"
lintian_failed=0
for deb in "$update_deb" "$tools_deb"; do
    report=$(timeout -k 10 180 lintian --allow-root "$deb" 2>&1) || true
    if [ -n "$report" ]; then
        printf '%s\n' "$report" | sed 's/^/  /'
    fi
    if printf '%s\n' "$report" | grep -q '^E: '; then
        lintian_failed=1
    fi
done
[ "$lintian_failed" = 0 ] || fail "lintian reported errors (E: above)"

step "debootstrap --variant=minbase bookworm from $(debian_root_mirror)"
debian_root_make "$root" "$work/cache" "$work/debootstrap.log" || fail "no Debian 12 root (log: $work/debootstrap.log)"

# The packages' own dependencies first, so that the files the packages bring can be told apart.
depends=$(for deb in "$update_deb" "$tools_deb"; do dpkg-deb -f "$deb" Depends; done \
    | tr ',' '\n' | sed 's/|.*//; s/(.*//; s/[[:space:]]//g' | grep -v '^$' | sort -u)
step "installing the dependencies: $(echo $depends)"
in_root 420 apt-get install -y -q --no-install-recommends $depends > "$work/apt.log" 2>&1 || {
    tail -n 30 "$work/apt.log" >&2
    fail "apt-get could not install the packages' dependencies from $(debian_root_mirror)"
}
root_files > "$work/files-before"

step "installing $(basename "$update_deb") and $(basename "$tools_deb")"
"${as_root[@]}" mkdir -p "$root/tmp/debs"
"${as_root[@]}" cp "$update_deb" "$tools_deb" "$root/tmp/debs/"
in_root 180 apt-get install -y -q --no-install-recommends "/tmp/debs/$(basename "$update_deb")" \
    "/tmp/debs/$(basename "$tools_deb")" > "$work/install.log" 2>&1 || {
    cat "$work/install.log" >&2
    fail "apt-get could not install the packages"
}
# Every dependency was there already: apt installed the two packages and nothing else.
newly=$(sed -n 's/^[0-9]* upgraded, \([0-9]*\) newly installed.*/\1/p' "$work/install.log")
[ "$newly" = 2 ] || {
    cat "$work/install.log" >&2
    fail "installing the packages installed $newly packages, expected 2"
}
"${as_root[@]}" mkdir -p "$root$home"

step "kviron-update --version and --help"
for option in --version --help; do
    installed=$(in_root 60 /usr/bin/kviron-update "$option") || fail "kviron-update $option: exit code $?"
    built=$(timeout -k 5 60 "$build/kviron-update" "$option")
    [ "$installed" = "$built" ] || fail "kviron-update $option prints, installed:
$installed
and in the build:
$built"
done

step "an unattended update of kviron-sim over HTTP"
service_login=service
service_password='пакет-служба-4417'
admin_login=admin
admin_password='пакет-админ-8350'
sim_dir=$root/tmp/sim
"${as_root[@]}" mkdir -p "$sim_dir" "$root$home/config/Norvik-E" "$root$home/runtime"
"${as_root[@]}" chmod 700 "$root$home/config" "$root$home/config/Norvik-E" "$root$home/runtime"
sim_start sim_pid "$sim_dir" "${as_root[@]}" chroot "$root" /usr/bin/env -i HOME="$home" \
    /usr/bin/kviron-sim --http 0 --version 12.150 \
    --credential "$service_login:$service_password" --credential "$admin_login:$admin_password" \
    --transcript /tmp/sim/transcript.jsonl --exit-after-restart --exit-after-seconds 120 \
    || fail "kviron-sim $SIM_START_ERROR: $(cat "$sim_dir/sim.err")"
address=$(awk '$1 == "HTTP" { print $2 }' "$sim_dir/sim.out")
[ -n "$address" ] || fail "kviron-sim printed no HTTP address"
# The provisioning input lives only as long as the import, readable by its owner only.
printf '{"auto": {"login": "%s", "password": "%s"}, "table": [{"login": "%s", "password": "%s"}]}\n' \
    "$admin_login" "$admin_password" "$service_login" "$service_password" \
    | (umask 077 && "${as_root[@]}" tee "$root$home/provision.json" > /dev/null)
settings=$home/config/Norvik-E/VodeVadiva4000.json
run_env=(XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime")
in_root 60 "${run_env[@]}" /usr/bin/kviron-credentials --settings "$settings" \
    --import "$home/provision.json" > "$work/credentials.out" 2>&1 || {
    cat "$work/credentials.out" >&2
    fail "kviron-credentials --import failed"
}
"${as_root[@]}" rm -f "$root$home/provision.json"
code=0
in_root 120 "${run_env[@]}" /usr/bin/env -C "$home" /usr/bin/kviron-update auto:report.txt comlog \
    --channel HTTP --address "$address" > "$work/update.out" 2>&1 || code=$?
report=$(tr -d '\r' < "$root$home/report.txt" 2> /dev/null || true)
[ "$code" = 0 ] || {
    cat "$work/update.out" >&2
    printf 'report.txt:\n%s\n' "$report" >&2
    fail "kviron-update auto: exit code $code, expected 0"
}
printf '%s\n' "$report" | grep -qF "Операция успешно завершена" \
    || fail "the report does not say the operation completed:
$report"
# The device ends by itself a second after the restart.
stop_sim 50
# What the device saw: the package's signature verified, and the release's payload version
# after the restart.
python3 - "$sim_dir/transcript.jsonl" "$payload_version" << 'EOF' \
    || fail "the device's transcript: $(tail -n 3 "$sim_dir/transcript.jsonl")"
import json, sys
events = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
device = [e for e in events if e.get("role") == "device"]
checks = [e.get("signature") for e in device if e.get("event") == "package_check"]
summary = next((e for e in reversed(device) if e.get("event") == "summary"), {})
if checks != ["ok"] or summary.get("version") != sys.argv[2]:
    sys.exit(f"signature checks {checks}, version at the end {summary.get('version')}")
EOF

step "the options of --help in the manual pages"
for program in kviron-update kviron-fleet kviron-sim kviron-stamp kviron-credentials; do
    page=$root/usr/share/man/man1/$program.1.gz
    [ -f "$page" ] || fail "no manual page /usr/share/man/man1/$program.1.gz"
    # The page tells kviron-fleet's subcommands too: their --help belongs with the program's.
    help=$(for command in "" $([ "$program" = kviron-fleet ] && echo merge report relays); do
        in_root 60 "/usr/bin/$program" $command --help
    done | options_of) || fail "$program --help failed"
    # roff writes a hyphen as \- and switches fonts with \f.
    manual=$(zcat "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g; s/\\f(..//g' | options_of)
    [ "$help" = "$manual" ] || fail "$program: the options of --help and of its manual page differ
$(diff <(printf '%s\n' "$help") <(printf '%s\n' "$manual") | sed -n 's/^</  only in --help:/p; s/^>/  only in the manual page:/p')"
done

step "dpkg --purge"
in_root 120 dpkg --purge kviron-update kviron-tools > "$work/purge.log" 2>&1 || {
    cat "$work/purge.log" >&2
    fail "dpkg --purge failed"
}
root_files > "$work/files-after"
left=$(comm -13 "$work/files-before" "$work/files-after")
[ -z "$left" ] || fail "left in the root after the purge:
$left"
gone=$(comm -23 "$work/files-before" "$work/files-after")
[ -z "$gone" ] || fail "gone from the root after the purge (not the packages' own):
$gone"
step "done"
