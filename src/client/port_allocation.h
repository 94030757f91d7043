// How a translator picks the public port of a new mapping, measured from the
// public ports it gave one socket toward several destinations (or several
// fresh sockets toward one), and the ports it will most likely give next: the
// predicted candidates of `natprobe punch`, for a translator whose mapping
// changes with the destination. Pure code on the caller's observations.
//
// The rule, over the observations in the order the mappings were made (at
// least two; fewer say nothing):
// - preserved: every public port equals its local port; the next mapping of
//   a socket gets that socket's port;
// - reused: every public port is the same one and not all equal their local
//   ports: one mapping served every destination (endpoint-independent), so
//   there is nothing to predict, the server-reflexive candidate is the one;
// - sequential: every difference between consecutive public ports has the
//   same sign and is at most MaxSequentialStep (other hosts behind the same
//   translator take ports in between, so the steps need not be equal); the
//   step is the most frequent difference (the smaller one on a tie), and the
//   next ports are the last one plus one, two, ... steps, up to 65535 or
//   down to 1024, where translators stop;
// - random: anything else; nothing is predicted.
#pragma once

#include <cstdint>

#include "check/punch_prediction.h"

namespace natprobe {

inline constexpr int MaxSequentialStep = 16;
inline constexpr int MaxPredictedPorts = 8;
inline constexpr int MaxPortObservations = 16;

struct PortObservation {
  std::uint16_t localPort;
  std::uint16_t publicPort;
};

struct PortAllocationResult {
  PortAllocation allocation;  // Unknown with reused, or with fewer than two observations
  bool reused;                // one mapping for every destination
  int step;                   // Sequential: the step, negative when ports go down
  int predictedCount;
  std::uint16_t predicted[MaxPredictedPorts];
};

// Puts observations[1..count) in order of public port, away from the first
// one's (rising when the second is above it, falling when below). For
// mappings made at once, whose order loss reshuffles: a sequential
// translator's ports in that order show its steps again, a random one's do not.
void OrderAwayFromFirst(PortObservation* observations, int count);

// observations: count of them (at most MaxPortObservations are read);
// nextLocalPort: the port of the socket the next mapping will be made for
// (what a preserving translator gives it); predictions: how many ports to
// predict (at most MaxPredictedPorts).
PortAllocationResult ClassifyPortAllocation(const PortObservation* observations, int count,
                                            std::uint16_t nextLocalPort, int predictions);

}  // namespace natprobe
