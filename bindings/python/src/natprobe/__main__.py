"""python3 -m natprobe: the natprobe command's simplest use, over the library.

    python3 -m natprobe nat SERVER[:PORT] [-f|--format classic|extended]
    python3 -m natprobe mapped SERVER[:PORT] [--local ADDR[:PORT]] [-f|--format classic|extended]

It takes the server and local texts by the command's rules (a host name or a
four-part dotted IPv4 address a.b.c.d, a server port in 1024-65534) and exits
with the command's codes: 0 done (whatever the NAT type, UDP blocked included),
1 the server could not be resolved or reached, or the query got no answer (or
the library is missing), 2 usage error (a malformed address, a port out of
range, an unknown option or format).
"""
from __future__ import annotations

import argparse
import re
import sys
from typing import NoReturn, Optional, Sequence

from ._library import Format, Library, NatprobeError, ServerUnreachable, UnresolvedServer

EXIT_DONE, EXIT_UNREACHABLE, EXIT_USAGE = 0, 1, 2
LOWEST_SERVER_PORT, HIGHEST_SERVER_PORT = 1024, 65534


class UsageError(Exception):
    """A text the command would refuse as a usage error (exit code 2)."""


def _four_part_decimal(text: str) -> Optional[str]:
    """None for a valid a.b.c.d, else what is wrong with it. The library also
    reads inet_addr's shorthand, octal and hex forms, so "127.1" would reach
    127.0.0.1 and "010.0.0.1" 8.0.0.1: a typing error would reach another host."""
    parts = text.split(".")
    if len(parts) != 4 or not all(re.fullmatch(r"[0-9]+", part) for part in parts):
        return "write all four parts in decimal, a.b.c.d (shorthand, octal and hex forms are not taken)"
    if any(int(part) > 255 for part in parts):
        return "each part must be 0-255"
    if any(len(part) > 1 and part[0] == "0" for part in parts):
        return "a part with a leading zero is read as octal by other tools; write it without"
    return None


def _looks_like_an_address(host: str) -> bool:
    """Its last label begins with a digit, as no top-level domain does."""
    last = host.rstrip(".").rsplit(".", 1)[-1] if host.rstrip(".") else ""
    return last[:1].isdigit()


def _all_labels_numeric(host: str) -> bool:
    labels = host[:-1].split(".") if host.endswith(".") else host.split(".")
    return all(re.fullmatch(r"0[xX][0-9a-fA-F]+|[0-9]+", label) for label in labels)


def check_server(text: str, wire: Format) -> None:
    """SERVER[:PORT] by the command's rules for the classic and extended formats."""
    if text.startswith("[") or text.count(":") > 1:
        raise UsageError(f"server '{text}' is an IPv6 address, but the {wire.value} format "
                         "carries only IPv4 addresses")
    host, colon, port = text.partition(":")
    if not host:
        raise UsageError(f"server '{text}' has no host part")
    if " " in host or "\t" in host:
        raise UsageError(f"server '{text}' is not a host name or IPv4 address")
    problem = _four_part_decimal(host)
    if problem and _looks_like_an_address(host):
        if not _all_labels_numeric(host):
            raise UsageError(f"server '{host}' is not a host name or IPv4 address: the last "
                             "label of a name cannot begin with a digit, and an address is "
                             "four decimal parts, a.b.c.d")
        raise UsageError(f"server address '{host}' is not a valid IPv4 address: {problem}")
    if colon:
        if not re.fullmatch(r"[0-9]{1,5}", port):
            raise UsageError(f"server port '{port}' is not a decimal number")
        if not LOWEST_SERVER_PORT <= int(port) <= HIGHEST_SERVER_PORT:
            raise UsageError(f"server port {port} is out of range "
                             f"({LOWEST_SERVER_PORT}-{HIGHEST_SERVER_PORT})")


def parse_local(text: str) -> tuple[str, int]:
    """ADDR[:PORT]: a four-part dotted IPv4 address, never looked up, and a port
    0-65535 (0: a random one)."""
    host, colon, port = text.partition(":")
    problem = _four_part_decimal(host)
    if problem and re.fullmatch(r"[0-9.]+", host) and host.count(".") == 3:
        raise UsageError(f"local address '{host}' is not a valid IPv4 address: {problem}")
    if problem:
        raise UsageError(f"local address '{text}' is not a dotted IPv4 address (a.b.c.d[:port])")
    number = 0
    if colon:
        if not re.fullmatch(r"[0-9]{1,5}", port):
            raise UsageError(f"local port '{port}' is not a decimal number")
        number = int(port)
        if number > 65535:
            raise UsageError(f"local port {port} is out of range (0-65535)")
    return host, number


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, and the command's code
        self.exit(EXIT_USAGE, f"natprobe: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="python3 -m natprobe",
        description="Learn how this host can be reached over UDP, using a STUN (RFC 3489) server.")
    parser.add_argument("--library", metavar="PATH",
                        help="the natprobe library file (default: NATPROBE_LIBRARY, then "
                             "the system's loader)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                     parser_class=_Parser)
    nat = commands.add_parser("nat", help="run the NAT type probe against SERVER")
    mapped = commands.add_parser("mapped", help="the public endpoint SERVER sees for a local one")
    for command in (nat, mapped):
        command.add_argument("server", metavar="SERVER[:PORT]")
        command.add_argument("-f", "--format", metavar="FORMAT",
                             help="wire format: classic (RFC 3489, the default, port 3478) or "
                                  "extended (port 4000 for nat, 3478 for mapped)")
        command.add_argument("-x", "--extended", action="store_true",
                             help="the same as --format extended")
    mapped.add_argument("-l", "--local", default="", metavar="ADDR[:PORT]",
                        help="local endpoint to send from (default: all addresses, a random "
                             "port in 16384-32767)")
    return parser


def _format(args: argparse.Namespace) -> Format:
    wire = Format.CLASSIC
    if args.format is not None:
        if args.format not in ("classic", "extended"):
            raise UsageError(f"--format '{args.format}' is not classic or extended"
                             + (" (the modern format is the natprobe command's)"
                                if args.format == "modern" else ""))
        wire = Format(args.format)
    if args.extended:
        if args.format is not None and wire is not Format.EXTENDED:
            raise UsageError(f"--extended and --format {args.format} disagree")
        wire = Format.EXTENDED
    return wire


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)  # exits with 2 on a usage error
    try:
        wire = _format(args)
        check_server(args.server, wire)
        local = parse_local(args.local) if args.command == "mapped" and args.local else ("", 0)
    except UsageError as error:
        print(f"natprobe: {error}", file=sys.stderr)
        return EXIT_USAGE
    try:
        library = Library(args.library)
        if args.command == "nat":
            # The probe's sockets do not hear the platform's reports: ask first,
            # from a socket that does, so that a closed port is not "UDP blocked".
            library.check_reachable(args.server, wire)
            found = library.probe(args.server, wire)
            print(f"NAT type: {found.title}")
        else:
            endpoint = library.mapped_address(args.server, local_address=local[0],
                                              local_port=local[1], format=wire)
            print(f"Public endpoint: {endpoint}")
    except UnresolvedServer:
        # The texts passed the command's checks above: only the lookup is left.
        print(f"natprobe: cannot resolve server '{args.server.partition(':')[0]}'",
              file=sys.stderr)
        return EXIT_UNREACHABLE
    except NatprobeError as error:  # unreachable, no answer, a missing library
        print(f"natprobe: {error}", file=sys.stderr)
        return EXIT_UNREACHABLE
    return EXIT_DONE


if __name__ == "__main__":
    sys.exit(main())
