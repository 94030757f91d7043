#include "reflector/config.h"

namespace natprobe {

bool CheckReflectorConfig(const ReflectorConfig& config, char (&error)[ReflectorErrorSize]) {
  const char* problem = nullptr;
  const bool v6Alternate = config.alternate6.family != IpFamily::None;
  if (!ServesIpv4(config) && !ServesIpv6(config)) {
    problem = "the primary address must be a single address, not 0.0.0.0";
  } else if (ServesIpv4(config) && config.alternateAddress == config.primaryAddress) {
    problem = "the alternate address must differ from the primary address";
  } else if (config.primary6.family != IpFamily::None &&
             (config.primary6.family != IpFamily::V6 || IsUnspecifiedAddress(config.primary6))) {
    problem = "the IPv6 primary address must be a single IPv6 address, not ::";
  } else if (v6Alternate && (!ServesIpv6(config) || config.alternate6.family != IpFamily::V6 ||
                             IsUnspecifiedAddress(config.alternate6))) {
    problem = "an IPv6 alternate address needs an IPv6 primary address and must not be ::";
  } else if (v6Alternate && config.alternate6 == config.primary6) {
    problem = "the IPv6 alternate address must differ from the IPv6 primary address";
  } else if (config.threads < 1 || config.threads > MaxReflectorThreads) {
    problem = "between 1 and 64 worker threads are supported";
  } else if ((config.advertisePrimary != 0 && !ServesIpv4(config)) ||
             (config.advertiseAlternate != 0 && !HasAlternate4(config)) ||
             (config.advertisePrimary6.family != IpFamily::None && !ServesIpv6(config)) ||
             (config.advertiseAlternate6.family != IpFamily::None && !HasAlternate6(config))) {
    problem = "an advertised address needs the address it stands for to be served";
  } else if ((config.advertisePrimary != 0 &&
              config.advertisePrimary == (config.advertiseAlternate != 0
                                              ? config.advertiseAlternate
                                              : config.alternateAddress)) ||
             (config.advertiseAlternate != 0 &&
              config.advertiseAlternate == config.primaryAddress && config.advertisePrimary == 0) ||
             (config.advertisePrimary6.family == IpFamily::V6 &&
              config.advertisePrimary6 == (config.advertiseAlternate6.family == IpFamily::V6
                                               ? config.advertiseAlternate6
                                               : config.alternate6))) {
    // A client told that both sides are one address could never test a change of address.
    problem = "the advertised primary and alternate addresses must differ";
  } else if ((config.advertisePrimary6.family != IpFamily::None &&
              (config.advertisePrimary6.family != IpFamily::V6 ||
               IsUnspecifiedAddress(config.advertisePrimary6))) ||
             (config.advertiseAlternate6.family != IpFamily::None &&
              (config.advertiseAlternate6.family != IpFamily::V6 ||
               IsUnspecifiedAddress(config.advertiseAlternate6)))) {
    problem = "an advertised IPv6 address must be a single IPv6 address";
  } else if (config.tcp.enabled &&
             (config.tcp.maxConnections < 1 || config.tcp.maxConnections > MaxTcpConnections ||
              config.tcp.maxPerSource < 1 || config.tcp.maxPerSource > config.tcp.maxConnections)) {
    problem = "between 1 and 1024 TCP connections, and 1 to that many per source, are supported";
  } else if (config.tcp.enabled &&
             (config.tcp.idleMilliseconds == 0 || config.tcp.messageMilliseconds == 0 ||
              config.tcp.idleMilliseconds > MaxTcpTimeoutMilliseconds ||
              config.tcp.messageMilliseconds > MaxTcpTimeoutMilliseconds)) {
    problem = "a TCP time-out must be above 0 and at most a day";
  } else {
    const bool anyAlternate = HasAlternate4(config) || HasAlternate6(config);
    const int perPort = ReflectorLayout::SocketsPerPort(anyAlternate);
    if (config.portCount < 1 || config.portCount * perPort > MaxReflectorSocketsPerFamily) {
      problem = anyAlternate ? "between 1 and 2 listening ports are supported"
                             : "between 1 and 4 listening ports are supported";
    }
    for (int i = 0; problem == nullptr && i < config.portCount; ++i) {
      if (config.ports[i] > HighestListeningPort) problem = "a listening port must be below 65535";
    }
    // Each port P takes P + 1 too: two port groups closer than that would
    // each try to bind the other's socket, which reads as a port in use.
    for (int i = 0; problem == nullptr && i < config.portCount; ++i) {
      for (int j = i + 1; problem == nullptr && j < config.portCount; ++j) {
        const int a = config.ports[i];
        const int b = config.ports[j];
        if (a == 0 || b == 0 || a - b > 1 || b - a > 1) continue;
        std::snprintf(error, sizeof error,
                      "the listening ports %d and %d overlap: each port P is served on P + 1 "
                      "too",
                      a, b);
        return false;
      }
    }
  }
  if (problem == nullptr) return true;
  std::snprintf(error, sizeof error, "%s", problem);
  return false;
}

}  // namespace natprobe
