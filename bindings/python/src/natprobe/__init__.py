"""natprobe: how this host can be reached over UDP, from a STUN (RFC 3489) server.

A typed binding of the natprobe library (libnatprobe.so.1, natprobe.dll) through
ctypes. Every call blocks until it is done (the probe takes one to three seconds,
fifteen at most) and releases the GIL meanwhile, so other threads run on.

    >>> import natprobe
    >>> natprobe.probe("127.0.0.1")                     # doctest: +SKIP
    <NatType.OPEN_INTERNET: 2>
    >>> natprobe.mapped_address("127.0.0.1:4000", format=natprobe.Format.EXTENDED)  # doctest: +SKIP
    Endpoint(address='127.0.0.1', port=27670)
"""
from __future__ import annotations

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
