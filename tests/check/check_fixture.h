// Fact sets of a reachability check for the verdict's and the reports' tests:
// one ordinary path (a home router in front of a public server, every step
// run) and small edits that turn it into the other paths.
#pragma once

#include <cstdint>
#include <cstring>

#include "check/check_facts.h"
#include "natprobe_discovery.h"

namespace natprobe::check_test {

inline IpAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return MakeIpv4Address(std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 |
                         d);
}

inline natprobe_endpoint Endpoint(const IpAddress& address, std::uint16_t port) {
  natprobe_endpoint endpoint{};
  endpoint.family = NATPROBE_FAMILY_IPV4;
  std::memcpy(endpoint.address, address.bytes, 4);
  endpoint.port = port;
  return endpoint;
}

inline const IpAddress ServerAddress = V4(198, 51, 100, 10);
inline const IpAddress PublicAddress = V4(203, 0, 113, 1);
inline const IpAddress GatewayAddress = V4(192, 168, 1, 1);
inline const IpAddress HostAddress = V4(192, 168, 1, 2);

template <std::size_t Size>
void SetText(char (&text)[Size], const char* value) {
  std::strncpy(text, value, Size - 1);
  text[Size - 1] = '\0';
}

// Behind a port-restricted-cone router that offers no port mapping: the
// server answers over UDP, TCP was not tried, the hops were probed and show
// only the home router.
inline CheckFacts HomeRouter() {
  CheckFacts facts;
  facts.server = Endpoint(ServerAddress, 3478);
  facts.behaviorRan = true;
  natprobe_behavior_result& b = facts.behavior;
  natprobe_behavior_result_init(&b);
  b.end = NATPROBE_END_COMPLETED;
  b.server = facts.server;
  b.mapping_local = Endpoint(V4(0, 0, 0, 0), 40000);
  b.filtering_local = Endpoint(V4(0, 0, 0, 0), 40002);
  b.udp_answered = 1;
  b.round_trip_us = 1200;
  b.nat_present = NATPROBE_YES;
  b.mapping = NATPROBE_MAPPING_ENDPOINT_INDEPENDENT;
  b.filtering = NATPROBE_FILTERING_ADDRESS_AND_PORT_DEPENDENT;
  b.hairpinning = NATPROBE_NO;
  b.port_preservation = NATPROBE_YES;
  b.tests[NATPROBE_TEST_MAPPING_1].state = NATPROBE_TEST_ANSWERED;
  b.tests[NATPROBE_TEST_MAPPING_1].destination = facts.server;
  b.tests[NATPROBE_TEST_MAPPING_1].answered_from = facts.server;
  b.tests[NATPROBE_TEST_MAPPING_1].mapped = Endpoint(PublicAddress, 40000);
  b.tests[NATPROBE_TEST_MAPPING_1].round_trip_us = 1200;
  b.tests[NATPROBE_TEST_MAPPING_1].requests_sent = 1;
  b.public_endpoints[0] = Endpoint(PublicAddress, 40000);
  b.public_endpoint_count = 1;
  b.elapsed_ms = 140;
  b.budget_ms = 3000;

  PortMappingFacts& pm = facts.portMapping;
  pm.gatewayKnown = true;
  pm.gateway = GatewayAddress;
  pm.clientAddress = HostAddress;
  for (int p = 0; p < MappingProtocolCount; ++p) {
    MappingOutcome& outcome = pm.protocols[p];
    outcome.protocol = static_cast<MappingProtocol>(p);
    outcome.tried = true;
    outcome.internalPort = 40001;
    outcome.askedExternalPort = 40001;
    outcome.askedLifetimeSeconds = CheckMappingLifetimeSeconds;
    outcome.deleted = true;
    outcome.elapsedMilliseconds = 750;
    SetText(outcome.detail, p == 2 ? "no SSDP answer in 700 ms" : "no answer in 750 ms");
  }

  facts.hopsRan = true;
  facts.hops.supported = true;
  facts.hops.reachedServer = true;
  facts.hops.serverHop = 3;
  facts.hops.count = 2;
  facts.hops.hops[0] = {1, true, GatewayAddress, AddressKind::Private};
  facts.hops.hops[1] = {2, true, V4(203, 0, 113, 254), AddressKind::Public};

  facts.localAddressCount = 1;
  facts.localAddresses[0] = HostAddress;
  facts.budgetMilliseconds = 3000;
  facts.elapsedMilliseconds = 412;
  return facts;
}

// The protocol answered and granted its port, as asked, with the external
// address given.
inline void Grant(CheckFacts& facts, MappingProtocol protocol, const IpAddress& external) {
  MappingOutcome& outcome = facts.portMapping.protocols[static_cast<int>(protocol)];
  outcome.answered = true;
  outcome.resultCode = 0;
  SetText(outcome.resultText, "success");
  outcome.granted = true;
  outcome.externalAddress = external;
  outcome.grantedExternalPort = 40001;
  outcome.grantedLifetimeSeconds = CheckMappingLifetimeSeconds;
  outcome.gateway = IpEndpoint{GatewayAddress, 5351};
  outcome.detail[0] = '\0';
  outcome.elapsedMilliseconds = 3;
}

inline void Prove(CheckFacts& facts, MappingProtocol protocol, ProofEnd end) {
  const int p = static_cast<int>(protocol);
  facts.portMapping.proofTried[p] = true;
  ProofResult& proof = facts.portMapping.proofs[p];
  proof.end = end;
  proof.requestsSent = end == ProofEnd::Reached ? 1 : 6;
  proof.roundTripMicroseconds = end == ProofEnd::Reached ? 1200 : 0;
  proof.answeredFrom = IpEndpoint{ServerAddress, 3478};
  proof.helperMapped = IpEndpoint{PublicAddress, 40002};
}

// UDP gets nothing: the first exchange went unanswered.
inline void BlockUdp(CheckFacts& facts) {
  natprobe_behavior_result& b = facts.behavior;
  b.end = NATPROBE_END_NO_ANSWER;
  b.udp_answered = 0;
  b.round_trip_us = 0;
  b.nat_present = NATPROBE_UNKNOWN;
  b.mapping = NATPROBE_MAPPING_UNKNOWN;
  b.filtering = NATPROBE_FILTERING_UNKNOWN;
  b.hairpinning = NATPROBE_UNKNOWN;
  b.port_preservation = NATPROBE_UNKNOWN;
  b.tests[NATPROBE_TEST_MAPPING_1] = {};
  b.tests[NATPROBE_TEST_MAPPING_1].state = NATPROBE_TEST_SILENT;
  b.tests[NATPROBE_TEST_MAPPING_1].destination = facts.server;
  b.tests[NATPROBE_TEST_MAPPING_1].requests_sent = 24;
  b.public_endpoint_count = 0;
  b.public_endpoints[0] = {};
  facts.hops.reachedServer = false;
  facts.hops.serverHop = 0;
}

inline void TryTcp(CheckFacts& facts, TcpProbeEnd end) {
  facts.tcpTried = true;
  facts.tcp.end = end;
  facts.tcp.server = IpEndpoint{ServerAddress, 3478};
  facts.tcp.local = IpEndpoint{HostAddress, 51000};
  if (end == TcpProbeEnd::Answered) {
    facts.tcp.mapped = IpEndpoint{PublicAddress, 40123};
    facts.tcp.connectMicroseconds = 400;
    facts.tcp.roundTripMicroseconds = 500;
  }
}

// The router past the home router, at hop 2.
inline void SetSecondHop(CheckFacts& facts, const IpAddress& router, AddressKind kind) {
  facts.hops.hops[1] = {2, true, router, kind};
}

}  // namespace natprobe::check_test
