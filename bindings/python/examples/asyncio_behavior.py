"""NAT behaviour discovery on an asyncio application's own sockets.

    python3 asyncio_behavior.py SERVER[:PORT]

A NAT's mapping belongs to a socket, so the findings that matter to an
application are those made on the socket that carries its traffic. Here the
application's DatagramProtocol owns that socket: a natprobe.Session (sans-IO:
no sockets, no threads, no clock of its own) tells the loop what to send and
when to wake, and the protocol hands it the datagrams that Session.owns()
claims. Everything else that arrives is the application's own traffic; to show
that, the application sends a few datagrams of its own to an echo peer on
loopback while the discovery runs, and counts the echoes that come back on the
same socket.

Prints the findings as the JSON document of `natprobe behavior --json`; exit
status 0 when the discovery completed, 1 when the server was not reached, 2 on
a usage error.
"""
from __future__ import annotations

import asyncio
import socket
import sys
from typing import Optional

import natprobe

MAPPING, FILTERING = 0, 1  # the session's socket indexes
OWN_DATAGRAMS = 5  # the application's own traffic: this many, one every 200 ms


class Application(asyncio.DatagramProtocol):
    """One of the application's sockets. Datagrams the session claims go to it;
    the rest are the application's own."""

    def __init__(self, index: int, woken: asyncio.Event) -> None:
        self.index = index
        self.woken = woken
        self.session: Optional[natprobe.Session] = None
        self.own_datagrams = 0

    def datagram_received(self, data: bytes, addr) -> None:
        if self.session is not None and self.session.owns(data):
            self.session.receive(self.index, addr, data)
            self.woken.set()  # the session may have something to send now
        else:
            self.own_datagrams += 1

    def error_received(self, exc: Exception) -> None:
        pass  # e.g. Windows' report of a closed port: the session's budget decides


class Echo(asyncio.DatagramProtocol):
    """The application's peer on loopback: it sends every datagram back."""

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data: bytes, addr) -> None:
        self.transport.sendto(data, addr)


async def discover(server: natprobe.Endpoint) -> tuple[natprobe.Behavior, int, int]:
    loop = asyncio.get_running_loop()
    family = socket.AF_INET6 if ":" in server.address else socket.AF_INET
    wildcard, loopback = ("::", "::1") if family == socket.AF_INET6 else ("0.0.0.0", "127.0.0.1")
    woken = asyncio.Event()
    # The mapping socket (the one the findings are about) and a fresh filtering socket.
    endpoints = [await loop.create_datagram_endpoint(lambda i=i: Application(i, woken),
                                                     local_addr=(wildcard, 0), family=family)
                 for i in (MAPPING, FILTERING)]
    echo, _ = await loop.create_datagram_endpoint(Echo, local_addr=(loopback, 0), family=family)
    transports = [transport for transport, _ in endpoints]
    protocols = [protocol for _, protocol in endpoints]
    try:
        session = natprobe.Session("behavior", server,
                                   [t.get_extra_info("sockname") for t in transports])
        for protocol in protocols:
            protocol.session = session

        sent = 0

        async def own_traffic() -> None:
            nonlocal sent
            for n in range(OWN_DATAGRAMS):
                transports[MAPPING].sendto(b"application datagram %d" % (n + 1),
                                           echo.get_extra_info("sockname"))
                sent += 1
                await asyncio.sleep(0.2)

        own = asyncio.ensure_future(own_traffic())
        while True:
            action = session.poll()
            if isinstance(action, natprobe.Send):
                # asyncio queues what the platform does not take at once, so
                # every datagram counts as sent.
                transports[action.socket].sendto(action.data, tuple(action.destination))
                continue
            if isinstance(action, natprobe.Done):
                break
            woken.clear()
            try:
                await asyncio.wait_for(woken.wait(), action.timeout())
            except asyncio.TimeoutError:
                pass
        own.cancel()
        return session.result(), sent, protocols[MAPPING].own_datagrams
    finally:
        for transport in (*transports, echo):
            transport.close()


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: asyncio_behavior.py SERVER[:PORT]", file=sys.stderr)
        return 2
    try:
        server = natprobe.resolve_server(argv[1])
    except natprobe.MalformedServer as error:
        print(f"asyncio_behavior: {error}", file=sys.stderr)
        return 2
    except natprobe.UnresolvedServer as error:
        print(f"asyncio_behavior: {error}", file=sys.stderr)
        return 1
    result, sent, back = asyncio.run(discover(server))
    print(result.json())
    print(f"asyncio_behavior: on the mapping socket beside the session's answers: "
          f"{sent} datagrams of our own sent, {back} came back", file=sys.stderr)
    completed = result.udp == "open" and result.end in ("completed", "budget")
    return 0 if completed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
