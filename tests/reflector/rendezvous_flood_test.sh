#!/usr/bin/env bash
# The rendezvous under a flood: natprobe-reflector --rendezvous on 127.0.0.1,
# flooded by rendezvous_flood from thousands of loopback sources (127.1.x.y,
# 127.2.x.y) with signed registrations of distinct codes and unsigned junk,
# while a legitimate pair meets. Checks that the table's limits are counted in
# the statistics line exactly as the answers showed them, and that the
# reflector's memory stays flat once the table is full. Loopback only.
# usage: rendezvous_flood_test.sh REFLECTOR FLOODER WORK-DIR
set -euo pipefail

reflector=$1
flooder=$2
work=$3
mkdir -p "$work"
log=$work/reflector.log
"$reflector" --primary 127.0.0.1 --alternate none --port 0 --threads 2 --rendezvous \
  --stats-interval 0 >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
# Ready when it says it listens (bounded: 30 s on a very busy machine).
for _ in $(seq 300); do
  grep -q '^listening on udp 127\.0\.0\.1:' "$log" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on udp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log" | head -n 1)
[[ -n $port ]] || { echo "FAIL: the reflector did not start"; cat "$log"; exit 1; }

out=$work/flood.out
status=0
"$flooder" "$port" "$pid" >"$out" || status=$?
cat "$out"
[[ $status -eq 0 ]] || { echo "FAIL: the flood's checks (status $status)"; exit 1; }

# The statistics line, asked for once the flooder is done (every answer it
# checked was sent, so the counters are final).
have=$(grep -c ' stats: ' "$log" || true)
kill -USR1 "$pid"
for _ in $(seq 300); do
  [[ $(grep -c ' stats: ' "$log" || true) -gt $have ]] && break
  sleep 0.1
done
line=$(grep ' stats: ' "$log" | tail -n 1)
echo "$line"
failures=0
part=$(sed -n 's/.*; rendezvous \([^;]*\);.*/\1/p' <<<"$line")
counted() { grep -o "$1 [0-9]*" <<<"$part" | cut -d' ' -f2; }
while read -r _ name value; do
  got=$(counted "$name")
  [[ $got == "$value" ]] || { echo "FAIL: $name counted ${got:-nothing}, the answers showed $value"; failures=$((failures + 1)); }
done < <(grep '^expect ' "$out")
full=$(sed -n 's/^figure rss-full \([0-9]*\)/\1/p' "$out")
after=$(sed -n 's/^figure rss-after \([0-9]*\)/\1/p' "$out")
growth=$((after - full))
echo "RSS with the table full ${full} KiB, after 1,500 more sources ${after} KiB (${growth} KiB)"
# The table is allocated whole when the reflector opens; 256 KiB of slack for
# the allocator and the stacks. A table that grew per source or per code would
# take far more for 1,500 sources and 3,000 datagrams.
[[ $growth -le 256 ]] || { echo "FAIL: RSS grew by ${growth} KiB"; failures=$((failures + 1)); }
[[ $failures -eq 0 ]] || exit 1
echo "rendezvous flood checks passed"
