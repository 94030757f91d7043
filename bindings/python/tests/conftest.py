"""Fixtures: a natprobe-reflector on loopback, and the library under test.

NATPROBE_REFLECTOR names the reflector program and NATPROBE_LIBRARY the library
(ctest sets both to the build's own); the package itself is the installed one.
"""
from __future__ import annotations

import os
import re
import subprocess
import time
from typing import Iterator

import pytest


def _required(variable: str) -> str:
    value = os.environ.get(variable)
    if not value:
        pytest.fail(f"set {variable} (ctest sets it to the build's file)", pytrace=False)
    return value


@pytest.fixture(scope="session")
def reflector() -> Iterator[str]:
    """ "127.0.0.1:PORT" of a reflector serving both formats on a free pair of ports
    of 127.0.0.1 and 127.0.0.2."""
    program = _required("NATPROBE_REFLECTOR")
    process = subprocess.Popen([program, "--port", "0"], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    try:
        assert process.stdout is not None
        lines = []
        deadline = time.monotonic() + 10
        while len(lines) < 4 and time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line)
        ports = [m.group(1) for m in
                 (re.match(r"listening on udp 127\.0\.0\.1:(\d+) ", line) for line in lines) if m]
        if not ports:
            pytest.fail(f"the reflector did not start: {''.join(lines)}", pytrace=False)
        yield f"127.0.0.1:{ports[0]}"
    finally:
        process.terminate()
        process.wait(timeout=10)


@pytest.fixture(scope="session")
def library_path() -> str:
    return _required("NATPROBE_LIBRARY")
