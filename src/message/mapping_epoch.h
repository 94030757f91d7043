// The epoch check that NAT-PMP and PCP share: a gateway counts the seconds
// since it last lost its mappings (a reboot, a new external address), and a
// client that compares two answers with its own clock can tell that the
// mappings it made are gone and must be made again.
#pragma once

#include <cstdint>

namespace natprobe {

// One answer's epoch beside the client's own clock (seconds, any origin).
struct MappingEpochSample {
  std::uint32_t serverSeconds;  // the epoch field of the answer
  std::uint32_t clientSeconds;  // the client's monotonic clock when it arrived
};

// Whether the later answer shows that the gateway lost its state since the
// earlier one. The epoch may not run backwards by more than a second, and the
// two clocks may not drift apart by more than 2 s plus 1/16 of the elapsed
// time either way (the server's clock and ours run at slightly different
// rates, and each answer spends some time on the wire). A client clock that
// ran backwards tells nothing, so it reports no loss.
constexpr bool EpochShowsLostState(MappingEpochSample earlier, MappingEpochSample later) {
  if (later.clientSeconds < earlier.clientSeconds) return false;
  if (static_cast<std::uint64_t>(later.serverSeconds) + 1 < earlier.serverSeconds) return true;
  if (later.serverSeconds < earlier.serverSeconds) return false;  // within the one second
  const std::uint64_t clientDelta = later.clientSeconds - earlier.clientSeconds;
  const std::uint64_t serverDelta = later.serverSeconds - earlier.serverSeconds;
  if (clientDelta + 2 < serverDelta - serverDelta / 16) return true;
  if (serverDelta + 2 < clientDelta - clientDelta / 16) return true;
  return false;
}

}  // namespace natprobe
