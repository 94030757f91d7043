#!/usr/bin/env python3
"""Whether two lab clients reach each other directly, with plain UDP sockets, without
the library.

pair NS_A NS_B SERVER [--local]   (any namespace) runs one side in each client
                                  namespace and prints one line of key=value:
    a_public=ENDPOINT b_public=ENDPOINT a_to_b=yes|no b_to_a=yes|no
    result=direct|one-way|none ms=N a_from= b_from= (the sources heard)
    [local_a_to_b= local_b_to_a= local= local_ms= ...: the same via the local endpoints]
side SERVER NAME [--local]        (a client namespace) one side, driven by pair over
                                  its standard input and output.

Each side learns its public endpoint from the server with an RFC 8489 Binding
request (port 3478), prints it with its local endpoint, and waits for the other
side's two endpoints, given out of band by pair; then both send at once (at one
moment of the shared monotonic clock), ten datagrams 50 ms apart, to the other's public endpoint (and with --local to its
local one as well, tagged apart). A side that hears the other answers the source
it heard, once per datagram heard, as a host that learns its peer's source would;
answers get no answer. Each side listens until both are done sending. "a_to_b" says that b heard a (a datagram or an answer);
ms is how long after the start both directions had been heard (- unless direct).
"""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

STUN_PORT = 3478
MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020
MAPPED_ADDRESS = 0x0001
ROUNDS = 10
ROUND_GAP = 0.05
LINGER = 0.3
SIDE_DEADLINE = 20.0


def endpoint(address, port):
    return "%s:%d" % (address, port)


def parse_endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def binding_request(transaction):
    # Type, length (no attributes), magic cookie, 96-bit transaction ID.
    return struct.pack("!HHI", BINDING_REQUEST, 0, MAGIC_COOKIE) + transaction


def mapped_endpoint(datagram, transaction):
    """The endpoint a Binding success answer names, or None when the datagram is not
    that answer to this transaction, or its address attribute does not hold up."""
    if len(datagram) < 20:
        return None
    kind, length, cookie = struct.unpack("!HHI", datagram[:8])
    if kind != BINDING_SUCCESS or cookie != MAGIC_COOKIE or datagram[8:20] != transaction:
        return None
    if length % 4 or 20 + length != len(datagram):
        return None
    offset, found = 20, None
    while offset + 4 <= len(datagram):
        attribute, size = struct.unpack("!HH", datagram[offset : offset + 4])
        value = datagram[offset + 4 : offset + 4 + size]
        if len(value) != size:
            return None
        if attribute in (XOR_MAPPED_ADDRESS, MAPPED_ADDRESS) and size == 8 and value[1] == 1:
            port, address = struct.unpack("!HI", value[2:8])
            if attribute == XOR_MAPPED_ADDRESS:
                port ^= MAGIC_COOKIE >> 16
                address ^= MAGIC_COOKIE
            # XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS wherever both come.
            if found is None or attribute == XOR_MAPPED_ADDRESS:
                found = endpoint(socket.inet_ntoa(struct.pack("!I", address)), port)
        offset += 4 + size + (-size % 4)
    return found


def learn_public(s, server):
    transaction = os.urandom(12)
    for _ in range(3):
        s.sendto(binding_request(transaction), (server, STUN_PORT))
        until = time.monotonic() + 0.5
        while True:
            left = until - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([s], [], [], left)
            if not ready:
                break
            data, sender = s.recvfrom(2048)
            if sender != (server, STUN_PORT):
                continue
            public = mapped_endpoint(data, transaction)
            if public:
                return public
    return None


def local_address(server):
    # A connected socket's source address; connect sends nothing.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect((server, STUN_PORT))
        return probe.getsockname()[0]
    finally:
        probe.close()


def read_line():
    # Blocking: the alarm set in side() bounds the wait for pair's lines.
    return sys.stdin.readline().split()


def side(server, name, with_local):
    deadline = time.monotonic() + SIDE_DEADLINE
    signal.alarm(int(SIDE_DEADLINE))  # a side never outlives a pair that stopped talking
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    own = endpoint(local_address(server), s.getsockname()[1])
    public = learn_public(s, server)
    print("public=%s local=%s" % (public or "-", own), flush=True)
    peer = read_line()  # "peer PUBLIC LOCAL"
    go = read_line()  # "go T": start at T on the shared monotonic clock
    if len(peer) != 3 or len(go) != 2 or go[0] != "go":
        print("error=no-peer", flush=True)
        return
    targets = {}
    if peer[1] != "-":
        targets["pub"] = parse_endpoint(peer[1])
    if with_local:
        targets["lan"] = parse_endpoint(peer[2])
    heard = {}  # tag -> (first source, ms after the start)
    started = float(go[1])
    time.sleep(max(0.0, started - time.monotonic()))
    last_send = started + ROUND_GAP * (ROUNDS - 1)
    next_round, sent, said_sent = started, 0, False
    stun_source = (server, STUN_PORT)
    # After its own datagrams a side goes on hearing and answering until pair says
    # stop, which it does once both sides are done: a side that a loaded machine
    # started late still finds the other listening.
    while time.monotonic() < deadline:
        now = time.monotonic()
        if sent < ROUNDS and now >= next_round:
            for tag, target in targets.items():
                s.sendto(("punch %s %s %d" % (tag, name, sent)).encode(), target)
            sent += 1
            next_round = started + ROUND_GAP * sent
        if not said_sent and sent == ROUNDS and now >= last_send + LINGER:
            print("sent", flush=True)
            said_sent = True
        wait = (next_round if sent < ROUNDS else last_send + LINGER) - time.monotonic()
        if said_sent:
            wait = deadline - time.monotonic()
        ready, _, _ = select.select([s, sys.stdin], [], [], max(0.0, wait))
        if sys.stdin in ready:
            break  # "stop" (or pair has gone)
        if s not in ready:
            continue
        data, sender = s.recvfrom(2048)
        if sender == stun_source:
            continue  # a late Binding answer
        words = data.decode(errors="replace").split()
        if len(words) < 3 or words[0] not in ("punch", "ack") or words[2] == name:
            continue
        tag = words[1]
        if tag not in targets:
            continue
        heard.setdefault(tag, (endpoint(*sender), (time.monotonic() - started) * 1000))
        if words[0] == "punch":
            s.sendto(("ack %s %s" % (tag, name)).encode(), sender)
    fields = []
    for tag in targets:
        source, ms = heard.get(tag, ("-", -1))
        fields.append("heard_%s=%s from_%s=%s ms_%s=%.1f" % (tag, "yes" if tag in heard else "no", tag, source, tag, ms))
    print(" ".join(fields), flush=True)


def words_of(line):
    return dict(word.split("=", 1) for word in line.split() if "=" in word)


def pair(ns_a, ns_b, server, with_local):
    here = os.path.abspath(__file__)
    extra = ["--local"] if with_local else []
    children = {}
    for name, ns in (("a", ns_a), ("b", ns_b)):
        children[name] = subprocess.Popen(
            ["ip", "netns", "exec", ns, sys.executable, here, "side", server, name] + extra,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
    try:
        first = {name: words_of(child.stdout.readline()) for name, child in children.items()}
        for name, other in (("a", "b"), ("b", "a")):
            peer = first[other]
            children[name].stdin.write("peer %s %s\n" % (peer.get("public", "-"), peer.get("local", "-")))
            children[name].stdin.flush()
        # Both go at once: at a moment of the machine's monotonic clock, shared by
        # every namespace, a little ahead so that both sides are waiting for it.
        start = time.monotonic() + 0.2
        for child in children.values():
            child.stdin.write("go %.6f\n" % start)
            child.stdin.flush()
        for child in children.values():
            child.stdout.readline()  # "sent"
        for child in children.values():
            child.stdin.write("stop\n")
            child.stdin.flush()
        result = {name: words_of(child.stdout.readline()) for name, child in children.items()}
    finally:
        for child in children.values():
            try:
                child.wait(timeout=SIDE_DEADLINE + 5)
            except subprocess.TimeoutExpired:
                child.kill()
    line = ["a_public=%s" % first["a"].get("public", "-"), "b_public=%s" % first["b"].get("public", "-")]
    tags = [("pub", "")] + ([("lan", "local_")] if with_local else [])
    for tag, label in tags:
        a_to_b = result["b"].get("heard_" + tag) == "yes"
        b_to_a = result["a"].get("heard_" + tag) == "yes"
        outcome = "direct" if a_to_b and b_to_a else "one-way" if a_to_b or b_to_a else "none"
        ms = max(float(result["a"].get("ms_" + tag, -1)), float(result["b"].get("ms_" + tag, -1)))
        line += [
            "%sa_to_b=%s" % (label, "yes" if a_to_b else "no"),
            "%sb_to_a=%s" % (label, "yes" if b_to_a else "no"),
            "%s=%s" % ("local" if label else "result", outcome),
            "%sms=%s" % (label, "%.1f" % ms if outcome == "direct" else "-"),
            "%sa_from=%s" % (label, result["a"].get("from_" + tag, "-")),
            "%sb_from=%s" % (label, result["b"].get("from_" + tag, "-")),
        ]
    print(" ".join(line))


if __name__ == "__main__":
    args = sys.argv[1:]
    with_local = "--local" in args
    args = [a for a in args if a != "--local"]
    if len(args) == 4 and args[0] == "pair":
        pair(args[1], args[2], args[3], with_local)
    elif len(args) == 3 and args[0] == "side":
        side(args[1], args[2], with_local)
    else:
        sys.exit(__doc__)
