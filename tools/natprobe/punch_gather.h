// What `natprobe punch` gathers on its socket before the meeting, besides the
// host addresses: a mapping of the socket's port from the default gateway
// (PCP, NAT-PMP and UPnP IGD side by side, as `check` asks), and the public
// ports the translator gives the socket toward the server's addresses, from
// which the next one is predicted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "check/port_mapping.h"
#include "check/stop_flag.h"
#include "client/port_allocation.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe::cli {

// The whole mapping step: a gateway that answers does so in milliseconds, one
// that does not holds the meeting up by this much at most. The deletion has
// its own bound (DeleteBudgetMilliseconds) and is never cut short.
inline constexpr std::uint32_t PunchMappingMilliseconds = 2000;
inline constexpr std::uint32_t PunchUpnpDiscoveryMilliseconds = 1000;  // inside the step

// The mappings of the punch socket's port. Every mapping a request may have
// made is deleted by DeleteAll(), which the destructor calls too: after an
// error, an early return or Ctrl-C the gateway keeps nothing.
class PunchPortMapping {
 public:
  PunchPortMapping() = default;
  PunchPortMapping(const PunchPortMapping&) = delete;
  PunchPortMapping& operator=(const PunchPortMapping&) = delete;
  ~PunchPortMapping() { DeleteAll(); }

  void Skip(const std::string& why);
  // Asks for a mapping of bound's port, unless nothing would reach a gateway:
  // an IPv6 or loopback socket, a server on loopback, no IPv4 default route.
  void Map(const IpEndpoint& bound, const IpEndpoint& server, const StopFlag& stop);
  // Idempotent; waits for the gateway's confirmations (bounded).
  void DeleteAll();

  bool skipped = false;
  std::string skippedWhy;
  IpAddress gateway{};  // family None: none found
  MappingOutcome outcomes[MappingProtocolCount];
  std::uint32_t elapsedMilliseconds = 0;

 private:
  std::unique_ptr<PcpClient> pcp_;
  std::unique_ptr<NatPmpClient> natPmp_;
  std::unique_ptr<UpnpClient> upnp_;
  bool deleted_ = false;
};

// Each exchange of the measurement: RFC 8489 Binding requests on the modern
// schedule (fresh IDs every 25 ms), answers only from the destination and with
// one of its IDs. The server is asked first (its answer names OTHER-ADDRESS),
// then the other combinations at once, within the same bound: a silent
// alternate costs this long once, not once per destination.
inline constexpr std::uint32_t AllocationExchangeMilliseconds = 650;
inline constexpr int AllocationDestinations = 4;  // the server, alternate port, address, both

struct AllocationProbe {
  const char* name = "";  // "server", "alternate port", "alternate address", "alternate both"
  IpEndpoint destination{};
  bool answered = false;
  IpEndpoint mapped{};  // the public endpoint this destination saw
};

struct AllocationMeasurement {
  bool ran = false;
  IpEndpoint otherAddress{};  // family None: the server gave none
  int probeCount = 0;
  AllocationProbe probes[AllocationDestinations];
  PortAllocationResult result{};
  int ignored = 0;  // datagrams that answered none of the requests
  std::uint32_t elapsedMilliseconds = 0;
};

// Waits for one datagram on socket for up to leftMicros, but no longer than one
// stop slice, so that the caller sees Ctrl-C in time; returns its length, or 0
// when none came.
int ReceiveWithinSlice(SocketHandle socket, std::uint64_t leftMicros,
                       std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from);

// From socket (bound at bound): the public port toward the server and each of
// its other addresses that the destination rule lets it name, in that order,
// classified with ClassifyPortAllocation (MaxPredictedPorts predictions).
void MeasurePortAllocation(SocketHandle socket, const IpEndpoint& bound, const IpEndpoint& server,
                           const StopFlag& stop, AllocationMeasurement& measurement);

// "sequential, step 1", "preserved", "random", "one mapping for all
// destinations", "unknown (...)"; and the JSON key of the allocation.
std::string AllocationText(const AllocationMeasurement& measurement);
const char* AllocationKey(const AllocationMeasurement& measurement);

}  // namespace natprobe::cli
