#!/usr/bin/env python3
"""Waits until a STUN server in the lab answers every way a client will ask it.

stun_ready.py PRIMARY ALTERNATE [SECONDS]   (server namespace)

A server that has bound its sockets (what `ss` shows) may still be setting up the
rest: coturn answers a plain Binding request on its first socket before it answers
from its other address. Every round (100 ms apart, for at most SECONDS, 10 by
default) sends a Binding request to each of the four sockets (PRIMARY and ALTERNATE,
ports 3478 and 3479) and one to PRIMARY:3478 that asks for the answer from the other
address and port; exits 0 once each was answered from where it should be, 1 when
the time is up.
"""
import os
import select
import socket
import struct
import sys
import time

MAGIC_COOKIE = 0x2112A442
CHANGE_REQUEST = 0x0003
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101


def request(transaction, change=0):
    attributes = b""
    if change:
        attributes = struct.pack("!HHI", CHANGE_REQUEST, 4, change)
    return struct.pack("!HHI", BINDING_REQUEST, len(attributes), MAGIC_COOKIE) + transaction + attributes


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    primary, alternate = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) == 4 else 10.0
    wanted = {
        ((primary, 3478), 0): (primary, 3478),
        ((primary, 3479), 0): (primary, 3479),
        ((alternate, 3478), 0): (alternate, 3478),
        ((alternate, 3479), 0): (alternate, 3479),
        ((primary, 3478), 0x06): (alternate, 3479),
    }
    family = socket.AF_INET6 if ":" in primary else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((primary, 0))
    answered = set()
    sent = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end and len(answered) < len(wanted):
        for key in wanted:
            if key in answered:
                continue
            transaction = os.urandom(12)
            sent[transaction] = key
            try:
                s.sendto(request(transaction, key[1]), key[0])
            except OSError:
                pass
        round_end = min(end, time.monotonic() + 0.1)
        while time.monotonic() < round_end:
            readable, _, _ = select.select([s], [], [], max(0.0, round_end - time.monotonic()))
            if not readable:
                break
            try:
                datagram, source = s.recvfrom(2048)
            except OSError:
                continue
            if len(datagram) < 20:
                continue
            kind, _, cookie = struct.unpack("!HHI", datagram[:8])
            key = sent.get(datagram[8:20])
            if kind == BINDING_SUCCESS and cookie == MAGIC_COOKIE and key is not None:
                if (source[0], source[1]) == wanted[key]:
                    answered.add(key)
    if len(answered) == len(wanted):
        return 0
    missing = ", ".join("%s:%d%s" % (k[0][0], k[0][1], " (change)" if k[1] else "")
                        for k in wanted if k not in answered)
    print("stun_ready: no answer within %g s from %s" % (seconds, missing), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
