#!/usr/bin/env bash
# Installs what is missing, builds the program and the test server (only
# those two), starts the TDS test server with its demo database on loopback,
# and starts Velmora against it. VELMORA_DEMO_PORT sets the port (14330).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "Building only the program and the test server (cmake --build --preset demo, in build-demo/); scripts/test.sh builds the tests."
cmake --preset demo >/dev/null
cmake --build --preset demo -j"$(nproc)"

BUILD_DIR=build-demo
PORT=${VELMORA_DEMO_PORT:-14330}
USER_NAME=${VELMORA_DEMO_USER:-demo}
# No built-in password: a fresh one each run unless one is given.
PASSWORD=${VELMORA_DEMO_PASSWORD:-$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')}
EXE="$BUILD_DIR/src/velmora"
EXE_DIR=$(dirname "$EXE")

RUN_DIR=$(mktemp -d)
cleanup() {
  [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT INT TERM

# Velmora connects only encrypted and checks whom it talks to: the demo
# server makes itself a certificate for 127.0.0.1 from an authority it makes
# for this run, and Velmora trusts that authority (SSL_CERT_FILE, for this
# run only), so it connects without asking. See the README's security notes.
"$BUILD_DIR/tools/tds_test_server/tds_test_server" --port "$PORT" --demo \
  --user "$USER_NAME:$PASSWORD" --tls "$RUN_DIR/cert.pem,$RUN_DIR/key.pem" --tls-authority "$RUN_DIR/ca.pem" \
  >"$RUN_DIR/server.out" 2>"$RUN_DIR/server.err" &
SERVER_PID=$!
for _ in $(seq 1 300); do
  grep -q '^listening on ' "$RUN_DIR/server.out" 2>/dev/null && break
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "the test server did not start:" >&2; cat "$RUN_DIR/server.err" >&2; exit 1
  fi
  sleep 0.1
done
grep -q '^listening on ' "$RUN_DIR/server.out" || { echo "the test server did not answer in time" >&2; exit 1; }

# Offer the demo server and database in the drop-down lists.
for pair in "servers.ini:127.0.0.1,$PORT" "dbnames.ini:demo"; do
  f="$EXE_DIR/${pair%%:*}"
  [ -s "$f" ] || printf '%s\r\n' "${pair#*:}" >"$f"
done

cat <<MSG
Velmora starts against the demo database on 127.0.0.1,$PORT.
Choose server 127.0.0.1,$PORT and database demo, click Connect, and log in as
  user name: $USER_NAME
  password:  $PASSWORD
MSG

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display here (DISPLAY is not set); start this from a desktop session." >&2
  exit 1
fi
SSL_CERT_FILE="$RUN_DIR/ca.pem" "$EXE"
