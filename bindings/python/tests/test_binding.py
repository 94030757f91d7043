"""The binding against a reflector on loopback: both operations in both formats,
its errors, its argument checks, how it finds the library, and python3 -m natprobe."""
from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import natprobe
from natprobe import Endpoint, Format, NatprobeError, NatType

FORMATS = [Format.CLASSIC, Format.EXTENDED]


def test_the_installed_package_is_under_test() -> None:
    # Not the source tree: the tests check what pip installed.
    assert Path(natprobe.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())
    assert (Path(natprobe.__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("wire", FORMATS, ids=lambda f: f.value)
def test_probe_on_loopback_is_open_internet(reflector: str, wire: Format) -> None:
    found = natprobe.probe(reflector, wire)
    assert found is NatType.OPEN_INTERNET
    assert (found.key, found.title) == ("open-internet", "Open Internet")


def test_probes_run_side_by_side_on_threads(reflector: str) -> None:
    # The library may be called from several threads at once (ctypes lets go of
    # the GIL during each call): each probe still gets its own answer.
    results: list[NatType] = []
    threads = [threading.Thread(target=lambda w=w: results.append(natprobe.probe(reflector, w)))
               for w in FORMATS]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert results == [NatType.OPEN_INTERNET] * 2


@pytest.mark.parametrize("wire", FORMATS, ids=lambda f: f.value)
def test_mapped_address_from_a_random_port(reflector: str, wire: Format) -> None:
    endpoint = natprobe.mapped_address(reflector, format=wire)
    assert isinstance(endpoint, Endpoint)
    assert endpoint.address == "127.0.0.1"
    assert 16384 <= endpoint.port <= 32767  # no translator: the random local port itself
    assert str(endpoint) == f"127.0.0.1:{endpoint.port}"


@pytest.mark.parametrize("wire", FORMATS, ids=lambda f: f.value)
def test_mapped_address_from_a_named_endpoint_and_server_port(reflector: str, wire: Format) -> None:
    port = int(reflector.rsplit(":", 1)[1])
    local = natprobe.random_port()
    # The server text's port (1024) is replaced by server_port.
    endpoint = natprobe.mapped_address("127.0.0.1:1024", local_address="127.0.0.1",
                                       local_port=local, server_port=port, format=wire)
    assert endpoint == Endpoint("127.0.0.1", local)


# No answer, whether the port is random or named: the library's own query reports
# a named local endpoint as if the server had answered with it, so the binding
# must not take that for an answer.
@pytest.mark.parametrize("local_address, named_port, wire", [
    ("", False, Format.CLASSIC),
    ("", True, Format.CLASSIC),
    ("127.0.0.1", True, Format.EXTENDED),
], ids=["random-port", "named-port", "named-endpoint-extended"])
def test_mapped_address_without_an_answer_raises(silent_server: str, local_address: str,
                                                 named_port: bool, wire: Format) -> None:
    local_port = natprobe.random_port() if named_port else 0
    with pytest.raises(NatprobeError, match="no answer"):
        natprobe.mapped_address(silent_server, local_address=local_address,
                                local_port=local_port, format=wire)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ICMP reports: Linux")
@pytest.mark.parametrize("wire", FORMATS, ids=lambda f: f.value)
def test_a_closed_port_is_reported_unreachable(closed_port: str, wire: Format) -> None:
    with pytest.raises(natprobe.ServerUnreachable, match="port unreachable"):
        natprobe.mapped_address(closed_port, local_port=natprobe.random_port(), format=wire)
    with pytest.raises(natprobe.ServerUnreachable):
        natprobe.load().check_reachable(closed_port, wire)


def test_check_reachable_tells_an_answer_from_silence(reflector: str, silent_server: str) -> None:
    assert natprobe.load().check_reachable(reflector) is True
    assert natprobe.load().check_reachable(silent_server) is False


@pytest.mark.parametrize("call", [
    lambda: natprobe.probe("127.0.0.1:80"),  # port out of range: refused before any lookup
    lambda: natprobe.probe("127.0.0.1:80", Format.EXTENDED),
    lambda: natprobe.mapped_address("127.0.0.1:80"),
    # The text's own port is checked even when server_port replaces it.
    lambda: natprobe.mapped_address("127.0.0.1:80", server_port=3478),
    lambda: natprobe.mapped_address("127.0.0.1", server_port=80),
    lambda: natprobe.load().check_reachable("127.0.0.1:80"),
], ids=["probe-classic", "probe-extended", "mapped", "mapped-text-port", "mapped-server-port",
        "check-reachable"])
def test_a_malformed_server_raises(call) -> None:
    with pytest.raises(natprobe.UnresolvedServer):
        call()


@pytest.mark.parametrize("call, error", [
    (lambda: natprobe.probe(b"127.0.0.1"), TypeError),
    (lambda: natprobe.probe("127.0.0.1\0:3478"), ValueError),
    (lambda: natprobe.mapped_address("127.0.0.1", local_port=65536), ValueError),
    (lambda: natprobe.mapped_address("127.0.0.1", local_port=-1), ValueError),
    (lambda: natprobe.mapped_address("127.0.0.1", server_port=70000), ValueError),
    (lambda: natprobe.mapped_address("127.0.0.1", local_port=True), TypeError),
    (lambda: natprobe.probe("127.0.0.1", "modern"), ValueError),
], ids=["bytes-server", "nul-in-server", "local-port-high", "local-port-negative",
        "server-port-high", "bool-port", "unknown-format"])
def test_bad_arguments_are_refused_before_the_library(call, error: type) -> None:
    with pytest.raises(error):
        call()


def test_nat_type_codes_are_those_of_the_header() -> None:
    header = Path(__file__).resolve().parents[3] / "include" / "natprobe.h"
    codes = dict(re.findall(r"Nat(\w+) = (\d+)", header.read_text()))
    assert {t.name.replace("_", "").lower(): t.value for t in NatType} == \
        {name.lower(): int(value) for name, value in codes.items()}


def _python(*args: str, env: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, timeout=60,
                          env=env, check=False)


def test_the_library_is_found_by_the_loader_without_a_path(library_path: str) -> None:
    env = {k: v for k, v in os.environ.items() if k != "NATPROBE_LIBRARY"}
    env["LD_LIBRARY_PATH"] = str(Path(library_path).parent)
    done = _python("-c", "import natprobe; print(natprobe.load().path, natprobe.random_port())",
                   env=env)
    assert done.returncode == 0, done.stderr
    name, port = done.stdout.split()
    assert name == "libnatprobe.so.1" and 16384 <= int(port) <= 32767


def test_a_missing_library_is_named_in_the_error(tmp_path: Path) -> None:
    missing = tmp_path / "libnatprobe.so.1"
    with pytest.raises(natprobe.LibraryNotFound, match=str(missing)):
        natprobe.Library(missing)
    env = dict(os.environ, NATPROBE_LIBRARY=str(missing))
    done = _python("-m", "natprobe", "nat", "127.0.0.1", env=env)
    assert done.returncode == 1 and "NATPROBE_LIBRARY" in done.stderr


def test_an_explicit_path_wins_over_the_variable(library_path: str, tmp_path: Path,
                                                 monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("NATPROBE_LIBRARY", str(tmp_path / "missing.so"))
    assert natprobe.Library(library_path).path == library_path


# The command's address rules and exit codes: 0 done (UDP blocked included),
# 1 not resolved, not reached or no answer, 2 usage error.
@pytest.mark.parametrize("args, code, stdout, stderr", [
    (["nat", "{server}"], 0, r"^NAT type: Open Internet\n$", r"^$"),
    (["nat", "{server}", "--extended"], 0, r"^NAT type: Open Internet\n$", r"^$"),
    (["nat", "{server}", "--format", "extended"], 0, r"^NAT type: Open Internet\n$", r"^$"),
    (["nat", "{silent}"], 0, r"^NAT type: UDP blocked\n$", r"^$"),
    (["mapped", "{server}"], 0, r"^Public endpoint: 127\.0\.0\.1:\d+\n$", r"^$"),
    (["mapped", "{server}", "-x", "--local", "127.0.0.1"], 0,
     r"^Public endpoint: 127\.0\.0\.1:\d+\n$", r"^$"),
    (["mapped", "{server}", "-f", "classic", "--local", "127.0.0.1:{port}"], 0,
     r"^Public endpoint: 127\.0\.0\.1:{port}\n$", r"^$"),
    (["mapped", "{silent}", "--local", "127.0.0.1:{port}"], 1, r"^$",
     r"^natprobe: no answer from server"),
    (["nat", "127.0.0.1:80"], 2, r"^$", r"^natprobe: server port 80 is out of range \(1024-65534\)\n$"),
    (["nat", "127.1"], 2, r"^$", r"^natprobe: server address '127\.1' is not a valid IPv4 address"),
    (["nat", "010.0.0.1"], 2, r"^$", r"leading zero"),
    (["mapped", "0x7f000001"], 2, r"^$", r"not a valid IPv4 address"),
    (["mapped", "1.2.3x"], 2, r"^$", r"not a host name or IPv4 address"),
    (["mapped", "127.0.0.1:34x"], 2, r"^$", r"server port '34x' is not a decimal number"),
    (["mapped", "[::1]:3478"], 2, r"^$", r"carries only IPv4 addresses"),
    (["mapped", "{server}", "--format", "modern"], 2, r"^$", r"--format 'modern' is not classic"),
    (["nat", "{server}", "-x", "--format", "classic"], 2, r"^$", r"disagree"),
    (["nat"], 2, r"^$", r"required: SERVER"),
    (["mapped", "{server}", "--local", "127.0.0.1:99999"], 2, r"^$", r"out of range \(0-65535\)"),
    (["mapped", "{server}", "--local", "127.1"], 2, r"^$", r"not a dotted IPv4 address"),
    (["probe", "{server}"], 2, r"^$", r"invalid choice"),
], ids=["nat", "nat-extended", "nat-format-extended", "nat-silent", "mapped",
        "mapped-extended-local", "mapped-named-port", "mapped-silent-named-port", "port-range",
        "shorthand-address", "octal-address", "hex-address", "digit-label", "port-not-decimal",
        "ipv6", "modern-format", "formats-disagree", "no-server", "bad-local-port",
        "shorthand-local", "unknown-command"])
def test_python_m_natprobe(reflector: str, silent_server: str, args: list[str], code: int,
                           stdout: str, stderr: str) -> None:
    port = str(natprobe.random_port())
    values = {"server": reflector, "silent": silent_server, "port": port}
    stdout, stderr = stdout.replace("{port}", port), stderr.replace("{port}", port)
    done = _python("-m", "natprobe", *[a.format(**values) for a in args], env=dict(os.environ))
    assert done.returncode == code, done.stderr
    assert re.search(stdout, done.stdout), done.stdout
    assert re.search(stderr, done.stderr), done.stderr


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ICMP reports: Linux")
@pytest.mark.parametrize("command", ["nat", "mapped"])
def test_python_m_natprobe_on_a_closed_port(closed_port: str, command: str) -> None:
    # Not "UDP blocked": the platform said that nothing listens there.
    done = _python("-m", "natprobe", command, closed_port, env=dict(os.environ))
    assert done.returncode == 1, done.stderr
    assert done.stdout == ""
    assert done.stderr == (f"natprobe: server {closed_port} cannot be reached: "
                           "port unreachable (nothing listens on that port)\n")
