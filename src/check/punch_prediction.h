// What two hosts' reports say about a direct UDP path between them, before
// either tries: the combination decides, not either side alone. An
// endpoint-independent mapping on one side rescues address-dependent
// filtering on the other; a mapping that changes with the destination needs
// its next port guessed unless the other side lets anyone in; two hosts behind
// one translator meet through hairpinning or their local addresses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/ip_endpoint.h"

namespace natprobe {

enum class Tri : std::uint8_t { Unknown = 0, No = 1, Yes = 2 };

enum class PeerMapping : std::uint8_t {
  Unknown = 0,
  None = 1,  // no translator: the host's own address
  EndpointIndependent = 2,
  AddressDependent = 3,
  AddressAndPortDependent = 4,
};

enum class PeerFiltering : std::uint8_t {
  Unknown = 0,
  EndpointIndependent = 1,
  AddressDependent = 2,
  AddressAndPortDependent = 3,
};

// How a translator picks the public port of a new mapping.
enum class PortAllocation : std::uint8_t {
  Unknown = 0,
  Preserved = 1,   // the local port, where free
  Sequential = 2,  // the last one plus a small step
  Random = 3,
};

inline constexpr int MaxPeerLocalAddresses = 8;

// One host, as its report (`natprobe behavior --json`, `natprobe check
// --json`, or a punch report) describes it.
struct PeerProfile {
  Tri udp = Tri::Unknown;  // Yes: the server answered over UDP; No: blocked
  PeerMapping mapping = PeerMapping::Unknown;
  PeerFiltering filtering = PeerFiltering::Unknown;
  Tri hairpinning = Tri::Unknown;
  Tri portPreservation = Tri::Unknown;
  PortAllocation allocation = PortAllocation::Unknown;
  IpAddress publicAddress{};      // family None: not known
  bool portMappingWorks = false;  // a mapping the gateway granted was reached from outside
  int localAddressCount = 0;
  IpAddress localAddresses[MaxPeerLocalAddresses] = {};
};

enum class PunchForecast : std::uint8_t {
  Direct = 0,                // "direct": simultaneous sends open the path
  DirectWithPrediction = 1,  // "direct-with-port-prediction": a guessed port must be right
  ViaPortMapping = 2,        // "via-port-mapping": only the gateway's mapping lets the peer in
  RelayNeeded = 3,           // "relay-needed"
  Unknown = 4,               // "unknown": a report does not say enough
};
const char* PunchForecastKey(PunchForecast forecast);

inline constexpr int MaxPredictionReasons = 6;
inline constexpr std::size_t PredictionReasonBytes = 240;

struct PunchPrediction {
  PunchForecast forecast = PunchForecast::Unknown;
  int reasonCount = 0;
  char reasons[MaxPredictionReasons][PredictionReasonBytes] = {};
};

PunchPrediction PredictPunch(const PeerProfile& a, const PeerProfile& b);

}  // namespace natprobe
