# The demo package as the system's tar, gzip and openssl commands see it.
kviron_require_targets("The tests of the demo package" demo_payload kviron-mkpayload
  kviron_demo_devlib kviron_demo_test)

# Two members in order, GNU tar magic ("ustar  \0") in the first header, a sound gzip member
# holding the three entries of boot/.
add_test(NAME archives.demo_package_layout COMMAND sh -c [=[
set -e
pkg=$1
test "$(tar -tf "$pkg" | tr '\n' ' ')" = "package.tgz digest "
tar -tvf "$pkg" > /dev/null
test "$(dd if="$pkg" bs=1 skip=257 count=8 2> /dev/null | od -An -c | tr -d ' \n')" = 'ustar\0'
tar -xOf "$pkg" package.tgz | gzip -t
test "$(tar -xOf "$pkg" package.tgz | tar -tzf - | tr '\n' ' ')" = "boot/ boot/libkvdevinfo.so boot/test.gz "
test "$(tar -xOf "$pkg" digest | wc -c)" = 256
]=] sh ${KVIRON_DEMO_PACKAGE})

# The digest is the signature of package.tgz made with the demo key.
add_test(NAME archives.demo_package_signature COMMAND sh -c [=[
set -e
command -v openssl > /dev/null || exit 77
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
tar -xf "$1" -C "$dir"
openssl dgst -sha256 -verify "$2" -signature "$dir/digest" "$dir/package.tgz"
]=] sh ${KVIRON_DEMO_PACKAGE} ${KVIRON_DEMO_PUBLIC_KEY})

# Extra files land in boot/ with their size, and a second run with the kept key gives the same
# package.
add_test(NAME archives.mkpayload_extra_files COMMAND sh -c [=[
set -e
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$1" --out "$dir" --lib "$2" --test "$3" --extra-file big.bin 1000000
cp "$dir/package.tar" "$dir/first.tar"
"$1" --out "$dir" --lib "$2" --test "$3" --extra-file big.bin 1000000
cmp "$dir/package.tar" "$dir/first.tar"
tar -xOf "$dir/package.tar" package.tgz | tar -tzvf - | grep -q ' 1000000 .* boot/big.bin$'
]=] sh $<TARGET_FILE:kviron-mkpayload> $<TARGET_FILE:kviron_demo_devlib>
  $<TARGET_FILE:kviron_demo_test>)

set_tests_properties(archives.demo_package_layout archives.demo_package_signature
  archives.mkpayload_extra_files PROPERTIES LABELS e2e TIMEOUT 120 SKIP_RETURN_CODE 77)
