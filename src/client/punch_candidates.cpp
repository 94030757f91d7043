/*
 * Fills a candidate list in passes, each endpoint going through AddCandidate, which refuses
 * whatever the list cannot take. The first entry for an endpoint wins, so the order of the passes
 * also decides which kind a shared endpoint is listed under. Room for later passes is worked out
 * before the first host goes in.
 */
#include "client/punch_candidates.h"

#include <algorithm>

#include "net/destination_rule.h"

namespace natprobe {
namespace {

bool Listed(const CandidateList& list, const IpEndpoint& endpoint) {
  for (int i = 0; i < list.count; ++i)
    if (list.candidates[i].endpoint == endpoint) return true;
  return false;
}

bool Listable(const IpEndpoint& endpoint) {
  return endpoint.port != 0 && endpoint.address.family != IpFamily::None &&
         ScopeOfAddress(endpoint.address) != AddressScope::Unusable;
}

}  // namespace

bool AddCandidate(CandidateList& list, CandidateKind kind, const IpEndpoint& endpoint) {
  // The count is tested first, so the write below stays inside the array.
  if (list.count >= MaxCandidates || !Listable(endpoint) || Listed(list, endpoint)) return false;
  list.candidates[list.count++] = Candidate{kind, endpoint};
  return true;
}

void ChooseCandidates(const CandidateSources& sources, CandidateList& list) {
  list.count = 0;
  const int mappedCount = std::clamp(sources.mappedCount, 0, MaxMappedCandidates);
  // Counts only mappings that will need a place of their own: with mappings A, A and R, where R is
  // the server-reflexive endpoint, this gives 1 and hosts may take MaxCandidates - 2 places.
  int mappedListable = 0;
  for (int i = 0; i < mappedCount; ++i) {
    const IpEndpoint* first = std::find(sources.mapped, sources.mapped + i, sources.mapped[i]);
    if (Listable(sources.mapped[i]) && sources.mapped[i] != sources.serverReflexive &&
        first == sources.mapped + i)
      ++mappedListable;
  }
  // One place for the server-reflexive endpoint, known or not.
  const int hostRoom = std::max(1, MaxCandidates - 1 - mappedListable);
  const int hostCount = std::clamp(sources.hostCount, 0, MaxCandidates);
  int hosts = 0;
  // Only accepted hosts use up room, so a duplicate or unlistable one lets a later host take its
  // place.
  for (int i = 0; i < hostCount && hosts < hostRoom; ++i)
    if (AddCandidate(list, CandidateKind::Host, sources.hosts[i])) ++hosts;
  const bool reflexiveKnown = sources.serverReflexive.address.family != IpFamily::None;
  // A mapping granted at the very endpoint the server saw is listed as the
  // mapping: the gateway holds it open to anyone, which the other host's
  // report should name.
  const bool reflexiveMapped = std::find(sources.mapped, sources.mapped + mappedCount,
                                         sources.serverReflexive) != sources.mapped + mappedCount;
  // Added here, a shared endpoint would make the port-mapped pass below refuse it as a duplicate.
  if (reflexiveKnown && !reflexiveMapped)
    AddCandidate(list, CandidateKind::ServerReflexive, sources.serverReflexive);
  for (int i = 0; i < mappedCount; ++i)
    AddCandidate(list, CandidateKind::PortMapped, sources.mapped[i]);
  if (!reflexiveKnown || sources.allocation.reused) return;
  const int predicted = std::clamp(sources.allocation.predictedCount, 0, MaxPredictedPorts);
  // A predicted port equal to the server-reflexive one is refused as a duplicate, and the loop
  // goes on to the next.
  for (int i = 0; i < predicted && list.count < MaxCandidates; ++i)
    AddCandidate(list, CandidateKind::Predicted,
                 IpEndpoint{sources.serverReflexive.address, sources.allocation.predicted[i]});
}

}  // namespace natprobe
