#!/usr/bin/env python3
"""Checks a lab router's mapping and filtering with plain UDP sockets.

serve PRIMARY ALTERNATE        (server namespace) answers on ports 5000 and 5001
                               of both addresses, for at most 30 seconds.
check PRIMARY ALTERNATE LOCAL  (client namespace) prints one line:
    mapping=none|independent|dependent|blocked filtering=none|address|address+port|blocked

"echo" gets back the source the server saw; "poke" also makes each of the other
three server sockets send one datagram to that source, so the client learns which
senders its path lets in. Every send is bounded: a few tries, short waits.
"""
import select
import socket
import sys
import time

PORTS = (5000, 5001)


def serve(primary, alternate):
    sockets = []
    for address in (primary, alternate):
        for port in PORTS:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, port))
            sockets.append(s)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select(sockets, [], [], 0.5)
        for s in ready:
            data, sender = s.recvfrom(2048)
            s.sendto(b"seen %s:%d" % (sender[0].encode(), sender[1]), sender)
            if data == b"poke":
                for other in sockets:
                    if other is not s:
                        name = other.getsockname()
                        other.sendto(b"from %s:%d" % (name[0].encode(), name[1]), sender)
            elif data == b"quit":
                return


def ask(s, message, destination, collect_for=0.0):
    """Sends message (up to three tries) and returns every reply seen."""
    replies = []
    for _ in range(3):
        s.sendto(message, destination)
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
            if ready:
                replies.append(s.recvfrom(2048)[0].decode())
                break
        if replies:
            break
    end = time.monotonic() + collect_for
    while time.monotonic() < end:
        ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
        if ready:
            replies.append(s.recvfrom(2048)[0].decode())
    return replies


def seen(replies):
    for r in replies:
        if r.startswith("seen "):
            return r[5:]
    return None


def check(primary, alternate, local):
    a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    a.bind(("0.0.0.0", 0))
    own = "%s:%d" % (local, a.getsockname()[1])
    first = seen(ask(a, b"echo", (primary, 5000)))
    if first is None:
        print("mapping=blocked filtering=blocked")
        return
    second = seen(ask(a, b"echo", (alternate, 5001)))
    if first == own and second == own:
        mapping = "none"
    elif first == second:
        mapping = "independent"
    else:
        mapping = "dependent"

    # A fresh socket, so that the echo to the alternate address opened nothing for it.
    b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    b.bind(("0.0.0.0", 0))
    replies = ask(b, b"poke", (primary, 5000), collect_for=0.5)
    senders = {r[5:] for r in replies if r.startswith("from ")}
    other_port = "%s:%d" % (primary, 5001) in senders
    other_address = {"%s:%d" % (alternate, p) for p in PORTS} <= senders
    if other_address and other_port:
        filtering = "none"
    elif other_port and not senders & {"%s:%d" % (alternate, p) for p in PORTS}:
        filtering = "address"
    elif not senders:
        filtering = "address+port"
    else:
        filtering = "odd(%s)" % ",".join(sorted(senders))
    a.sendto(b"quit", (primary, 5000))
    print("mapping=%s filtering=%s public=%s second=%s" % (mapping, filtering, first, second))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "check":
        check(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
