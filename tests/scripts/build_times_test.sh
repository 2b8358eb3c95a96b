#!/usr/bin/env bash
# scripts/build-times runs the same whether started as a program or through bash (as people
# type it), on a ninja log of our own making.
#
#   build_times_test.sh REPO
set -euo pipefail
repo=$1
work=$(mktemp -d /tmp/orvek-build-times-XXXXXX)
trap 'rm -rf "$work"' EXIT
printf '# ninja log v5\n100\t400\t0\tquick/two.cpp.o\t2\n0\t900\t0\tslow/one.cpp.o\t1\n900\t1000\t0\tbin/prog\t3\n' \
  >"$work/.ninja_log"
direct=$("$repo/scripts/build-times" "$work" -n 1)
through_bash=$(bash "$repo/scripts/build-times" "$work" -n 1)
[ "$direct" = "$through_bash" ] || { echo "FAIL: outputs differ:"; echo "$direct"; echo "---"; echo "$through_bash"; exit 1; }
case "$direct" in *"0.9 s  slow/one.cpp.o"*) ;; *) echo "FAIL: slowest step not shown:"; echo "$direct"; exit 1 ;; esac
bash "$repo/scripts/build-times" --help | grep -q '^usage: build-times' || { echo "FAIL: no usage"; exit 1; }
echo PASS
