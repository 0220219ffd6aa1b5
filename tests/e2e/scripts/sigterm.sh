#!/usr/bin/env bash
# SIGTERM to a running window with no session closes it like the operator would: exit code 3 and
# the log's closing line. Usage: sigterm.sh PROGRAM WORKDIR
set -u
program=$1
work=$2
rm -rf "$work"
mkdir -p "$work/config" "$work/runtime"
cd "$work" || exit 1
XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=offscreen \
    "$program" comlog >out.txt 2>&1 &
pid=$!
for _ in $(seq 1 200); do
    grep -q "Командная строка" comlog.txt 2>/dev/null && break
    sleep 0.05
done
sleep 0.3  # the event loop is running by now
kill -TERM "$pid"
for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
done
if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    echo "the program did not end after SIGTERM"
    exit 1
fi
wait "$pid"
code=$?
if [ "$code" -ne 3 ]; then
    echo "exit code $code, expected 3"
    cat out.txt
    exit 1
fi
tail -c 9 comlog.txt | od -c | grep -q 'F   i   n   i   s   h  \\r  \\n' || {
    echo "log does not end with its closing line"
    cat comlog.txt
    exit 1
}
