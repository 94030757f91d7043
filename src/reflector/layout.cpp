#include "reflector/layout.h"

namespace natprobe {

ReflectorFamilySockets ReflectorLayout::FamilyOf(int index) const {
  const int count4 = SocketCount4();
  if (index < count4) {
    return ReflectorFamilySockets{.first = 0,
                                  .count = count4,
                                  .perPort = SocketsPerPort(hasAlternate),
                                  .hasAlternate = hasAlternate};
  }
  return ReflectorFamilySockets{.first = count4,
                                .count = SocketCount() - count4,
                                .perPort = SocketsPerPort(hasAlternate6),
                                .hasAlternate = hasAlternate6};
}

int ReflectorLayout::AnsweringSocket(int receivingSocket, bool changeIp, bool changePort) const {
  const ReflectorFamilySockets family = FamilyOf(receivingSocket);
  const int local = receivingSocket - family.first;
  const int inGroup = local % family.perPort;
  const int addressSide = inGroup / 2;
  const int portSide = inGroup % 2;
  return family.first + (local - inGroup) + (addressSide ^ (changeIp ? 1 : 0)) * 2 +
         (portSide ^ (changePort ? 1 : 0));
}

void ReflectorLayout::SetEndpoint(int index, const IpEndpoint& endpoint) {
  const int count4 = SocketCount4();
  if (index < count4) {
    EndpointAddress v4{};
    ToEndpointAddress(endpoint, v4);
    endpoints[index] = v4;
  } else {
    endpoints6[index - count4] = endpoint;
  }
}

}  // namespace natprobe
