"""natprobe: how this host can be reached over UDP, from a STUN server.

A typed binding through ctypes of two libraries: the classic one (libnatprobe.so.1,
natprobe.dll; RFC 3489: probe, and mapped_address in the classic and extended
formats) and the discovery library (libnatprobe-discovery.so.1,
natprobe-discovery.dll: behavior, mapped_address in the modern format of RFC 8489,
IPv4 and IPv6, the sans-IO Session, and the punch: meet at a rendezvous and
prove a direct path, with PunchSession). Every blocking call releases the GIL
while it runs, so other threads run on.

    >>> import natprobe
    >>> natprobe.probe("127.0.0.1")                     # doctest: +SKIP
    <NatType.OPEN_INTERNET: 2>
    >>> natprobe.mapped_address("127.0.0.1:4000", format=natprobe.Format.EXTENDED)  # doctest: +SKIP
    Endpoint(address='127.0.0.1', port=27670)
    >>> natprobe.behavior("127.0.0.1").mapping                # doctest: +SKIP
    'none'
"""
from __future__ import annotations

from ._discovery import (
    Behavior,
    Cancel,
    Cancelled,
    Discovery,
    Done,
    Failure,
    Lifetime,
    MalformedServer,
    Mapped,
    Send,
    ServerError,
    Session,
    TestRecord,
    Wait,
    behavior,
    load_discovery,
    resolve_server,
)
from ._punch import (
    Candidate,
    InvalidCode,
    Meeting,
    NoPeer,
    Punch,
    PunchSession,
    RendezvousKeys,
    RendezvousRefused,
    make_code,
    meet,
    meet_and_punch,
    normalize_code,
    punch,
    rendezvous_keys,
    write_candidates,
)
from ._library import (
    Endpoint,
    Format,
    Library,
    LibraryNotFound,
    NatprobeError,
    NatType,
    ServerUnreachable,
    UnresolvedServer,
    load,
    mapped_address,
    probe,
    random_port,
)

__all__ = [
    "Behavior",
    "Cancel",
    "Cancelled",
    "Discovery",
    "Done",
    "Failure",
    "Lifetime",
    "MalformedServer",
    "Mapped",
    "Send",
    "ServerError",
    "Session",
    "TestRecord",
    "Wait",
    "behavior",
    "load_discovery",
    "resolve_server",
    "Candidate",
    "InvalidCode",
    "Meeting",
    "NoPeer",
    "Punch",
    "PunchSession",
    "RendezvousKeys",
    "RendezvousRefused",
    "make_code",
    "meet",
    "meet_and_punch",
    "normalize_code",
    "punch",
    "rendezvous_keys",
    "write_candidates",
    "Endpoint",
    "Format",
    "Library",
    "LibraryNotFound",
    "NatType",
    "NatprobeError",
    "ServerUnreachable",
    "UnresolvedServer",
    "load",
    "mapped_address",
    "probe",
    "random_port",
]
__version__ = "1.0.0"
