#!/usr/bin/env bash
# The reflector's memory stays flat under a flood from many distinct sources: the
# rate limiter's table is fixed, and nothing else grows per source. Runs in a
# network namespace made here, whose loopback takes 10.76.0.0/24 (the
# reflector) and 10.77.0.0/16 + 10.78.0.0/16 (the sources) as local ranges, and
# 2001:db8::/48 for IPv6 (a source per /64). Nothing leaves the namespace.
# usage: reflector_flood_test.sh REFLECTOR WORK-DIR
# With NATPROBE_REQUIRE_LAB=1 a missing namespace is a failure, otherwise a skip.
set -euo pipefail

reflector=$1
work=$2
skip=77

if [[ ${3:-} != inside ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "cannot make a network namespace (needs root and unshare)"
    [[ ${NATPROBE_REQUIRE_LAB:-0} == 1 ]] && exit 1
    exit $skip
  fi
  exec unshare -n bash "$0" "$reflector" "$work" inside
fi

mkdir -p "$work"
ip link set lo up
ip route add local 10.76.0.0/24 dev lo
ip route add local 10.77.0.0/16 dev lo
ip route add local 10.78.0.0/16 dev lo
ip -6 addr add 2001:db8::1/128 dev lo nodad
ip -6 route add local 2001:db8::/48 dev lo

log=$work/flood.log
"$reflector" --primary 10.76.0.1 --alternate 10.76.0.2 --primary6 2001:db8::1 --port 0 \
  --threads 2 --stats-interval 0 >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 300); do
  grep -q '^listening on udp \[2001:db8::1\]' "$log" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on udp 10\.76\.0\.1:\([0-9]*\) .*/\1/p' "$log" | head -n 1)
port6=$(sed -n 's/^listening on udp \[2001:db8::1\]:\([0-9]*\) .*/\1/p' "$log" | head -n 1)
[[ -n $port && -n $port6 ]] || { echo "FAIL: the reflector did not start"; cat "$log"; exit 1; }

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

# One flood: COUNT classic binding requests, each from a source address of its
# own (IP_PKTINFO / IPV6_PKTINFO pick the source per datagram on one socket),
# every fourth one over IPv6 from a /64 of its own. FIRST offsets the sources,
# so that each flood brings addresses the reflector has never seen.
flood() {
  python3 - "$port" "$port6" "$1" "$2" <<'EOF'
import socket, struct, sys, time
port, port6, first, count = (int(a) for a in sys.argv[1:5])
IP_PKTINFO = 8  # Linux; Python names only the IPv6 one
request = bytes.fromhex("000100080102030405060708090a0b0c0d0e0f1000030004" "00000000")
v4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
v6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
# A source in the AnyIP range is no address of an interface: IPv6 wants freebind for it.
v6.setsockopt(socket.IPPROTO_IP, 15, 1)  # IP_FREEBIND, which IPv6 sockets share
modern = bytes.fromhex("000100002112a442" "0102030405060708090a0b0c")
deadline = time.monotonic() + 60
sent = 0
for n in range(first, first + count):
    if time.monotonic() > deadline:
        break
    if n % 4 == 3:
        source = socket.inet_pton(socket.AF_INET6, "2001:db8:0:%x::1" % ((n // 4) % 65536))
        info = struct.pack("=16sI", source, 0)
        v6.sendmsg([modern], [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO, info)],
                   0, ("2001:db8::1", port6))
    else:
        host = n % 131072
        source = bytes([10, 77 + host // 65536, (host // 256) % 256, host % 256])
        info = struct.pack("=I4s4s", 0, source, bytes(4))
        v4.sendmsg([request], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, ("10.76.0.1", port))
    sent += 1
    if sent % 2000 == 0:
        time.sleep(0.005)  # let the reflector keep up, so that the sources are all seen
print(sent)
EOF
}

# stats: asks for a statistics line and prints it once it is written.
stats() {
  local have
  have=$(grep -c ' stats: ' "$log" || true)
  kill -USR1 "$pid"
  for _ in $(seq 300); do
    [[ $(grep -c ' stats: ' "$log") -gt $have ]] && break
    sleep 0.1
  done
  grep ' stats: ' "$log" | tail -n 1
}
received_of() { sed -n 's/.* stats: received \([0-9]*\),.*/\1/p' <<<"$1"; }
# settle: the statistics line once the reflector has read all that was queued
# (two lines in a row with the same count), not after a fixed time, which a
# loaded machine may need more of. Bounded to 50 lines.
settle() {
  local line previous="" count
  for _ in $(seq 50); do
    line=$(stats)
    count=$(received_of "$line")
    [[ -n $count && $count == "$previous" ]] && break
    previous=$count
  done
  echo "$line"
}

failures=0
# A first flood fills the tables and warms every buffer; the second brings as
# many new sources again and must not grow the process.
sent1=$(flood 0 100000)
settle >/dev/null
before=$(rss_kib)
sent2=$(flood 100000 200000)
line=$(settle)
after=$(rss_kib)
growth=$((after - before))
echo "sent $sent1 then $sent2 datagrams from distinct sources; RSS ${before} KiB -> ${after} KiB (${growth} KiB)"
echo "$line"
# 256 KiB of slack for the allocator and the stack; a table that grew with the
# sources would take 16 bytes for each of 200,000 new ones (over 3 MiB).
[[ $growth -le 256 ]] || { echo "FAIL: RSS grew by ${growth} KiB"; failures=$((failures + 1)); }
received=$(received_of "$line")
[[ ${received:-0} -ge $(((sent1 + sent2) / 2)) ]] ||
  { echo "FAIL: the reflector read only ${received:-0} datagrams"; failures=$((failures + 1)); }
# Still answering afterwards.
answer=$(python3 - "$port" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.76.0.200", 0))
s.settimeout(2)
s.sendto(bytes.fromhex("000100080102030405060708090a0b0c0d0e0f1000030004" "00000000"),
         ("10.76.0.1", int(sys.argv[1])))
try:
    print(len(s.recvfrom(2048)[0]))
except socket.timeout:
    print(0)
EOF
)
[[ $answer -gt 0 ]] || { echo "FAIL: no answer after the flood"; failures=$((failures + 1)); }
[[ $failures -eq 0 ]] || { tail -n 5 "$log"; exit 1; }
echo "reflector flood checks passed"
