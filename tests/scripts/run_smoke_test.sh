#!/usr/bin/env bash
# Smoke test of scripts/run on the programs of a build: the platform starts (mock mode), the
# controller answers /api/v0/system_information, the printed example logs in, and one SIGTERM
# stops everything within a bound, leaving no process, socket file or listening port behind.
#
#   run_smoke_test.sh REPO BIN_DIR
# Exit 77 (skipped) when not root or when one of the platform's ports is taken; 1 instead where
# skips are failures (ORVEK_NO_SKIP=1, CI as root).
set -euo pipefail
repo=$1
bin=$2
ports=(8080 8001 8006 8004 8005 8002 2222 8443)
runtime_dir=/run/tavro2

skip() {
  echo "skipped: $*"
  [ "${ORVEK_NO_SKIP:-}" = 1 ] && exit 1
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "scripts/run needs root"
listening() { ss -Hltn "( sport = :$1 )" | grep -q .; }
for p in "${ports[@]}"; do
  if listening "$p"; then skip "port $p is in use"; fi
done

work=$(mktemp -d /tmp/orvek-run-smoke-XXXXXX)
script_pid=
cleanup() {
  [ -n "$script_pid" ] && kill -KILL "$script_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "---- scripts/run output ----"
  tail -n 40 "$work/run.log" || true
  exit 1
}
# The daemons inherit the script's environment: its marker finds them, and only them, in /proc
# (this shell does not carry it).
ours() { grep -lz "ORVEK_RUN_LOGS=$work/logs" /proc/[0-9]*/environ 2>/dev/null || true; }

cd "$repo"
env ORVEK_BIN="$bin" ORVEK_STATE="$work/state" ORVEK_RUN_LOGS="$work/logs" ORVEK_STOP_GRACE=10 \
  ORVEK_START_TIMEOUT=60 setsid bash scripts/run >"$work/run.log" 2>&1 &
script_pid=$!

deadline=$((SECONDS + 180))
until grep -q "platform running" "$work/run.log"; do
  kill -0 "$script_pid" 2>/dev/null || fail "scripts/run ended before the platform ran"
  [ "$SECONDS" -lt "$deadline" ] || fail "platform not running within 180 s"
  sleep 0.5
done
info=$(curl -sf http://127.0.0.1:8001/api/v0/system_information) || fail "no system_information"
echo "$info" | python3 -c 'import json,sys; d=json.load(sys.stdin); assert "version" in d, d' ||
  fail "system_information without version: $info"
# The web front forwards the REST API with the certificate it made in the state directory.
front_info=$(curl -sf --cacert "$work/state/front/cert.pem" https://127.0.0.1:8443/api/v0/system_information) ||
  fail "no system_information through the web front"
echo "$front_info" | python3 -c 'import json,sys; d=json.load(sys.stdin); assert "version" in d, d' ||
  fail "system_information through the web front without version: $front_info"
# The example's first line, as printed, logs the first administrator in.
login=$(grep -m1 '^  T=' "$work/run.log" | sed 's/^  //')
[ -n "$login" ] || fail "no login example printed"
eval "$login"
[ -n "${T:-}" ] || fail "the printed login gave no token"
# The second line loads the sample lab and the third starts it: both as printed.
load=$(grep -m1 '^  L=' "$work/run.log" | sed 's/^  //')
[ -n "$load" ] || fail "no sample lab example printed"
eval "$load"
[ -n "${L:-}" ] || fail "the printed sample lab line gave no lab id"
start_line=$(grep -m1 '/start$' "$work/run.log" | sed 's/^  //')
[ -n "$start_line" ] || fail "no start example printed"
eval "$start_line" >/dev/null
state=$(curl -sf -H "Authorization: Bearer $T" "http://127.0.0.1:8001/api/v0/labs/$L/state") ||
  fail "no state for the sample lab"
case "$state" in *STARTED* | *QUEUED* | *BOOTED*) ;; *) fail "sample lab not started: $state" ;; esac
# The printed wait ends once every node of the lab is BOOTED (bounded here; it is not).
wait_line=$(grep -m1 '^  until ' "$work/run.log" | sed 's/^  //')
[ -n "$wait_line" ] || fail "no wait for BOOTED printed"
T="$T" L="$L" timeout 60 bash -c "$wait_line" || fail "the printed wait did not see every node BOOTED"
keys=$(eval "$(grep -m1 'keys/console$' "$work/run.log" | sed 's/^  //')") || fail "no console keys"
echo "$keys" | python3 -c 'import json,sys; assert len(json.load(sys.stdin)) >= 2' || fail "fewer than two console keys: $keys"
# The nodes reached BOOTED through their consoles' boot lines, which the dispatcher posts on the
# controller's unix socket. Loopback TCP is no credential for the internal paths, nor for the
# dispatcher's state.
internal=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8001/api/internal/consoles)
[ "$internal" = 403 ] || fail "the console directory answered $internal on loopback TCP"
internal=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$runtime_dir/controller.sock" http://controller/api/internal/consoles)
[ "$internal" = 200 ] || fail "the console directory answered $internal on the unix socket"
state_tcp=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8006/debug/state)
[ "$state_tcp" = 403 ] || fail "the dispatcher's state answered $state_tcp on TCP"
# A console of the lab answers typed input through the dispatcher (a websocket frontend, as
# socktty is).
key=$(echo "$keys" | python3 -c 'import json,sys; print(sorted(json.load(sys.stdin))[0])')
python3 - "$key" <<'PY' || fail "no prompt on console $key through the dispatcher"
import base64, os, socket, struct, sys, time
key = sys.argv[1]
s = socket.create_connection(("127.0.0.1", 8006), timeout=10)
s.sendall(("GET /ws/dispatch/frontend/console?uuid=%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
           % (key, base64.b64encode(os.urandom(16)).decode())).encode())
head = b""
while b"\r\n\r\n" not in head:
    head += s.recv(1)
assert head.startswith(b"HTTP/1.1 101"), head
def send(text):
    data, mask = text.encode(), os.urandom(4)
    s.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
seen, deadline = b"", time.time() + 20
while time.time() < deadline and b"login:" not in seen:
    send("\r")
    s.settimeout(1)
    try:
        seen += s.recv(65536)
    except socket.timeout:
        pass
sys.exit(0 if b"login:" in seen else 1)
PY
hint=$(grep -m1 "open a console" "$work/run.log") || fail "no console hint printed"
case "$hint" in *" /"*"/socktty -host"*) ;; *) fail "the console hint names no absolute socktty path: $hint" ;; esac
[ -n "$(ours)" ] || fail "no daemon process found by the marker"
# controllerd runs the socktty built beside it; the fabric reaches pktsplit at its first try.
grep -q "Socktty binary present, configuration extraction enabled" "$work/logs/controllerd.log" ||
  fail "controllerd did not find socktty"
grep -q "PCAP mux connected to demux on controller" "$work/logs/fabric.log" || fail "the fabric did not reach pktsplit"
! grep -q "dial: " "$work/logs/fabric.log" || fail "the fabric failed to reach pktsplit: $(grep -m1 'dial: ' "$work/logs/fabric.log")"

# One SIGTERM stops everything, well within the grace plus the daemons' own stops.
kill -TERM "$script_pid"
stop_deadline=$((SECONDS + 30))
while kill -0 "$script_pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$stop_deadline" ] || fail "scripts/run still running 30 s after SIGTERM"
  sleep 0.2
done
wait "$script_pid" && status=0 || status=$?
script_pid=
[ "$status" -eq 0 ] || fail "scripts/run exited $status after SIGTERM"
grep -q "all daemons stopped" "$work/run.log" || fail "no orderly stop reported"

left=$(ours)
[ -z "$left" ] || fail "processes left: $left"
for sock in dispatch.sock pktsplit.sock controller.sock; do
  [ ! -e "$runtime_dir/$sock" ] || fail "socket left: $runtime_dir/$sock"
done
for p in "${ports[@]}"; do
  ! listening "$p" || fail "port $p still listening"
done
echo "PASS"
