/*
 * Turns a protocol value into fixed text, a lower-case key or a display name, through switches
 * without a default; a value outside the enum comes out as "unknown".
 */
#include "check/port_mapping.h"

namespace natprobe {

const char* MappingProtocolKey(MappingProtocol protocol) {
  switch (protocol) {
    case MappingProtocol::Pcp:
      return "pcp";
    case MappingProtocol::NatPmp:
      return "natpmp";
    case MappingProtocol::Upnp:
      return "upnp";
  }
  return "unknown";
}

const char* MappingProtocolName(MappingProtocol protocol) {
  switch (protocol) {
    case MappingProtocol::Pcp:
      return "PCP";
    case MappingProtocol::NatPmp:
      return "NAT-PMP";
    case MappingProtocol::Upnp:
      return "UPnP IGD";
  }
  return "unknown";
}

}  // namespace natprobe
