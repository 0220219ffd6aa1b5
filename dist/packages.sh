#!/usr/bin/env bash
# The Debian packages of a built tree: bash dist/packages.sh BUILD_DIR OUT_DIR
# runs cpack (DEB) on BUILD_DIR once per package, kviron-update and kviron-tools, each with its
# own version (dist/Packaging.cmake), and leaves the .deb files in OUT_DIR (created if missing;
# the packages of earlier packagings there, kviron-update_*.deb and kviron-tools_*.deb, are
# removed once both new ones are made, so OUT_DIR holds one of each). Prints the path of each
# package made.
#
# Both packages of one run carry one build number after their version (PAYLOAD+BUILD,
# PROJECT_VERSION+BUILD), so that every later packaging is a newer Debian version and apt
# installs it: BUILD is $KVIRON_BUILD when set (digits only), else the UTC time of the packaging
# as YYYYMMDDHHMMSS, taken from $SOURCE_DATE_EPOCH when that is set (reproducible builds).
#   bash dist/packages.sh --build-number   prints the BUILD a run would use now, and nothing else.
set -euo pipefail

# build_number: the BUILD of this run, on standard output; a wrong KVIRON_BUILD or
# SOURCE_DATE_EPOCH is an error.
build_number() {
    if [ -n "${KVIRON_BUILD-}" ]; then
        [[ $KVIRON_BUILD =~ ^[0-9]{1,20}$ ]] || {
            echo "packages: KVIRON_BUILD=\"$KVIRON_BUILD\" is no build number (1 to 20 digits)" >&2
            return 1
        }
        echo "$KVIRON_BUILD"
    elif [ -n "${SOURCE_DATE_EPOCH-}" ]; then
        [[ $SOURCE_DATE_EPOCH =~ ^[0-9]{1,12}$ ]] || {
            echo "packages: SOURCE_DATE_EPOCH=\"$SOURCE_DATE_EPOCH\" is no time (seconds since 1970)" >&2
            return 1
        }
        date -u -d "@$SOURCE_DATE_EPOCH" +%Y%m%d%H%M%S
    else
        date -u +%Y%m%d%H%M%S
    fi
}

if [ $# -eq 1 ] && [ "$1" = --build-number ]; then
    build_number
    exit 0
fi
[ $# -eq 2 ] || {
    echo "usage: bash dist/packages.sh BUILD_DIR OUT_DIR" >&2
    echo "       bash dist/packages.sh --build-number" >&2
    exit 2
}
number=$(build_number) || exit 1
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
    # The build number: -D for the package's version, the environment for its changelog.
    KVIRON_PACKAGE_BUILD=$number cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" \
        -D CPACK_COMPONENTS_ALL="$component" -D CPACK_KVIRON_BUILD="$number" \
        > "$work/cpack-$component.log" 2>&1 || {
        cat "$work/cpack-$component.log" >&2
        echo "packages: cpack failed for the component $component" >&2
        exit 1
    }
done
rm -f "$out"/kviron-update_*.deb "$out"/kviron-tools_*.deb
for deb in "$work"/*.deb; do
    mv -f "$deb" "$out/"
    echo "$out/$(basename "$deb")"
done
