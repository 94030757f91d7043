#!/usr/bin/env bash
# jstun's DiscoveryTest, a third-party classic client, against natprobe-reflector
# on 127.0.0.1: two runs must report open access, in at most sixteen. jstun closes
# and reopens its socket between two of its tests and can miss an answer that
# arrives in between, and on a loaded machine (a JVM starting beside a parallel
# test suite) that window grows: a run may miss, but a reflector that does not
# serve jstun fails every run.
# jstun's second test sends from a socket connected to the server, closes it and
# binds a new one to the same port, connected to the server's other address: an
# answer that beats the new socket is lost. Waking the reflector as an idle-class
# task (chrt --idle) keeps it from preempting the JVM in that window, which made
# misses rarer in a busy loop's load, though not under every load: a whole run
# of misses was still seen beside eight engineers' builds. Every open-access run
# proves that jstun read both answers, so two of sixteen are asked for.
# usage: jstun_discovery_test.sh REFLECTOR DRIVER-SOURCE WORK-DIR
set -euo pipefail

reflector=$1
source=$2
work=$3
skip=77
runs=16
needed=2

classpath=
for jar in /usr/share/java/libjstun-java.jar /usr/share/java/jstun.jar; do
  if [[ -f $jar ]]; then classpath=$jar; break; fi
done
if [[ -z $classpath ]]; then
  echo "SKIP: jstun is not installed (Debian package libjstun-java)"
  exit $skip
fi
for tool in java javac; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed (Debian package default-jdk-headless)"
    exit $skip
  fi
done
mkdir -p "$work"
javac -nowarn -cp "$classpath" -d "$work" "$source"

log=$work/reflector.log
idle=()
if command -v chrt >/dev/null && chrt --idle 0 true 2>/dev/null; then idle=(chrt --idle 0); fi
"${idle[@]}" "$reflector" --port 0 >"$log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
port=
for _ in $(seq 300); do
  port=$(sed -n 's/^listening on udp 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$log" | head -n 1)
  [[ -n $port ]] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $port ]]; then
  echo "FAIL: the reflector did not start"; cat "$log"; exit 1
fi
echo "reflector on 127.0.0.1:$port and 127.0.0.2:$port (and port $((port + 1)))"

open=0
for run in $(seq $runs); do
  if result=$(timeout 60 java -cp "$classpath:$work" JstunDiscovery 127.0.0.1 127.0.0.1 "$port" 2>&1); then
    open=$((open + 1))
    echo "run $run: open access: $result"
    [[ $open -ge $needed ]] && break
  else
    echo "run $run: not open access: $result"
  fi
done
echo "open access in $open of $run runs (at least $needed needed, in at most $runs)"
[[ $open -ge $needed ]]
