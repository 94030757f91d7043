// The host's own network on Linux: the default route from /proc/net/route, the
// addresses from getifaddrs.
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/local_network.h"
#include "net/local_network_parts.h"
#include "net/socket_platform.h"

namespace natprobe {

bool FindDefaultGatewayV4(IpAddress& gateway) {
  const int file = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  // Read in pieces and cut into lines: the table has a line per route and no
  // bound on their number. A line longer than any the kernel writes (about
  // 128 bytes) is skipped whole.
  char chunk[1024];
  char line[256];
  std::size_t lineLength = 0;
  bool overlong = false;
  bool found = false;
  DefaultRoute best{};
  const auto finishLine = [&] {
    DefaultRoute route{};
    if (!overlong && ParseDefaultRouteLine(line, lineLength, route) &&
        (!found || route.metric < best.metric)) {
      best = route;
      found = true;
    }
    lineLength = 0;
    overlong = false;
  };
  for (;;) {
    const ssize_t count = ::read(file, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    for (ssize_t i = 0; i < count; ++i) {
      if (chunk[i] == '\n') {
        finishLine();
      } else if (lineLength < sizeof line) {
        line[lineLength++] = chunk[i];
      } else {
        overlong = true;
      }
    }
  }
  if (lineLength > 0) finishLine();
  ::close(file);
  if (found) gateway = best.gateway;
  return found;
}

int ListLocalAddresses(IpFamily family, IpAddress* addresses, int capacity) {
  if (addresses == nullptr || capacity <= 0) return 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int count = 0;
  for (const ifaddrs* entry = list; entry != nullptr && count < capacity; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0 ||
        (entry->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    const int addressFamily = entry->ifa_addr->sa_family;
    std::size_t size = 0;
    if (addressFamily == AF_INET) size = sizeof(sockaddr_in);
    if (addressFamily == AF_INET6) size = sizeof(sockaddr_in6);
    IpEndpoint endpoint{};
    if (size == 0 || !ReadSocketAddressRecord(entry->ifa_addr, size, endpoint)) continue;
    if (!KeepLocalAddress(family, endpoint.address, addresses, count)) continue;
    addresses[count++] = endpoint.address;
  }
  ::freeifaddrs(list);
  return count;
}

}  // namespace natprobe
