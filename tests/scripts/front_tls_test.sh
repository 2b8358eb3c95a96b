#!/usr/bin/env bash
# scripts/front's TLS offer, handshake by handshake with openssl's client: TLS 1.3 and, for TLS
# 1.2, forward-secret AEAD suites only (ECDHE with AES-GCM or ChaCha20-Poly1305); RSA key
# exchange and CBC suites are refused. The front runs on a free loopback port with directories
# of its own; its upstreams are never reached.
#
#   front_tls_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: front_tls_test.sh SOURCE_DIR}
tmp=$(mktemp -d)
front_pid=
cleanup() {
  if [ -n "$front_pid" ]; then
    kill -TERM "$front_pid" 2>/dev/null
    wait "$front_pid" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
bash "$src/scripts/front" "$tmp/run" "$tmp/state" "127.0.0.1:$port" 127.0.0.1:9 127.0.0.1:9 >"$tmp/front.log" 2>&1 &
front_pid=$!
up=0
for _ in $(seq 200); do
  if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()' "$port" 2>/dev/null; then
    up=1
    break
  fi
  kill -0 "$front_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$up" -ne 1 ]; then
  echo "FAIL: the front did not answer on 127.0.0.1:$port; its log:" >&2
  cat "$tmp/front.log" >&2
  exit 1
fi

# handshake ARGS...: true when a handshake with these client settings completes.
handshake() {
  timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername localhost "$@" </dev/null >"$tmp/client.out" 2>&1
}

failed=0
# want protocol cipher: "ok" for a suite the front must take, "refused" for one it must not.
while read -r want proto cipher; do
  [ -z "$want" ] && continue
  if [ "$proto" = tls1_3 ]; then
    handshake -tls1_3
  else
    handshake -tls1_2 -cipher "$cipher"
  fi
  status=$?
  got=refused
  [ "$status" -eq 0 ] && got=ok
  if [ "$got" != "$want" ]; then
    echo "FAIL: $proto $cipher: want $want, got $got" >&2
    tail -n 5 "$tmp/client.out" >&2
    failed=1
  else
    echo "ok: $proto $cipher $got"
  fi
done <<'CASES'
ok      tls1_3 (default)
ok      tls1_2 ECDHE-RSA-AES128-GCM-SHA256
ok      tls1_2 ECDHE-RSA-AES256-GCM-SHA384
ok      tls1_2 ECDHE-RSA-CHACHA20-POLY1305
refused tls1_2 AES128-SHA
refused tls1_2 AES256-SHA
refused tls1_2 AES128-GCM-SHA256
refused tls1_2 AES256-SHA256
refused tls1_2 ECDHE-RSA-AES128-SHA
refused tls1_2 ECDHE-RSA-AES256-SHA384
refused tls1_2 DHE-RSA-AES128-SHA
CASES
exit "$failed"
