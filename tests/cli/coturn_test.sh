#!/usr/bin/env bash
# natprobe mapped against coturn's turnserver on 127.0.0.1 and ::1: started with a
# configuration of its own on a free port (UDP only, STUN only, no credentials:
# a binding request needs none), bounded by timeout and stopped at the end. On
# loopback the public endpoint is the local socket itself, so the answer must
# name exactly the local address and port. Also the RFC 3489 form of coturn
# (--format classic: MAPPED-ADDRESS only).
#   coturn_test.sh NATPROBE
set -euo pipefail
natprobe=$1
if ! command -v turnserver >/dev/null; then
  echo "SKIP: coturn's turnserver is not installed (Debian package coturn)"
  exit 77
fi
work=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n ${server_pid} ]]; then
    kill "${server_pid}" 2>/dev/null || true
    wait "${server_pid}" 2>/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT

# A port P with P and P+1 free on both loopback addresses (turnserver also
# listens on P+1, its alternate port).
free_port() {
  python3 - <<'PY'
import socket
for _ in range(50):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    if port >= 65000:
        continue
    held = []
    try:
        for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            for p in (port, port + 1):
                s = socket.socket(family, socket.SOCK_DGRAM)
                held.append(s)
                s.bind((address, p))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(port)
    break
PY
}

start_turnserver() {
  port=$(free_port)
  cat >"${work}/turnserver.conf" <<CONF
listening-port=${port}
listening-ip=127.0.0.1
listening-ip=::1
relay-ip=127.0.0.1
no-tls
no-dtls
no-tcp
stun-only
no-cli
no-auth
relay-threads=1
userdb=${work}/turndb
log-file=${work}/turnserver.log
simple-log
pidfile=${work}/turnserver.pid
CONF
  timeout 120 turnserver -c "${work}/turnserver.conf" >"${work}/stdout.log" 2>&1 &
  server_pid=$!
  # Ready when it answers: bounded to 10 s of tries.
  local try
  for try in $(seq 50); do
    if "${natprobe}" mapped "127.0.0.1:${port}" >/dev/null 2>&1; then return 0; fi
    if ! kill -0 "${server_pid}" 2>/dev/null; then break; fi
    sleep 0.2
  done
  echo "turnserver did not start on port ${port}:"
  tail -20 "${work}/turnserver.log" "${work}/stdout.log" 2>/dev/null || true
  kill "${server_pid}" 2>/dev/null || true
  wait "${server_pid}" 2>/dev/null || true
  server_pid=
  return 1
}

# A port taken in between by someone else: try again, three times at most.
for attempt in 1 2 3; do
  if start_turnserver; then break; fi
  [[ ${attempt} -lt 3 ]] || exit 1
done
echo "turnserver $(turnserver --version 2>/dev/null | head -1) on port ${port}"

# json_field JSON KEY: one field as text, an endpoint as "ADDRESS PORT", "null" for none.
json_field() {
  python3 -c 'import json, sys
value = json.loads(sys.argv[1])[sys.argv[2]]
if isinstance(value, dict):
    value = "%s %s" % (value["address"], value["port"])
print("null" if value is None else value)' "$1" "$2"
}

failures=0
# server|options|family|attribute|format
cases=(
  "127.0.0.1:${port}|--local 127.0.0.1:0|ipv4|XOR-MAPPED-ADDRESS|modern"
  "127.0.0.1:${port}||ipv4|XOR-MAPPED-ADDRESS|modern"
  "[::1]:${port}|--local [::1]:0|ipv6|XOR-MAPPED-ADDRESS|modern"
  "localhost:${port}|-4|ipv4|XOR-MAPPED-ADDRESS|modern"
  "127.0.0.1:${port}|--local 127.0.0.1:0 --format classic|ipv4|MAPPED-ADDRESS|classic"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r server options family attribute format <<<"${entry}"
  set +e
  started=$(date +%s%N)
  # shellcheck disable=SC2086  # the options split on purpose
  json=$(timeout 20 "${natprobe}" mapped "${server}" ${options} --json 2>"${work}/err")
  code=$?
  took=$((($(date +%s%N) - started) / 1000000))
  set -e
  local_endpoint=$(json_field "${json}" localEndpoint 2>/dev/null || echo "?")
  public=$(json_field "${json}" publicEndpoint 2>/dev/null || echo "none")
  got_family=$(json_field "${json}" family 2>/dev/null || echo "?")
  got_attribute=$(json_field "${json}" mappedAttribute 2>/dev/null || echo "?")
  got_format=$(json_field "${json}" format 2>/dev/null || echo "?")
  expected_public=${local_endpoint}
  # Without --local the socket is the wildcard; loopback keeps the port.
  if [[ ${options} != *--local* ]]; then expected_public="127.0.0.1 ${local_endpoint#* }"; fi
  if [[ ${code} -ne 0 || ${public} != "${expected_public}" || ${got_family} != "${family}" ||
    ${got_attribute} != "${attribute}" || ${got_format} != "${format}" ]]; then
    echo "FAIL: mapped ${server} ${options}: exit ${code}, public '${public}' (local '${local_endpoint}'), ${got_format}/${got_family}/${got_attribute}"
    cat "${work}/err"
    failures=$((failures + 1))
  else
    echo "ok: mapped ${server} ${options}: ${public} by ${got_attribute}, ${got_format}/${got_family}, ${took} ms"
  fi
done
[[ ${failures} -eq 0 ]]
