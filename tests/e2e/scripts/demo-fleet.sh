#!/usr/bin/env bash
# The fleet demo of ./run demo fleet on a built tree: both rounds end as expected, the second one
# starts only the two failed devices again, every device that took the update took it once, the
# devices already current and the refusing one got nothing, and nothing is left behind: not the
# throw-away folder, not a process of it, not a file in the user's own folders.
#   demo-fleet.sh DEMO_SCRIPT BUILD_DIR
set -u
demo=$1
build=$2
user=$(mktemp -d)
trap 'rm -rf "$user"' EXIT
mkdir -p "$user/home" "$user/config" "$user/runtime" "$user/tmp"

out=$(env HOME="$user/home" XDG_CONFIG_HOME="$user/config" XDG_RUNTIME_DIR="$user/runtime" \
    TMPDIR="$user/tmp" timeout -k 5 280 bash "$demo" "$build" 2>&1)
code=$?
fail() {
    echo "FAIL: $*" >&2
    printf '%s\n' "$out" >&2
    exit 1
}
[ "$code" = 0 ] || fail "exit code $code, expected 0"
expect() {
    printf '%s\n' "$out" | grep -qF -- "$1" || fail "no line \"$1\""
}
expect "round 1 started 49 devices, round 2 started 2: mute, old"
expect "devices that received a package: 42"
expect "received it more than once: (none)"
expect "nothing written to: current-1, current-2, current-3, current-4, old, mute"
expect "line-a-second: уже на этой версии"
expect "Пропущено по журналу (уже сделано): 47 УСПД; к запуску: 2"
expect "mute: Истекло время работы, заданное параметром --deadline: 20 с"

folder=$(printf '%s\n' "$out" | sed -n 's/^Throw-away folder: \(.*\) (removed at the end)$/\1/p')
[ -n "$folder" ] || fail "no throw-away folder line"
[ ! -e "$folder" ] || fail "the throw-away folder $folder is still there"
for _ in $(seq 20); do
    pgrep -f -- "$folder" > /dev/null || break
    sleep 0.1
done
! pgrep -f -- "$folder" > /dev/null || fail "a process of the demo is still running"
left=$(find "$user" -mindepth 2 | head -n 5)
[ -z "$left" ] || fail "files left in the user's folders: $left"
echo "ok"
