// The mapped-address query: three binding requests from one local endpoint, and
// the MAPPED-ADDRESS of the first answer that belongs to one of them.
#pragma once

#include <cstdint>

#include "client/timing.h"
#include "message/wire_format.h"
#include "net/endpoint.h"

namespace natprobe {

struct QueryReport {
  bool bound;                    // the local socket could be bound
  bool answered;                 // an answer to one of the three requests arrived in time
  EndpointAddress local;         // where the socket was bound (port drawn when 0 was given)
  EndpointAddress mapped;        // its MAPPED-ADDRESS (0 when absent or malformed)
  EndpointAddress answeredFrom;  // the sender of that answer
  int requestsSent;              // requests the platform accepted
  int ignored;                   // datagrams that answered none of the three requests
};

// Binds local (a port of 0 takes a random one), sends three requests in the
// format Wire to server and waits for the first datagram that repeats one of
// their transaction IDs, past any other, for at most QueryWaitMicroseconds.
template <class Wire>
QueryReport RunMappedQuery(EndpointAddress server, EndpointAddress local);

extern template QueryReport RunMappedQuery<ClassicWire>(EndpointAddress, EndpointAddress);
extern template QueryReport RunMappedQuery<ExtendedWire>(EndpointAddress, EndpointAddress);

}  // namespace natprobe
