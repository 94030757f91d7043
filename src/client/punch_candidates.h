// Which candidates `natprobe punch` lists, from what it gathered on its
// socket: the host addresses, the server-reflexive endpoint, the mappings a
// gateway granted and the translator's port allocation. Pure code on fixed
// arrays; the command gathers, this decides what fits in one list.
//
// The order is the list's: host, server-reflexive, port-mapped, predicted.
// Host candidates leave room for one server-reflexive candidate (even before
// it is known: the rendezvous answer may add it) and for every mapping, but at
// least one host candidate stays; predicted ports fill what is left, and only
// when one mapping did not serve every destination. Duplicates, port 0, the
// wildcard and unusable addresses (multicast, broadcast) are left out; a
// mapping at the server-reflexive endpoint itself is listed once, as port-mapped.
#pragma once

#include "client/port_allocation.h"
#include "message/candidate_list.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr int MaxMappedCandidates = 3;  // one per mapping protocol

struct CandidateSources {
  int hostCount = 0;
  IpEndpoint hosts[MaxCandidates] = {};
  IpEndpoint serverReflexive{};  // family None: not known yet
  int mappedCount = 0;
  IpEndpoint mapped[MaxMappedCandidates] = {};
  // Predicted ports at the server-reflexive address; none when reused or
  // when the server-reflexive endpoint is not known.
  PortAllocationResult allocation{};
};

// Replaces list's candidates (its nonce is kept).
void ChooseCandidates(const CandidateSources& sources, CandidateList& list);

// Adds one candidate unless the list is full, it is listed already, or its
// endpoint cannot be listed; returns whether it was added.
bool AddCandidate(CandidateList& list, CandidateKind kind, const IpEndpoint& endpoint);

}  // namespace natprobe
