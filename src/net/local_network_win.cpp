// The host's own network on Windows, from the IP Helper API: the default route
// from the IPv4 forwarding table, the addresses from the unicast address table.
// Both tables are allocated by the system and handed back with FreeMibTable.
#include "net/socket_platform.h"
//
#include <iphlpapi.h>
#include <netioapi.h>

#include "net/local_network.h"
#include "net/local_network_parts.h"

namespace natprobe {
namespace {

IpAddress FromInetAddress(const SOCKADDR_INET& address) {
  IpEndpoint endpoint{};
  if (address.si_family == AF_INET) {
    ReadSocketAddressRecord(&address.Ipv4, sizeof address.Ipv4, endpoint);
  } else if (address.si_family == AF_INET6) {
    ReadSocketAddressRecord(&address.Ipv6, sizeof address.Ipv6, endpoint);
  }
  return endpoint.address;
}

}  // namespace

bool FindDefaultGatewayV4(IpAddress& gateway) {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (::GetIpForwardTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return false;
  bool found = false;
  ULONG best = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    const IpAddress next = FromInetAddress(row.NextHop);
    if (next.family != IpFamily::V4 || IsUnspecifiedAddress(next)) continue;
    // The route's metric counts with its interface's, as Windows itself
    // ranks routes; an interface that cannot be read keeps the route's alone.
    ULONG metric = row.Metric;
    MIB_IPINTERFACE_ROW face{};
    face.Family = AF_INET;
    face.InterfaceLuid = row.InterfaceLuid;
    if (::GetIpInterfaceEntry(&face) == NO_ERROR) metric += face.Metric;
    if (found && metric >= best) continue;
    found = true;
    best = metric;
    gateway = next;
  }
  ::FreeMibTable(table);
  return found;
}

int ListLocalAddresses(IpFamily family, IpAddress* addresses, int capacity) {
  if (addresses == nullptr || capacity <= 0) return 0;
  const ADDRESS_FAMILY asked = family == IpFamily::V4   ? AF_INET
                               : family == IpFamily::V6 ? AF_INET6
                                                        : AF_UNSPEC;
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (::GetUnicastIpAddressTable(asked, &table) != NO_ERROR || table == nullptr) return 0;
  int count = 0;
  for (ULONG i = 0; i < table->NumEntries && count < capacity; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    // An address still being checked for duplicates, or found a duplicate, is
    // not one the host sends from.
    if (row.DadState == IpDadStateTentative || row.DadState == IpDadStateDuplicate ||
        row.DadState == IpDadStateInvalid)
      continue;
    const IpAddress address = FromInetAddress(row.Address);
    if (!KeepLocalAddress(family, address, addresses, count)) continue;
    addresses[count++] = address;
  }
  ::FreeMibTable(table);
  return count;
}

}  // namespace natprobe
