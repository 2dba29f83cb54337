#!/usr/bin/env bash
# Gives a DLL's export table the ordinal base of its lowest ordinal:
#   export-ordinal-base.sh DLL
# lld numbers the export address table from 0 and leaves the slots below the
# first ordinal of the .def file empty; the ordinals themselves are right,
# but the table's base (8 for QUIL_BRIMAPI64.DLL) is not the one the .def
# file declares. This drops the empty leading slots: the base goes up by
# their number, the address table starts that many entries later, and each
# name's index into the table goes down by as many. Nothing moves in the
# file, so the debug directory (and the PDB it names) still match.
set -euo pipefail
dll="${1:?DLL}"

u16() { od -An -t u2 -j "$1" -N 2 "$dll" | tr -d ' '; }
u32() { od -An -t u4 -j "$1" -N 4 "$dll" | tr -d ' '; }
put32() {  # offset value, little-endian, in place
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8 & 255)) $(($2 >> 16 & 255)) $(($2 >> 24 & 255)))" |
    dd of="$dll" bs=1 seek="$1" conv=notrunc status=none
}
put16() {
  printf "$(printf '\\x%02x\\x%02x' $(($2 & 255)) $(($2 >> 8 & 255)))" | dd of="$dll" bs=1 seek="$1" conv=notrunc status=none
}
fail() { echo "export-ordinal-base: $dll: $*" >&2; exit 1; }

pe=$(u32 60)
[ "$(u32 "$pe")" = 17744 ] || fail "no PE signature"
sections=$(u16 $((pe + 6)))
optional=$((pe + 24))
optional_size=$(u16 $((pe + 20)))
[ "$(u16 "$optional")" = 523 ] || fail "not a PE32+ image"
export_rva=$(u32 $((optional + 112)))
[ "$export_rva" != 0 ] || fail "no export table"

# An RVA's place in the file, through the section that holds it.
file_offset() {
  local rva=$1 i header va size raw
  for ((i = 0; i < sections; i++)); do
    header=$((optional + optional_size + 40 * i))
    va=$(u32 $((header + 12))); size=$(u32 $((header + 8))); raw=$(u32 $((header + 20)))
    if ((rva >= va && rva < va + size)); then echo $((rva - va + raw)); return; fi
  done
  fail "RVA $rva lies in no section"
}

directory=$(file_offset "$export_rva")
base=$(u32 $((directory + 16)))
functions=$(u32 $((directory + 20)))
names=$(u32 $((directory + 24)))
address_table_rva=$(u32 $((directory + 28)))
ordinal_table=$(file_offset "$(u32 $((directory + 36)))")
address_table=$(file_offset "$address_table_rva")

empty=0
while ((empty < functions)) && [ "$(u32 $((address_table + 4 * empty)))" = 0 ]; do empty=$((empty + 1)); done
((empty < functions)) || fail "the export address table is empty"
((empty > 0)) || exit 0  # already based at its lowest ordinal

put32 $((directory + 16)) $((base + empty))
put32 $((directory + 20)) $((functions - empty))
put32 $((directory + 28)) $((address_table_rva + 4 * empty))
for ((i = 0; i < names; i++)); do
  index=$(u16 $((ordinal_table + 2 * i)))
  ((index >= empty)) || fail "a name points at an empty slot"
  put16 $((ordinal_table + 2 * i)) $((index - empty))
done
