"""The punch through the binding: codes and their keys, the meeting at a reflector
run with --rendezvous on loopback, two hosts on two threads proving a path, and
how a meeting or a punch ends when the other side is missing or lies."""
from __future__ import annotations

import dataclasses
import socket
import struct
import threading
import time
from typing import Iterator

import pytest

import natprobe
from natprobe import Candidate, Endpoint
from natprobe import _punch
from natprobe._punch import Meeting


@pytest.fixture
def bound() -> Iterator:
    """bound(address): a UDP socket on address (a loopback address of its own, so
    that the reflector's per-address meeting limit never joins two tests), closed
    after the test."""
    socks = []

    def make(address: str) -> socket.socket:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        socks.append(sock)
        sock.bind((address, 0))
        return sock

    yield make
    for sock in socks:
        sock.close()


def _endpoint(sock: socket.socket) -> Endpoint:
    return Endpoint(*sock.getsockname())


def _both(work, *arguments) -> dict:
    """work(role, argument) for the maker and the taker at once, each on its own
    thread; their results (or what they raised) by role."""
    results: dict = {}

    def run(role: str, argument) -> None:
        try:
            results[role] = work(role, argument)
        except Exception as error:  # handed to the test's thread
            results[role] = error

    threads = [threading.Thread(target=run, args=(role, argument), daemon=True)
               for role, argument in zip(_punch.ROLES, arguments)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads), "a host never finished"
    for role, result in results.items():
        if isinstance(result, Exception):
            raise result
    return results


def test_two_hosts_meet_and_prove_a_path(rendezvous, bound) -> None:
    code = natprobe.make_code()
    socks = [bound("127.0.0.11"), bound("127.0.0.11")]
    # Generous bounds, never waited out: each host ends as soon as its path is proven.
    results = _both(lambda role, sock: natprobe.meet_and_punch(
        sock, rendezvous, code, role, wait=20, budget_ms=10000), *socks)
    maker, taker = results["maker"], results["taker"]
    for (meeting, punch), own, other in ((maker, socks[0], socks[1]),
                                         (taker, socks[1], socks[0])):
        assert meeting.mapped == _endpoint(own) and meeting.peer_source == _endpoint(other)
        assert punch.proven and punch.end == "completed"
        assert (punch.local_kind, punch.local) == ("host", _endpoint(own))
        assert (punch.remote_kind, punch.remote) == ("host", _endpoint(other))
        assert punch.peer_heard and punch.checks_answered >= 1 and punch.requests_answered >= 1
        assert punch.round_trip_ms is not None and punch.round_trip_ms > 0
    # Each list went through the server untouched, and the key never did.
    assert maker[0].own_candidates == taker[0].peer_candidates
    assert taker[0].own_candidates == maker[0].peer_candidates
    assert "peer_key" not in repr(maker[0])


@pytest.mark.parametrize("typed", ["{code}", "{lower}", "{bare}", "{spaced}", "{letters}"])
def test_a_code_is_read_as_a_person_types_it(typed: str) -> None:
    code = natprobe.make_code()
    assert len(code) == 11 and code[5] == "-"
    canonical = code.replace("-", "")
    # The letters a person may take for others: I and L are 1, O is 0.
    letters = canonical.replace("1", "l").replace("0", "O")
    text = typed.format(code=code, lower=code.lower(), bare=canonical, letters=letters,
                        spaced=code.replace("-", " "))
    assert natprobe.normalize_code(text) == canonical
    assert natprobe.rendezvous_keys(text) == natprobe.rendezvous_keys(code)


@pytest.mark.parametrize("text", ["", "7KQ2M-X9D4", "7KQ2M-X9D4FF", "7KQ2M-X9D4U", "7KQ2M_X9D4F",
                                  "7KQ2M-X9D4!", "7KQ2M-X9D4\u00e9"])
def test_a_text_that_is_not_a_code_is_refused(text: str) -> None:
    with pytest.raises(natprobe.InvalidCode) as raised:
        natprobe.rendezvous_keys(text)
    assert isinstance(raised.value, ValueError)


def test_keys_and_lists_belong_to_their_code() -> None:
    first, second = (natprobe.rendezvous_keys(natprobe.make_code()) for _ in range(2))
    assert [len(k) for k in first] == [16, 32, 32]
    assert first.id != second.id and first.peer_key != second.peer_key
    host = [Candidate("host", Endpoint("127.0.0.1", 40000))]
    own = natprobe.write_candidates("maker", first.peer_key, host)
    peer = natprobe.write_candidates("taker", first.peer_key, host)
    assert own != natprobe.write_candidates("maker", first.peer_key, host)  # a fresh nonce
    meeting = Meeting("maker", first.peer_key, own, peer, Endpoint("127.0.0.1", 40001),
                             Endpoint("127.0.0.1", 40002), 1, 0)
    natprobe.PunchSession(meeting, ("127.0.0.1", 40002))  # verifies as written
    swapped = natprobe.write_candidates("maker", first.peer_key, host)  # the peer's in our role
    foreign = natprobe.write_candidates("taker", second.peer_key, host)
    for wrong in ({"peer_candidates": swapped}, {"peer_candidates": foreign},
                  {"own_candidates": peer}, {"peer_candidates": peer[:-1]}):
        with pytest.raises(ValueError):
            natprobe.PunchSession(_replace(meeting, **wrong), ("127.0.0.1", 40002))
    with pytest.raises(ValueError):
        natprobe.write_candidates("maker", first.peer_key, [Candidate("host",
                                                                      Endpoint("0.0.0.0", 1))])


def _replace(meeting: Meeting, **changes) -> Meeting:
    return dataclasses.replace(meeting, **changes)


def test_a_peer_that_never_comes_ends_the_meeting_in_time(rendezvous, bound) -> None:
    # (On a machine too busy for the server to answer within the wait the words
    # differ, and NoPeer it is all the same.)
    started = time.monotonic()
    with pytest.raises(natprobe.NoPeer):
        natprobe.meet(bound("127.0.0.12"), rendezvous, natprobe.make_code(), "maker", wait=0.6)
    assert time.monotonic() - started < 0.6 + 5  # the wait, and some room for a busy machine


def test_a_taken_place_is_refused(rendezvous, bound) -> None:
    # The first source that fills a place owns it: a second maker gets the
    # server's signed 403 at once, not a wait.
    code = natprobe.make_code()
    with pytest.raises(natprobe.NoPeer):
        natprobe.meet(bound("127.0.0.13"), rendezvous, code, "maker", wait=0.3)
    with pytest.raises(natprobe.RendezvousRefused) as refused:
        natprobe.meet(bound("127.0.0.13"), rendezvous, code, "maker", wait=20)
    assert refused.value.code == 403


def test_a_punch_whose_peer_never_answers_ends_within_its_budget(bound) -> None:
    keys = natprobe.rendezvous_keys(natprobe.make_code())
    sock, silent = bound("127.0.0.14"), bound("127.0.0.14")
    meeting = Meeting(
        "maker", keys.peer_key,
        natprobe.write_candidates("maker", keys.peer_key, [Candidate("host", _endpoint(sock))]),
        natprobe.write_candidates("taker", keys.peer_key, [Candidate("host", _endpoint(silent))]),
        _endpoint(silent), _endpoint(sock), 1, 0)
    started = time.monotonic()
    punch = natprobe.punch(sock, meeting, budget_ms=400)
    assert time.monotonic() - started < 0.4 + 5
    assert (punch.end, punch.proven, punch.remote, punch.peer_heard) == ("no-answer", False,
                                                                        None, False)
    assert punch.checks_sent >= 1 and punch.checks_answered == 0
    checks = []
    while True:  # every check went to the other host's endpoint, and nowhere else
        silent.settimeout(0)
        try:
            checks.append(silent.recv(2048))
        except BlockingIOError:
            break
    assert len(checks) == punch.checks_sent


def _answer(transaction: bytes, key: bytes, attributes: bytes, kind: int = _punch._SUCCESS,
            after: bytes = b"") -> bytes:
    message = bytearray(struct.pack("!HHI", kind, 0, _punch._MAGIC) + transaction + attributes)
    signed = _punch._signed(message, key)
    if after:  # something past the fingerprint, the length made to cover it
        signed = bytearray(signed[:-8] + after)
        struct.pack_into("!H", signed, 2, len(signed) - 20)
    return bytes(signed)


def _xor(endpoint: Endpoint, transaction: bytes) -> bytes:
    mask = struct.pack("!I", _punch._MAGIC) + transaction
    packed = socket.inet_aton(endpoint.address)
    return struct.pack("!BBH", 0, 1, endpoint.port ^ 0x2112) + bytes(
        a ^ b for a, b in zip(packed, mask))


def test_only_a_signed_well_formed_answer_is_believed() -> None:
    key, other = bytes(range(32)), bytes(32)
    tid = bytes(range(12))
    me, peer = Endpoint("127.0.0.1", 40000), Endpoint("127.0.0.1", 40001)
    a = _punch._attribute
    mapped, expires = a(_punch._XOR_MAPPED, _xor(me, tid)), a(_punch._EXPIRES, b"\0\0\0\x3c")
    there = (a(_punch._PEER_STATE, b"\0\0\0\1") + a(_punch._XOR_PEER, _xor(peer, tid))
             + a(_punch._CANDIDATES, b"list"))
    present = mapped + expires + there
    assert _punch._answer(_answer(tid, key, present), key) == (tid, 0, me, peer, b"list")
    alone = mapped + expires + a(_punch._PEER_STATE, b"\0\0\0\0")
    assert _punch._answer(_answer(tid, key, alone), key) == (tid, 0, me, None, None)
    refused = _punch._answer(_answer(tid, key, a(0x0009, b"\0\0\4\3"), _punch._ERROR), key)
    assert refused is not None and refused.error_code == 403
    tampered = bytearray(_answer(tid, key, present))
    tampered[30] ^= 1
    for data in (_answer(tid, other, present),  # another key
                 _answer(tid, key, mapped + there),  # no EXPIRES
                 _answer(tid, key, mapped + expires + there[:8]),  # there, but no list
                 bytes(tampered),  # a bit changed under the signature
                 _answer(tid, key, present)[:-4],  # cut short
                 _answer(tid, key, present + a(_punch._CANDIDATES, b"again")),  # a repeat
                 _answer(tid, key, present, after=a(_punch._CANDIDATES, b"late")),  # unsigned tail
                 _answer(tid, key, present, kind=0x0101),  # another method
                 _answer(tid, key, present[:-8] + a(_punch._CANDIDATES, bytes(257))),  # too long
                 b""):
        assert _punch._answer(data, key) is None


def test_a_forged_answer_is_not_a_meeting(bound) -> None:
    # A "server" that answers every request, but without the code's server key:
    # the meeting waits on and ends as one that had no answer at all.
    fake, sock = bound("127.0.0.15"), bound("127.0.0.15")
    stop = threading.Event()

    def forge() -> None:
        fake.settimeout(0.05)
        while not stop.is_set():
            try:
                data, sender = fake.recvfrom(2048)
            except socket.timeout:
                continue
            tid = data[8:20]
            attributes = _punch._attribute(_punch._ERROR_CODE, b"\0\0\4\3")
            fake.sendto(_answer(tid, bytes(32), attributes, _punch._ERROR), sender)

    forger = threading.Thread(target=forge, daemon=True)
    forger.start()
    try:
        with pytest.raises(natprobe.NoPeer, match="no rendezvous answer"):
            natprobe.meet(sock, _endpoint(fake), natprobe.make_code(), "taker", wait=0.5)
    finally:
        stop.set()
        forger.join(timeout=5)
