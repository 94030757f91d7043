#!/usr/bin/env python3
"""The progress line of `natprobe nat` as a user sees it: drawn on stderr only when
stderr is a terminal (a pseudo-terminal here), rewritten in place, wiped at the end;
absent with --quiet and when stderr is a pipe. The server is a UDP socket on
127.0.0.1 that never answers, so each run takes its full seven cycles (about 3 s);
the three runs go in parallel.

usage: progress_pty_test.py NATPROBE"""
import os
import select
import socket
import subprocess
import sys
import time

LIMIT_SECONDS = 60


def run(natprobe, server, extra, stderr_on_pty):
    """Runs one probe; returns (exit code, stdout, stderr bytes)."""
    master = slave = None
    if stderr_on_pty:
        master, slave = os.openpty()
    child = subprocess.Popen([natprobe, "nat", server, *extra], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE,
                             stderr=slave if stderr_on_pty else subprocess.PIPE)
    return child, master, slave


def collect(child, master, slave):
    if master is None:
        out, err = child.communicate(timeout=LIMIT_SECONDS)
        return child.returncode, out, err
    os.close(slave)
    err = b""
    deadline = time.monotonic() + LIMIT_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            if child.poll() is not None:
                break
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: the child closed its end of the terminal
            break
        if not chunk:
            break
        err += chunk
    out, _ = child.communicate(timeout=LIMIT_SECONDS)
    os.close(master)
    return child.returncode, out, err


def main():
    natprobe = sys.argv[1]
    silent = []
    for _ in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        silent.append(s)
    servers = ["127.0.0.1:%d" % s.getsockname()[1] for s in silent]
    runs = [run(natprobe, servers[0], [], True),
            run(natprobe, servers[1], ["--quiet"], True),
            run(natprobe, servers[2], [], False)]
    results = [collect(*r) for r in runs]
    failures = []

    code, out, err = results[0]
    text = err.decode()
    if code != 0 or not out.startswith(b"NAT type: UDP blocked"):
        failures.append("terminal run: exit %d, stdout %r" % (code, out[:60]))
    # The terminal turns each "\n" into "\r\n"; the line itself writes none.
    if "\n" in text:
        failures.append("progress line wrote a newline: %r" % text)
    frames = [f for f in text.split("\r") if f.strip()]
    expected = ["natprobe: cycle %d of 7, 0 of 5 tests answered" % n for n in range(1, 8)]
    if [f.rstrip() for f in frames] != expected:
        failures.append("frames %r, expected %r" % (frames, expected))
    if not text.endswith("\r") or text.rstrip("\r").split("\r")[-1].strip():
        failures.append("the line was not wiped at the end: %r" % text[-80:])

    code, out, err = results[1]
    if code != 0 or err:
        failures.append("--quiet on a terminal: exit %d, stderr %r" % (code, err))
    code, out, err = results[2]
    if code != 0 or err:
        failures.append("stderr a pipe: exit %d, stderr %r" % (code, err))

    for s in silent:
        s.close()
    for failure in failures:
        print("FAIL:", failure)
    print("progress line ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
