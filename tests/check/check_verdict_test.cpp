// The verdict of a reachability check: for a table of paths, what it says of
// reachability, the peers hole punching works with, the carrier-grade and the
// double NAT, and the reason that carries it; then the order of the evidence,
// the fixes it proposes and its words.
#include "check/check_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "check_fixture.h"

namespace natprobe {
namespace {

using namespace check_test;

// A value without a key gives a null pointer, as PunchPeersKey does for NotApplicable. Turning it
// into the text "null" lets the table spell that case out, and keeps std::string from being built
// from a null pointer, which is undefined.
std::string Key(const char* key) { return key != nullptr ? key : "null"; }

// Looks for the part anywhere inside a line, so a table row can quote just the telling piece of a
// long reason. Each line is read up to its terminating NUL, so every counted buffer must hold a
// terminated string. A count of 0 finds nothing.
bool HasLine(const char (*lines)[VerdictLineBytes], int count, std::string_view part) {
  for (int i = 0; i < count; ++i) {
    if (std::string_view(lines[i]).find(part) != std::string_view::npos) return true;
  }
  return false;
}

// Feeds the failure messages: each line goes on a row of its own, indented. GoogleTest evaluates
// what is streamed after an expectation only when it fails, so passing cases don't pay for the
// joining.
std::string Lines(const char (*lines)[VerdictLineBytes], int count) {
  std::string all;
  for (int i = 0; i < count; ++i) all += std::string("\n  ") + lines[i];
  return all;
}

// One path: edit changes a fresh HomeRouter, and the four strings after it must equal the
// verdict's keys whole, with "null" where there is no key. The edits are plain function pointers,
// so a lambda used here cannot capture anything.
struct VerdictCase {
  const char* name;
  void (*edit)(CheckFacts&);
  const char* reachable;
  const char* peers;
  const char* carrierGradeNat;
  const char* doubleNat;
  const char* reason;  // a part of one of the reasons
};

// Each row states only how it differs from HomeRouter. The port-restricted cone row edits nothing,
// so it shows what the others start from: endpoint-independent mapping, address-and-port-dependent
// filtering and no port mapping granted. Changing that fixture shifts the meaning of every row.
const VerdictCase VerdictCases[] = {
    {"open: no translator, nothing filtered",
     [](CheckFacts& f) {
       f.behavior.nat_present = NATPROBE_NO;
       f.behavior.mapping = NATPROBE_MAPPING_NONE;
       f.behavior.filtering = NATPROBE_FILTERING_ENDPOINT_INDEPENDENT;
     },
     "yes", "null", "no sign", "no sign", "mapping: none"},
    {"full cone",
     [](CheckFacts& f) { f.behavior.filtering = NATPROBE_FILTERING_ENDPOINT_INDEPENDENT; }, "yes",
     "null", "no sign", "no sign", "filtering: endpoint-independent"},
    {"port-restricted cone", [](CheckFacts&) {}, "hole-punching", "peers-not-symmetric", "no sign",
     "no sign", "filtering: address-and-port-dependent"},
    {"no translator but a stateful firewall",
     [](CheckFacts& f) {
       // Filtering stays at the strict default of HomeRouter, which is what separates this row
       // from the open one. With no translation at all, unsolicited packets are still dropped, so
       // the verdict falls from "yes" to "hole-punching".
       f.behavior.nat_present = NATPROBE_NO;
       f.behavior.mapping = NATPROBE_MAPPING_NONE;
     },
     "hole-punching", "peers-not-symmetric", "no sign", "no sign", "mapping: none"},
    {"symmetric",
     [](CheckFacts& f) { f.behavior.mapping = NATPROBE_MAPPING_ADDRESS_AND_PORT_DEPENDENT; },
     "hole-punching", "peers-open-or-full-cone", "no sign", "no sign",
     "mapping: address-and-port-dependent"},
    {"address-dependent mapping, endpoint-independent filtering",
     [](CheckFacts& f) {
       // The same open filtering gives "yes" in the full cone row. Here the public port depends on
       // the destination, so the one the server sees is not the one another peer would meet, and
       // mapping has to be weighed before filtering.
       f.behavior.mapping = NATPROBE_MAPPING_ADDRESS_DEPENDENT;
       f.behavior.filtering = NATPROBE_FILTERING_ENDPOINT_INDEPENDENT;
     },
     "hole-punching", "peers-open-or-full-cone", "no sign", "no sign",
     "mapping: address-dependent"},
    {"the server cannot tell the mapping",
     [](CheckFacts& f) { f.behavior.mapping = NATPROBE_MAPPING_CANNOT_TELL; }, "no", "null",
     "no sign", "no sign", "mapping: cannot-tell"},
    {"UDP blocked, TCP answers",
     [](CheckFacts& f) {
       // Silence over UDP alone proves little, since the server itself may be down. An answer over
       // TCP shows that it is up, and turns "unknown" into a firm "no". The two rows that follow,
       // refused and not tried, stay at "unknown".
       BlockUdp(f);
       TryTcp(f, TcpProbeEnd::Answered);
     },
     "no", "null", "no sign", "no sign",
     "UDP blocked; TCP to port 3478 works: a relay over TCP will"},
    {"UDP blocked, TCP refused",
     [](CheckFacts& f) {
       BlockUdp(f);
       TryTcp(f, TcpProbeEnd::Refused);
     },
     "unknown", "null", "no sign", "no sign", "UDP: no answer from the server"},
    {"UDP blocked, TCP not tried", [](CheckFacts& f) { BlockUdp(f); }, "unknown", "null", "no sign",
     "no sign", "UDP: no answer from the server"},
    {"PCP mapping granted and proven",
     [](CheckFacts& f) {
       // A grant and its proof are separate facts, and only both together give "port-mapping". The
       // rows below keep the grant but change the proof to Unsupported or NotReached, and fall
       // back to the hole punching the path allows anyway.
       Grant(f, MappingProtocol::Pcp, PublicAddress);
       Prove(f, MappingProtocol::Pcp, ProofEnd::Reached);
     },
     "port-mapping", "peers-not-symmetric", "no sign", "no sign",
     "PCP granted UDP port 40001 for 120 s and the server reached it"},
    {"a mapping granted, its proof refused by the server",
     [](CheckFacts& f) {
       Grant(f, MappingProtocol::Upnp, PublicAddress);
       Prove(f, MappingProtocol::Upnp, ProofEnd::Unsupported);
     },
     "hole-punching", "peers-not-symmetric", "no sign", "no sign",
     "UPnP IGD granted UDP port 40001 for 120 s, not tested: the server refuses RESPONSE-PORT"},
    {"granted, not reaching the outside, a shared-space router past the first",
     [](CheckFacts& f) {
       // The granted address is the public one, so it gives no hint of a second translator. The
       // signs are the failed proof and the shared-space second hop, and neither is conclusive:
       // both grades stop at "likely".
       Grant(f, MappingProtocol::NatPmp, PublicAddress);
       Prove(f, MappingProtocol::NatPmp, ProofEnd::NotReached);
       SetSecondHop(f, V4(100, 64, 0, 1), AddressKind::Shared);
     },
     "hole-punching", "peers-not-symmetric", "likely", "likely",
     "NAT-PMP granted UDP port 40001 for 120 s, but the server's answer to it did not arrive"},
    {"refused, a private router past the first",
     [](CheckFacts& f) {
       MappingOutcome& pcp = f.portMapping.protocols[0];
       pcp.answered = true;
       pcp.resultCode = 2;
       SetText(pcp.resultText, "NOT_AUTHORIZED: the mapping is not allowed");
       SetSecondHop(f, V4(10, 0, 0, 1), AddressKind::Private);
     },
     "hole-punching", "peers-not-symmetric", "no sign", "likely",
     "PCP: refused the mapping (NOT_AUTHORIZED"},
    {"a private router at the first hop only: the home network",
     [](CheckFacts& f) { SetSecondHop(f, PublicAddress, AddressKind::Public); }, "hole-punching",
     "peers-not-symmetric", "no sign", "no sign",
     "UPnP IGD: not offered (no SSDP answer in 700 ms)"},
    {"external address in 100.64/10",
     [](CheckFacts& f) {
       Grant(f, MappingProtocol::NatPmp, V4(100, 64, 0, 2));
       Prove(f, MappingProtocol::NatPmp, ProofEnd::NotReached);
     },
     "hole-punching", "peers-not-symmetric", "certain", "certain",
     "carrier-grade NAT: certain; double NAT: certain"},
    {"external address private",
     [](CheckFacts& f) { Grant(f, MappingProtocol::Pcp, V4(10, 1, 2, 3)); }, "hole-punching",
     "peers-not-symmetric", "no sign", "certain", "double NAT: certain"},
    {"external address public, not the one the server sees",
     [](CheckFacts& f) { Grant(f, MappingProtocol::Pcp, V4(192, 0, 2, 77)); }, "hole-punching",
     "peers-not-symmetric", "no sign", "likely", "double NAT: likely"},
    {"PCP ADDRESS_MISMATCH",
     [](CheckFacts& f) {
       // The gateway saw the request come from another address than the one written in it, so
       // something in between rewrote the packet. That proves a second translator without any
       // external address being granted.
       MappingOutcome& pcp = f.portMapping.protocols[0];
       pcp.answered = true;
       pcp.resultCode = 12;
       pcp.addressMismatch = true;
       SetText(pcp.resultText, "ADDRESS_MISMATCH: the gateway sees another client address");
     },
     "hole-punching", "peers-not-symmetric", "no sign", "certain",
     "PCP: answered ADDRESS_MISMATCH"},
    {"this host's address in 100.64/10",
     [](CheckFacts& f) {
       // The host itself sits in shared space, so the carrier's translator is certain, but it is
       // the only one on the path: double NAT stays at "no sign". The address goes into both
       // fields to keep the facts consistent.
       f.portMapping.clientAddress = V4(100, 64, 5, 6);
       f.localAddresses[0] = V4(100, 64, 5, 6);
     },
     "hole-punching", "peers-not-symmetric", "certain", "no sign", "carrier-grade NAT: certain"},
    {"a VPN's 100.64/10 address beside the one toward the gateway",
     [](CheckFacts& f) {
       // The count is raised with the new entry, so that the address really is among the listed
       // ones. It must still not matter: what is judged is the address used toward the gateway,
       // which stays as HomeRouter has it.
       f.localAddresses[1] = V4(100, 100, 1, 1);
       f.localAddressCount = 2;
     },
     "hole-punching", "peers-not-symmetric", "no sign", "no sign", "mapping: endpoint-independent"},
    {"stopped during behaviour discovery",
     [](CheckFacts& f) {
       // What counts is where the stop fell, not the flag alone. With discovery cancelled the
       // verdict is "unknown", although the mapping and filtering of HomeRouter are still filled
       // in; with only the flag set, as in the next row, the finished discovery keeps its verdict.
       f.stopped = true;
       f.behavior.end = NATPROBE_END_CANCELLED;
     },
     "unknown", "null", "no sign", "no sign",
     "stopped (Ctrl-C) before behaviour discovery finished"},
    {"stopped after behaviour discovery", [](CheckFacts& f) { f.stopped = true; }, "hole-punching",
     "peers-not-symmetric", "no sign", "no sign", "stopped (Ctrl-C) after behaviour discovery"},
    {"hairpinning skipped",
     [](CheckFacts& f) {
       f.hairpinSkipped = true;
       f.behavior.hairpinning = NATPROBE_UNKNOWN;
     },
     "hole-punching", "peers-not-symmetric", "no sign", "no sign",
     "hairpinning: not tested (--no-hairpin); port preservation: yes"},
    {"port mapping skipped",
     [](CheckFacts& f) {
       // The text put into skippedWhy comes back in the brackets of the expected reason. Skipping
       // leaves reachability and both grades as they are for the unedited router.
       f.portMapping.skipped = true;
       SetText(f.portMapping.skippedWhy, "--no-port-mapping");
     },
     "hole-punching", "peers-not-symmetric", "no sign", "no sign",
     "port mapping: not tried (--no-port-mapping)"},
};

TEST(CheckVerdict, DecidesEachPath) {
  for (const VerdictCase& c : VerdictCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so no edit leaks into the next one.
    CheckFacts facts = HomeRouter();
    c.edit(facts);
    const CheckVerdict verdict = DecideVerdict(facts);
    EXPECT_EQ(Key(ReachabilityKey(verdict.reachability)), c.reachable);
    EXPECT_EQ(Key(PunchPeersKey(verdict.peers)), c.peers);
    EXPECT_EQ(Key(EvidenceKey(verdict.translators.carrierGradeNat)), c.carrierGradeNat);
    EXPECT_EQ(Key(EvidenceKey(verdict.translators.doubleNat)), c.doubleNat);
    EXPECT_TRUE(HasLine(verdict.reasons, verdict.reasonCount, c.reason))
        << Lines(verdict.reasons, verdict.reasonCount);
    // Every verdict has its paragraph, whole.
    const std::string_view summary(verdict.summary);
    EXPECT_FALSE(summary.empty());
    EXPECT_EQ(summary.back(), '.') << summary;
    // The assessment inside the verdict is the one AssessTranslators makes.
    const TranslatorAssessment alone = AssessTranslators(facts);
    EXPECT_EQ(alone.carrierGradeNat, verdict.translators.carrierGradeNat);
    EXPECT_EQ(alone.doubleNat, verdict.translators.doubleNat);
    EXPECT_EQ(alone.evidenceCount, verdict.translators.evidenceCount);
  }
}

TEST(CheckVerdict, NamesTheWorkingMappingAndTheFirstProvenOne) {
  CheckFacts facts = HomeRouter();
  Grant(facts, MappingProtocol::Pcp, PublicAddress);
  Prove(facts, MappingProtocol::Pcp, ProofEnd::NotReached);
  Grant(facts, MappingProtocol::Upnp, PublicAddress);
  Prove(facts, MappingProtocol::Upnp, ProofEnd::Reached);
  CheckVerdict verdict = DecideVerdict(facts);
  EXPECT_EQ(verdict.reachability, Reachability::PortMapping);
  // workingMapping holds the protocol's enum value, or -1 for none; 0 cannot mean none, because
  // PCP has slot 0. PCP is granted here too and comes earlier, but its proof failed, so UPnP has
  // to be picked.
  EXPECT_EQ(verdict.workingMapping, static_cast<int>(MappingProtocol::Upnp));
  EXPECT_NE(std::string_view(verdict.summary).find("port mapping (UPnP IGD)"),
            std::string_view::npos)
      << verdict.summary;

  // Granted without a proof is no working mapping.
  facts = HomeRouter();
  Grant(facts, MappingProtocol::Pcp, PublicAddress);
  verdict = DecideVerdict(facts);
  EXPECT_EQ(verdict.workingMapping, -1);
  EXPECT_EQ(verdict.reachability, Reachability::HolePunching);
  EXPECT_TRUE(HasLine(verdict.reasons, verdict.reasonCount, "(not tested from the outside)"));

  // A mapping on a full-cone path changes nothing: peers already get in.
  facts.behavior.filtering = NATPROBE_FILTERING_ENDPOINT_INDEPENDENT;
  // Relies on the PCP grant made above, as the facts were not reset in between. With the proof
  // added, a fully working mapping exists, and the verdict must still be Direct with -1.
  Prove(facts, MappingProtocol::Pcp, ProofEnd::Reached);
  verdict = DecideVerdict(facts);
  EXPECT_EQ(verdict.reachability, Reachability::Direct);
  EXPECT_EQ(verdict.workingMapping, -1);
}

TEST(CheckVerdict, KeepsTheStrongestEvidenceFirst) {
  CheckFacts facts = HomeRouter();
  SetSecondHop(facts, V4(100, 64, 0, 1), AddressKind::Shared);
  Grant(facts, MappingProtocol::Pcp, PublicAddress);
  Prove(facts, MappingProtocol::Pcp, ProofEnd::NotReached);
  // Set last on purpose of the order: this is the one certain sign, and it has to come out ahead
  // of the two likely ones set before it.
  Grant(facts, MappingProtocol::NatPmp, V4(100, 64, 0, 2));
  const TranslatorAssessment t = AssessTranslators(facts);
  EXPECT_EQ(t.carrierGradeNat, Evidence::Certain);
  // An assertion that ends the test, since the lines below index the first three entries. They are
  // the NAT-PMP address, the failed PCP proof and the second hop; PCP's external address adds
  // none, being the public one.
  ASSERT_EQ(t.evidenceCount, 3);
  EXPECT_NE(std::string_view(t.evidence[0]).find("NAT-PMP reports external address 100.64.0.2"),
            std::string_view::npos)
      << t.evidence[0];
  EXPECT_NE(std::string_view(t.evidence[1]).find("PCP granted external port 40001"),
            std::string_view::npos)
      << t.evidence[1];
  EXPECT_NE(std::string_view(t.evidence[2]).find("hop 2, 100.64.0.1"), std::string_view::npos)
      << t.evidence[2];

  // Hop evidence alone never makes "certain", however many hops show it.
  facts = HomeRouter();
  facts.hops.count = MaxProbedHops;
  // Starts at 1 to leave the home router's own hop alone. Index i holds hop i + 1 with the address
  // 100.64.0.i, so index 1 is hop 2 at 100.64.0.1.
  for (int i = 1; i < MaxProbedHops; ++i) {
    facts.hops.hops[i] = {i + 1, true, V4(100, 64, 0, static_cast<std::uint8_t>(i)),
                          AddressKind::Shared};
  }
  // Puts the server past the last recorded hop, so that all the recorded ones lie before it.
  facts.hops.serverHop = MaxProbedHops + 1;
  const TranslatorAssessment hopsOnly = AssessTranslators(facts);
  EXPECT_EQ(hopsOnly.carrierGradeNat, Evidence::Likely);
  EXPECT_EQ(hopsOnly.doubleNat, Evidence::Likely);
  // One line for each hop except the first: a private address there is just the home network.
  EXPECT_EQ(hopsOnly.evidenceCount, MaxProbedHops - 1);
}

TEST(CheckVerdict, EvidenceBeyondItsLinesKeepsTheStrongest) {
  CheckFacts facts = HomeRouter();
  facts.hops.count = MaxProbedHops;
  for (int i = 1; i < MaxProbedHops; ++i) {
    facts.hops.hops[i] = {i + 1, true, V4(10, 0, 0, static_cast<std::uint8_t>(i)),
                          AddressKind::Private};
  }
  facts.hops.serverHop = MaxProbedHops + 1;
  // Walks the protocols by casting the index, so the enum values have to run from 0 without gaps.
  for (int p = 0; p < MappingProtocolCount; ++p) {
    Grant(facts, static_cast<MappingProtocol>(p), V4(100, 64, 0, 9));
  }
  facts.portMapping.clientAddress = V4(100, 64, 5, 6);
  // Four certain lines and five likely ones: the last likely one has no room.
  const TranslatorAssessment t = AssessTranslators(facts);
  ASSERT_EQ(t.evidenceCount, MaxEvidenceLines);
  EXPECT_EQ(t.carrierGradeNat, Evidence::Certain);
  for (int i = 0; i < MappingProtocolCount; ++i) {
    EXPECT_NE(std::string_view(t.evidence[i]).find("100.64.0.9"), std::string_view::npos)
        << t.evidence[i];
  }
  // Equally strong lines keep a fixed order: the three external addresses take entries 0 to 2, and
  // the host's own address follows at 3.
  EXPECT_NE(std::string_view(t.evidence[3]).find("this host's address 100.64.5.6"),
            std::string_view::npos)
      << t.evidence[3];
  // Entries 0 to 3 are the certain lines, so hops 2 to 5 fill entries 4 to 7 and hop 6 is the one
  // dropped. Hop 5 was stored at index 4, hence 10.0.0.4.
  EXPECT_NE(std::string_view(t.evidence[MaxEvidenceLines - 1]).find("hop 5, 10.0.0.4"),
            std::string_view::npos)
      << t.evidence[MaxEvidenceLines - 1];
}

TEST(CheckVerdict, ProposesWhatWouldChangeIt) {
  struct ChangeCase {
    const char* name;
    void (*edit)(CheckFacts&);
    const char* change;  // a whole line of wouldChange
  };
  const ChangeCase cases[] = {
      {"UDP blocked, TCP answers",
       [](CheckFacts& f) {
         BlockUdp(f);
         TryTcp(f, TcpProbeEnd::Answered);
       },
       "a relay over TCP will work: UDP is blocked but TCP to port 3478 works"},
      {"no port mapping offered", [](CheckFacts&) {}, "turn on UPnP or NAT-PMP/PCP in the router"},
      {"a carrier-grade NAT",
       [](CheckFacts& f) { Grant(f, MappingProtocol::NatPmp, V4(100, 64, 0, 2)); },
       "ask the provider for a public IPv4 address or IPv6: a carrier-grade NAT sits above the "
       "router"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckFacts facts = HomeRouter();
    c.edit(facts);
    const CheckVerdict verdict = DecideVerdict(facts);
    bool found = false;
    // Searches all the proposals, because a path may earn more than one and their order is not
    // fixed here. Unlike the reasons, a proposal must match in full.
    for (int i = 0; i < verdict.changeCount; ++i)
      found |= std::string_view(verdict.changes[i]) == c.change;
    EXPECT_TRUE(found) << Lines(verdict.changes, verdict.changeCount);
  }

  // Nothing to change where peers get in.
  CheckFacts open = HomeRouter();
  // HomeRouter alone earns the advice to turn on port mapping, as the second case above shows.
  // Opening the filtering must remove it, not merely add nothing.
  open.behavior.filtering = NATPROBE_FILTERING_ENDPOINT_INDEPENDENT;
  EXPECT_EQ(DecideVerdict(open).changeCount, 0);
}

TEST(CheckVerdict, SaysItInWords) {
  CheckFacts facts = HomeRouter();
  Grant(facts, MappingProtocol::Pcp, PublicAddress);
  Prove(facts, MappingProtocol::Pcp, ProofEnd::Reached);
  const CheckVerdict verdict = DecideVerdict(facts);
  // Pins the paragraph word for word, so any change of wording in the verdict has to be made here
  // too. It still describes hole punching first, because the proven mapping helps only
  // applications that use it.
  EXPECT_STREQ(verdict.summary,
               "Peers cannot reach this computer directly over UDP: your router lets in only "
               "replies to traffic this computer sent first. Direct connections work when both "
               "sides send at once (hole punching) with peers whose router keeps one public port "
               "per socket; with others a relay is needed. Your router offers port mapping (PCP) "
               "and a mapping it granted was reached from the outside: applications that use it "
               "can be reached by anyone.");
  // The table only asks that a reason is present somewhere; here the positions are fixed as well,
  // mapping first and filtering second.
  EXPECT_STREQ(verdict.reasons[0], "mapping: endpoint-independent");
  EXPECT_STREQ(verdict.reasons[1], "filtering: address-and-port-dependent");
}

TEST(CheckVerdict, KeysNameEachValue) {
  // The keys answer whether peers can reach this computer, so Direct reads "yes" and RelayNeeded
  // reads "no" instead of repeating the enum names.
  EXPECT_STREQ(ReachabilityKey(Reachability::Direct), "yes");
  EXPECT_STREQ(ReachabilityKey(Reachability::PortMapping), "port-mapping");
  EXPECT_STREQ(ReachabilityKey(Reachability::HolePunching), "hole-punching");
  EXPECT_STREQ(ReachabilityKey(Reachability::RelayNeeded), "no");
  EXPECT_STREQ(ReachabilityKey(Reachability::Unknown), "unknown");
  EXPECT_STREQ(EvidenceKey(Evidence::NoSign), "no sign");
  EXPECT_EQ(PunchPeersKey(PunchPeers::NotApplicable), nullptr);
}

}  // namespace
}  // namespace natprobe
