// The reflector's verbose lines, one per datagram (--verbose): formatted whole
// in the worker's own buffer and written with one call, so that the lines of
// several workers never mix.
#pragma once

#include <cstddef>

#include "net/ip_endpoint.h"
#include "reflector/answer.h"
#include "reflector/reflector.h"

namespace natprobe {

// What the decision made of one datagram from sender (length bytes) that
// arrived on receivingSocket, and whether the rate limit withheld the answer.
void LogDatagram(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                 const IpEndpoint& sender, std::size_t length, const ReflectorReply& reply,
                 bool rateLimited);

// A datagram dropped for its size: longer than length, the receive buffer.
void LogTruncated(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                  const IpEndpoint& sender, std::size_t length);

}  // namespace natprobe
