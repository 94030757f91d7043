"""The discovery library's binding against a reflector on loopback: the structs
as the header lays them out, behaviour discovery blocking and as a session, the
modern mapped-address query beside the classic one, their errors, and the
asyncio example."""
from __future__ import annotations

import ctypes
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import natprobe
from natprobe import Endpoint, Format, NatprobeError, NatType
from natprobe._discovery import STRUCTS, Mapped, _MappedResult

ROOT = Path(__file__).resolve().parents[3]

# What loopback looks like to behaviour discovery: no translator, nothing
# filtered, the port kept, every test supported (127.0.0.2 is the other address).
LOOPBACK = {"udp": "open", "natPresent": "no", "mapping": "none",
            "filtering": "endpoint-independent", "portPreservation": "yes",
            "publicAddress": "127.0.0.1"}


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")
def test_every_struct_is_laid_out_as_the_header_says(tmp_path: Path) -> None:
    # A field declared in the wrong order or with the wrong width would pass data
    # to the wrong place without any error: compare every offset with the C compiler's.
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "natprobe_discovery.h"',
             "int main(void) {"]
    expected = []
    for name, struct in STRUCTS.items():
        lines.append(f'  printf("{name} %zu\\n", sizeof({name}));')
        expected.append(f"{name} {ctypes.sizeof(struct)}")
        for field, *_ in struct._fields_:
            lines.append(f'  printf("{name}.{field} %zu\\n", offsetof({name}, {field}));')
            expected.append(f"{name}.{field} {getattr(struct, field).offset}")
    lines += ["  return 0;", "}"]
    (tmp_path / "layout.c").write_text("\n".join(lines) + "\n")
    subprocess.run(["cc", "-std=c99", "-I", str(ROOT / "include"), "-o", str(tmp_path / "layout"),
                    str(tmp_path / "layout.c")], check=True)
    printed = subprocess.run([str(tmp_path / "layout")], capture_output=True, text=True,
                             check=True).stdout.split("\n")[:-1]
    assert printed == expected


def test_version_and_library(discovery_path: str) -> None:
    library = natprobe.load_discovery()
    assert library.path == discovery_path
    assert library.version() == natprobe.__version__


def _check_loopback(result: natprobe.Behavior) -> None:
    assert {key: result.findings[key] for key in LOOPBACK} == LOOPBACK
    assert (result.end, result.hairpinning, result.server_limit) == ("completed", "yes", None)
    assert result.classic_type is NatType.OPEN_INTERNET
    assert [t.key for t in result.tests] == ["mapping-1", "mapping-2", "mapping-3",
                                             "filtering-1", "filtering-2", "filtering-3",
                                             "hairpin"]
    first = result.tests[0]
    assert first.state == "answered" and first.answered_from == result.server
    assert first.mapped == Endpoint("127.0.0.1", result.mapping_local.port)
    assert result.other_address is not None and result.other_address.address == "127.0.0.2"
    # The binding's words are the library's own: its JSON says the same.
    document = json.loads(result.json())
    assert {key: document["findings"][key] for key in result.findings} == result.findings
    assert [t["state"] for t in document["tests"]] == [t.state for t in result.tests]
    assert "Mapping" in result.text()


def test_behavior_on_loopback(reflector: str) -> None:
    result = natprobe.behavior(reflector)
    _check_loopback(result)
    assert result.mapping_local.port != result.filtering_local.port


def test_behavior_on_the_callers_socket(reflector: str) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as mine:
        mine.bind(("0.0.0.0", 0))
        result = natprobe.behavior(reflector, sock=mine)
        assert result.mapping_local.port == mine.getsockname()[1]
        assert result.tests[0].mapped.port == mine.getsockname()[1]
        mine.sendto(b"still open", mine.getsockname())  # the library left it open


def test_an_unanswered_behavior_run_is_a_result(silent_server: str) -> None:
    # The whole default budget: only a first test given up as silent says
    # "blocked" (one cut short by a budget says "unknown").
    result = natprobe.behavior(silent_server)
    assert (result.udp, result.nat_present, result.mapping) == ("blocked", "unknown", "unknown")
    assert result.tests[0].state == "silent" and result.public_address is None
    assert result.end == "no-answer"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ICMP reports: Linux")
def test_a_closed_port_is_reported_unreachable(closed_port: str) -> None:
    with pytest.raises(natprobe.ServerUnreachable, match="port unreachable") as raised:
        natprobe.behavior(closed_port)
    assert raised.value.result.failure.kind == "port-unreachable"
    with pytest.raises(natprobe.ServerUnreachable, match="port unreachable"):
        natprobe.mapped_address(closed_port)


def test_a_cancelled_call_returns_at_once(silent_server: str) -> None:
    cancel = natprobe.Cancel()
    threading.Timer(0.1, cancel.trigger).start()
    started = time.monotonic()
    with pytest.raises(natprobe.Cancelled):
        natprobe.behavior(silent_server, budget_ms=20000, cancel=cancel)
    assert time.monotonic() - started < 10


@pytest.mark.parametrize("wire", [Format.MODERN, Format.CLASSIC, Format.EXTENDED],
                         ids=lambda f: f.value)
def test_mapped_address_in_every_format(reflector: str, wire: Format) -> None:
    local = natprobe.random_port()
    found = natprobe.load_discovery().mapped_address(reflector, local_address="127.0.0.1",
                                                     local_port=local, format=wire)
    assert found == Endpoint("127.0.0.1", local)
    full = natprobe.load_discovery().mapped(reflector, format=wire)
    assert full.end == "completed" and full.format is wire
    assert full.mapped_from == ("XOR-MAPPED-ADDRESS" if wire is Format.MODERN else "MAPPED-ADDRESS")
    assert full.mapped == Endpoint("127.0.0.1", full.local.port)


def test_the_module_mapped_address_is_modern_by_default(reflector: str) -> None:
    # Old calls keep their meaning: a format named gives the classic library's
    # query (a random local port 16384-32767); none gives the modern query, whose
    # local port the system chooses.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as mine:
        mine.bind(("127.0.0.1", 0))
        found = natprobe.mapped_address(reflector, sock=mine)
        assert found == Endpoint("127.0.0.1", mine.getsockname()[1])
    classic = natprobe.mapped_address(reflector, format=Format.CLASSIC)
    assert 16384 <= classic.port <= 32767
    with pytest.raises(TypeError, match="classic format takes no sock"):
        natprobe.mapped_address(reflector, format=Format.CLASSIC, sock=mine)


def test_mapped_address_over_ipv6(reflector6: str) -> None:
    found = natprobe.mapped_address(reflector6, local_address="::1")
    assert found.address == "::1" and str(found) == f"[::1]:{found.port}"
    with pytest.raises(NatprobeError):  # the classic formats carry IPv4 only
        natprobe.load_discovery().mapped_address(reflector6, format=Format.CLASSIC,
                                                 budget_ms=500)


def test_mapped_address_without_an_answer_raises(silent_server: str) -> None:
    with pytest.raises(NatprobeError, match="no answer") as raised:
        natprobe.mapped_address(silent_server, budget_ms=300)
    assert raised.value.result.end == "no-answer" and raised.value.result.requests_sent >= 1


@pytest.mark.parametrize("text", [b"Bad\0Request", b"\0", b"\xff\0" * 381 + b"x"],
                         ids=["inside", "alone", "longest"])
def test_a_server_text_keeps_its_zero_bytes(text: bytes) -> None:
    # ctypes reads a char array up to its first zero: the lengths say how far.
    c = _MappedResult()
    for field in ("error_reason", "software"):
        ctypes.memmove(ctypes.addressof(c) + getattr(_MappedResult, field).offset, text, len(text))
        setattr(c, field + "_length", len(text))
    mapped = Mapped._of(c)
    assert mapped.error_reason == mapped.software == text.decode("utf-8", "replace")


@pytest.mark.parametrize("server, error", [
    ("127.0.0.1:80", natprobe.MalformedServer),  # below the servers' ports
    ("127.0.0.1:65535", natprobe.MalformedServer),
    ("[::1]:3478x", natprobe.MalformedServer),
    ("[::1", natprobe.MalformedServer),
    ("127.1", natprobe.MalformedServer),  # shorthand: would reach 127.0.0.1
    (":3478", natprobe.MalformedServer),
    (b"127.0.0.1", TypeError),
    ("127.0.0.1\0", ValueError),
], ids=["low-port", "port-65535", "bad-v6-port", "unclosed-bracket", "shorthand", "no-host",
        "bytes", "nul"])
def test_bad_server_texts_are_refused_before_the_library(server, error) -> None:
    with pytest.raises(error):
        natprobe.mapped_address(server)
    with pytest.raises(error):
        natprobe.behavior(server)


def test_a_malformed_server_is_also_unresolved() -> None:
    # Callers of the classic binding catch UnresolvedServer for both.
    with pytest.raises(natprobe.UnresolvedServer):
        natprobe.mapped_address("127.0.0.1:80")


@pytest.mark.parametrize("text, family, expected", [
    ("127.0.0.1", None, Endpoint("127.0.0.1", 3478)),
    ("127.0.0.1:4000", None, Endpoint("127.0.0.1", 4000)),
    ("::1", None, Endpoint("::1", 3478)),
    ("[::1]:5000", None, Endpoint("::1", 5000)),
    ("localhost", 4, Endpoint("127.0.0.1", 3478)),
])
def test_resolve_server(text: str, family, expected: Endpoint) -> None:
    assert natprobe.resolve_server(text, family=family) == expected


def _drive(session: natprobe.Session, socks: list[socket.socket], seen: list[bytes]) -> None:
    """The host's loop: send, wait, hand over what the session owns."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        action = session.poll()
        if isinstance(action, natprobe.Send):
            sent = socks[action.socket].sendto(action.data, tuple(action.destination))
            session.sent(sent == len(action.data))
            continue
        if isinstance(action, natprobe.Done):
            return
        readable, _, _ = select.select(socks, [], [], action.timeout())
        for sock in readable:
            data, sender = sock.recvfrom(2048)
            if session.owns(data):
                assert session.receive(socks.index(sock), sender, data)
            else:
                seen.append(data)
    pytest.fail("the session did not finish within 30 s")


def test_a_behavior_session_on_the_callers_sockets(reflector: str) -> None:
    host, port = reflector.rsplit(":", 1)
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    try:
        for sock in socks:
            sock.bind(("0.0.0.0", 0))
        session = natprobe.Session("behavior", (host, int(port)),
                                   [s.getsockname() for s in socks])
        with pytest.raises(NatprobeError):
            session.result()  # not done yet
        # The application's own datagram on the mapping socket is not the session's.
        own = b"\x00\x01\x00\x00" + bytes(16)  # STUN-shaped, with an ID never sent
        assert not session.owns(b"hello") and not session.owns(own)
        assert not session.receive(0, ("127.0.0.1", 9), own)
        socks[0].sendto(b"hello", socks[0].getsockname())
        seen: list[bytes] = []
        _drive(session, socks, seen)
        assert seen == [b"hello"]
        result = session.result()
        _check_loopback(result)
        assert result.mapping_local.port == socks[0].getsockname()[1]
    finally:
        for sock in socks:
            sock.close()


@pytest.mark.parametrize("how", ["blocking", "session"])
def test_behavior_without_the_hairpin_test(reflector: str, how: str) -> None:
    # hairpin=False sends nothing to the own public endpoint; every other
    # finding stays what loopback shows.
    if how == "blocking":
        result = natprobe.behavior(reflector, hairpin=False)
    else:
        host, port = reflector.rsplit(":", 1)
        socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
        try:
            for sock in socks:
                sock.bind(("127.0.0.1", 0))
            session = natprobe.Session("behavior", (host, int(port)),
                                       [s.getsockname() for s in socks], hairpin=False)
            _drive(session, socks, [])
            result = session.result()
        finally:
            for sock in socks:
                sock.close()
    assert {key: result.findings[key] for key in LOOPBACK} == LOOPBACK
    assert result.hairpinning == "not-tested" and result.classic_type is NatType.OPEN_INTERNET
    hairpin = result.tests[6]
    assert (hairpin.key, hairpin.state, hairpin.requests_sent, hairpin.destination) == (
        "hairpin", "not-run", 0, None)
    assert json.loads(result.json())["findings"]["hairpinning"] == "not-tested"
    assert "not tested (skipped)" in result.text()


def test_a_mapped_session_and_cancel(reflector: str, silent_server: str) -> None:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        session = natprobe.Session("mapped", reflector, [sock.getsockname()])
        _drive(session, [sock], [])
        assert session.result().mapped == Endpoint("127.0.0.1", sock.getsockname()[1])
        # Cancelled before any answer: the result is ready, and says so.
        stopped = natprobe.Session("mapped", silent_server, [sock.getsockname()])
        assert isinstance(stopped.poll(), natprobe.Send)
        stopped.cancel()
        assert isinstance(stopped.poll(), natprobe.Done)
        assert stopped.result().end == "cancelled"


@pytest.mark.parametrize("args, code, stdout", [
    (["{server}"], 0, r'"findings"'),
    (["127.0.0.1:80"], 2, r"^$"),
    ([], 2, r"^$"),
], ids=["reflector", "bad-port", "no-server"])
def test_the_asyncio_example(reflector: str, args: list[str], code: int, stdout: str) -> None:
    example = Path(__file__).resolve().parents[1] / "examples" / "asyncio_behavior.py"
    done = subprocess.run([sys.executable, str(example), *[a.format(server=reflector) for a in args]],
                          capture_output=True, text=True, timeout=60, env=dict(os.environ),
                          check=False)
    assert done.returncode == code, done.stderr
    if code == 0:
        document = json.loads(done.stdout)
        assert {k: document["findings"][k] for k in LOOPBACK} == LOOPBACK
        # Its own datagrams came back on the mapping socket, told apart from the answers.
        assert " 0 came back" not in done.stderr and "came back" in done.stderr
    else:
        assert done.stdout == ""
