// The proof that a granted mapping lets traffic in from the outside: from a
// second socket (the helper), a Binding request asks the server to answer
// toward the mapped external port (RESPONSE-PORT, RFC 5780). The server sends
// that answer to the helper's public address and the given port; it arrives on
// the mapped socket only if the gateway's mapping forwards it, and nothing
// else in the path drops it.
#pragma once

#include <cstdint>

#include "check/stop_flag.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

enum class ProofEnd : std::uint8_t {
  Reached = 0,       // the answer arrived on the mapped socket
  NotReached = 1,    // the server answered the helper's requests otherwise, or not at all
  Unsupported = 2,   // the server refused RESPONSE-PORT (an error answer, e.g. 420)
  LocalFailure = 3,  // a send or wait failed here
  Stopped = 4,
};

struct ProofResult {
  ProofEnd end = ProofEnd::NotReached;
  std::uint32_t requestsSent = 0;
  std::uint32_t roundTripMicroseconds = 0;  // request to the answer on the mapped socket
  IpEndpoint answeredFrom{};                // the server address the answer came from
  // The helper's public endpoint as the answer's XOR-MAPPED-ADDRESS names it:
  // its address is where the server sent (it must be the mapping's external
  // address for the proof to mean anything).
  IpEndpoint helperMapped{};
  int errorCode = 0;  // Unsupported: the server's error code
  char detail[160] = {};
};

// Both sockets are the caller's, bound, of the server's family; neither is
// closed. Requests are modern-format Binding requests with RESPONSE-PORT,
// resent every 50 ms with fresh transaction IDs; an answer on the mapped
// socket counts only with one of their IDs and from a server address.
ProofResult ProveMapping(SocketHandle mapped, SocketHandle helper, const IpEndpoint& server,
                         std::uint16_t externalPort, std::uint32_t budgetMilliseconds,
                         const StopFlag& stop);

}  // namespace natprobe
