// STUN over TCP (RFC 8489 framing: one Binding request, one answer on the
// connection): whether a TCP path to the server works where UDP may not.
#pragma once

#include <cstdint>

#include "check/stop_flag.h"
#include "net/ip_endpoint.h"

namespace natprobe {

enum class TcpProbeEnd : std::uint8_t {
  Answered = 0,      // connected and a valid Binding success came back
  Refused = 1,       // the connection was refused (reset)
  NoConnection = 2,  // no answer to the connection attempt within the budget
  NoAnswer = 3,      // connected, but no valid answer came (closed, garbage, time-out)
  ErrorAnswer = 4,   // an error response
  LocalFailure = 5,
  Stopped = 6,
};

struct TcpProbeResult {
  TcpProbeEnd end = TcpProbeEnd::NoConnection;
  IpEndpoint server{};
  IpEndpoint local{};
  IpEndpoint mapped{};                      // XOR-MAPPED-ADDRESS on Answered
  std::uint32_t connectMicroseconds = 0;    // to the established connection
  std::uint32_t roundTripMicroseconds = 0;  // request to answer
  int errorCode = 0;                        // ErrorAnswer
  char detail[160] = {};
};

// server is the STUN server's address with its TCP port (3478 by default).
TcpProbeResult ProbeStunOverTcp(const IpEndpoint& server, std::uint32_t budgetMilliseconds,
                                const StopFlag& stop);

}  // namespace natprobe
