#!/usr/bin/env python3
"""Checks a lab router's behaviour with plain UDP sockets, without the library.

serve PRIMARY ALTERNATE        (server namespace) answers on ports 5000 and 5001
                               of both addresses, for at most 30 seconds.
check PRIMARY ALTERNATE LOCAL [--lifetime ALIVE DEAD]
                               (client namespace) prints one line of key=value,
                               named as in `lab.sh expected`:
    udp=open|blocked nat_present=yes|no public_address=ADDRESS
    mapping=none|endpoint-independent|address-dependent|address-and-port-dependent
    filtering=endpoint-independent|address-dependent|address-and-port-dependent
    hairpinning=yes|no|n/a hairpin_from=ENDPOINT port_preservation=yes|no
    [port_allocation=sequential|random port_allocation_step=N] (where the
    mapping changes with the destination: the three mapping tests' public ports)
    [lifetime_alive=yes|no lifetime_dead=yes|no]

Addresses may be IPv4 or IPv6. "echo" gets back the source the server saw; "poke"
also makes each of the other three server sockets send one datagram to that
source, so the client learns which senders its path lets in; "tell ENDPOINT" makes
the primary's port 5000 send one datagram to ENDPOINT, so that a binding can be
tried without the client sending on it. Every send is bounded: a few tries, short
waits.
"""
import select
import socket
import sys
import time

PORTS = (5000, 5001)


def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET


def endpoint(address, port):
    return "[%s]:%d" % (address, port) if ":" in address else "%s:%d" % (address, port)


def parse_endpoint(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def serve(primary, alternate):
    sockets = []
    for address in (primary, alternate):
        for port in PORTS:
            s = socket.socket(family(address), socket.SOCK_DGRAM)
            s.bind((address, port))
            sockets.append(s)
    tell_from = sockets[0]
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ready, _, _ = select.select(sockets, [], [], 0.5)
        for s in ready:
            data, sender = s.recvfrom(2048)
            s.sendto(b"seen " + endpoint(sender[0], sender[1]).encode(), sender)
            if data == b"poke":
                for other in sockets:
                    if other is not s:
                        name = other.getsockname()
                        other.sendto(b"from " + endpoint(name[0], name[1]).encode(), sender)
            elif data.startswith(b"tell "):
                tell_from.sendto(b"told", parse_endpoint(data[5:].decode()))
            elif data == b"quit":
                return


def receive(s, until):
    """Every datagram that reaches s before the monotonic time until, with its source."""
    got = []
    while True:
        left = until - time.monotonic()
        if left <= 0:
            return got
        ready, _, _ = select.select([s], [], [], left)
        if ready:
            data, sender = s.recvfrom(2048)
            got.append((data.decode(errors="replace"), endpoint(sender[0], sender[1])))


def ask(s, message, destination, collect_for=0.0):
    """Sends message (up to three tries) and returns every reply text seen."""
    replies = []
    for _ in range(3):
        s.sendto(message, destination)
        replies = [text for text, _ in receive_first(s, time.monotonic() + 0.5)]
        if replies:
            break
    replies += [text for text, _ in receive(s, time.monotonic() + collect_for)]
    return replies


def receive_first(s, until):
    ready, _, _ = select.select([s], [], [], max(0.0, until - time.monotonic()))
    if not ready:
        return []
    data, sender = s.recvfrom(2048)
    return [(data.decode(errors="replace"), endpoint(sender[0], sender[1]))]


def seen(replies):
    for r in replies:
        if r.startswith("seen "):
            return r[5:]
    return None


def fresh(address):
    s = socket.socket(family(address), socket.SOCK_DGRAM)
    s.bind(("::" if family(address) == socket.AF_INET6 else "0.0.0.0", 0))
    return s


def mapping_of(a, primary, alternate, own):
    """RFC 5780's three mapping tests from one socket: primary, alternate address with
    the primary's port, alternate address and port."""
    first = seen(ask(a, b"echo", (primary, 5000)))
    if first is None:
        return None, None, []
    second = seen(ask(a, b"echo", (alternate, 5000)))
    third = seen(ask(a, b"echo", (alternate, 5001)))
    if first == own and second == own and third == own:
        mapping = "none"
    elif first == second == third:
        mapping = "endpoint-independent"
    elif second == third:
        mapping = "address-dependent"
    else:
        mapping = "address-and-port-dependent"
    return first, mapping, [first, second, third]


def filtering_of(primary, alternate):
    # A fresh socket, so that the mapping tests opened nothing for it.
    b = fresh(primary)
    replies = ask(b, b"poke", (primary, 5000), collect_for=0.5)
    senders = {r[5:] for r in replies if r.startswith("from ")}
    other_port = endpoint(primary, 5001) in senders
    alternates = {endpoint(alternate, p) for p in PORTS}
    if alternates <= senders and other_port:
        return "endpoint-independent"
    if other_port and not senders & alternates:
        return "address-dependent"
    if not senders:
        return "address-and-port-dependent"
    return "odd(%s)" % ",".join(sorted(senders))


def hairpinning_of(a, public, primary):
    """Sends to a's public endpoint, once from a itself and once from a second socket
    (another host behind the same NAT looks the same to the router). Hairpinning
    means both arrive, the second one from the public address, as RFC 4787 asks."""
    h = fresh(primary)
    address, port = parse_endpoint(public)
    a.sendto(b"hairpin-self", (address, port))
    h.sendto(b"hairpin-peer", (address, port))
    got = receive(a, time.monotonic() + 0.5)
    texts = {text for text, _ in got}
    peer = [source for text, source in got if text == "hairpin-peer"]
    if not texts & {"hairpin-self", "hairpin-peer"}:
        return "no", "-"
    if texts >= {"hairpin-self", "hairpin-peer"}:
        return "yes", peer[0]
    return "odd(%s)" % ",".join(sorted(texts)), peer[0] if peer else "-"


def lifetime_of(primary, alive_after, dead_after):
    """Two bindings made at once: one tried alive_after seconds later, the other
    dead_after seconds later, each by the server sending to it unasked (a request
    from the client would refresh the binding)."""
    tries = []
    for wait in (alive_after, dead_after):
        s = fresh(primary)
        public = seen(ask(s, b"echo", (primary, 5000)))
        tries.append((s, public, time.monotonic() + wait))
    control = fresh(primary)
    results = []
    for s, public, at in tries:
        if public is None:
            results.append(False)
            continue
        time.sleep(max(0.0, at - time.monotonic()))
        control.sendto(b"tell " + public.encode(), (primary, 5001))
        results.append(any(text == "told" for text, _ in receive(s, time.monotonic() + 0.5)))
    return results


def allocation_of(mapped):
    """The three flows' public ports, made one after the other: sequential when
    both steps are equal, nonzero and small (at most 16), random otherwise."""
    ports = [parse_endpoint(m)[1] for m in mapped]
    steps = {b - a for a, b in zip(ports, ports[1:])}
    if len(steps) == 1 and 0 < abs(next(iter(steps))) <= 16:
        return "port_allocation=sequential port_allocation_step=%d" % next(iter(steps))
    return "port_allocation=random"


def check(primary, alternate, local, lifetime):
    a = fresh(primary)
    own = endpoint(local, a.getsockname()[1])
    first, mapping, mapped = mapping_of(a, primary, alternate, own)
    if first is None:
        print("udp=blocked")
        return
    nat = "no" if mapping == "none" else "yes"
    public_address, public_port = parse_endpoint(first)
    preserved = "yes" if public_port == a.getsockname()[1] else "no"
    filtering = filtering_of(primary, alternate)
    hairpin, hairpin_from = ("n/a", "-") if nat == "no" else hairpinning_of(a, first, primary)
    line = (
        "udp=open nat_present=%s public_address=%s mapping=%s filtering=%s hairpinning=%s hairpin_from=%s "
        "port_preservation=%s mapped=%s local=%s"
        % (nat, public_address, mapping, filtering, hairpin, hairpin_from, preserved, first, own)
    )
    if mapping == "address-and-port-dependent" and None not in mapped:
        line += " " + allocation_of(mapped)
    if lifetime:
        alive, dead = lifetime_of(primary, lifetime[0], lifetime[1])
        line += " lifetime_alive=%s lifetime_dead=%s" % (
            "yes" if alive else "no",
            "no" if dead else "yes",
        )
    a.sendto(b"quit", (primary, 5000))
    print(line)


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) == 3 and args[0] == "serve":
        serve(args[1], args[2])
    elif len(args) == 4 and args[0] == "check":
        check(args[1], args[2], args[3], None)
    elif len(args) == 7 and args[0] == "check" and args[4] == "--lifetime":
        check(args[1], args[2], args[3], (float(args[5]), float(args[6])))
    else:
        sys.exit(__doc__)
