// The check's reports: the JSON document read back and held to the keys and
// values its readers use (the command's users, the lab), the behaviour
// document inside it equal to the one `natprobe behavior --json` prints, the
// text's sections in order, the device's words made harmless, and a buffer
// too small.
#include "check/check_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check/check_verdict.h"
#include "check_fixture.h"

namespace natprobe {
namespace {

using namespace check_test;
using nlohmann::json;

std::string Json(const CheckFacts& facts) {
  const CheckVerdict verdict = DecideVerdict(facts);
  std::vector<char> buffer(CheckReportBytes);
  const std::size_t length = WriteCheckJson(facts, verdict, buffer.data(), buffer.size());
  EXPECT_LT(length, buffer.size());
  return std::string(buffer.data(), length);
}

std::string Text(const CheckFacts& facts) {
  const CheckVerdict verdict = DecideVerdict(facts);
  std::vector<char> buffer(CheckReportBytes);
  const std::size_t length = WriteCheckText(facts, verdict, buffer.data(), buffer.size());
  EXPECT_LT(length, buffer.size());
  return std::string(buffer.data(), length);
}

// A port-restricted path whose router granted a PCP mapping that the server
// reached, NAT-PMP refused, UPnP silent; STUN over TCP asked for and answered.
CheckFacts ProvenPath() {
  CheckFacts facts = HomeRouter();
  Grant(facts, MappingProtocol::Pcp, PublicAddress);
  facts.portMapping.protocols[0].epochPresent = true;
  facts.portMapping.protocols[0].epochSeconds = 12;
  Prove(facts, MappingProtocol::Pcp, ProofEnd::Reached);
  MappingOutcome& natpmp = facts.portMapping.protocols[1];
  natpmp.answered = true;
  natpmp.resultCode = 2;
  SetText(natpmp.resultText, "not authorized");
  TryTcp(facts, TcpProbeEnd::Answered);
  facts.tcpAsked = true;
  return facts;
}

TEST(CheckReport, JsonHoldsTheKeysItsReadersUse) {
  const CheckFacts facts = ProvenPath();
  const json doc = json::parse(Json(facts));
  EXPECT_EQ(doc["server"], "198.51.100.10:3478");
  EXPECT_EQ(doc["elapsedMs"], 412);
  EXPECT_EQ(doc["budgetMs"], 3000);
  EXPECT_EQ(doc["stopped"], false);

  const json& verdict = doc["verdict"];
  EXPECT_EQ(verdict["reachable"], "port-mapping");
  EXPECT_EQ(verdict["peers"], "any");
  EXPECT_EQ(verdict["udp"], true);
  EXPECT_EQ(verdict["tcp"], true);
  EXPECT_EQ(verdict["workingMapping"], "pcp");
  EXPECT_TRUE(verdict["summary"].is_string());
  ASSERT_TRUE(verdict["reasons"].is_array());
  EXPECT_EQ(verdict["reasons"][0], "mapping: endpoint-independent");
  EXPECT_TRUE(verdict["wouldChange"].is_array());

  EXPECT_EQ(doc["translators"]["carrierGradeNat"], "no sign");
  EXPECT_EQ(doc["translators"]["doubleNat"], "no sign");
  EXPECT_EQ(doc["translators"]["evidence"], json::array());

  const json& mapping = doc["portMapping"];
  EXPECT_EQ(mapping["skipped"], false);
  EXPECT_TRUE(mapping["why"].is_null());
  EXPECT_EQ(mapping["gateway"], "192.168.1.1");
  EXPECT_EQ(mapping["clientAddress"], "192.168.1.2");
  const json& pcp = mapping["protocols"]["pcp"];
  EXPECT_EQ(pcp["tried"], true);
  EXPECT_EQ(pcp["answered"], true);
  EXPECT_EQ(pcp["resultCode"], 0);
  EXPECT_EQ(pcp["result"], "success");
  EXPECT_EQ(pcp["granted"], true);
  EXPECT_EQ(pcp["externalAddress"], "203.0.113.1");
  EXPECT_EQ(pcp["epoch"], 12);
  EXPECT_EQ(pcp["internalPort"], 40001);
  EXPECT_EQ(pcp["askedPort"], 40001);
  EXPECT_EQ(pcp["grantedPort"], 40001);
  EXPECT_EQ(pcp["askedLifetime"], 120);
  EXPECT_EQ(pcp["grantedLifetime"], 120);
  EXPECT_EQ(pcp["addressMismatch"], false);
  EXPECT_EQ(pcp["reachesOutside"], true);
  EXPECT_EQ(pcp["proof"]["end"], "reached");
  EXPECT_EQ(pcp["proof"]["requests"], 1);
  EXPECT_EQ(pcp["proof"]["roundTripMs"], 1.2);
  EXPECT_EQ(pcp["proof"]["helperMapped"], "203.0.113.1:40002");
  EXPECT_EQ(pcp["deleted"], true);
  EXPECT_EQ(pcp["gatewayEndpoint"], "192.168.1.1:5351");
  EXPECT_EQ(pcp["elapsedMs"], 3);
  const json& natpmp = mapping["protocols"]["natpmp"];
  EXPECT_EQ(natpmp["granted"], false);
  EXPECT_EQ(natpmp["resultCode"], 2);
  EXPECT_TRUE(natpmp["grantedPort"].is_null());
  EXPECT_TRUE(natpmp["grantedLifetime"].is_null());
  EXPECT_TRUE(natpmp["reachesOutside"].is_null());
  EXPECT_TRUE(natpmp["proof"].is_null());
  const json& upnp = mapping["protocols"]["upnp"];
  EXPECT_EQ(upnp["answered"], false);
  EXPECT_TRUE(upnp["resultCode"].is_null());
  EXPECT_TRUE(upnp["result"].is_null());
  EXPECT_TRUE(upnp["externalAddress"].is_null());
  EXPECT_TRUE(upnp["gatewayEndpoint"].is_null());
  EXPECT_EQ(upnp["detail"], "no SSDP answer in 700 ms");

  const json& hops = doc["hops"];
  EXPECT_EQ(hops["supported"], true);
  EXPECT_EQ(hops["serverHop"], 3);
  ASSERT_EQ(hops["routers"].size(), 2u);
  EXPECT_EQ(hops["routers"][0]["hop"], 1);
  EXPECT_EQ(hops["routers"][0]["address"], "192.168.1.1");
  EXPECT_EQ(hops["routers"][0]["kind"], "private");

  const json& tcp = doc["tcp"];
  EXPECT_EQ(tcp["tried"], true);
  EXPECT_EQ(tcp["asked"], true);
  EXPECT_EQ(tcp["end"], "answered");
  EXPECT_EQ(tcp["server"], "198.51.100.10:3478");
  EXPECT_EQ(tcp["mapped"], "203.0.113.1:40123");
  EXPECT_EQ(tcp["connectMs"], 0.4);
  EXPECT_EQ(tcp["roundTripMs"], 0.5);

  EXPECT_EQ(doc["localAddresses"], json::array({"192.168.1.2"}));
}

TEST(CheckReport, JsonCarriesTheBehaviourDocumentAsItsOwnCommandPrintsIt) {
  const CheckFacts facts = ProvenPath();
  std::size_t needed = 0;
  ASSERT_EQ(natprobe_behavior_json(&facts.behavior, nullptr, 0, &needed),
            NATPROBE_E_BUFFER_TOO_SMALL);
  std::vector<char> buffer(needed);
  std::size_t written = 0;
  ASSERT_EQ(natprobe_behavior_json(&facts.behavior, buffer.data(), buffer.size(), &written),
            NATPROBE_OK);
  const std::string text = Json(facts);
  EXPECT_EQ(json::parse(text)["behavior"], json::parse(std::string(buffer.data(), written)));
  // Nested, the document keeps the layout: two spaces more on each line.
  EXPECT_NE(text.find("\n  \"behavior\": {\n    \"command\": \"behavior\",\n"), std::string::npos);
}

TEST(CheckReport, JsonSaysNullForWhatWasNotKnown) {
  CheckFacts facts = HomeRouter();
  BlockUdp(facts);
  facts.hopsRan = false;
  facts.portMapping.skipped = true;
  facts.portMapping.gatewayKnown = false;
  facts.portMapping.clientAddress = {};
  SetText(facts.portMapping.skippedWhy, "--no-port-mapping");
  json doc = json::parse(Json(facts));
  EXPECT_EQ(doc["verdict"]["reachable"], "unknown");
  EXPECT_TRUE(doc["verdict"]["peers"].is_null());
  EXPECT_EQ(doc["verdict"]["udp"], false);
  EXPECT_TRUE(doc["verdict"]["tcp"].is_null());
  EXPECT_TRUE(doc["verdict"]["workingMapping"].is_null());
  EXPECT_EQ(doc["portMapping"]["skipped"], true);
  EXPECT_EQ(doc["portMapping"]["why"], "--no-port-mapping");
  EXPECT_TRUE(doc["portMapping"]["gateway"].is_null());
  EXPECT_TRUE(doc["portMapping"]["clientAddress"].is_null());
  EXPECT_TRUE(doc["hops"].is_null());
  EXPECT_TRUE(doc["tcp"].is_null());

  // A TCP connection that got no answer: its time is known, its round trip not.
  TryTcp(facts, TcpProbeEnd::NoAnswer);
  facts.tcp.connectMicroseconds = 1500;
  doc = json::parse(Json(facts));
  EXPECT_EQ(doc["tcp"]["end"], "no-answer");
  EXPECT_EQ(doc["tcp"]["connectMs"], 1.5);
  EXPECT_TRUE(doc["tcp"]["roundTripMs"].is_null());
  EXPECT_TRUE(doc["tcp"]["mapped"].is_null());

  facts.behaviorRan = false;
  doc = json::parse(Json(facts));
  EXPECT_TRUE(doc["behavior"].is_null());
}

TEST(CheckReport, DeviceWordsStayText) {
  CheckFacts facts = HomeRouter();
  // A UPnP device's name, as a client may quote it: a terminal escape, a
  // line break, a byte that is not UTF-8.
  SetText(facts.portMapping.protocols[2].detail, "device '\x1b[2J\nEvil\xff' at http://x");
  const json doc = json::parse(Json(facts));
  EXPECT_EQ(doc["portMapping"]["protocols"]["upnp"]["detail"],
            "device '\x1b[2J\nEvil\xEF\xBF\xBD' at http://x");
  const std::string text = Text(facts);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\nEvil"), std::string::npos);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
}

TEST(CheckReport, TextPutsTheVerdictFirstThenTheSections) {
  CheckFacts facts = ProvenPath();
  SetSecondHop(facts, V4(100, 64, 0, 1), AddressKind::Shared);
  const std::string text = Text(facts);
  const CheckVerdict verdict = DecideVerdict(facts);
  EXPECT_EQ(text.rfind(verdict.summary, 0), 0u) << text;
  std::size_t at = 0;
  for (const char* section :
       {"\nReachable: port-mapping (any peer)", "\nWhy:\n  - mapping: endpoint-independent",
        "\nBehaviour (towards 198.51.100.10:3478):\n", "  Filtering:         address-and-port",
        "\nPort mapping (gateway 192.168.1.1, this host 192.168.1.2):\n",
        "  PCP:      granted UDP 40001 -> 203.0.113.1:40001 for 120 s, reached from the outside",
        "  NAT-PMP:  refused (not authorized)", "  UPnP IGD: no SSDP answer in 700 ms\n",
        "\nTranslators:\n  Carrier-grade NAT: likely\n  Double NAT:        likely\n  - the router "
        "at "
        "hop 2, 100.64.0.1",
        "\nTCP: answered (198.51.100.10:3478, mapped to 203.0.113.1:40123",
        "\nHops: 1 192.168.1.1 (private), 2 100.64.0.1 (shared); the server at hop 3\n",
        "\nDone in 412 ms.\n"}) {
    const std::size_t found = text.find(section, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << section << "\n" << text;
    if (found != std::string::npos) at = found;
  }
}

TEST(CheckReport, BufferTooSmallGetsTheSizeNeeded) {
  const CheckFacts facts = ProvenPath();
  const CheckVerdict verdict = DecideVerdict(facts);
  using Writer = std::size_t (*)(const CheckFacts&, const CheckVerdict&, char*, std::size_t);
  for (const Writer write : {Writer{WriteCheckJson}, Writer{WriteCheckText}}) {
    const std::size_t needed = write(facts, verdict, nullptr, 0);
    ASSERT_GT(needed, 1u);
    // One byte short: the size needed again, and nothing usable.
    std::vector<char> small(needed - 1, 'x');
    EXPECT_EQ(write(facts, verdict, small.data(), small.size()), needed);
    EXPECT_EQ(small[0], '\0');
    // Exactly enough: the length, and its zero in the last byte.
    std::vector<char> exact(needed, 'x');
    EXPECT_EQ(write(facts, verdict, exact.data(), exact.size()), needed - 1);
    EXPECT_EQ(exact[needed - 1], '\0');
    EXPECT_LT(needed, CheckReportBytes);
  }
}

// The largest report the facts can make still fits CheckReportBytes: every
// text at its longest, every list full.
TEST(CheckReport, TheLongestReportFits) {
  CheckFacts facts = ProvenPath();
  const std::string wide(400, 'w');
  for (int p = 0; p < MappingProtocolCount; ++p) {
    MappingOutcome& outcome = facts.portMapping.protocols[p];
    SetText(outcome.detail, wide.c_str());
    SetText(outcome.resultText, wide.c_str());
    facts.portMapping.proofTried[p] = true;
    SetText(facts.portMapping.proofs[p].detail, wide.c_str());
  }
  SetText(facts.tcp.detail, wide.c_str());
  facts.hops.count = MaxProbedHops;
  for (int i = 0; i < MaxProbedHops; ++i) {
    facts.hops.hops[i] = {i + 1, true, V4(100, 64, 0, static_cast<std::uint8_t>(i)),
                          AddressKind::Shared};
  }
  facts.localAddressCount = MaxCheckLocalAddresses;
  for (IpAddress& address : facts.localAddresses) address = V4(100, 64, 1, 1);
  const CheckVerdict verdict = DecideVerdict(facts);
  EXPECT_LT(WriteCheckJson(facts, verdict, nullptr, 0), CheckReportBytes);
  EXPECT_LT(WriteCheckText(facts, verdict, nullptr, 0), CheckReportBytes);
}

}  // namespace
}  // namespace natprobe
