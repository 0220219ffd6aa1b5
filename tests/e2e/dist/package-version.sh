#!/usr/bin/env bash
# package-version.sh SOURCE_DIR: the Debian versions dist/packages.sh gives the packages, without
# packing: the build number it chooses (KVIRON_BUILD, checked; SOURCE_DATE_EPOCH; the clock), the
# versions dist/CPackComponent.cmake makes of it for each package, and that dpkg orders a later
# packaging above an earlier one.
. "$(dirname "$0")/common.sh"
src=$(cd "$1" && pwd)
packages=$src/dist/packages.sh
export LC_ALL=C.UTF-8
unset KVIRON_BUILD SOURCE_DATE_EPOCH

# number [VAR=VALUE...]: the build number packages.sh would use with that environment.
number() {
    env "$@" bash "$packages" --build-number
}

[ "$(number KVIRON_BUILD=20270101000000)" = 20270101000000 ] || fail "KVIRON_BUILD is not used as given"
[ "$(number KVIRON_BUILD=57 SOURCE_DATE_EPOCH=1797570062)" = 57 ] ||
    fail "KVIRON_BUILD does not come before SOURCE_DATE_EPOCH"
[ "$(number SOURCE_DATE_EPOCH=1797570062)" = 20261218050102 ] ||
    fail "SOURCE_DATE_EPOCH 1797570062 is not 20261218050102 UTC"
[[ $(number) =~ ^20[0-9]{12}$ ]] || fail "the clock's build number '$(number)' is not YYYYMMDDHHMMSS"
for bad in 12a -1 '1 2' '$(id)' 1.2 123456789012345678901; do
    if out=$(number KVIRON_BUILD="$bad" 2>&1); then
        fail "KVIRON_BUILD='$bad' was taken: $out"
    fi
    [[ $out == *"no build number"* ]] || fail "KVIRON_BUILD='$bad': no clear error: $out"
done
if number SOURCE_DATE_EPOCH=yesterday > /dev/null 2>&1; then
    fail "SOURCE_DATE_EPOCH=yesterday was taken"
fi

# version COMPONENT PAYLOAD BUILD: the Debian version CPackComponent.cmake sets (project 1.0.0).
version() {
    local probe
    probe=$(mktemp)
    printf 'include("%s")\nmessage(STATUS "VERSION=${CPACK_DEBIAN_PACKAGE_VERSION}")\n' \
        "$src/dist/CPackComponent.cmake" > "$probe"
    cmake -D CPACK_COMPONENTS_ALL="$1" -D CPACK_KVIRON_UPDATE_VERSION="$2" \
        -D CPACK_KVIRON_TOOLS_VERSION=1.0.0 ${3+-D CPACK_KVIRON_BUILD="$3"} -P "$probe" 2>&1 |
        sed -n 's/^-- VERSION=//p'
    rm -f "$probe"
}
[ "$(version update 13.997 20261218123456)" = 13.997+20261218123456 ] ||
    fail "kviron-update's version: '$(version update 13.997 20261218123456)'"
[ "$(version tools 13.997 20261218123456)" = 1.0.0+20261218123456 ] ||
    fail "kviron-tools' version: '$(version tools 13.997 20261218123456)'"
[ -z "$(version update 13.997)" ] || fail "a packaging without build number was given a version"

# A later packaging is newer: of the same build, of the next payload, over the packages that had
# no build number yet.
earlier=$(number SOURCE_DATE_EPOCH=1797570062)
later=$(number SOURCE_DATE_EPOCH=1797570063)
for pair in "13.997+$earlier 13.997+$later" "1.0.0+$earlier 1.0.0+$later" \
    "14.2+$later 14.10+$earlier" "13.997 13.997+$earlier" "1.0.0 1.0.0+$earlier"; do
    set -- $pair
    dpkg --compare-versions "$1" lt "$2" || fail "dpkg does not put $2 above $1"
done
