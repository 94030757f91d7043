"""The discovery library (libnatprobe-discovery.so.1, natprobe-discovery.dll):
the modern mapped-address query, NAT behaviour discovery and sans-IO sessions,
as typed Python calls over natprobe_discovery.h through ctypes."""
from __future__ import annotations

import ctypes
import dataclasses
import ipaddress
import os
import socket
import sys
import threading
import time
from typing import Callable, NamedTuple, Optional, Sequence, Tuple, Union

from ._library import (
    Endpoint,
    Format,
    LibraryNotFound,
    NatprobeError,
    NatType,
    PathLike,
    ServerUnreachable,
    UnresolvedServer,
    _port,
    _text,
    load_library,
)

#: The environment variable that names the discovery library file, before any search.
DISCOVERY_LIBRARY_VARIABLE = "NATPROBE_DISCOVERY_LIBRARY"

#: The default server port, and the range of ports a server text may name (the
#: natprobe command's rule: below 1024 are other services, 65535 has no PORT+1).
DEFAULT_PORT = 3478
LOWEST_SERVER_PORT, HIGHEST_SERVER_PORT = 1024, 65534


class MalformedServer(UnresolvedServer, ValueError):
    """The server text is malformed: a port out of range, a mistyped address."""


class Cancelled(NatprobeError):
    """The call's Cancel was triggered, or the session was cancelled."""


class ServerError(NatprobeError):
    """The server answered the query with an error response."""

    def __init__(self, message: str, code: int, reason: str) -> None:
        super().__init__(message)
        self.code = code
        self.reason = reason


# ---------------------------------------------------------------------------
# The header's types, field for field (natprobe_discovery.h)

_u8, _u16, _u32, _u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64
_MAX_SOCKETS = 64
_MAX_TEXT = 764
_BEHAVIOR_TESTS = 7


class _Endpoint(ctypes.Structure):
    _fields_ = [("family", _u8), ("address", _u8 * 16), ("port", _u16)]


class _Progress(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("job", _u32), ("elapsed_ms", _u32),
                ("tests_decided", _u32), ("tests_running", _u32), ("test_states", _u8 * 8),
                ("lifetime_idle_ms", _u32), ("lifetime_max_ms", _u32),
                ("lifetime_alive_ms", _u32), ("lifetime_dead_ms", _u32)]


_LocalAddressFn = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Endpoint))
_ProgressFn = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_Progress))


class _Config(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("job", _u32), ("server", _Endpoint), ("format", _u32),
                ("budget_ms", _u32), ("lifetime_max_ms", _u32), ("round_trip_us", _u32),
                ("local", _Endpoint), ("host_socket", ctypes.c_ssize_t),
                ("progress", _ProgressFn), ("progress_context", ctypes.c_void_p),
                ("socket_count", _u32), ("sockets", _Endpoint * _MAX_SOCKETS),
                ("is_local_address", _LocalAddressFn), ("is_local_context", ctypes.c_void_p),
                ("skip_hairpin", _u32)]


class _Failure(ctypes.Structure):
    _fields_ = [("kind", _u32), ("peer", _Endpoint), ("platform_error", ctypes.c_int32),
                ("on_send", _u32)]


class _MappedResult(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("end", _u32), ("format", _u32), ("server", _Endpoint),
                ("requested_local", _Endpoint), ("local", _Endpoint), ("requests_sent", _u32),
                ("answered_from", _Endpoint), ("mapped", _Endpoint), ("mapped_from", _u32),
                ("other_family_mapped", _Endpoint), ("error_code", _u32),
                ("error_reason", ctypes.c_char * _MAX_TEXT), ("error_reason_length", _u32),
                ("unknown_attributes", _u16 * 16), ("unknown_attribute_count", _u32),
                ("software", ctypes.c_char * _MAX_TEXT), ("software_length", _u32),
                ("failure", _Failure), ("ignored_datagrams", _u32), ("echoed_requests", _u32),
                ("elapsed_ms", _u32)]


class _TestRecord(ctypes.Structure):
    _fields_ = [("state", _u32), ("destination", _Endpoint), ("requests_sent", _u32),
                ("answered_from", _Endpoint), ("mapped", _Endpoint), ("round_trip_us", _u32),
                ("decided_at_ms", _u32), ("server_limit", _u32), ("error_code", _u32)]


class _LifetimeResult(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("end", _u32), ("measured", _u32), ("alive_ms", _u32),
                ("dead_ms", _u32), ("server_limit", _u32), ("response_port_ignored", _u32),
                ("probes", _u32), ("max_ms", _u32), ("elapsed_ms", _u32),
                ("budget_reached", _u32)]


class _BehaviorResult(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("end", _u32), ("server", _Endpoint),
                ("mapping_local", _Endpoint), ("filtering_local", _Endpoint),
                ("other_address", _Endpoint), ("other_address_from", _u32),
                ("server_limit", _u32), ("tests", _TestRecord * _BEHAVIOR_TESTS),
                ("round_trip_us", _u32), ("udp_answered", _u32), ("nat_present", _u32),
                ("mapping", _u32), ("filtering", _u32), ("hairpinning", _u32),
                ("port_preservation", _u32), ("public_endpoints", _Endpoint * 4),
                ("public_endpoint_count", _u32), ("classic_type", _u32),
                ("lifetime_asked", _u32), ("lifetime", _LifetimeResult), ("failure", _Failure),
                ("elapsed_ms", _u32), ("budget_ms", _u32), ("stray_datagrams", _u32),
                ("origin_mismatches", _u32), ("echoed_requests", _u32)]


class _Cancel(ctypes.Structure):
    _fields_ = [("opaque", _u64 * 2)]


class _Action(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("kind", _u32), ("wake_at_us", _u64), ("socket", _u32),
                ("destination", _Endpoint), ("bytes", ctypes.POINTER(_u8)),
                ("length", ctypes.c_size_t)]


# The punch (the header's last section).
_KEY_SIZE, _MAX_CANDIDATE_BYTES = 32, 256


class _KeySet(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("id", _u8 * 16), ("server_key", _u8 * _KEY_SIZE),
                ("peer_key", _u8 * _KEY_SIZE)]


class _Candidate(ctypes.Structure):
    _fields_ = [("kind", _u32), ("endpoint", _Endpoint)]


class _PunchConfig(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("role", _u32), ("peer_key", _u8 * _KEY_SIZE),
                ("local", _Endpoint), ("own_candidates", _u8 * _MAX_CANDIDATE_BYTES),
                ("own_candidates_length", _u32),
                ("peer_candidates", _u8 * _MAX_CANDIDATE_BYTES),
                ("peer_candidates_length", _u32), ("peer_source", _Endpoint),
                ("budget_ms", _u32)]


class _PunchReport(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("end", _u32), ("local_kind", _u32), ("local", _Endpoint),
                ("remote_kind", _u32), ("remote", _Endpoint), ("round_trip_us", _u32),
                ("first_success_ms", _u32), ("elapsed_ms", _u32), ("pairs", _u32),
                ("peer_reflexive", _u32), ("checks_sent", _u32), ("checks_answered", _u32),
                ("requests_answered", _u32), ("peer_heard", _u32), ("refused_replays", _u32),
                ("ignored", _u32)]


#: The structs of the header by their C names, for the layout test.
STRUCTS = {"natprobe_endpoint": _Endpoint, "natprobe_progress": _Progress,
           "natprobe_config": _Config, "natprobe_failure": _Failure,
           "natprobe_mapped_result": _MappedResult, "natprobe_test_record": _TestRecord,
           "natprobe_lifetime_result": _LifetimeResult,
           "natprobe_behavior_result": _BehaviorResult, "natprobe_cancel": _Cancel,
           "natprobe_action": _Action, "natprobe_rendezvous_key_set": _KeySet,
           "natprobe_candidate": _Candidate, "natprobe_punch_config": _PunchConfig,
           "natprobe_punch_report": _PunchReport}

# Codes of the header.
_OK, _E_BUFFER_TOO_SMALL, _E_NOT_OURS = 0, 3, 5
_E_CANCELLED, _E_NO_ANSWER, _E_UNREACHABLE, _E_SERVER_ERROR = 7, 8, 9, 12
_JOBS = {"mapped": 1, "behavior": 2, "lifetime": 3}
_FORMATS = {Format.MODERN: 0, Format.CLASSIC: 1, Format.EXTENDED: 2}
_ACTION_SEND, _ACTION_WAIT, _ACTION_DONE = 1, 2, 3
_FAMILY_NONE, _FAMILY_IPV4, _FAMILY_IPV6 = 0, 4, 6

#: The words of the natprobe command's JSON, by the header's codes.
ENDS = ("completed", "budget", "no-answer", "unreachable", "bind-failed", "local-failure",
        "cancelled", "error-response", "unusable-answer", "not-sent")
MAPPINGS = ("unknown", "cannot-tell", "none", "endpoint-independent", "address-dependent",
            "address-and-port-dependent")
FILTERINGS = ("unknown", "cannot-tell", "endpoint-independent", "address-dependent",
              "address-and-port-dependent")
TRISTATES = ("unknown", "no", "yes", "not-tested")  # not-tested: hairpinning only
LIMITS = (None, "no-other-address", "other-address-not-usable", "change-request-ignored",
          "wrong-socket", "error-response")
TEST_KEYS = ("mapping-1", "mapping-2", "mapping-3", "filtering-1", "filtering-2", "filtering-3",
             "hairpin")
TEST_STATES = ("not-run", "running", "answered", "silent", "unsupported", "cut")
FAILURES = (None, "port-unreachable", "host-unreachable", "network-unreachable", "prohibited",
            "other")
_FAILURE_TEXT = {"port-unreachable": "port unreachable (nothing listens on that port)",
                 "host-unreachable": "host unreachable", "network-unreachable": "no route to it",
                 "prohibited": "administratively prohibited", "other": "reported unreachable"}


def _word(words: Sequence, code: int, fallback: str = "unknown"):
    return words[code] if 0 <= code < len(words) else fallback


# ---------------------------------------------------------------------------
# Endpoints

EndpointLike = Union[Endpoint, Tuple]


def _to_c(endpoint: Optional[EndpointLike]) -> _Endpoint:
    """An Endpoint or a socket address tuple ((host, port) or IPv6's four-tuple)
    as the header's endpoint; None is no endpoint."""
    c = _Endpoint()
    if endpoint is None:
        return c
    address = ipaddress.ip_address(endpoint[0].split("%", 1)[0])
    c.family = _FAMILY_IPV4 if address.version == 4 else _FAMILY_IPV6
    packed = address.packed
    c.address[:len(packed)] = list(packed)
    c.port = _port(int(endpoint[1]), "port")
    return c


def _server_text(c: ctypes.Structure, field: str) -> str:
    """A server's text by its length: reading the char array stops at its first
    zero byte, and a server may send zero bytes inside."""
    length = min(getattr(c, field + "_length"), _MAX_TEXT - 1)
    at = ctypes.addressof(c) + getattr(type(c), field).offset
    return ctypes.string_at(at, length).decode("utf-8", "replace")


def _from_c(c: _Endpoint) -> Optional[Endpoint]:
    if c.family == _FAMILY_IPV4:
        return Endpoint(str(ipaddress.IPv4Address(bytes(c.address[:4]))), c.port)
    if c.family == _FAMILY_IPV6:
        return Endpoint(str(ipaddress.IPv6Address(bytes(c.address))), c.port)
    return None


def _split_server(text: str) -> Tuple[str, Optional[int]]:
    """HOST, HOST:PORT, an IPv6 address bare or in brackets, [V6]:PORT."""
    if text.startswith("["):
        host, bracket, rest = text[1:].partition("]")
        if not bracket or (rest and not rest.startswith(":")):
            raise MalformedServer(f"server {text!r} is malformed")
        port = rest[1:] if rest else None
    elif text.count(":") > 1:
        host, port = text, None
    else:
        host, colon, port = text.partition(":")
        port = port if colon else None
    if not host:
        raise MalformedServer(f"server {text!r} has no host part")
    if port is None:
        return host, None
    if not (port.isdigit() and len(port) <= 5
            and LOWEST_SERVER_PORT <= int(port) <= HIGHEST_SERVER_PORT):
        raise MalformedServer(f"server {text!r}: the port must be {LOWEST_SERVER_PORT}-"
                               f"{HIGHEST_SERVER_PORT}")
    return host, int(port)


def resolve_server(server: str, server_port: int = 0, family: Optional[int] = None) -> Endpoint:
    """The endpoint of a server text: an address literal as it is, a name looked up
    with getaddrinfo (the first address of family 4 or 6, or of either). The port
    is the text's, else server_port, else 3478; a port must be 1024-65534. Raises
    UnresolvedServer for a name that does not resolve, and its MalformedServer
    for a text that is wrong as written."""
    host, port = _split_server(_text(server, "server").decode("utf-8"))
    wanted = _port(server_port, "server_port")
    if wanted:
        port = wanted
    port = port or DEFAULT_PORT
    if not LOWEST_SERVER_PORT <= port <= HIGHEST_SERVER_PORT:
        raise MalformedServer(f"server port {port} is out of range "
                               f"({LOWEST_SERVER_PORT}-{HIGHEST_SERVER_PORT})")
    if family not in (None, 4, 6):
        raise ValueError(f"family {family!r} is not 4, 6 or None")
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        # A last label that begins with a digit is a mistyped address, not a name
        # (127.1 would otherwise reach 127.0.0.1 through inet_aton's shorthand).
        if host.rstrip(".").rsplit(".", 1)[-1][:1].isdigit():
            raise MalformedServer(f"server {host!r} is not a host name or address") from None
        wanted_family = {None: socket.AF_UNSPEC, 4: socket.AF_INET, 6: socket.AF_INET6}[family]
        try:
            found = socket.getaddrinfo(host, port, wanted_family, socket.SOCK_DGRAM)
        except (socket.gaierror, UnicodeError):
            raise UnresolvedServer(f"cannot resolve server {host!r}") from None
        return Endpoint(found[0][4][0], port)
    if family is not None and address.version != family:
        raise MalformedServer(f"server {host} is not an IPv{family} address")
    return Endpoint(str(address), port)


def _is_local_address(endpoint: Endpoint) -> bool:
    """The address is this host's own when a socket can be bound to it."""
    kind = socket.AF_INET6 if ":" in endpoint.address else socket.AF_INET
    try:
        with socket.socket(kind, socket.SOCK_DGRAM) as probe:
            probe.bind((endpoint.address, 0))
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Results


@dataclasses.dataclass(frozen=True)
class Failure:
    """What the platform reported about the server."""

    kind: Optional[str]  #: port-unreachable, host-unreachable, network-unreachable, ...
    peer: Optional[Endpoint]
    platform_error: int
    on_send: bool

    @classmethod
    def _of(cls, c: _Failure) -> Optional["Failure"]:
        kind = _word(FAILURES, c.kind, "other")
        return None if kind is None else cls(kind, _from_c(c.peer), c.platform_error,
                                             bool(c.on_send))


@dataclasses.dataclass(frozen=True)
class TestRecord:
    """One behaviour test: where its requests went and what came back."""

    key: str  #: mapping-1 .. filtering-3, hairpin (as in the command's JSON)
    state: str  #: not-run, running, answered, silent, unsupported, cut
    destination: Optional[Endpoint]
    requests_sent: int
    answered_from: Optional[Endpoint]
    mapped: Optional[Endpoint]
    round_trip_ms: Optional[float]
    decided_at_ms: int
    server_limit: Optional[str]
    error_code: int


@dataclasses.dataclass(frozen=True)
class Lifetime:
    """The binding lifetime test: the longest idle time a binding survived and the
    shortest it did not (milliseconds; 0: none)."""

    end: str
    measured: bool
    alive_ms: int
    dead_ms: int
    server_limit: Optional[str]
    response_port_ignored: bool
    probes: int
    max_ms: int
    elapsed_ms: int

    @classmethod
    def _of(cls, c: _LifetimeResult) -> "Lifetime":
        return cls(_word(ENDS, c.end), bool(c.measured), c.alive_ms, c.dead_ms,
                   _word(LIMITS, c.server_limit, None), bool(c.response_port_ignored), c.probes,
                   c.max_ms, c.elapsed_ms)


@dataclasses.dataclass(frozen=True)
class Behavior:
    """The findings of behaviour discovery, in the words of `natprobe behavior
    --json` ("findings"), with the record of every test."""

    end: str  #: completed, budget, no-answer, unreachable, ... (how the run ended)
    udp: str  #: open, blocked, unknown
    nat_present: str  #: yes, no, unknown
    mapping: str  #: none, endpoint-independent, address-dependent, ..., cannot-tell, unknown
    filtering: str  #: endpoint-independent, address-dependent, ..., cannot-tell, unknown
    hairpinning: str  #: yes, no, unknown, not-tested (hairpin=False)
    port_preservation: str  #: yes, no, unknown
    public_address: Optional[str]  #: the address of the first answer's mapped endpoint
    public_endpoints: Tuple[Endpoint, ...]
    classic_type: Optional[NatType]  #: the classic NAT type the findings imply
    server: Optional[Endpoint]
    other_address: Optional[Endpoint]
    server_limit: Optional[str]  #: the first reason the server could not run a test
    mapping_local: Optional[Endpoint]
    filtering_local: Optional[Endpoint]
    tests: Tuple[TestRecord, ...]
    round_trip_ms: Optional[float]
    lifetime: Optional[Lifetime]
    failure: Optional[Failure]
    elapsed_ms: int
    budget_ms: int
    stray_datagrams: int
    origin_mismatches: int
    echoed_requests: int
    _raw: bytes = dataclasses.field(repr=False, compare=False, default=b"")
    _library: Optional["Discovery"] = dataclasses.field(repr=False, compare=False, default=None)

    @property
    def findings(self) -> dict:
        """The findings as the command's JSON names them (its "findings" object)."""
        return {"udp": self.udp, "natPresent": self.nat_present, "mapping": self.mapping,
                "filtering": self.filtering, "hairpinning": self.hairpinning,
                "portPreservation": self.port_preservation,
                "publicAddress": self.public_address or "unknown"}

    def json(self) -> str:
        """The library's JSON document, the one `natprobe behavior --json` prints."""
        assert self._library is not None
        raw = _BehaviorResult.from_buffer_copy(self._raw)
        return self._library._render(self._library._dll.natprobe_behavior_json, raw)

    def text(self) -> str:
        """The library's text report, the one `natprobe behavior` prints."""
        assert self._library is not None
        raw = _BehaviorResult.from_buffer_copy(self._raw)
        return self._library._render(self._library._dll.natprobe_behavior_text, raw)

    @classmethod
    def _of(cls, c: _BehaviorResult, library: "Discovery") -> "Behavior":
        first = c.tests[0]
        blocked = (_word(TEST_STATES, first.state) == "silent" and c.origin_mismatches == 0
                   and c.echoed_requests == 0)
        tests = tuple(
            TestRecord(TEST_KEYS[i], _word(TEST_STATES, t.state), _from_c(t.destination),
                       t.requests_sent, _from_c(t.answered_from),
                       _from_c(t.mapped) if t.state == 2 and i != 6 else None,
                       t.round_trip_us / 1000.0 if t.state == 2 else None, t.decided_at_ms,
                       _word(LIMITS, t.server_limit, None) if t.state == 4 else None,
                       t.error_code)
            for i, t in enumerate(c.tests))
        mapped = _from_c(first.mapped) if c.udp_answered else None
        try:
            classic = NatType(c.classic_type) if c.classic_type else None
        except ValueError:
            classic = None
        return cls(
            end=_word(ENDS, c.end), udp="open" if c.udp_answered else
            "blocked" if blocked else "unknown",
            nat_present=_word(TRISTATES, c.nat_present), mapping=_word(MAPPINGS, c.mapping),
            filtering=_word(FILTERINGS, c.filtering), hairpinning=_word(TRISTATES, c.hairpinning),
            port_preservation=_word(TRISTATES, c.port_preservation),
            public_address=mapped.address if mapped else None,
            public_endpoints=tuple(e for e in (_from_c(c.public_endpoints[i]) for i in
                                               range(min(c.public_endpoint_count, 4))) if e),
            classic_type=classic, server=_from_c(c.server), other_address=_from_c(c.other_address),
            server_limit=_word(LIMITS, c.server_limit, None), mapping_local=_from_c(c.mapping_local),
            filtering_local=_from_c(c.filtering_local), tests=tests,
            round_trip_ms=c.round_trip_us / 1000.0 if c.round_trip_us else None,
            lifetime=Lifetime._of(c.lifetime) if c.lifetime_asked else None,
            failure=Failure._of(c.failure), elapsed_ms=c.elapsed_ms, budget_ms=c.budget_ms,
            stray_datagrams=c.stray_datagrams, origin_mismatches=c.origin_mismatches,
            echoed_requests=c.echoed_requests, _raw=bytes(c), _library=library)


@dataclasses.dataclass(frozen=True)
class Mapped:
    """The result of a mapped-address query."""

    end: str  #: completed, no-answer, unreachable, error-response, ...
    format: Format
    server: Optional[Endpoint]
    local: Optional[Endpoint]  #: as bound, the port read back
    mapped: Optional[Endpoint]  #: the public endpoint (None: none)
    mapped_from: Optional[str]  #: XOR-MAPPED-ADDRESS or MAPPED-ADDRESS
    answered_from: Optional[Endpoint]
    other_family_mapped: Optional[Endpoint]
    requests_sent: int
    error_code: int
    error_reason: str
    unknown_attributes: Tuple[int, ...]
    software: str
    failure: Optional[Failure]
    ignored_datagrams: int
    echoed_requests: int
    elapsed_ms: int

    @classmethod
    def _of(cls, c: _MappedResult) -> "Mapped":
        formats = {code: wire for wire, code in _FORMATS.items()}
        return cls(_word(ENDS, c.end), formats.get(c.format, Format.MODERN), _from_c(c.server),
                   _from_c(c.local), _from_c(c.mapped),
                   {1: "XOR-MAPPED-ADDRESS", 2: "MAPPED-ADDRESS"}.get(c.mapped_from),
                   _from_c(c.answered_from), _from_c(c.other_family_mapped), c.requests_sent,
                   c.error_code, _server_text(c, "error_reason"),
                   tuple(c.unknown_attributes[:min(c.unknown_attribute_count, 16)]),
                   _server_text(c, "software"), Failure._of(c.failure),
                   c.ignored_datagrams, c.echoed_requests, c.elapsed_ms)


# ---------------------------------------------------------------------------
# Cancelling and the library


class Cancel:
    """A cancel handle for one blocking call at a time: trigger() from any thread
    makes the call raise Cancelled within about 20 ms."""

    def __init__(self, library: Optional["Discovery"] = None) -> None:
        self._library = library or load_discovery()
        self._c = _Cancel()
        self._library._dll.natprobe_cancel_init(ctypes.byref(self._c))

    def trigger(self) -> None:
        self._library._dll.natprobe_cancel_trigger(ctypes.byref(self._c))


def _discovery_names() -> list[str]:
    if sys.platform == "win32":
        return ["natprobe-discovery.dll"]
    if sys.platform == "darwin":
        return ["libnatprobe-discovery.1.dylib", "libnatprobe-discovery.dylib"]
    return ["libnatprobe-discovery.so.1"]


def _unreachable(server: Endpoint, failure: Optional[Failure]) -> str:
    reason = _FAILURE_TEXT.get(failure.kind if failure else "other", "reported unreachable")
    return f"server {server} cannot be reached: {reason}"


def _now_us() -> int:
    return time.monotonic_ns() // 1000


class Discovery:
    """The loaded discovery library.

    path: the library file, or its name for the system's loader. Without one, the
    file named by NATPROBE_DISCOVERY_LIBRARY, else libnatprobe-discovery.so.1
    (natprobe-discovery.dll on Windows) wherever the loader finds it.
    """

    def __init__(self, path: Optional[PathLike] = None) -> None:
        self._dll, self.path = load_library(
            path, DISCOVERY_LIBRARY_VARIABLE, _discovery_names(), "natprobe-discovery",
            "cannot load the natprobe discovery library ({errors}); name the file in "
            f"{DISCOVERY_LIBRARY_VARIABLE} or Discovery(path)")
        self._declare()

    def _declare(self) -> None:
        c_int, c_size, vp = ctypes.c_int, ctypes.c_size_t, ctypes.c_void_p
        P = ctypes.POINTER
        signatures = {
            "natprobe_status_text": ([c_int], ctypes.c_char_p),
            "natprobe_version": ([P(_u32), P(ctypes.c_char_p)], c_int),
            "natprobe_config_init": ([P(_Config), _u32], c_int),
            "natprobe_mapped_result_init": ([P(_MappedResult)], c_int),
            "natprobe_behavior_result_init": ([P(_BehaviorResult)], c_int),
            "natprobe_mapped_json": ([P(_MappedResult), ctypes.c_char_p, c_size, P(c_size)], c_int),
            "natprobe_behavior_json": ([P(_BehaviorResult), ctypes.c_char_p, c_size, P(c_size)],
                                       c_int),
            "natprobe_mapped_text": ([P(_MappedResult), ctypes.c_char_p, c_size, P(c_size)], c_int),
            "natprobe_behavior_text": ([P(_BehaviorResult), ctypes.c_char_p, c_size, P(c_size)],
                                       c_int),
            "natprobe_cancel_init": ([P(_Cancel)], c_int),
            "natprobe_cancel_trigger": ([P(_Cancel)], c_int),
            "natprobe_mapped_query": ([P(_Config), P(_Cancel), P(_MappedResult)], c_int),
            "natprobe_behavior_discover": ([P(_Config), P(_Cancel), P(_BehaviorResult)], c_int),
            "natprobe_session_size": ([_u32], c_size),
            "natprobe_session_init": ([vp, c_size, P(_Config), _u64, P(vp)], c_int),
            "natprobe_session_poll": ([vp, _u64, P(_Action)], c_int),
            "natprobe_session_sent": ([vp, _u64, c_int], c_int),
            "natprobe_session_owns": ([vp, ctypes.c_char_p, c_size, P(c_int)], c_int),
            "natprobe_session_receive": ([vp, _u64, _u32, P(_Endpoint), ctypes.c_char_p, c_size],
                                         c_int),
            "natprobe_session_cancel": ([vp, _u64], c_int),
            "natprobe_session_mapped_result": ([vp, P(_MappedResult)], c_int),
            "natprobe_session_behavior_result": ([vp, P(_BehaviorResult)], c_int),
            "natprobe_rendezvous_code_make": ([ctypes.c_char_p, c_size], c_int),
            "natprobe_rendezvous_code_normalize": ([ctypes.c_char_p, ctypes.c_char_p, c_size],
                                                   c_int),
            "natprobe_rendezvous_keys": ([ctypes.c_char_p, P(_KeySet)], c_int),
            "natprobe_candidates_write": ([_u32, ctypes.c_char_p, P(_Candidate), _u32,
                                           ctypes.c_char_p, c_size, P(c_size)], c_int),
            "natprobe_punch_config_init": ([P(_PunchConfig), _u32], c_int),
            "natprobe_punch_report_init": ([P(_PunchReport)], c_int),
            "natprobe_punch_session_init": ([vp, c_size, P(_PunchConfig), _u64, P(vp)], c_int),
            "natprobe_punch_result": ([vp, P(_PunchReport)], c_int),
        }
        for name, (arguments, result) in signatures.items():
            function = getattr(self._dll, name)
            function.argtypes = arguments
            function.restype = result

    def status_text(self, status: int) -> str:
        return self._dll.natprobe_status_text(status).decode("utf-8", "replace")

    def version(self) -> str:
        """The library's version text, e.g. "1.0.0"."""
        number, text = _u32(0), ctypes.c_char_p()
        self._check(self._dll.natprobe_version(ctypes.byref(number), ctypes.byref(text)))
        return (text.value or b"").decode("ascii")

    def _check(self, status: int) -> None:
        if status != _OK:
            raise NatprobeError(self.status_text(status))

    def _render(self, function, result) -> str:
        size = 16384
        for _ in range(2):
            buffer = ctypes.create_string_buffer(size)
            written = ctypes.c_size_t(0)
            status = function(ctypes.byref(result), buffer, size, ctypes.byref(written))
            if status == _E_BUFFER_TOO_SMALL:
                size = written.value + 1
                continue
            self._check(status)
            return buffer.value.decode("utf-8")
        raise NatprobeError("the report does not fit")

    def _config(self, job: str, server: Endpoint, *, local_address: str, local_port: int,
                sock: Optional[socket.socket], budget_ms: int, lifetime_max_ms: int,
                wire: Format) -> _Config:
        config = _Config()
        self._check(self._dll.natprobe_config_init(ctypes.byref(config), _JOBS[job]))
        config.server = _to_c(server)
        config.format = _FORMATS[Format(wire)]
        config.budget_ms = _count(budget_ms, "budget_ms")
        config.lifetime_max_ms = _count(lifetime_max_ms, "lifetime_max_ms")
        local_port = _port(local_port, "local_port")
        if local_address:
            try:
                config.local = _to_c((local_address, local_port))
            except ValueError:
                raise ValueError(f"local_address {local_address!r} is not an IP address") from None
        elif local_port:
            wildcard = "::" if ":" in server.address else "0.0.0.0"
            config.local = _to_c((wildcard, local_port))
        if sock is not None:
            config.host_socket = sock.fileno()
        return config

    def behavior(self, server: str, *, server_port: int = 0, family: Optional[int] = None,
                 local_address: str = "", local_port: int = 0,
                 sock: Optional[socket.socket] = None, budget_ms: int = 0,
                 lifetime_max_ms: int = 0, cancel: Optional[Cancel] = None,
                 hairpin: bool = True) -> Behavior:
        """Runs NAT behaviour discovery against server (a name or an address, with
        or without a port; default 3478) and returns its findings.

        The mapping socket is bound to local_address:local_port (default: every
        address of the server's family, a port the system chooses), or is sock, a
        bound UDP socket of the caller's, used as it is and not closed. budget_ms
        bounds the run (0: the library's default, 3 s); lifetime_max_ms above 0
        runs the binding lifetime test too, up to that idle time. hairpin=False
        sends nothing to this host's own public endpoint (some firewalls take that
        for an attack): hairpinning is then "not-tested", every other finding the same.

        An unanswered run is a result (udp "blocked"), not an error. Raises
        UnresolvedServer for a server text that does not resolve,
        ServerUnreachable when the platform reports the server unreachable,
        Cancelled, and NatprobeError when the sockets cannot be bound or used;
        the exception's result attribute holds what was learnt."""
        target = resolve_server(server, server_port, family)
        config = self._config("behavior", target, local_address=local_address,
                              local_port=local_port, sock=sock, budget_ms=budget_ms,
                              lifetime_max_ms=lifetime_max_ms, wire=Format.MODERN)
        config.skip_hairpin = 0 if hairpin else 1
        raw = _BehaviorResult()
        self._dll.natprobe_behavior_result_init(ctypes.byref(raw))
        status = self._dll.natprobe_behavior_discover(
            ctypes.byref(config), ctypes.byref(cancel._c) if cancel else None, ctypes.byref(raw))
        result = Behavior._of(raw, self)
        if status in (_OK, _E_NO_ANSWER):
            return result
        raise _with_result(self._error(status, target, result.failure), result)

    def _error(self, status: int, server: Endpoint, failure: Optional[Failure]) -> NatprobeError:
        if status == _E_UNREACHABLE:
            return ServerUnreachable(_unreachable(server, failure))
        if status == _E_CANCELLED:
            return Cancelled("cancelled")
        if status == _E_NO_ANSWER:
            return NatprobeError(f"no answer from server {server}")
        return NatprobeError(f"{self.status_text(status)} (server {server})")

    def mapped(self, server: str, *, server_port: int = 0, family: Optional[int] = None,
               local_address: str = "", local_port: int = 0,
               sock: Optional[socket.socket] = None, format: Format = Format.MODERN,
               budget_ms: int = 0, cancel: Optional[Cancel] = None) -> Mapped:
        """The mapped-address query with its whole result, whatever its end: RFC
        8489 by default, classic or extended (IPv4 only) on request. Raises only
        for texts that do not resolve and for a cancelled call."""
        return self._mapped(resolve_server(server, server_port, family),
                            local_address=local_address, local_port=local_port, sock=sock,
                            format=format, budget_ms=budget_ms, cancel=cancel)

    def _mapped(self, target: Endpoint, *, local_address: str, local_port: int,
                sock: Optional[socket.socket], format: Format, budget_ms: int,
                cancel: Optional[Cancel]) -> Mapped:
        config = self._config("mapped", target, local_address=local_address,
                              local_port=local_port, sock=sock, budget_ms=budget_ms,
                              lifetime_max_ms=0, wire=format)
        raw = _MappedResult()
        self._dll.natprobe_mapped_result_init(ctypes.byref(raw))
        status = self._dll.natprobe_mapped_query(
            ctypes.byref(config), ctypes.byref(cancel._c) if cancel else None, ctypes.byref(raw))
        if status == _E_CANCELLED:
            raise Cancelled("cancelled")
        return Mapped._of(raw)

    def mapped_address(self, server: str, *, local_address: str = "", local_port: int = 0,
                       server_port: int = 0, format: Format = Format.MODERN,
                       family: Optional[int] = None, sock: Optional[socket.socket] = None,
                       budget_ms: int = 0, cancel: Optional[Cancel] = None) -> Endpoint:
        """The public endpoint that server sees for the local endpoint (default:
        every address of the server's family, a port the system chooses), in the
        modern format (RFC 8489) unless format says otherwise. Raises
        UnresolvedServer, ServerUnreachable, ServerError (an error response),
        Cancelled, or NatprobeError (no answer, no socket)."""
        target = resolve_server(server, server_port, family)  # looked up once
        result = self._mapped(target, local_address=local_address, local_port=local_port,
                              sock=sock, format=format, budget_ms=budget_ms, cancel=cancel)
        if result.mapped is not None:
            return result.mapped
        if result.end == "error-response":
            raise _with_result(ServerError(f"server {target} answered with error "
                                           f"{result.error_code} {result.error_reason}".rstrip(),
                                           result.error_code, result.error_reason), result)
        if result.end == "unreachable":
            raise _with_result(ServerUnreachable(_unreachable(target, result.failure)), result)
        if result.end == "no-answer":
            raise _with_result(NatprobeError(f"no answer from server {server!r}"), result)
        raise _with_result(NatprobeError(f"the query to {target} ended: {result.end}"), result)

    def session(self, job: str, server: EndpointLike, sockets: Sequence[EndpointLike],
                **options) -> "Session":
        """A Session of this library (see Session)."""
        return Session(job, server, sockets, library=self, **options)


def _count(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= 0xFFFFFFFF:
        raise ValueError(f"{what} {value} is out of range")
    return value


def _with_result(error: NatprobeError, result) -> NatprobeError:
    error.result = result  # type: ignore[attr-defined]
    return error


# ---------------------------------------------------------------------------
# Sessions


class Send(NamedTuple):
    """Send data from the socket of this index to destination, then poll again."""

    socket: int
    destination: Endpoint
    data: bytes


class Wait(NamedTuple):
    """Poll again at wake_at_us (the session's clock), or sooner with a datagram."""

    wake_at_us: int

    def timeout(self, now_us: Optional[int] = None) -> float:
        """Seconds from now until wake_at_us (0 when it is past)."""
        return max(0, self.wake_at_us - (_now_us() if now_us is None else now_us)) / 1e6


class Done(NamedTuple):
    """The result is ready: Session.result()."""


class Session:
    """A sans-IO session: the library's engine on the caller's sockets and clock.

    job: "behavior" (two sockets: 0 the mapping socket, the one the findings are
    about, and 1 a fresh filtering socket) or "mapped" (one socket). server: an
    Endpoint, an address tuple or a numeric text (a session never looks a name
    up: see resolve_server). sockets: the caller's sockets' endpoints as bound
    (socket.getsockname()). Options: format (mapped only), budget_ms,
    is_local_address (a callable(Endpoint) -> bool; default: whether a socket can
    be bound to the address), hairpin (behavior only; False: the hairpin request
    is never sent), now_us.

    Times are microseconds of time.monotonic_ns() // 1000 unless the caller
    passes its own now_us with every call. The caller loops: poll(); on Send,
    send the data and poll again; on Wait, wait for a datagram on any of the
    sockets until its time; feed each datagram that owns() claims to receive();
    on Done, read result(). A session is not thread-safe."""

    def __init__(self, job: str, server: EndpointLike, sockets: Sequence[EndpointLike], *,
                 library: Optional[Discovery] = None, format: Format = Format.MODERN,
                 budget_ms: int = 0,
                 is_local_address: Optional[Callable[[Endpoint], bool]] = _is_local_address,
                 hairpin: bool = True, now_us: Optional[int] = None) -> None:
        if job not in ("behavior", "mapped"):
            raise ValueError(f"job {job!r} is not 'behavior' or 'mapped'")
        self._library = library or load_discovery()
        self.job = job
        dll = self._library._dll
        if isinstance(server, str):
            host, port = _split_server(server)
            server = (host, port or DEFAULT_PORT)
        config = _Config()
        self._library._check(dll.natprobe_config_init(ctypes.byref(config), _JOBS[job]))
        config.server = _to_c(server)
        config.format = _FORMATS[Format(format)]
        config.budget_ms = _count(budget_ms, "budget_ms")
        config.skip_hairpin = 0 if hairpin else 1
        if not 1 <= len(sockets) <= _MAX_SOCKETS:
            raise ValueError(f"{len(sockets)} sockets: a session takes 1 to {_MAX_SOCKETS}")
        config.socket_count = len(sockets)
        for i, bound in enumerate(sockets):
            config.sockets[i] = _to_c(bound)
        if is_local_address is not None:
            def check(_context, address) -> int:
                try:
                    endpoint = _from_c(address.contents)
                    return 1 if endpoint is not None and is_local_address(endpoint) else 0
                except Exception:  # an exception must not cross into the library
                    return 0
            self._check_local = _LocalAddressFn(check)  # kept alive with the session
            config.is_local_address = self._check_local
        size = dll.natprobe_session_size(_JOBS[job])
        self._memory = ctypes.create_string_buffer(size)
        self._handle = ctypes.c_void_p()
        self._action = _Action()
        self._library._check(dll.natprobe_session_init(
            self._memory, size, ctypes.byref(config), _now_us() if now_us is None else now_us,
            ctypes.byref(self._handle)))
        self.done = False

    def poll(self, now_us: Optional[int] = None) -> Union[Send, Wait, Done]:
        """What to do next."""
        self._action.struct_size = ctypes.sizeof(_Action)
        self._library._check(self._library._dll.natprobe_session_poll(
            self._handle, _now_us() if now_us is None else now_us, ctypes.byref(self._action)))
        a = self._action
        if a.kind == _ACTION_SEND:
            data = ctypes.string_at(a.bytes, a.length)  # valid only until the next call
            destination = _from_c(a.destination)
            assert destination is not None
            return Send(a.socket, destination, data)
        if a.kind == _ACTION_WAIT:
            return Wait(a.wake_at_us)
        self.done = True
        return Done()

    def sent(self, accepted: bool, now_us: Optional[int] = None) -> None:
        """After a Send: whether the platform took the whole datagram."""
        self._library._check(self._library._dll.natprobe_session_sent(
            self._handle, _now_us() if now_us is None else now_us, 1 if accepted else 0))

    def owns(self, data: bytes) -> bool:
        """Whether a received datagram is one of this session's answers."""
        owned = ctypes.c_int(0)
        self._library._check(self._library._dll.natprobe_session_owns(
            self._handle, bytes(data), len(data), ctypes.byref(owned)))
        return bool(owned.value)

    def receive(self, socket_index: int, sender: EndpointLike, data: bytes,
                now_us: Optional[int] = None) -> bool:
        """Hands the session a datagram received on its socket of that index; False
        (and nothing changes) when it is not the session's."""
        status = self._library._dll.natprobe_session_receive(
            self._handle, _now_us() if now_us is None else now_us, socket_index,
            ctypes.byref(_to_c(sender)), bytes(data), len(data))
        if status == _E_NOT_OURS:
            return False
        self._library._check(status)
        return True

    def cancel(self, now_us: Optional[int] = None) -> None:
        """Ends the session now: undecided tests are cut, the result is ready."""
        self._library._check(self._library._dll.natprobe_session_cancel(
            self._handle, _now_us() if now_us is None else now_us))
        self.done = True

    def result(self) -> Union[Behavior, Mapped]:
        """The result, once poll() said Done (NatprobeError before)."""
        dll = self._library._dll
        if self.job == "behavior":
            behavior = _BehaviorResult()
            dll.natprobe_behavior_result_init(ctypes.byref(behavior))
            self._library._check(dll.natprobe_session_behavior_result(self._handle,
                                                                      ctypes.byref(behavior)))
            return Behavior._of(behavior, self._library)
        mapped = _MappedResult()
        dll.natprobe_mapped_result_init(ctypes.byref(mapped))
        self._library._check(dll.natprobe_session_mapped_result(self._handle, ctypes.byref(mapped)))
        return Mapped._of(mapped)


_default: Optional[Discovery] = None
_default_lock = threading.Lock()


def load_discovery(path: Optional[PathLike] = None) -> Discovery:
    """The discovery library the module functions use: loaded once, on first use,
    unless a path is given (which replaces it)."""
    global _default
    with _default_lock:
        if path is not None or _default is None:
            _default = Discovery(path)
        return _default


def behavior(server: str, **options) -> Behavior:
    """Discovery.behavior on the default discovery library."""
    return load_discovery().behavior(server, **options)
