#!/usr/bin/env bash
# The Debian packages of a built tree: bash dist/packages.sh BUILD_DIR OUT_DIR
# runs cpack (DEB) on BUILD_DIR once per package, kviron-update and kviron-tools, each with its
# own version (dist/Packaging.cmake), and leaves the .deb files in OUT_DIR (created if missing;
# older packages of the same names are replaced). Prints the path of each package made.
set -euo pipefail
[ $# -eq 2 ] || {
    echo "usage: bash dist/packages.sh BUILD_DIR OUT_DIR" >&2
    exit 2
}
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
[ -f "$build/CPackConfig.cmake" ] || {
    echo "packages: $build/CPackConfig.cmake is missing; configure and build first" >&2
    exit 1
}
work=$(mktemp -d "$out/.cpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
for component in update tools; do
    cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" \
        -D CPACK_COMPONENTS_ALL="$component" > "$work/cpack-$component.log" 2>&1 || {
        cat "$work/cpack-$component.log" >&2
        echo "packages: cpack failed for the component $component" >&2
        exit 1
    }
done
for deb in "$work"/*.deb; do
    mv -f "$deb" "$out/"
    echo "$out/$(basename "$deb")"
done
