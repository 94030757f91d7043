"""python3 -m natprobe: the natprobe command's simplest use, over the library.

    python3 -m natprobe nat SERVER[:PORT] [--extended]
    python3 -m natprobe mapped SERVER[:PORT] [--local ADDR[:PORT]] [--extended]

Exit codes as the command's: 0 done (whatever the NAT type), 1 the server could
not be resolved or gave no answer (or the library is missing), 2 usage error.
"""
from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

from ._library import Format, Library, NatprobeError


def _local_endpoint(text: str) -> tuple[str, int]:
    address, _, port = text.rpartition(":") if ":" in text else (text, "", "0")
    try:
        number = int(port, 10)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not ADDR[:PORT]") from None
    if not 0 <= number <= 65535:
        raise argparse.ArgumentTypeError(f"local port {number} is out of range (0-65535)")
    return address, number


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m natprobe",
        description="Learn how this host can be reached over UDP, using a STUN (RFC 3489) server.")
    parser.add_argument("--library", metavar="PATH",
                        help="the natprobe library file (default: NATPROBE_LIBRARY, then "
                             "the system's loader)")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    nat = commands.add_parser("nat", help="run the NAT type probe against SERVER")
    mapped = commands.add_parser("mapped", help="the public endpoint SERVER sees for a local one")
    for command in (nat, mapped):
        command.add_argument("server", metavar="SERVER[:PORT]")
        command.add_argument("-x", "--extended", action="store_true",
                             help="extended wire format instead of classic")
    mapped.add_argument("-l", "--local", type=_local_endpoint, default=("", 0),
                        metavar="ADDR[:PORT]",
                        help="local endpoint to send from (default: all addresses, a random port)")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)  # exits with 2 on a usage error
    wire = Format.EXTENDED if args.extended else Format.CLASSIC
    try:
        library = Library(args.library)
        if args.command == "nat":
            found = library.probe(args.server, wire)
            print(f"NAT type: {found.title}")
        else:
            address, port = args.local
            endpoint = library.mapped_address(args.server, local_address=address, local_port=port,
                                              format=wire)
            print(f"Public endpoint: {endpoint}")
    except NatprobeError as error:
        print(f"natprobe: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
