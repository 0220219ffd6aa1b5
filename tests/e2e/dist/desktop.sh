#!/usr/bin/env bash
# desktop.sh ENTRY ICON: the desktop entry passes desktop-file-validate without a word, starts
# kviron-update without a terminal under the icon's name, and the icon is well-formed SVG with a
# square viewBox.
. "$(dirname "$0")/common.sh"
entry=$1
icon=$2
export LC_ALL=C.UTF-8

command -v desktop-file-validate > /dev/null ||
    fail "desktop-file-validate is missing (Debian package desktop-file-utils)"
said=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $said"
[ -z "$said" ] || fail "desktop-file-validate: $said"

# key KEY: the value of KEY in the [Desktop Entry] group.
key() {
    sed -n '/^\[Desktop Entry\]$/,/^\[/p' "$entry" | sed -n "s/^$1=//p"
}
[ "$(key Exec)" = kviron-update ] || fail "Exec is '$(key Exec)', not kviron-update"
[ "$(key Icon)" = "$(basename "$icon" .svg)" ] || fail "Icon '$(key Icon)' names another icon than $icon"
[ "$(key Terminal)" = false ] || fail "Terminal is '$(key Terminal)'"
[ -n "$(key 'Name\[ru\]')" ] && [ -n "$(key 'Comment\[ru\]')" ] || fail "no Name[ru] or Comment[ru]"

python3 - "$icon" << 'PYTHON' || fail "$icon is no usable SVG icon"
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
if root.tag != "{http://www.w3.org/2000/svg}svg":
    sys.exit(f"the root element is {root.tag}, not svg")
box = root.get("viewBox", "").replace(",", " ").split()
if len(box) != 4:
    sys.exit(f"viewBox '{root.get('viewBox')}' is not four numbers")
width, height = float(box[2]), float(box[3])
if width <= 0 or width != height:
    sys.exit(f"viewBox {box} is not a square")
PYTHON
