// The hop-limited probe: Binding requests to the server with hop limits of 1,
// 2, 3, ... and the ICMP time-exceeded reports they bring back. A router
// beyond the first whose address is private (RFC 1918) or shared (RFC 6598,
// 100.64/10) hints at a second translator; it is supporting evidence only,
// since providers also number their routers privately.
#pragma once

#include <cstdint>

#include "check/stop_flag.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr int MaxProbedHops = 6;

enum class AddressKind : std::uint8_t {
  Public = 0,
  Private = 1,  // RFC 1918, IPv6 unique local
  Shared = 2,   // RFC 6598 100.64.0.0/10
  Loopback = 3,
  LinkLocal = 4,
  Other = 5,  // unspecified, multicast, reserved
};
AddressKind ClassifyAddress(const IpAddress& address);
const char* AddressKindKey(AddressKind kind);  // "public", "private", "shared", ...

struct HopRecord {
  int hopLimit = 0;
  bool reported = false;  // a time-exceeded report named this hop's router
  IpAddress router{};     // that router's address
  AddressKind kind = AddressKind::Other;
};

struct HopProbeResult {
  bool supported = false;      // the platform reports time-exceeded to an unprivileged socket
  bool reachedServer = false;  // a hop limit at which the server answered
  int serverHop = 0;           // the smallest such limit
  int count = 0;               // records filled, hop limits 1..count
  HopRecord hops[MaxProbedHops];
  char detail[160] = {};
};

HopProbeResult ProbeHops(const IpEndpoint& server, int maxHops, std::uint32_t budgetMilliseconds,
                         const StopFlag& stop);

}  // namespace natprobe
