// The mapped-address query: three binding requests from one local endpoint, and
// the MAPPED-ADDRESS of the first answer that belongs to one of them.
#pragma once

#include "net/endpoint.h"

namespace natprobe {

struct QueryReport {
  bool bound;                    // the local socket could be bound
  bool answered;                 // an answer to one of the three requests arrived in time
  EndpointAddress local;         // where the socket was bound (port drawn when 0 was given)
  EndpointAddress mapped;        // its MAPPED-ADDRESS (0 when absent or malformed)
  EndpointAddress answeredFrom;  // the sender of that answer
};

template <class Wire>
QueryReport RunMappedQuery(EndpointAddress server, EndpointAddress local);

}  // namespace natprobe
