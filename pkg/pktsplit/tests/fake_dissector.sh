#!/bin/sh
# Stand-in for the packet dissector in tests: a scripted run, so chunking and exits are
# deterministic.
#   $1 mode: "copy" reads all input, then prints; "early" prints and ends without reading;
#            "hold" reads nothing for two seconds (a dissector that cannot keep up).
#   $2 file that receives the input (copy mode)
#   $3 file whose text is printed on standard output (may be empty)
#   $4 exit status
mode=$1 in=$2 out=$3 status=${4:-0}
case "$mode" in
  copy) cat > "$in" ;;
  early) ;;
  hold) sleep 2 ;;
esac
[ -n "$out" ] && cat "$out"
exit "$status"
