#!/usr/bin/env python3
"""The port-mapping lab's own socket tools, run inside its namespaces.

  pcp GATEWAY CLIENT INTERNAL-PORT EXTERNAL-PORT LIFETIME
      a PCP MAP request for UDP (RFC 6887; lifetime 0 deletes), printed as
      "answered=yes result=N lifetime=S epoch=E external=ADDRESS:PORT"
      or "answered=no"
  listen PORT SECONDS     prints "ready" once bound, then "got from=ADDRESS:PORT"
                          for the first datagram (exit 0) or "got none" (exit 1)
  send ADDRESS PORT       one datagram
  tcp-listen ADDRESS PORT prints "ready", accepts one connection
  tcp-connect ADDRESS PORT SECONDS   prints "connected=yes" or "connected=no"

Every wait is bounded; nothing here retries without end.
"""
import ipaddress
import os
import socket
import struct
import sys

PcpPort = 5351
PcpVersion = 2
OpcodeMap = 1
ResponseBit = 0x80
UdpProtocol = 17


def mapped_v4(address):
    """An IPv4 address in PCP's 16-byte IPv4-mapped IPv6 form."""
    return ipaddress.IPv6Address("::ffff:" + address).packed


def pcp_map_request(client, internal_port, external_port, lifetime, nonce):
    # Common header (24 bytes): version, R=0 and opcode, 2 reserved, lifetime,
    # the client's address. Then MAP's 36: nonce, protocol, 3 reserved, internal
    # port, suggested external port, suggested external address (any IPv4 one).
    header = struct.pack("!BBHI16s", PcpVersion, OpcodeMap, 0, lifetime, mapped_v4(client))
    body = struct.pack("!12sB3xHH16s", nonce, UdpProtocol, internal_port, external_port,
                       mapped_v4("0.0.0.0"))
    return header + body


def pcp_parse_map_response(data, nonce):
    """Returns (result, lifetime, epoch, address, port), or None for what is not
    the answer to this request."""
    if len(data) < 60 or data[0] != PcpVersion or data[1] != ResponseBit | OpcodeMap:
        return None
    result = data[3]
    lifetime, epoch = struct.unpack("!II", data[4:12])
    got_nonce, protocol, _internal, port, address = struct.unpack("!12sB3xHH16s", data[24:60])
    if got_nonce != nonce or protocol != UdpProtocol:
        return None
    v6 = ipaddress.IPv6Address(address)
    shown = str(v6.ipv4_mapped) if v6.ipv4_mapped else str(v6)
    return result, lifetime, epoch, shown, port


def pcp(gateway, client, internal_port, external_port, lifetime):
    # The nonce ties a deletion to its mapping: derive it from the internal port
    # so that a later call (lifetime 0) names the same mapping.
    nonce = b"natprobe" + struct.pack("!I", int(internal_port))
    request = pcp_map_request(client, int(internal_port), int(external_port), int(lifetime), nonce)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((client, 0))
        s.settimeout(0.25)
        for _ in range(8):  # two seconds at most
            try:
                s.sendto(request, (gateway, PcpPort))
                data, _ = s.recvfrom(1100)
            except socket.timeout:
                continue
            except ConnectionRefusedError:
                break  # nothing listens on the gateway's port
            parsed = pcp_parse_map_response(data, nonce)
            if parsed:
                result, life, epoch, address, port = parsed
                print(f"answered=yes result={result} lifetime={life} epoch={epoch} "
                      f"external={address}:{port}")
                return 0
    print("answered=no")
    return 1


def listen(port, seconds):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", int(port)))
        s.settimeout(float(seconds))
        print("ready", flush=True)
        try:
            _, peer = s.recvfrom(2048)
        except socket.timeout:
            print("got none", flush=True)
            return 1
        print(f"got from={peer[0]}:{peer[1]}", flush=True)
        return 0


def send(address, port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.sendto(b"natprobe-lab", (address, int(port)))
        except OSError:
            pass  # unreachable is an answer too: nothing arrives
    return 0


def tcp_listen(address, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, int(port)))
        s.listen(1)
        s.settimeout(30)
        print("ready", flush=True)
        try:
            conn, _ = s.accept()
            conn.close()
        except socket.timeout:
            return 1
    return 0


def tcp_connect(address, port, seconds):
    try:
        with socket.create_connection((address, int(port)), timeout=float(seconds)):
            print("connected=yes")
            return 0
    except OSError:
        print("connected=no")
        return 1


def main(argv):
    commands = {"pcp": (pcp, 5), "listen": (listen, 2), "send": (send, 2),
                "tcp-listen": (tcp_listen, 2), "tcp-connect": (tcp_connect, 3)}
    if len(argv) < 2 or argv[1] not in commands or len(argv) - 2 != commands[argv[1]][1]:
        sys.stderr.write(__doc__)
        return 2
    function, _ = commands[argv[1]]
    return function(*argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
