"""The shared library, its exports as typed Python calls, and the result types."""
from __future__ import annotations

import ctypes
import ctypes.util
import enum
import errno
import os
import select
import socket
import sys
import threading
import time
from typing import NamedTuple, Optional, Sequence, Union

PathLike = Union[str, "os.PathLike[str]"]

#: The environment variable that names the library file, before any search.
LIBRARY_VARIABLE = "NATPROBE_LIBRARY"


class NatprobeError(Exception):
    """An operation failed: the server text did not resolve, the platform reported
    the server unreachable, or no answer came."""


class UnresolvedServer(NatprobeError):
    """The server text did not resolve, or is malformed (a port outside 1024-65534)."""


class ServerUnreachable(NatprobeError):
    """The platform reported the server unreachable (a closed port, no route)."""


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
    """The wire format: classic (RFC 3489, default port 3478), extended (32-bit
    types and lengths, default port 4000 for the probe; needs a server that speaks
    it) or modern (RFC 8489: the discovery library's, port 3478)."""

    CLASSIC = "classic"
    EXTENDED = "extended"
    MODERN = "modern"


def _classic_format(value: Union[Format, str]) -> Format:
    """A format of the classic library: classic or extended."""
    wire = Format(value)
    if wire is Format.MODERN:
        raise ValueError("the classic library speaks the classic and extended formats; the "
                         "modern one is the discovery library's (natprobe.mapped_address)")
    return wire


class Endpoint(NamedTuple):
    """An IP address as text (dotted IPv4; IPv6 from the discovery library) and a
    UDP port."""

    address: str
    port: int

    def __str__(self) -> str:
        if ":" in self.address:  # IPv6, from the discovery library
            return f"[{self.address}]:{self.port}"
        return f"{self.address}:{self.port}"


#: The default server port of mapped_address, in both formats.
MAPPED_DEFAULT_PORT = 3478
#: The requests of mapped_address: when each is sent, in seconds from the first,
#: and when the query gives up (the library's own query waits 3 s).
MAPPED_SCHEDULE = (0.0, 0.1, 0.3)
MAPPED_WAIT_SECONDS = 3.0
#: How many random local ports mapped_address tries when the one drawn is taken.
LOCAL_PORT_DRAWS = 8
#: The buffer StunGetMessage fills, and the room for a dotted address.
_DATAGRAM_BUFFER = 2048
_ADDRESS_TEXT = 16
#: Linux: report ICMP errors (port unreachable, no route) on an unconnected UDP
#: socket too; without it only a connected socket hears of them.
_IP_RECVERR = getattr(socket, "IP_RECVERR", 11 if sys.platform.startswith("linux") else None)

_UNREACHABLE_REASONS = {
    errno.ECONNREFUSED: "port unreachable (nothing listens on that port)",
    errno.EHOSTUNREACH: "host unreachable",
    errno.ENETUNREACH: "no route to it",
}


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


def _checked_text(value: str, what: str) -> str:
    _text(value, what)
    return value


def _server_with_port(server: str, server_port: int) -> str:
    """The server text mapped_address sends to: its own port, else server_port
    in its place, else the default 3478. The port part of the text is checked
    as the library checks it (1024-65534) even when server_port replaces it."""
    host, colon, port = server.partition(":")  # the library splits at the first colon
    if colon and not (port.isdigit() and len(port) <= 5 and 1024 <= int(port) <= 65534):
        raise UnresolvedServer(f"server {server!r} does not resolve or is malformed")
    if server_port:
        return f"{host}:{server_port}"
    return server if colon else f"{server}:{MAPPED_DEFAULT_PORT}"


def _port(value: int, what: str) -> int:
    # The library would take the low 16 bits of anything: refuse instead of wrapping.
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= 65535:
        raise ValueError(f"{what} {value} is not a port (0-65535)")
    return value


def load_library(path: Optional[PathLike], variable: str, names: list[str], short_name: str,
                 failure: str) -> tuple[ctypes.CDLL, str]:
    """Loads path, else the file the environment variable names, else the first of
    names (then what the system's search finds for short_name) that loads.
    failure is the LibraryNotFound text, with {errors} for what each try said."""
    if path is not None:
        candidates = [os.fspath(path)]
    elif os.environ.get(variable):
        candidates = [os.environ[variable]]
    else:
        candidates = list(names)
        found = ctypes.util.find_library(short_name)
        if found and found not in candidates:
            candidates.append(found)
    errors = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            errors.append(f"{candidate}: {error}")
    raise LibraryNotFound(failure.replace("{errors}", "; ".join(errors)))


class Library:
    """The loaded natprobe library.

    path: the library file, or its name for the system's loader. Without one, the
    file named by NATPROBE_LIBRARY, else libnatprobe.so.1 (natprobe.dll on
    Windows) wherever the loader finds it.
    """

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self._dll, self.path = load_library(
            path, LIBRARY_VARIABLE, _default_names(), "natprobe",
            "cannot load the natprobe library ({errors}); install libnatprobe1, or name the "
            f"file in {LIBRARY_VARIABLE} or Library(path)")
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
        # StunSocket: a Windows SOCKET (pointer-sized), an int descriptor elsewhere.
        socket_type = ctypes.c_size_t if sys.platform == "win32" else c_int
        for name in ("SendStunPackage", "SendStunPackageV1"):
            function = getattr(self._dll, name)
            function.argtypes = [socket_type, c_char_p]
            function.restype = c_int
        self._dll.StunGetMessage.argtypes = [socket_type, c_char_p, c_char_p,
                                             ctypes.POINTER(c_int)]
        self._dll.StunGetMessage.restype = c_int
        for name in ("ParseStunPackage", "ParseStunPackageV1"):
            function = getattr(self._dll, name)
            function.argtypes = [c_char_p, c_int, c_char_p, ctypes.POINTER(c_int)]
            function.restype = c_int

    def probe(self, server: str, format: Format = Format.CLASSIC) -> NatType:
        """Classifies the path to server ("host" or "host:port"; default port 3478,
        4000 in the extended format). Raises NatprobeError when the server text
        does not resolve or is malformed (a port outside 1024-65534): UnresolvedServer."""
        text = _text(server, "server")
        function = (self._dll.StunProbeForNATType if _classic_format(format) is Format.EXTENDED
                    else self._dll.StunProbeForNATTypeV1)
        result = function(text)
        if result == -1:
            raise UnresolvedServer(f"server {server!r} does not resolve or is malformed")
        return NatType(result)

    def mapped_address(self, server: str, *, local_address: str = "", local_port: int = 0,
                       server_port: int = 0, format: Format = Format.CLASSIC) -> Endpoint:
        """The public endpoint that server sees for local_address:local_port ("" is
        every local address, port 0 a random port in 16384-32767). A non-zero
        server_port replaces the port of the server text (default 3478 in both
        formats; a port is 1024-65534). Up to three binding requests go out within
        0.3 s, and the first answer that decodes with a MAPPED-ADDRESS within 3 s
        is taken. Raises NatprobeError when the server text does not resolve, the
        local endpoint cannot be bound, or no answer comes; ServerUnreachable (a
        NatprobeError) when the platform reports the server unreachable.

        The query runs on a socket of the binding's own through the library's
        exchange exports (SendStunPackage, StunGetMessage, ParseStunPackage),
        because StunSendStunPackage cannot tell an answer from silence when the
        caller names a port: it then reports the local endpoint either way."""
        wire = _classic_format(format)
        target = _server_with_port(_checked_text(server, "server"), _port(server_port, "server_port"))
        local = _checked_text(local_address, "local_address") or "0.0.0.0"
        wanted = _port(local_port, "local_port")
        with self._bound_socket(local, wanted) as sock:
            found = self._exchange(sock, target, wire, MAPPED_SCHEDULE,
                                   MAPPED_WAIT_SECONDS)
        if found is None:
            raise NatprobeError(f"no answer from server {server!r} within "
                                f"{MAPPED_WAIT_SECONDS:g} s")
        return found

    def check_reachable(self, server: str, format: Format = Format.CLASSIC,
                        schedule: Sequence[float] = (0.0, 0.1), wait: float = 0.25) -> bool:
        """Sends binding requests to server (its default port that of the probe:
        3478, 4000 in the extended format) from a random port, at the times of
        schedule, and waits until wait seconds after the first. True when an
        answer came, False for silence. Raises ServerUnreachable when the
        platform reports the server unreachable, NatprobeError when the server
        text does not resolve. What the natprobe command asks before its probe,
        whose own sockets do not hear such reports."""
        wire = _classic_format(format)
        target = _checked_text(server, "server")
        with self._bound_socket("0.0.0.0", 0) as sock:
            return self._exchange(sock, target, wire, schedule, wait) is not None

    def _bound_socket(self, address: str, port: int) -> socket.socket:
        """A UDP socket on address:port, or on a random port of the library's
        generator (drawn again while the port is taken) for port 0."""
        draws = 1 if port else LOCAL_PORT_DRAWS
        for _ in range(draws):
            chosen = port or self.random_port()
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                if _IP_RECVERR is not None:
                    sock.setsockopt(socket.IPPROTO_IP, _IP_RECVERR, 1)
                sock.bind((address, chosen))
                # The exchange waits in select; a receive that finds nothing after
                # all (an error report taken instead of a datagram) must then fail
                # with EAGAIN rather than block the caller for good.
                sock.setblocking(False)
                return sock
            except OSError as error:
                sock.close()
                if port or error.errno != errno.EADDRINUSE:
                    raise NatprobeError(f"cannot bind the local endpoint {address}:{chosen}: "
                                        f"{error.strerror or error}") from None
        raise NatprobeError(f"cannot bind a random local port on {address}: "
                            f"{LOCAL_PORT_DRAWS} ports drawn were all taken")

    def _exchange(self, sock: socket.socket, target: str, wire: Format,
                  schedule: Sequence[float], wait: float) -> Optional[Endpoint]:
        """The binding exchange on sock: a request at each time of schedule, until
        an answer decodes with a MAPPED-ADDRESS or wait seconds have passed."""
        extended = wire is Format.EXTENDED
        send = self._dll.SendStunPackage if extended else self._dll.SendStunPackageV1
        parse = self._dll.ParseStunPackage if extended else self._dll.ParseStunPackageV1
        text = target.encode("utf-8")
        handle = sock.fileno()
        started = time.monotonic()
        due = list(schedule)
        buffer = ctypes.create_string_buffer(_DATAGRAM_BUFFER)
        address = ctypes.create_string_buffer(_ADDRESS_TEXT)
        port = ctypes.c_int(0)
        while True:
            elapsed = time.monotonic() - started
            while due and due[0] <= elapsed:
                due.pop(0)
                if send(handle, text) != 0:
                    raise UnresolvedServer(f"server {target!r} does not resolve or is malformed")
            until = min(due[0] if due else wait, wait)
            if elapsed >= wait:
                return None
            readable, _, _ = select.select([sock], [], [], max(0.0, until - elapsed))
            if not readable:
                continue
            pending = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if pending:
                reason = _UNREACHABLE_REASONS.get(pending, os.strerror(pending))
                raise ServerUnreachable(f"server {target} cannot be reached: {reason}")
            count = self._dll.StunGetMessage(handle, buffer, None, None)
            if count <= 0:
                continue  # an empty or oversized datagram, or nothing to receive after all
            if parse(buffer.raw[:count], count, address, ctypes.byref(port)) == 1 and port.value:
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
                   server_port: int = 0, format: Format = Format.MODERN,
                   **options) -> Endpoint:
    """The public endpoint that server sees for local_address:local_port. In the
    modern format (RFC 8489, the default) Discovery.mapped_address on the default
    discovery library, which takes IPv6 too and the options family, sock,
    budget_ms and cancel; in the classic and extended formats
    Library.mapped_address on the default classic library, as before."""
    if Format(format) is Format.MODERN:
        from ._discovery import load_discovery
        return load_discovery().mapped_address(server, local_address=local_address,
                                               local_port=local_port, server_port=server_port,
                                               **options)
    if options:
        raise TypeError(f"the {Format(format).value} format takes no {', '.join(options)}")
    return load().mapped_address(server, local_address=local_address, local_port=local_port,
                                 server_port=server_port, format=format)


def random_port() -> int:
    """Library.random_port on the default library."""
    return load().random_port()
