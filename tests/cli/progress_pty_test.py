#!/usr/bin/env python3
"""The progress line of `natprobe nat` as a user sees it: drawn on stderr only when
stderr is a terminal (a pseudo-terminal here), rewritten in place, wiped at the end;
absent with --quiet and when stderr is a pipe; on a narrow terminal cut to fit, so
that it never wraps onto a second row. The server is a UDP socket on 127.0.0.1 that
never answers, so each run takes its full seven cycles (about 3 s); the runs go in
parallel.

usage: progress_pty_test.py NATPROBE"""
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import termios
import time

LIMIT_SECONDS = 60


def run(natprobe, server, extra, stderr_on_pty, columns=None):
    """Starts one probe, stderr on a pseudo-terminal of that many columns (None: the
    size a new one has, 0 x 0, which says nothing) or on a pipe."""
    master = slave = None
    if stderr_on_pty:
        master, slave = os.openpty()
        if columns is not None:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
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


def rows_moved(text, columns):
    """The rows the cursor moves down on a terminal of that width that wraps at the
    margin, as xterm does: a character written when the cursor stands past the
    last column goes to the start of the next row."""
    row = column = 0
    for ch in text:
        if ch == "\r":
            column = 0
        elif ch == "\n":
            row, column = row + 1, 0
        else:
            if column == columns:
                row, column = row + 1, 0
            column += 1
    return row


def check_narrow(failures, result, columns):
    code, out, err = result
    text = err.decode()
    name = "%d-column terminal" % columns
    if code != 0 or not out.startswith(b"NAT type: UDP blocked"):
        failures.append("%s: exit %d, stdout %r" % (name, code, out[:60]))
    frames = [f for f in text.split("\r") if f.strip()]
    if len(frames) != 7:
        failures.append("%s: %d frames, expected 7: %r" % (name, len(frames), frames))
    # The last column stays free: some terminals (the Windows console) wrap as
    # soon as it is written.
    too_wide = [f for f in text.split("\r") if len(f) > columns - 1]
    if too_wide:
        failures.append("%s: wider than %d: %r" % (name, columns - 1, too_wide))
    moved = rows_moved(text, columns)
    if moved:
        failures.append("%s: the line wrapped, %d rows used: %r" % (name, moved + 1, text))
    if not text.endswith("\r") or text.rstrip("\r").split("\r")[-1].strip():
        failures.append("%s: the line was not wiped at the end: %r" % (name, text[-80:]))
    return frames


def main():
    natprobe = sys.argv[1]
    silent = []
    for _ in range(5):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        silent.append(s)
    servers = ["127.0.0.1:%d" % s.getsockname()[1] for s in silent]
    runs = [run(natprobe, servers[0], [], True),
            run(natprobe, servers[1], ["--quiet"], True),
            run(natprobe, servers[2], [], False),
            run(natprobe, servers[3], [], True, 40),
            run(natprobe, servers[4], [], True, 12)]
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

    # 40 columns leave room for a shorter wording that still says everything.
    frames = check_narrow(failures, results[3], 40)
    for n, frame in enumerate(frames, 1):
        if "cycle %d" % n not in frame or "7" not in frame or "0" not in frame:
            failures.append("40 columns: frame %d says too little: %r" % (n, frame))
    check_narrow(failures, results[4], 12)

    for s in silent:
        s.close()
    for failure in failures:
        print("FAIL:", failure)
    print("progress line ok" if not failures else "%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
