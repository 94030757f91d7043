// Everything one reachability check found, gathered by the command from its
// steps (behaviour discovery, the three port-mapping protocols and their
// proofs, the hop-limited probe, STUN over TCP, the host's own addresses), and
// what the verdict makes of it. Plain data; check_verdict.h decides, and
// check_report.h writes the JSON and the text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/hop_probe.h"
#include "check/mapping_proof.h"
#include "check/port_mapping.h"
#include "check/tcp_probe.h"
#include "natprobe_discovery.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr int MaxCheckLocalAddresses = 8;

struct PortMappingFacts {
  bool skipped = false;  // --no-port-mapping, or not IPv4
  char skippedWhy[96] = {};
  bool gatewayKnown = false;
  IpAddress gateway{};
  IpAddress clientAddress{};                       // this host's address toward the gateway
  MappingOutcome protocols[MappingProtocolCount];  // by MappingProtocol
  bool proofTried[MappingProtocolCount] = {};
  ProofResult proofs[MappingProtocolCount];
};

struct CheckFacts {
  natprobe_endpoint server{};  // the server's primary endpoint (UDP)
  bool behaviorRan = false;
  natprobe_behavior_result behavior{};  // as natprobe_behavior_discover filled it
  bool hairpinSkipped = false;          // --no-hairpin
  PortMappingFacts portMapping;
  bool hopsRan = false;
  HopProbeResult hops;
  bool tcpTried = false;
  bool tcpAsked = false;  // --tcp; otherwise tried because UDP got nothing
  TcpProbeResult tcp;
  int localAddressCount = 0;
  IpAddress localAddresses[MaxCheckLocalAddresses] = {};
  std::uint32_t budgetMilliseconds = 0;
  std::uint32_t elapsedMilliseconds = 0;
  bool stopped = false;  // Ctrl-C: the findings are what came before it
};

// ---- What the verdict makes of them ----

enum class Evidence : std::uint8_t {
  NoSign = 0,   // "no sign"
  Likely = 1,   // "likely"
  Certain = 2,  // "certain"
};
const char* EvidenceKey(Evidence evidence);  // "no sign", "likely", "certain"

inline constexpr int MaxEvidenceLines = 8;
inline constexpr std::size_t EvidenceLineBytes = 200;

struct TranslatorAssessment {
  Evidence carrierGradeNat = Evidence::NoSign;
  Evidence doubleNat = Evidence::NoSign;
  int evidenceCount = 0;
  // Each line names what was seen, e.g. "NAT-PMP reports external address
  // 100.64.0.2, in the carrier-grade NAT range 100.64.0.0/10"; the first
  // lines are the strongest.
  char evidence[MaxEvidenceLines][EvidenceLineBytes] = {};
};

enum class Reachability : std::uint8_t {
  Direct = 0,        // "yes": peers reach this host's public endpoint unasked
  PortMapping = 1,   // "port-mapping": through a mapping the gateway grants, proven to work
  HolePunching = 2,  // "hole-punching": when both sides send first
  RelayNeeded = 3,   // "no": only through a relay
  Unknown = 4,       // "unknown": the check could not tell (server silent, stopped)
};
const char* ReachabilityKey(Reachability reachability);

// For HolePunching: which peers it works with.
enum class PunchPeers : std::uint8_t {
  NotApplicable = 0,
  // This host's mapping is endpoint-independent: any peer whose own mapping
  // is endpoint-independent too ("peers-not-symmetric").
  PeersWithIndependentMapping = 1,
  // This host's mapping depends on the destination: only peers that let
  // anyone in once they have sent (open or full cone: "peers-open-or-full-cone"),
  // others only with port prediction.
  PeersWithOpenFiltering = 2,
};
const char* PunchPeersKey(PunchPeers peers);

inline constexpr int MaxVerdictLines = 8;
inline constexpr std::size_t VerdictLineBytes = 240;
inline constexpr std::size_t VerdictSummaryBytes = 1024;

struct CheckVerdict {
  Reachability reachability = Reachability::Unknown;
  PunchPeers peers = PunchPeers::NotApplicable;
  bool udpWorks = false;    // the server answered over UDP
  bool tcpWorks = false;    // STUN over TCP answered
  int workingMapping = -1;  // the MappingProtocol whose mapping was proven, -1: none
  TranslatorAssessment translators;
  // One paragraph for a non-engineer.
  char summary[VerdictSummaryBytes] = {};
  int reasonCount = 0;
  char reasons[MaxVerdictLines][VerdictLineBytes] = {};
  // What would change the answer ("enable UPnP or NAT-PMP on the router", "a
  // relay over TCP will work: UDP is blocked but TCP to port 3478 works").
  int changeCount = 0;
  char changes[MaxVerdictLines][VerdictLineBytes] = {};
};

}  // namespace natprobe
