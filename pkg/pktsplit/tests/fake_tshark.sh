#!/bin/sh
# Stand-in for the packet dissector in service tests, driven by files in $FAKE_TSHARK_DIR:
#   runs         every run's arguments, one line each (appended)
#   live.psml    printed by a live run (-i -) after its input has ended
#   list.psml    printed by a packet list run (-T psml -r FILE) when FILE holds records
#   pdml.<N>     printed by a single packet run (... frame.number==N); without it only the
#                document frame is printed
#   fail         when present, runs over stored files exit with status 2
d=$FAKE_TSHARK_DIR
echo "$*" >> "$d/runs"
if [ "$2" = "-i" ]; then
  cat > /dev/null
  cat "$d/live.psml" 2>/dev/null
  exit 0
fi
[ -e "$d/fail" ] && exit 2
file=$4
[ -r "$file" ] || exit 2
if [ "$2" = "psml" ]; then
  echo '<?xml version="1.0"?>'
  echo '<psml version="0" creator="fake">'
  echo '<structure><section>No.</section></structure>'
  if [ "$(stat -c %s "$file")" -gt 24 ]; then cat "$d/list.psml"; fi
  echo '</psml>'
  exit 0
fi
n=${5#frame.number==}
echo '<?xml version="1.0"?>'
echo '<pdml version="0" creator="fake">'
[ -e "$d/pdml.$n" ] && cat "$d/pdml.$n"
echo '</pdml>'
exit 0
