"""Fixtures: a natprobe-reflector on loopback, silent and closed ports, and the
libraries under test.

NATPROBE_REFLECTOR names the reflector program, NATPROBE_LIBRARY the classic
library and NATPROBE_DISCOVERY_LIBRARY the discovery library (ctest sets them to
the build's own); the package itself is the installed one.
"""
from __future__ import annotations

import os
import re
import socket
import subprocess
from typing import Iterator

import pytest


def _required(variable: str) -> str:
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"set {variable} (ctest sets it to the build's file)", pytrace=False)
    return value


def _start_reflector(options: list[str], sockets: int, pattern: str):
    """A reflector with options; once it has printed its sockets, the process and
    the port of the first line that matches pattern (None: it did not start)."""
    program = _required("NATPROBE_REFLECTOR")
    process = subprocess.Popen([program, "--threads", "1", *options], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    assert process.stdout is not None
    lines = []
    while len(lines) < sockets:  # it prints them once every one is bound
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
    ports = [m.group(1) for m in (re.match(pattern, line) for line in lines) if m]
    return process, (ports[0] if ports else None), "".join(lines)


@pytest.fixture(scope="session")
def reflector() -> Iterator[str]:
    """ "127.0.0.1:PORT" of a reflector serving every format on a free pair of ports
    of 127.0.0.1 and 127.0.0.2."""
    process, port, lines = _start_reflector(["--port", "0"], 4,
                                            r"listening on udp 127\.0\.0\.1:(\d+) ")
    try:
        if port is None:
            pytest.fail(f"the reflector did not start: {lines}", pytrace=False)
        yield f"127.0.0.1:{port}"
    finally:
        process.terminate()
        process.wait(timeout=10)


@pytest.fixture(scope="session")
def rendezvous() -> Iterator[tuple]:
    """("127.0.0.1", PORT) of a reflector that also runs the rendezvous."""
    process, port, lines = _start_reflector(["--rendezvous", "--port", "0"], 4,
                                            r"listening on udp 127\.0\.0\.1:(\d+) ")
    try:
        if port is None:
            pytest.fail(f"the reflector did not start: {lines}", pytrace=False)
        yield ("127.0.0.1", int(port))
    finally:
        process.terminate()
        process.wait(timeout=10)


@pytest.fixture(scope="session")
def reflector6() -> Iterator[str]:
    """ "[::1]:PORT" of a reflector on ::1 alone (skips where ::1 cannot be bound)."""
    process, port, lines = _start_reflector(["--primary", "none", "--primary6", "::1",
                                             "--port", "0"], 2,
                                            r"listening on udp \[::1\]:(\d+) ")
    try:
        if port is None:
            pytest.skip(f"no reflector on ::1: {lines}")
        yield f"[::1]:{port}"
    finally:
        process.terminate()
        process.wait(timeout=10)


@pytest.fixture
def silent_server() -> Iterator[str]:
    """ "127.0.0.1:PORT" of a bound socket that never answers."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        yield f"127.0.0.1:{silent.getsockname()[1]}"


@pytest.fixture
def closed_port() -> str:
    """ "127.0.0.1:PORT" of a port that nothing listens on (it was bound a moment ago)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"


@pytest.fixture(scope="session")
def library_path() -> str:
    return _required("NATPROBE_LIBRARY")


@pytest.fixture(scope="session")
def discovery_path() -> str:
    return _required("NATPROBE_DISCOVERY_LIBRARY")
