#include "client/port_allocation.h"

#include <algorithm>

namespace natprobe {
namespace {

// Translators allocate from the ports above the well-known and registered
// ones' start; a prediction does not leave that range.
constexpr int LowestDynamicPort = 1024;
constexpr int HighestPort = 65535;

int Difference(std::uint16_t from, std::uint16_t to) {
  return static_cast<int>(to) - static_cast<int>(from);
}

}  // namespace

PortAllocationResult ClassifyPortAllocation(const PortObservation* observations, int count,
                                            std::uint16_t nextLocalPort, int predictions) {
  PortAllocationResult result{};
  result.allocation = PortAllocation::Unknown;
  count = std::min(count, MaxPortObservations);
  predictions = std::clamp(predictions, 0, MaxPredictedPorts);
  if (observations == nullptr || count < 2) return result;

  bool preserved = true;
  bool reused = true;
  for (int i = 0; i < count; ++i) {
    preserved = preserved && observations[i].publicPort == observations[i].localPort;
    reused = reused && observations[i].publicPort == observations[0].publicPort;
  }
  if (preserved) {
    result.allocation = PortAllocation::Preserved;
    if (predictions > 0 && nextLocalPort != 0)
      result.predicted[result.predictedCount++] = nextLocalPort;
    return result;
  }
  if (reused) {
    result.reused = true;
    return result;
  }

  // Sequential: every step of one sign and short; the step is the most frequent one.
  int differences[MaxPortObservations - 1];
  const int steps = count - 1;
  for (int i = 0; i < steps; ++i) {
    differences[i] = Difference(observations[i].publicPort, observations[i + 1].publicPort);
  }
  const int sign = differences[0] > 0 ? 1 : -1;
  for (int i = 0; i < steps; ++i) {
    const int magnitude = differences[i] * sign;
    if (magnitude < 1 || magnitude > MaxSequentialStep) {
      result.allocation = PortAllocation::Random;
      return result;
    }
  }
  int step = 0;
  int bestCount = 0;
  for (int i = 0; i < steps; ++i) {
    const int seen = static_cast<int>(std::count(differences, differences + steps, differences[i]));
    const int magnitude = differences[i] * sign;
    if (seen > bestCount || (seen == bestCount && magnitude < step * sign)) {
      bestCount = seen;
      step = differences[i];
    }
  }
  result.allocation = PortAllocation::Sequential;
  result.step = step;
  int port = observations[count - 1].publicPort;
  for (int i = 0; i < predictions; ++i) {
    port += step;
    if (port < LowestDynamicPort || port > HighestPort) break;
    result.predicted[result.predictedCount++] = static_cast<std::uint16_t>(port);
  }
  return result;
}

void OrderAwayFromFirst(PortObservation* observations, int count) {
  if (observations == nullptr || count < 3) return;
  const bool down = observations[1].publicPort < observations[0].publicPort;
  // Insertion sort: a handful of observations.
  for (int i = 2; i < count; ++i) {
    const PortObservation moving = observations[i];
    int k = i;
    while (k > 1 && (down ? observations[k - 1].publicPort < moving.publicPort
                          : observations[k - 1].publicPort > moving.publicPort)) {
      observations[k] = observations[k - 1];
      --k;
    }
    observations[k] = moving;
  }
}

}  // namespace natprobe
