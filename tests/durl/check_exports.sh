#!/bin/sh
# check_exports.sh PROGRAM LIBRARY LIST
# Every name of LIST that LIBRARY defines must be a dynamic symbol of PROGRAM;
# the first eleven names of LIST must be defined.
set -eu
prog=$1 lib=$2 list=$3
defined=$(nm --defined-only "$lib" 2>/dev/null | awk '$2 == "T" {print $3}')
dynamic=$(nm -D --defined-only "$prog" | awk '{print $3}')
fail=0 i=0
for name in $(grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$list"); do
  i=$((i + 1))
  if ! printf '%s\n' "$defined" | grep -qx "$name"; then
    if [ "$i" -le 11 ]; then echo "not defined by the library: $name"; fail=1; fi
    continue
  fi
  if ! printf '%s\n' "$dynamic" | grep -qx "$name"; then
    echo "not a dynamic symbol of $prog: $name"; fail=1
  else
    echo "exported: $name"
  fi
done
exit $fail
