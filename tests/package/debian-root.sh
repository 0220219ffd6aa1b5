# Throw-away Debian 12 roots for the tests that install our packages (the package test, the
# Ansible test). Sourced, not run:
#   . tests/package/debian-root.sh
# The caller sets the array as_root (empty when it runs as root, otherwise (sudo -n)) and PATH
# with /usr/sbin and /sbin. Every function takes the root's absolute path first:
#   debian_root_make ROOT CACHE LOG  debootstrap --variant=minbase bookworm from the host's mirror
#                                    (downloads kept in CACHE), the host's apt sources, /proc
#                                    mounted, apt-get update; 1 with the log's end on stderr
#   debian_root_run ROOT SECONDS HOME COMMAND...  COMMAND inside the root with a clean
#                                    environment (HOME, C.UTF-8, no debconf questions), stopped
#                                    after SECONDS
#   debian_root_mounts ROOT          every mount point at or below ROOT, deepest first
#   debian_root_remove ROOT          undoes every mount under ROOT and removes it; 1, leaving it in
#                                    place, when something stays mounted there
#   debian_root_mirror               the host's bookworm mirror

debian_root_mirror() {
    local f found=
    # The first bookworm source of the host's apt sources (deb822 .sources files, then
    # sources.list), deb.debian.org when there is none.
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ -z "$found" ] || continue
        found=$(awk 'BEGIN { RS = ""; FS = "\n" }
            {
                uris = ""; bookworm = 0
                for (i = 1; i <= NF; i++) {
                    if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
                    if ($i ~ /^Suites:/ && $i ~ /[ \t]bookworm([ \t]|$)/) bookworm = 1
                }
                if (bookworm && uris != "") { split(uris, u, /[ \t]+/); print u[1]; exit }
            }' "$f")
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && [ -z "$found" ] || continue
        found=$(awk '$1 == "deb" && $0 ~ /[ \t]bookworm[ \t]/ {
                for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit }
            }' "$f")
    done
    echo "${found:-http://deb.debian.org/debian}"
}

# /proc/self/mountinfo's fifth field, with its octal escapes undone.
debian_root_mounts() {
    local root=$1 point
    awk '{ print $5 }' /proc/self/mountinfo | while IFS= read -r point; do
        point=$(printf '%b' "$point")
        case $point in "$root" | "$root"/*) printf '%s\n' "$point" ;; esac
    done | sort -r
}

debian_root_remove() {
    local root=$1 point
    [ -d "$root" ] || return 0
    while IFS= read -r point; do
        "${as_root[@]}" umount "$point" 2> /dev/null || "${as_root[@]}" umount -l "$point" || true
    done < <(debian_root_mounts "$root")
    if [ -n "$(debian_root_mounts "$root")" ]; then
        echo "still mounted under $root, the root is left in place:" >&2
        debian_root_mounts "$root" >&2
        return 1
    fi
    # Never across into another file system, should one have appeared after all.
    "${as_root[@]}" rm -rf --one-file-system "$root"
}

debian_root_run() {
    local root=$1 limit=$2 home=$3
    shift 3
    timeout -k 10 "$limit" "${as_root[@]}" chroot "$root" /usr/bin/env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME="$home" DEBIAN_FRONTEND=noninteractive "$@"
}

debian_root_make() {
    local root=$1 cache=$2 log=$3 mirror f
    mirror=$(debian_root_mirror)
    mkdir -p "$cache"
    if ! timeout -k 10 600 "${as_root[@]}" debootstrap --variant=minbase --cache-dir="$cache" bookworm \
        "$root" "$mirror" > "$log" 2>&1; then
        tail -n 20 "$log" >&2
        echo "debootstrap could not make a Debian 12 root from $mirror (log: $log)" >&2
        return 1
    fi
    "${as_root[@]}" mount -t proc proc "$root/proc"
    # The host's apt sources, so that the root installs from the same archive as the host.
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        "${as_root[@]}" cp "$f" "$root$f"
    done
    debian_root_run "$root" 180 /root apt-get update -q >> "$log" 2>&1 || {
        tail -n 20 "$log" >&2
        echo "apt-get update failed inside the root (log: $log)" >&2
        return 1
    }
}
