// The forecast for pairs of hosts: a table of the combinations that decide
// it, each with the forecast and a word the reasons must contain.
#include "check/punch_prediction.h"

#include <gtest/gtest.h>

#include <string>

namespace natprobe {
namespace {

using M = PeerMapping;
using F = PeerFiltering;

PeerProfile Peer(M mapping, F filtering, std::uint32_t publicAddress = 0xCB007101) {
  PeerProfile peer;
  peer.udp = Tri::Yes;
  peer.mapping = mapping;
  peer.filtering = filtering;
  peer.publicAddress = MakeIpv4Address(publicAddress);
  return peer;
}

// Everything but udp keeps its default, so the forecast has to rest on the missing UDP, even when
// the other side is a full cone.
PeerProfile Blocked() {
  PeerProfile peer;
  peer.udp = Tri::No;
  return peer;
}

// The profile comes in by value, so a row can vary one of the constants below and leave it as it
// is for the other rows.
PeerProfile WithAllocation(PeerProfile peer, PortAllocation allocation) {
  peer.allocation = allocation;
  return peer;
}

// Mapping and filtering keep their values, so a row shows whether the forecast turns to the
// gateway or still punches directly.
PeerProfile WithMapping(PeerProfile peer) {
  peer.portMappingWorks = true;
  return peer;
}

PeerProfile OnLan(PeerProfile peer, std::uint32_t local, Tri hairpinning) {
  // Appends at the current count, which then grows by one, so a second call adds an address
  // instead of replacing the first. The array must have a free slot.
  peer.localAddresses[peer.localAddressCount++] = MakeIpv4Address(local);
  peer.hairpinning = hairpinning;
  return peer;
}

const PeerProfile Open = Peer(M::None, F::EndpointIndependent, 0xCB007182);
const PeerProfile FullCone = Peer(M::EndpointIndependent, F::EndpointIndependent);
const PeerProfile Restricted = Peer(M::EndpointIndependent, F::AddressDependent);
const PeerProfile PortRestricted = Peer(M::EndpointIndependent, F::AddressAndPortDependent);
const PeerProfile SymFirewall = Peer(M::None, F::AddressAndPortDependent, 0xCB007182);
const PeerProfile Symmetric =
    Peer(M::AddressAndPortDependent, F::AddressAndPortDependent, 0xC6336401);
// Copies Symmetric and must stay below it, since these constants are initialized in the order they
// are written.
const PeerProfile SymmetricSequential = WithAllocation(Symmetric, PortAllocation::Sequential);
const PeerProfile SymmetricRandom = WithAllocation(Symmetric, PortAllocation::Random);

// The first profile is side A and the second side B. The harder side stands first in some rows and
// second in others, because the reason must name the right one: a blocked second peer has to yield
// "B: UDP".
TEST(PunchPrediction, PairsOfPaths) {
  struct Case {
    const char* what;
    PeerProfile a, b;
    PunchForecast forecast;
    const char* reasonWord;
  } const cases[] = {
      {"blocked", Blocked(), FullCone, PunchForecast::RelayNeeded, "blocked"},
      {"blocked on the other side", FullCone, Blocked(), PunchForecast::RelayNeeded, "B: UDP"},
      {"unknown findings", PeerProfile{}, FullCone, PunchForecast::Unknown, "does not tell"},
      {"open to symmetric", Open, SymmetricRandom, PunchForecast::Direct, "no translator"},
      {"full cone to symmetric", SymmetricRandom, FullCone, PunchForecast::Direct, "full cone"},
      {"two port-restricted", PortRestricted, PortRestricted, PunchForecast::Direct, "both send"},
      {"sym-firewall to port-restricted", SymFirewall, PortRestricted, PunchForecast::Direct,
       "both send"},
      {"restricted rescues symmetric", Restricted, SymmetricRandom, PunchForecast::Direct,
       "address only"},
      {"port-restricted to sequential symmetric", PortRestricted, SymmetricSequential,
       PunchForecast::DirectWithPrediction, "sequential"},
      {"port-restricted to random symmetric", SymmetricRandom, PortRestricted,
       PunchForecast::RelayNeeded, "no port can be predicted"},
      {"two sequential symmetric", SymmetricSequential, SymmetricSequential,
       PunchForecast::RelayNeeded, "yet to make"},
      {"two symmetric that keep the local port",
       WithAllocation(Symmetric, PortAllocation::Preserved),
       WithAllocation(Symmetric, PortAllocation::Preserved), PunchForecast::DirectWithPrediction,
       "keep the local port"},
      {"two random symmetric", SymmetricRandom, SymmetricRandom, PunchForecast::RelayNeeded,
       "each side must guess"},
      {"a mapping rescues random symmetric", WithMapping(PortRestricted), SymmetricRandom,
       PunchForecast::ViaPortMapping, "A's gateway"},
      {"a mapping is preferred to a guess", SymmetricSequential, WithMapping(PortRestricted),
       PunchForecast::ViaPortMapping, "B's gateway"},
      {"a mapping is not needed where direct works", WithMapping(PortRestricted), PortRestricted,
       PunchForecast::Direct, "both send"},
      {"one router, hairpinning", OnLan(SymmetricRandom, 0xC0000202, Tri::Yes),
       OnLan(SymmetricRandom, 0x0A000005, Tri::Yes), PunchForecast::Direct, "hairpins"},
      {"one router, one LAN, no hairpinning", OnLan(SymmetricRandom, 0xC0000202, Tri::No),
       OnLan(SymmetricRandom, 0xC0000203, Tri::No), PunchForecast::Direct, "local network"},
      {"one router, nothing shared", OnLan(SymmetricRandom, 0xC0000202, Tri::No),
       OnLan(SymmetricRandom, 0x0A000005, Tri::No), PunchForecast::RelayNeeded, "same public"},
  };
  for (const Case& c : cases) {
    const PunchPrediction prediction = PredictPunch(c.a, c.b);
    // Compared as key strings, so that a failure prints both forecasts by name.
    EXPECT_STREQ(PunchForecastKey(prediction.forecast), PunchForecastKey(c.forecast)) << c.what;
    std::string reasons;
    // The reasons are joined before the search, so the expected word may stand in any of them and
    // their order is not tested.
    for (int i = 0; i < prediction.reasonCount; ++i)
      reasons += prediction.reasons[i] + std::string("; ");
    EXPECT_NE(reasons.find(c.reasonWord), std::string::npos) << c.what << ": " << reasons;
  }
}

}  // namespace
}  // namespace natprobe
