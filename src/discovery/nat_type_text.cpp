#include "discovery/nat_type_text.h"

#include "natprobe.h"

namespace natprobe {

NatTypeText DescribeNatType(int natType) {
  switch (natType) {
    case NatProbeFailure:
      return {"probe-failure", "Probe failure",
              "The local sockets could not be opened or waited on, so nothing was learnt about "
              "the path."};
    case NatOpenInternet:
      return {"open-internet", "Open Internet",
              "No address translator: the public endpoint is this host's own, and datagrams from "
              "anyone reach it. Peers can connect directly."};
    case NatUdpBlocked:
      return {"udp-blocked", "UDP blocked",
              "The server never answered: UDP is blocked on the path, or no server of this format "
              "listens there. Peer-to-peer UDP will not work; a relay over TCP is needed."};
    case NatFullCone:
      return {"full-cone", "Full-cone NAT",
              "A translator maps the local endpoint to one public endpoint, and anyone who knows "
              "that endpoint may send to it. Peers can reach the host once the mapping exists."};
    case NatRestrictedCone:
      return {"restricted-cone", "Restricted-cone NAT",
              "One public endpoint for all destinations, but only addresses the host has sent to "
              "may send in (from any port). UDP hole punching works."};
    case NatPortRestrictedCone:
      return {"port-restricted-cone", "Port-restricted-cone NAT",
              "One public endpoint for all destinations, but only the exact address and port the "
              "host has sent to may send in. UDP hole punching works when both sides send."};
    case NatSymmetric:
      return {"symmetric", "Symmetric NAT",
              "A new public endpoint for every destination: the endpoint shown is valid only "
              "towards this server. Hole punching usually fails; expect to need a relay (TURN)."};
    case NatSymmetricFirewall:
      return {"symmetric-firewall", "Symmetric UDP firewall",
              "No address translator, but a firewall lets in only answers from the address and "
              "port the host sent to. Peers cannot connect directly; the host must send first."};
    default:
      return {"unknown", "Unknown result", "The library returned a code this tool does not know."};
  }
}

}  // namespace natprobe
