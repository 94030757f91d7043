// Where each socket of an open reflector sits, and which one answers a request
// with given change bits. Within a family, socket index = port group * sockets
// per port + address side * 2 + port side, where address side 1 is the
// alternate address and port side 1 is P + 1; the IPv6 sockets follow the IPv4
// ones. The answer decision (answer.h) reads nothing else about the sockets.
#pragma once

#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

// Each listening port P is also served on P + 1, on the primary and on the
// alternate address of each family: up to four sockets per port and family, and
// at most eight per family (two ports with an alternate address, four without).
// The IPv4 sockets come first, then the IPv6 ones; one readiness wait takes all.
inline constexpr int MaxReflectorSocketsPerFamily = 8;
inline constexpr int MaxReflectorSockets = 2 * MaxReflectorSocketsPerFamily;
static_assert(MaxReflectorSockets <= MaxWaitSockets);
inline constexpr int MaxReflectorPorts = 4;
inline constexpr int SocketsPerPortWithAlternate = 4;
inline constexpr int SocketsPerPortWithoutAlternate = 2;
static_assert(MaxReflectorPorts * SocketsPerPortWithoutAlternate <= MaxReflectorSocketsPerFamily);

// One family's run of sockets within the layout.
struct ReflectorFamilySockets {
  int first;  // the index of its first socket
  int count;
  int perPort;
  bool hasAlternate;
};

// An aggregate (built field by field by the tests and the fuzz target) with the
// index arithmetic as its methods.
struct ReflectorLayout {
  int portCount;      // IPv4 port groups; 0 when IPv4 is not served
  bool hasAlternate;  // an IPv4 alternate address is served
  EndpointAddress endpoints[MaxReflectorSocketsPerFamily];  // the IPv4 sockets
  bool noSoftware = false;                                  // modern answers carry no SOFTWARE
  int portCount6 = 0;                                       // IPv6 port groups
  bool hasAlternate6 = false;
  IpEndpoint endpoints6[MaxReflectorSocketsPerFamily] = {};  // the IPv6 sockets
  // By socket index, both families: what the answers name for that socket;
  // family None for the socket's own bound endpoint.
  IpEndpoint advertised[MaxReflectorSockets] = {};

  static constexpr int SocketsPerPort(bool withAlternate) {
    return withAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate;
  }

  constexpr int SocketCount4() const { return portCount * SocketsPerPort(hasAlternate); }

  constexpr int SocketCount() const {
    return SocketCount4() + portCount6 * SocketsPerPort(hasAlternate6);
  }

  // The index of one socket of family (V4 or V6).
  constexpr int SocketIndex(IpFamily family, int portGroup, int addressSide, int portSide) const {
    return family == IpFamily::V6
               ? SocketCount4() + portGroup * SocketsPerPort(hasAlternate6) + addressSide * 2 +
                     portSide
               : portGroup * SocketsPerPort(hasAlternate) + addressSide * 2 + portSide;
  }

  // The address and port of socket index, of either family.
  constexpr IpEndpoint SocketEndpoint(int index) const {
    const int count4 = SocketCount4();
    return index < count4 ? FromEndpointAddress(endpoints[index]) : endpoints6[index - count4];
  }

  // What the answers name for socket index: its advertised endpoint, or else
  // its own.
  constexpr IpEndpoint AdvertisedEndpoint(int index) const {
    return advertised[index].address.family != IpFamily::None ? advertised[index]
                                                              : SocketEndpoint(index);
  }

  // The run of sockets of the family socket index belongs to.
  ReflectorFamilySockets FamilyOf(int index) const;

  // The socket that answers a request received on receivingSocket with the
  // given changes, within the receiving socket's family and port group; the
  // caller has checked that a change-IP has an alternate address to go to.
  int AnsweringSocket(int receivingSocket, bool changeIp, bool changePort) const;

  // Records where socket index is bound.
  void SetEndpoint(int index, const IpEndpoint& endpoint);
};

}  // namespace natprobe
