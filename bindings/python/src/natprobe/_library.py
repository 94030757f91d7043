"""The shared library, its exports as typed Python calls, and the result types."""
from __future__ import annotations

import ctypes
import ctypes.util
import enum
import os
import sys
import threading
from typing import NamedTuple, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]

#: The environment variable that names the library file, before any search.
LIBRARY_VARIABLE = "NATPROBE_LIBRARY"


class NatprobeError(Exception):
    """An operation failed: the server text did not resolve, or no answer came."""


class LibraryNotFound(NatprobeError, OSError):
    """The shared library could not be loaded."""


class NatType(enum.IntEnum):
    """What the probe found: the NatType codes of natprobe.h."""

    PROBE_FAILURE = 1  #: the sockets could not be opened or waited on
    OPEN_INTERNET = 2  #: no translator, and unsolicited traffic gets in
    UDP_BLOCKED = 3  #: the server never answered
    FULL_CONE = 4  #: translator; anyone may send to the mapping
    RESTRICTED_CONE = 5  #: translator; only addresses the host sent to
    PORT_RESTRICTED_CONE = 6  #: translator; only the exact address and port
    SYMMETRIC = 7  #: translator; a new mapping per destination
    SYMMETRIC_FIREWALL = 8  #: no translator, but only replies get in

    @property
    def key(self) -> str:
        """The stable name the natprobe command's JSON uses (natType.key)."""
        return _KEYS[self]

    @property
    def title(self) -> str:
        """The name the natprobe command shows (natType.title)."""
        return _TITLES[self]


_KEYS = {
    NatType.PROBE_FAILURE: "probe-failure",
    NatType.OPEN_INTERNET: "open-internet",
    NatType.UDP_BLOCKED: "udp-blocked",
    NatType.FULL_CONE: "full-cone",
    NatType.RESTRICTED_CONE: "restricted-cone",
    NatType.PORT_RESTRICTED_CONE: "port-restricted-cone",
    NatType.SYMMETRIC: "symmetric",
    NatType.SYMMETRIC_FIREWALL: "symmetric-firewall",
}
_TITLES = {
    NatType.PROBE_FAILURE: "Probe failure",
    NatType.OPEN_INTERNET: "Open Internet",
    NatType.UDP_BLOCKED: "UDP blocked",
    NatType.FULL_CONE: "Full-cone NAT",
    NatType.RESTRICTED_CONE: "Restricted-cone NAT",
    NatType.PORT_RESTRICTED_CONE: "Port-restricted-cone NAT",
    NatType.SYMMETRIC: "Symmetric NAT",
    NatType.SYMMETRIC_FIREWALL: "Symmetric UDP firewall",
}


class Format(enum.Enum):
    """The wire format: classic (RFC 3489, default port 3478) or extended (32-bit
    types and lengths, default port 4000 for the probe; needs a server that speaks it)."""

    CLASSIC = "classic"
    EXTENDED = "extended"


class Endpoint(NamedTuple):
    """An IPv4 address in dotted text and a UDP port."""

    address: str
    port: int

    def __str__(self) -> str:
        return f"{self.address}:{self.port}"


def _default_names() -> list[str]:
    if sys.platform == "win32":
        return ["natprobe.dll"]
    if sys.platform == "darwin":
        return ["libnatprobe.1.dylib", "libnatprobe.dylib"]
    # The soname: the runtime package (libnatprobe1) ships no unversioned link.
    return ["libnatprobe.so.1"]


def _text(value: str, what: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{what} contains a NUL character")
    return value.encode("utf-8")


def _port(value: int, what: str) -> int:
    # The library would take the low 16 bits of anything: refuse instead of wrapping.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise ValueError(f"{what} {value} is not a port (0-65535)")
    return value


class Library:
    """The loaded natprobe library.

    path: the library file, or its name for the system's loader. Without one, the
    file named by NATPROBE_LIBRARY, else libnatprobe.so.1 (natprobe.dll on
    Windows) wherever the loader finds it.
    """

    def __init__(self, path: Optional[PathLike] = None) -> None:
        candidates: list[str]
        if path is not None:
            candidates = [os.fspath(path)]
        elif os.environ.get(LIBRARY_VARIABLE):
            candidates = [os.environ[LIBRARY_VARIABLE]]
        else:
            candidates = _default_names()
            found = ctypes.util.find_library("natprobe")
            if found and found not in candidates:
                candidates.append(found)
        errors = []
        for candidate in candidates:
            try:
                self._dll = ctypes.CDLL(candidate)
                self.path = candidate
                break
            except OSError as error:
                errors.append(f"{candidate}: {error}")
        else:
            raise LibraryNotFound(
                "cannot load the natprobe library (" + "; ".join(errors) + "); install "
                f"libnatprobe1, or name the file in {LIBRARY_VARIABLE} or Library(path)")
        self._declare()

    def _declare(self) -> None:
        c_int, c_char_p = ctypes.c_int, ctypes.c_char_p
        for name in ("StunProbeForNATType", "StunProbeForNATTypeV1"):
            function = getattr(self._dll, name)
            function.argtypes = [c_char_p]
            function.restype = c_int
        for name in ("StunSendStunPackage", "StunSendStunPackageV1"):
            function = getattr(self._dll, name)
            function.argtypes = [c_char_p, c_int, c_char_p, c_int, c_char_p,
                                 ctypes.POINTER(c_int)]
            function.restype = c_int
        self._dll.StunRandomPort.argtypes = []
        self._dll.StunRandomPort.restype = c_int

    def probe(self, server: str, format: Format = Format.CLASSIC) -> NatType:
        """Classifies the path to server ("host" or "host:port"; default port 3478,
        4000 in the extended format). Raises NatprobeError when the server text
        does not resolve or is malformed (a port outside 1024-65534)."""
        text = _text(server, "server")
        function = (self._dll.StunProbeForNATType if Format(format) is Format.EXTENDED
                    else self._dll.StunProbeForNATTypeV1)
        result = function(text)
        if result == -1:
            raise NatprobeError(f"server {server!r} does not resolve or is malformed")
        return NatType(result)

    def mapped_address(self, server: str, *, local_address: str = "", local_port: int = 0,
                       server_port: int = 0, format: Format = Format.CLASSIC) -> Endpoint:
        """The public endpoint that server sees for local_address:local_port ("" is
        every local address, port 0 a random port in 16384-32767). A non-zero
        server_port replaces the port of the server text (default 3478 in both
        formats). Raises NatprobeError when the server does not resolve, or when
        no answer comes within 3 s from a random port; from a port the caller
        named, the library then reports that local endpoint itself."""
        function = (self._dll.StunSendStunPackage if Format(format) is Format.EXTENDED
                    else self._dll.StunSendStunPackageV1)
        address = ctypes.create_string_buffer(16)
        port = ctypes.c_int(0)
        result = function(_text(local_address, "local_address"), _port(local_port, "local_port"),
                          _text(server, "server"), _port(server_port, "server_port"), address,
                          ctypes.byref(port))
        if result != 0:
            raise NatprobeError(f"no answer from server {server!r}, or it does not resolve")
        return Endpoint(address.value.decode("ascii"), port.value)

    def random_port(self) -> int:
        """A random port in 16384-32767, from the library's own generator."""
        return int(self._dll.StunRandomPort())


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load(path: Optional[PathLike] = None) -> Library:
    """The library the module functions use: loaded once, on first use, unless
    a path is given (which replaces it)."""
    global _default
    with _default_lock:
        if path is not None or _default is None:
            _default = Library(path)
        return _default


def probe(server: str, format: Format = Format.CLASSIC) -> NatType:
    """Library.probe on the default library."""
    return load().probe(server, format)


def mapped_address(server: str, *, local_address: str = "", local_port: int = 0,
                   server_port: int = 0, format: Format = Format.CLASSIC) -> Endpoint:
    """Library.mapped_address on the default library."""
    return load().mapped_address(server, local_address=local_address, local_port=local_port,
                                 server_port=server_port, format=format)


def random_port() -> int:
    """Library.random_port on the default library."""
    return load().random_port()
