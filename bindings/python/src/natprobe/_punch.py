"""The punch: two hosts that share a rendezvous code meet at a reflector run with
--rendezvous and prove a direct UDP path between them, on a socket of the
caller's. The code, its keys, the signed candidate lists and the checks are the
discovery library's (natprobe_discovery.h); the meeting itself is a short
signed exchange with the server, written here in Python (docs/rendezvous.md)."""
from __future__ import annotations

import ctypes
import dataclasses
import hashlib
import hmac
import ipaddress
import os
import select
import socket
import struct
import time
import zlib
from typing import NamedTuple, Optional, Sequence, Tuple, Union

from ._discovery import (
    DEFAULT_PORT,
    ENDS,
    Discovery,
    Done,
    EndpointLike,
    Send,
    Session,
    _Action,
    _Candidate,
    _KeySet,
    _PunchConfig,
    _PunchReport,
    _from_c,
    _now_us,
    _split_server,
    _to_c,
    _word,
    load_discovery,
)
from ._library import Endpoint, NatprobeError, _text

# ---------------------------------------------------------------------------
# The header's constants (natprobe_discovery.h, the punch section; its structs are
# in _discovery with the others)

_JOB_PUNCH = 4
_CODE_SIZE, _CODE_LETTERS, _KEY_SIZE = 12, 10, 32
_MAX_CANDIDATES, _MAX_CANDIDATE_BYTES = 8, 256
_E_INVALID_ARGUMENT = 1

ROLES = ("maker", "taker")
#: The words of the command's JSON for the candidate kinds, by the header's codes.
CANDIDATE_KINDS = ("host", "server-reflexive", "port-mapped", "predicted", "peer-reflexive")


def _dll(library: Optional[Discovery]):
    library = library or load_discovery()
    return library, library._dll


class InvalidCode(NatprobeError, ValueError):
    """The text is not a rendezvous code (ten letters of Crockford's base 32)."""


def _role(role: Union[str, int]) -> int:
    if role in ROLES:
        return ROLES.index(role)
    if role in (0, 1) and not isinstance(role, bool):
        return int(role)
    raise ValueError(f"role {role!r} is not 'maker' or 'taker'")


# ---------------------------------------------------------------------------
# The code and its keys


def make_code(library: Optional[Discovery] = None) -> str:
    """A fresh code from the secure random source, shown as "7KQ2M-X9D4F"."""
    library, dll = _dll(library)
    buffer = ctypes.create_string_buffer(_CODE_SIZE)
    library._check(dll.natprobe_rendezvous_code_make(buffer, _CODE_SIZE))
    return buffer.value.decode("ascii")


def normalize_code(typed: str, library: Optional[Discovery] = None) -> str:
    """The canonical ten letters of what a person typed (any case, with or without
    the dash; I and L read as 1, O as 0). Raises InvalidCode when it is not a code."""
    library, dll = _dll(library)
    buffer = ctypes.create_string_buffer(_CODE_LETTERS + 1)
    status = dll.natprobe_rendezvous_code_normalize(_text(typed, "code"), buffer, len(buffer))
    if status == _E_INVALID_ARGUMENT:
        raise InvalidCode(f"{typed!r} is not a rendezvous code")
    library._check(status)
    return buffer.value.decode("ascii")


class RendezvousKeys(NamedTuple):
    """The keys of a code: the ID the server files the meeting under, the key that
    signs what a host and the server exchange, and the one that signs what the
    two hosts exchange (never sent)."""

    id: bytes
    server_key: bytes
    peer_key: bytes


def rendezvous_keys(code: str, library: Optional[Discovery] = None) -> RendezvousKeys:
    """The keys of code as typed. Raises InvalidCode when it is not a code."""
    normalize_code(code, library)  # the library's refusal, in words
    library, dll = _dll(library)
    keys = _KeySet()
    keys.struct_size = ctypes.sizeof(_KeySet)
    library._check(dll.natprobe_rendezvous_keys(_text(code, "code"), ctypes.byref(keys)))
    return RendezvousKeys(bytes(keys.id), bytes(keys.server_key), bytes(keys.peer_key))


class Candidate(NamedTuple):
    """An endpoint this host may be reached at, and where it comes from."""

    kind: str  #: host, server-reflexive, port-mapped, predicted (peer-reflexive: learnt only)
    endpoint: Endpoint


def write_candidates(role: Union[str, int], peer_key: bytes, candidates: Sequence[Candidate],
                     library: Optional[Discovery] = None) -> bytes:
    """This host's candidates as the signed list the rendezvous carries, with a
    fresh session nonce (so the same bytes must go to the server and into the
    punch: write the list once per meeting)."""
    library, dll = _dll(library)
    if len(peer_key) != _KEY_SIZE:
        raise ValueError(f"peer_key has {len(peer_key)} bytes, not {_KEY_SIZE}")
    if len(candidates) > _MAX_CANDIDATES:
        raise ValueError(f"{len(candidates)} candidates: a list holds at most {_MAX_CANDIDATES}")
    array = (_Candidate * max(1, len(candidates)))()
    for i, (kind, endpoint) in enumerate(candidates):
        if kind not in CANDIDATE_KINDS[:4]:
            raise ValueError(f"candidate kind {kind!r} is not one of {CANDIDATE_KINDS[:4]}")
        array[i].kind = CANDIDATE_KINDS.index(kind)
        array[i].endpoint = _to_c(endpoint)
    buffer = ctypes.create_string_buffer(_MAX_CANDIDATE_BYTES)
    written = ctypes.c_size_t(0)
    status = dll.natprobe_candidates_write(_role(role), bytes(peer_key), array, len(candidates),
                                           buffer, _MAX_CANDIDATE_BYTES, ctypes.byref(written))
    if status == _E_INVALID_ARGUMENT:
        raise ValueError("a candidate has port 0, or a wildcard or multicast address")
    library._check(status)
    return buffer.raw[:written.value]


# ---------------------------------------------------------------------------
# The meeting (docs/rendezvous.md)

_MAGIC = 0x2112A442
_REQUEST, _SUCCESS, _ERROR = 0x0241, 0x0341, 0x0351  # method 0x0A1 in its three classes
_ID, _ROLE, _CANDIDATES, _PEER_STATE, _XOR_PEER, _EXPIRES = range(0x4A01, 0x4A07)
_XOR_MAPPED, _ERROR_CODE, _PADDING, _INTEGRITY, _FINGERPRINT = (0x0020, 0x0009, 0x0026, 0x001C,
                                                                0x8028)
_REQUEST_SIZE = 512  # an answer is never longer than its request: no gain for a forged source
_SIGNATURE_SIZE = 4 + 32 + 4 + 4  # MESSAGE-INTEGRITY-SHA256 and FINGERPRINT
#: The meeting's request goes again at this interval until the other host is named.
MEET_INTERVAL_SECONDS = 0.2
#: How long meet() waits for the other host by default.
MEET_WAIT_SECONDS = 30.0
_REMEMBERED_REQUESTS = 16
_REFUSALS = {400: "a malformed request", 401: "not signed", 403: "the place is another host's",
             486: "too many meetings from this address", 508: "the server's table is full"}


class RendezvousRefused(NatprobeError):
    """The server answered the meeting with an error (its signed refusal)."""

    def __init__(self, message: str, code: int) -> None:
        super().__init__(message)
        self.code = code


class NoPeer(NatprobeError):
    """The other host did not come to the meeting in time."""


def _attribute(kind: int, value: bytes) -> bytes:
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def _signed(message: bytearray, key: bytes) -> bytes:
    """message with MESSAGE-INTEGRITY-SHA256 under key and FINGERPRINT (RFC 8489):
    each covers the header with the length up to its own end."""
    struct.pack_into("!H", message, 2, len(message) - 20 + 36)
    mac = hmac.new(key, bytes(message), hashlib.sha256).digest()
    message += _attribute(_INTEGRITY, mac)
    struct.pack_into("!H", message, 2, len(message) - 20 + 8)
    message += _attribute(_FINGERPRINT, struct.pack("!I", zlib.crc32(message) ^ 0x5354554E))
    return bytes(message)


def _request(transaction: bytes, keys: RendezvousKeys, role: int, candidates: bytes) -> bytes:
    body = (_attribute(_ID, keys.id) + _attribute(_ROLE, struct.pack("!I", role))
            + _attribute(_CANDIDATES, candidates))
    padding = _REQUEST_SIZE - _SIGNATURE_SIZE - 20 - len(body) - 4
    body += _attribute(_PADDING, b"\0" * padding)
    message = bytearray(struct.pack("!HHI", _REQUEST, 0, _MAGIC) + transaction + body)
    return _signed(message, keys.server_key)


def _xor_address(value: bytes, transaction: bytes) -> Optional[Endpoint]:
    if len(value) not in (8, 20) or value[0] != 0:
        return None
    family, port = value[1], struct.unpack("!H", value[2:4])[0] ^ (_MAGIC >> 16)
    mask = struct.pack("!I", _MAGIC) + transaction
    if family == 1 and len(value) == 8:
        return Endpoint(str(ipaddress.IPv4Address(bytes(a ^ b for a, b in zip(value[4:], mask)))),
                        port)
    if family == 2 and len(value) == 20:
        return Endpoint(str(ipaddress.IPv6Address(bytes(a ^ b for a, b in zip(value[4:], mask)))),
                        port)
    return None


class _Answer(NamedTuple):
    transaction: bytes
    error_code: int  # 0: a success answer
    mapped: Optional[Endpoint]
    peer_source: Optional[Endpoint]
    peer_candidates: Optional[bytes]  # None: the other host has not come yet


def _answer(data: bytes, server_key: bytes) -> Optional[_Answer]:
    """A server's answer, only when it is framed, of the method, signed under
    server_key, and every attribute it needs is there once with its size;
    None for anything else."""
    if len(data) < 20 or len(data) % 4:
        return None
    kind, length, magic = struct.unpack("!HHI", data[:8])
    if kind not in (_SUCCESS, _ERROR) or magic != _MAGIC or length != len(data) - 20:
        return None
    transaction, found, at = data[8:20], {}, 20
    while at + 4 <= len(data):
        attribute, size = struct.unpack("!HH", data[at:at + 4])
        value, start = data[at + 4:at + 4 + size], at
        at += 4 + size + (-size % 4)
        if at > len(data):
            return None
        if attribute == _INTEGRITY:
            if size != 32 or (at != len(data) and (
                    at + 8 != len(data) or data[at:at + 4] != b"\x80\x28\x00\x04")):
                return None  # only FINGERPRINT may follow the signature
            header = bytearray(data[:start])
            struct.pack_into("!H", header, 2, at - 20)
            mac = hmac.new(server_key, bytes(header), hashlib.sha256).digest()
            if not hmac.compare_digest(mac, value):
                return None
            break
        if attribute in found:
            return None
        found[attribute] = value
    else:
        return None  # unsigned
    if kind == _ERROR:
        code = found.get(_ERROR_CODE, b"")
        if len(code) < 4 or code[3] > 99:
            return None
        return _Answer(transaction, (code[2] & 7) * 100 + code[3], None, None, None)
    state, expires = found.get(_PEER_STATE, b""), found.get(_EXPIRES, b"")
    mapped = _xor_address(found.get(_XOR_MAPPED, b""), transaction)
    if len(state) != 4 or len(expires) != 4 or mapped is None:
        return None
    if state != b"\0\0\0\1":
        return _Answer(transaction, 0, mapped, None, None)
    peer = _xor_address(found.get(_XOR_PEER, b""), transaction)
    candidates = found.get(_CANDIDATES)
    if peer is None or candidates is None or len(candidates) > _MAX_CANDIDATE_BYTES:
        return None
    return _Answer(transaction, 0, mapped, peer, bytes(candidates))


@dataclasses.dataclass(frozen=True)
class Meeting:
    """What the rendezvous brought: all a punch session needs."""

    role: str  #: this host's, maker or taker
    peer_key: bytes = dataclasses.field(repr=False)  # a secret of the two hosts
    own_candidates: bytes  #: this host's signed list, as sent
    peer_candidates: bytes  #: the other host's signed list (checked by the punch session)
    peer_source: Endpoint  #: the other host's source as the server saw it
    mapped: Endpoint  #: this host's source as the server saw it
    requests_sent: int
    elapsed_ms: int


def _sockname(sock: socket.socket) -> Endpoint:
    bound = sock.getsockname()
    return Endpoint(bound[0].split("%", 1)[0], bound[1])


def _host_candidates(sock: socket.socket) -> list:
    bound = _sockname(sock)
    if ipaddress.ip_address(bound.address).is_unspecified:
        return []  # bound to every address: the caller names them, or the server's view serves
    return [Candidate("host", bound)]


def meet(sock: socket.socket, server: EndpointLike, code: str, role: Union[str, int], *,
         candidates: Optional[Sequence[Candidate]] = None, wait: float = MEET_WAIT_SECONDS,
         library: Optional[Discovery] = None) -> Meeting:
    """Meets the other host of code at server (a reflector run with --rendezvous:
    an Endpoint, an address tuple or a numeric text; names are the caller's to
    resolve), from
    sock, the bound UDP socket that will punch (used as it is, not closed). Its
    request goes again every 0.2 s until a signed answer to one of them names the
    other host, for at most wait seconds.

    candidates: this host's (default: the socket's own address when it is bound
    to one). The other host also learns this host's source as the server saw it,
    and the punch tries that too. Only datagrams from the server are read; others
    arriving meanwhile (the other host's first checks) are dropped, and its
    checks come again. Raises InvalidCode, RendezvousRefused, NoPeer."""
    keys = rendezvous_keys(code, library)
    number = _role(role)
    if isinstance(server, str):  # a numeric text, as a Session takes it
        host, port = _split_server(server)
        server = (host, port or DEFAULT_PORT)
    target = _to_c(server)  # checks the address
    server_endpoint = _from_c(target)
    assert server_endpoint is not None
    own = write_candidates(number, keys.peer_key,
                           _host_candidates(sock) if candidates is None else candidates, library)
    started = time.monotonic()
    sent: list = []
    next_send = started
    answered = False
    blocking = sock.gettimeout()
    try:
        while True:
            now = time.monotonic()
            if now - started >= wait:
                if not answered:
                    raise NoPeer(f"server {server_endpoint} gave no rendezvous answer within "
                                 f"{wait:g} s (is it a reflector with --rendezvous?)")
                raise NoPeer(f"the other host did not come within {wait:g} s")
            if now >= next_send:
                transaction = os.urandom(12)
                sent = (sent + [transaction])[-_REMEMBERED_REQUESTS:]
                try:
                    sock.sendto(_request(transaction, keys, number, own), tuple(server_endpoint))
                except OSError:
                    pass  # a lost request; the next one goes at the interval
                next_send = now + MEET_INTERVAL_SECONDS
            left = max(0.0, min(next_send, started + wait) - time.monotonic())
            readable, _, _ = select.select([sock], [], [], left)
            if not readable:
                continue
            sock.settimeout(0)
            try:
                data, sender = sock.recvfrom(2048)
            except OSError:
                continue  # an error report, or nothing after all
            if Endpoint(sender[0].split("%", 1)[0], sender[1]) != server_endpoint:
                continue
            answer = _answer(data, keys.server_key)
            if answer is None or answer.transaction not in sent:
                continue
            answered = True
            if answer.error_code:
                reason = _REFUSALS.get(answer.error_code, "refused")
                raise RendezvousRefused(f"the server refused the meeting ({answer.error_code}: "
                                        f"{reason})", answer.error_code)
            if answer.peer_candidates is None:
                continue
            assert answer.mapped is not None and answer.peer_source is not None
            return Meeting(ROLES[number], keys.peer_key, own, answer.peer_candidates,
                           answer.peer_source, answer.mapped, len(sent),
                           int((time.monotonic() - started) * 1000))
    finally:
        sock.settimeout(blocking)


# ---------------------------------------------------------------------------
# The punch session


@dataclasses.dataclass(frozen=True)
class Punch:
    """How a punch ended: the pair that worked (when one did) and what it took."""

    end: str  #: completed (a pair worked), no-answer, local-failure, cancelled
    local_kind: Optional[str]  #: which of this host's candidates the other host saw
    local: Optional[Endpoint]  #: this host as the other host saw it
    remote_kind: Optional[str]  #: the other host's: listed, or peer-reflexive
    remote: Optional[Endpoint]  #: where to send to reach the other host
    round_trip_ms: Optional[float]
    first_success_ms: int
    elapsed_ms: int
    pairs: int
    peer_reflexive: int
    checks_sent: int
    checks_answered: int
    requests_answered: int
    peer_heard: bool
    refused_replays: int
    ignored: int

    @property
    def proven(self) -> bool:
        return self.end == "completed"

    @classmethod
    def _of(cls, c: _PunchReport) -> "Punch":
        proven = c.end == 0
        return cls(_word(ENDS, c.end), _word(CANDIDATE_KINDS, c.local_kind) if proven else None,
                   _from_c(c.local), _word(CANDIDATE_KINDS, c.remote_kind) if proven else None,
                   _from_c(c.remote), c.round_trip_us / 1000.0 if proven else None,
                   c.first_success_ms, c.elapsed_ms, c.pairs, c.peer_reflexive, c.checks_sent,
                   c.checks_answered, c.requests_answered, bool(c.peer_heard), c.refused_replays,
                   c.ignored)


class PunchSession(Session):
    """A sans-IO punch session on one socket of the caller's (index 0), driven as
    a Session is: poll(), send on Send, wait on Wait, receive() what owns()
    claims, result() on Done. local: the socket's endpoint as bound (its family
    chooses the pairs; a wildcard address leaves both families). budget_ms: first
    check to giving up (0: 5000). Raises ValueError when a list does not verify
    under the meeting's key in its role."""

    def __init__(self, meeting: Meeting, local: Optional[EndpointLike] = None, *,
                 budget_ms: int = 0, library: Optional[Discovery] = None,
                 now_us: Optional[int] = None) -> None:
        self._library, dll = _dll(library)
        self.job = "punch"
        config = _PunchConfig()
        number = _role(meeting.role)
        self._library._check(dll.natprobe_punch_config_init(ctypes.byref(config), number))
        if len(meeting.peer_key) != _KEY_SIZE:
            raise ValueError(f"peer_key has {len(meeting.peer_key)} bytes, not {_KEY_SIZE}")
        config.peer_key[:] = list(meeting.peer_key)
        for field, value in (("own_candidates", meeting.own_candidates),
                             ("peer_candidates", meeting.peer_candidates)):
            if len(value) > _MAX_CANDIDATE_BYTES:
                raise ValueError(f"{field} has {len(value)} bytes, at most "
                                 f"{_MAX_CANDIDATE_BYTES}")
            getattr(config, field)[:len(value)] = list(value)
            setattr(config, field + "_length", len(value))
        if local is not None:
            address = ipaddress.ip_address(str(local[0]).split("%", 1)[0])
            if not address.is_unspecified:
                config.local = _to_c(local)
            else:  # the wildcard of one family: that family's pairs
                config.local.family = 4 if address.version == 4 else 6
                config.local.port = int(local[1])
        config.peer_source = _to_c(meeting.peer_source)
        if isinstance(budget_ms, bool) or not isinstance(budget_ms, int) or not (
                0 <= budget_ms <= 0xFFFFFFFF):
            raise ValueError(f"budget_ms {budget_ms!r} is out of range")
        config.budget_ms = budget_ms
        size = dll.natprobe_session_size(_JOB_PUNCH)
        self._memory = ctypes.create_string_buffer(size)
        self._handle = ctypes.c_void_p()
        self._action = _Action()
        status = dll.natprobe_punch_session_init(self._memory, size, ctypes.byref(config),
                                                 _now_us() if now_us is None else now_us,
                                                 ctypes.byref(self._handle))
        if status == _E_INVALID_ARGUMENT:
            raise ValueError("a candidate list does not verify under the code's key in its role")
        self._library._check(status)
        self.done = False

    def result(self) -> Punch:  # type: ignore[override]
        """The report, once poll() said Done (NatprobeError before)."""
        _, dll = _dll(self._library)
        report = _PunchReport()
        dll.natprobe_punch_report_init(ctypes.byref(report))
        self._library._check(dll.natprobe_punch_result(self._handle, ctypes.byref(report)))
        return Punch._of(report)


def punch(sock: socket.socket, meeting: Meeting, *, budget_ms: int = 0,
          library: Optional[Discovery] = None) -> Punch:
    """Runs a punch session on sock (the socket that met, used as it is, not
    closed) until it is done: within budget_ms of the first check (0: 5000) plus
    the short time it keeps answering the other host. Datagrams that are not the
    session's are dropped. An unproven path is a result (end no-answer), not an
    error."""
    session = PunchSession(meeting, _sockname(sock), budget_ms=budget_ms, library=library)
    blocking = sock.gettimeout()
    sock.settimeout(0)
    try:
        while True:
            action = session.poll()
            if isinstance(action, Send):
                try:
                    sent = sock.sendto(action.data, tuple(action.destination))
                    session.sent(sent == len(action.data))
                except OSError:
                    session.sent(False)
                continue
            if isinstance(action, Done):
                return session.result()
            readable, _, _ = select.select([sock], [], [], action.timeout())
            if not readable:
                continue
            try:
                data, sender = sock.recvfrom(2048)
            except OSError:
                continue
            if session.owns(data):
                session.receive(0, (sender[0].split("%", 1)[0], sender[1]), data)
    finally:
        sock.settimeout(blocking)


def meet_and_punch(sock: socket.socket, server: EndpointLike, code: str,
                   role: Union[str, int], *, candidates: Optional[Sequence[Candidate]] = None,
                   wait: float = MEET_WAIT_SECONDS, budget_ms: int = 0,
                   library: Optional[Discovery] = None) -> Tuple[Meeting, Punch]:
    """meet() then punch() on the same socket: what `natprobe punch` does."""
    meeting = meet(sock, server, code, role, candidates=candidates, wait=wait, library=library)
    return meeting, punch(sock, meeting, budget_ms=budget_ms, library=library)
