// The reachability check's decision. Everything here reads the facts the steps
// gathered and writes words into fixed arrays: no sockets, no clock, nothing on
// the heap. The rules are stated once, in docs/command.md ("check"); the order
// of the tests below is the order of those rules.
#include "check/check_verdict.h"

#include "discovery/behavior_findings.h"
#include "discovery/report_writer.h"
#include "net/ip_text.h"

namespace natprobe {
namespace {

// ---- Words ----

// Appends one line to a fixed array of lines; a line past the array's end is
// dropped (the strongest lines come first), a line too long is cut.
template <std::size_t Bytes>
class LineBuilder {
 public:
  // Claims lines[count] and raises count at once. Both initialisers read count before the body
  // changes it. With the array full they get nullptr and a size of 0, so what is written has
  // nowhere to go and count stays at capacity.
  LineBuilder(char (*lines)[Bytes], int& count, int capacity)
      : out_(count < capacity ? lines[count] : nullptr, count < capacity ? Bytes : 0),
        target_(count < capacity ? lines[count] : nullptr) {
    if (count < capacity) ++count;
  }
  // The line is finished when the builder leaves its scope, so each early return in the functions
  // below still ends it with a zero. The array may be read once the builder is gone.
  ~LineBuilder() {
    if (target_ == nullptr) return;
    // Cut rather than lost: Finish empties a text that does not fit.
    if (out_.Length() + 1 > Bytes) {
      // A text of Bytes - 1 characters still fits with its zero; from Bytes characters on, the
      // last byte becomes the zero. The cut may fall inside a UTF-8 character, which ServerText
      // and PutStepText cope with when the reports are written.
      target_[Bytes - 1] = '\0';
      return;
    }
    out_.Finish(nullptr);
  }
  // A copy would finish the same line a second time from its own writer.
  LineBuilder(const LineBuilder&) = delete;
  LineBuilder& operator=(const LineBuilder&) = delete;
  ReportWriter& operator*() { return out_; }
  ReportWriter* operator->() { return &out_; }

 private:
  ReportWriter out_;
  char* target_;
};

using ReasonLine = LineBuilder<VerdictLineBytes>;

void PutAddress(ReportWriter& out, const IpAddress& address) {
  char text[IpAddressTextSize];
  FormatIpAddress(address, text);
  out.Put(text);
}

// Must name the indices as the function of the same name in check_report.cpp does.
const char* ProtocolName(int protocol) {
  return protocol == 0 ? "PCP" : protocol == 1 ? "NAT-PMP" : "UPnP IGD";
}

// Callers pass Shared or Private; any other kind would be worded as private.
const char* KindWords(AddressKind kind) {
  return kind == AddressKind::Shared ? "in the carrier-grade NAT range 100.64.0.0/10"
                                     : "a private address (RFC 1918)";
}

// ---- What the facts say ----

bool HasAddress(const IpAddress& address) {
  return (address.family == IpFamily::V4 || address.family == IpFamily::V6) &&
         !IsUnspecifiedAddress(address);
}

// The public address the server sees: behaviour discovery's first answer,
// else STUN over TCP's.
bool PublicAddress(const CheckFacts& facts, IpAddress& address) {
  // The first mapping test is read after an answer only; if it holds no usable address, the TCP
  // answer below gets its turn.
  if (facts.behaviorRan && facts.behavior.udp_answered) {
    const IpEndpoint mapped = ToIpEndpoint(facts.behavior.tests[NATPROBE_TEST_MAPPING_1].mapped);
    if (HasAddress(mapped.address)) {
      address = mapped.address;
      return true;
    }
  }
  if (facts.tcpTried && facts.tcp.end == TcpProbeEnd::Answered &&
      HasAddress(facts.tcp.mapped.address)) {
    address = facts.tcp.mapped.address;
    return true;
  }
  return false;
}

bool UdpWorks(const CheckFacts& facts) { return facts.behaviorRan && facts.behavior.udp_answered; }

bool TcpWorks(const CheckFacts& facts) {
  return facts.tcpTried && facts.tcp.end == TcpProbeEnd::Answered;
}

// Behaviour discovery ran to its end (a budget or a silent server included),
// rather than being cut by Ctrl-C.
bool BehaviorFinished(const CheckFacts& facts) {
  return facts.behaviorRan && facts.behavior.end != NATPROBE_END_CANCELLED;
}

bool MappingGranted(const CheckFacts& facts, int p) {
  // MappingReached and MappingNotReached both build on this, so an outcome under a skipped step
  // counts for neither.
  return !facts.portMapping.skipped && facts.portMapping.protocols[p].granted;
}

bool MappingReached(const CheckFacts& facts, int p) {
  return MappingGranted(facts, p) && facts.portMapping.proofTried[p] &&
         facts.portMapping.proofs[p].end == ProofEnd::Reached;
}

// Not the opposite of MappingReached: a proof that was not tried, not supported, stopped or failed
// locally makes both false.
bool MappingNotReached(const CheckFacts& facts, int p) {
  return MappingGranted(facts, p) && facts.portMapping.proofTried[p] &&
         facts.portMapping.proofs[p].end == ProofEnd::NotReached;
}

std::uint16_t TcpPort(const CheckFacts& facts) {
  // Falls back to 3478, the standard STUN port, when the TCP result names none, so that the
  // sentences never say port 0.
  return facts.tcp.server.port != 0 ? facts.tcp.server.port : std::uint16_t{3478};
}

// ---- The translator evidence ----

class EvidenceList {
 public:
  // Keeps a reference, so out must outlive the list. It must also hold no evidence yet, because
  // strengths_ starts empty and has to match out.evidence line by line.
  explicit EvidenceList(TranslatorAssessment& out) : out_(out) {}

  // Raises the levels; the line itself is written by the caller into the
  // returned builder, kept in order of strength.
  ReportWriter& Add(Evidence strength, bool cgn, bool doubleNat) {
    // The levels only rise, and they do so even if the line is later dropped for want of room, so
    // the assessment does not depend on MaxEvidenceLines. Certain followed by Likely stays
    // Certain.
    if (cgn && strength > out_.carrierGradeNat) out_.carrierGradeNat = strength;
    if (doubleNat && strength > out_.doubleNat) out_.doubleNat = strength;
    // The line before is complete now that a new one begins; it must be placed before its buffer
    // is used again below.
    Flush();
    pendingStrength_ = strength;
    pending_.text[0] = '\0';
    // writer_ points into this object's own pending_, so an EvidenceList must not be copied or
    // moved, and the returned reference serves for this line until the next Add or Flush.
    writer_ = ReportWriter(pending_.text, sizeof pending_.text);
    open_ = true;
    return writer_;
  }

  // Places the pending line after every line at least as strong.
  void Flush() {
    // The first Add and a repeated Flush find nothing pending and end here.
    if (!open_) return;
    open_ = false;
    if (writer_.Length() + 1 > sizeof pending_.text) {
      pending_.text[sizeof pending_.text - 1] = '\0';
    } else {
      writer_.Finish(nullptr);
    }
    // Walks up past weaker lines and stops at an equal one, so lines of one strength keep the
    // order in which they were found. With Certain and Likely stored, a new Certain goes to index
    // 1 and the Likely line moves to 2.
    int at = out_.evidenceCount;
    while (at > 0 && strengths_[at - 1] < pendingStrength_) --at;
    // The array is full of lines at least as strong, so the new line is the one to lose.
    if (at >= MaxEvidenceLines) return;
    // In a full array the shift overwrites the last slot, which drops the weakest line. It runs
    // from the end down, so that no line is overwritten before it has moved.
    const int last =
        out_.evidenceCount < MaxEvidenceLines ? out_.evidenceCount : MaxEvidenceLines - 1;
    for (int i = last; i > at; --i) {
      for (std::size_t b = 0; b < EvidenceLineBytes; ++b)
        out_.evidence[i][b] = out_.evidence[i - 1][b];
      strengths_[i] = strengths_[i - 1];
    }
    for (std::size_t b = 0; b < EvidenceLineBytes; ++b) out_.evidence[at][b] = pending_.text[b];
    // The strengths move in step with the lines; otherwise the next insertion would compare
    // against the wrong ones.
    strengths_[at] = pendingStrength_;
    if (out_.evidenceCount < MaxEvidenceLines) ++out_.evidenceCount;
  }

 private:
  TranslatorAssessment& out_;
  Evidence strengths_[MaxEvidenceLines] = {};
  // A line is written here first because its place in the array is settled when it is complete.
  FixedText<EvidenceLineBytes> pending_;
  Evidence pendingStrength_ = Evidence::NoSign;
  ReportWriter writer_{nullptr, 0};
  bool open_ = false;
};

void AssessExternalAddress(const CheckFacts& facts, int p, bool publicKnown,
                           const IpAddress& publicAddress, EvidenceList& list) {
  const MappingOutcome& outcome = facts.portMapping.protocols[p];
  // Tests answered rather than granted, since an answer without a mapping can still carry an
  // external address.
  if (!outcome.answered || !HasAddress(outcome.externalAddress)) return;
  // Without the public address there is nothing to compare with. When the two are equal the router
  // itself holds the public address, and no NAT shows above it.
  if (!publicKnown || outcome.externalAddress == publicAddress) return;
  const AddressKind kind = ClassifyAddress(outcome.externalAddress);
  if (kind == AddressKind::Shared || kind == AddressKind::Private) {
    ReportWriter& line = list.Add(Evidence::Certain, kind == AddressKind::Shared, true);
    line.Put(ProtocolName(p));
    line.Put(" reports external address ");
    PutAddress(line, outcome.externalAddress);
    line.Put(", ");
    line.Put(KindWords(kind));
    line.Put(", while the server sees ");
    PutAddress(line, publicAddress);
    return;
  }
  if (kind != AddressKind::Public) return;
  ReportWriter& line = list.Add(Evidence::Likely, false, true);
  line.Put(ProtocolName(p));
  line.Put(" reports external address ");
  PutAddress(line, outcome.externalAddress);
  line.Put(", while the server sees ");
  PutAddress(line, publicAddress);
  line.Put(": another translator above the router");
}

// This host's own address: the one toward the gateway when it is known (an
// address on another interface, such as a VPN's, says nothing about this
// path), else every address the host has.
void AssessOwnAddresses(const CheckFacts& facts, EvidenceList& list) {
  // Without a translator the server sees this very address: nothing above it.
  if (facts.behaviorRan && facts.behavior.nat_present == NATPROBE_NO) return;
  const IpAddress* addresses = facts.localAddresses;
  int count = facts.localAddressCount < MaxCheckLocalAddresses ? facts.localAddressCount
                                                               : MaxCheckLocalAddresses;
  // Pointer and count are turned to the one address inside facts, so the loop below serves both
  // cases.
  if (HasAddress(facts.portMapping.clientAddress)) {
    addresses = &facts.portMapping.clientAddress;
    count = 1;
  }
  for (int i = 0; i < count; ++i) {
    if (ClassifyAddress(addresses[i]) != AddressKind::Shared) continue;
    // Carrier-grade NAT but not double NAT: the host itself has the shared address, which does not
    // show a second translator.
    ReportWriter& line = list.Add(Evidence::Certain, true, false);
    line.Put("this host's address ");
    PutAddress(line, addresses[i]);
    line.Put(" is in the carrier-grade NAT range 100.64.0.0/10");
    // One line is enough: another shared address would raise nothing and take up room.
    return;
  }
}

void AssessHops(const CheckFacts& facts, EvidenceList& list) {
  if (!facts.hopsRan) return;
  const int count = facts.hops.count < MaxProbedHops ? facts.hops.count : MaxProbedHops;
  for (int i = 0; i < count; ++i) {
    const HopRecord& hop = facts.hops.hops[i];
    // The first router is this host's own gateway: a private address there is
    // the ordinary home network.
    if (!hop.reported || hop.hopLimit <= 1) continue;
    // From the server's hop on, the addresses belong to the far end and say nothing of this host's
    // side.
    if (facts.hops.reachedServer && hop.hopLimit >= facts.hops.serverHop) continue;
    const AddressKind kind = hop.kind;
    if (kind != AddressKind::Shared && kind != AddressKind::Private) continue;
    ReportWriter& line = list.Add(Evidence::Likely, kind == AddressKind::Shared, true);
    line.Put("the router at hop ");
    line.PutUnsigned(static_cast<std::uint64_t>(hop.hopLimit));
    line.Put(", ");
    PutAddress(line, hop.router);
    line.Put(", has ");
    line.Put(kind == AddressKind::Shared ? "a carrier-grade NAT address (100.64.0.0/10)"
                                         : "a private address (RFC 1918)");
    line.Put(" (providers number routers privately too)");
  }
}

}  // namespace

const char* EvidenceKey(Evidence evidence) {
  switch (evidence) {
    case Evidence::Likely:
      return "likely";
    case Evidence::Certain:
      return "certain";
    default:
      break;
  }
  return "no sign";
}

const char* ReachabilityKey(Reachability reachability) {
  switch (reachability) {
    case Reachability::Direct:
      return "yes";
    case Reachability::PortMapping:
      return "port-mapping";
    case Reachability::HolePunching:
      return "hole-punching";
    case Reachability::RelayNeeded:
      return "no";
    default:
      break;
  }
  return "unknown";
}

const char* PunchPeersKey(PunchPeers peers) {
  switch (peers) {
    case PunchPeers::PeersWithIndependentMapping:
      return "peers-not-symmetric";
    case PunchPeers::PeersWithOpenFiltering:
      return "peers-open-or-full-cone";
    default:
      break;
  }
  // NotApplicable has no key, so callers must test for nullptr before they write.
  return nullptr;
}

TranslatorAssessment AssessTranslators(const CheckFacts& facts) {
  TranslatorAssessment out;
  EvidenceList list(out);
  IpAddress publicAddress{};
  const bool publicKnown = PublicAddress(facts, publicAddress);
  if (!facts.portMapping.skipped) {
    for (int p = 0; p < MappingProtocolCount; ++p) {
      const MappingOutcome& outcome = facts.portMapping.protocols[p];
      // One protocol can give two lines: this mismatch and, from the call below, its external
      // address.
      if (outcome.answered && outcome.addressMismatch) {
        ReportWriter& line = list.Add(Evidence::Certain, false, true);
        line.Put(ProtocolName(p));
        line.Put(
            " answered ADDRESS_MISMATCH: the gateway sees this host's request from another "
            "address than ");
        if (HasAddress(facts.portMapping.clientAddress)) {
          PutAddress(line, facts.portMapping.clientAddress);
        } else {
          line.Put("its own");
        }
        line.Put(", so a NAT sits between them");
      }
      AssessExternalAddress(facts, p, publicKnown, publicAddress, list);
    }
  }
  AssessOwnAddresses(facts, list);
  if (!facts.portMapping.skipped) {
    for (int p = 0; p < MappingProtocolCount; ++p) {
      // Counts proofs that ended in silence; one that was refused, stopped or never run says
      // nothing of a NAT above.
      if (!MappingNotReached(facts, p)) continue;
      const MappingOutcome& outcome = facts.portMapping.protocols[p];
      ReportWriter& line = list.Add(Evidence::Likely, false, true);
      line.Put(ProtocolName(p));
      line.Put(" granted external port ");
      line.PutUnsigned(outcome.grantedExternalPort);
      line.Put(
          ", but the server's answer to it never arrived: a translator above the router "
          "drops it");
    }
  }
  AssessHops(facts, list);
  // No later Add places the last line, and the list has no destructor to do it: without this call
  // the line would be lost while its level stayed raised.
  list.Flush();
  return out;
}

namespace {

// ---- The verdict's words ----

const BehaviorFinding* FindFinding(const BehaviorFindings& findings, std::string_view key) {
  for (int i = 0; i < findings.findingCount; ++i) {
    if (key == findings.findings[i].key) return &findings.findings[i];
  }
  return nullptr;
}

std::string_view FindingValue(const BehaviorFindings& findings, std::string_view key) {
  const BehaviorFinding* finding = FindFinding(findings, key);
  // An absent finding reads "unknown", so the reason lines keep their shape.
  return finding != nullptr ? finding->value.View() : std::string_view("unknown");
}

void AddReason(CheckVerdict& verdict, std::string_view text) {
  ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
  line->Put(text);
}

void AddChange(CheckVerdict& verdict, std::string_view text) {
  // The same advice is not listed twice. The comparison relies on the stored lines ending in a
  // zero, which LineBuilder's destructor sees to.
  for (int i = 0; i < verdict.changeCount; ++i) {
    if (text == verdict.changes[i]) return;
  }
  ReasonLine line(verdict.changes, verdict.changeCount, MaxVerdictLines);
  line->Put(text);
}

void PutDetail(ReportWriter& out, const char* detail, std::string_view otherwise) {
  if (detail[0] != '\0') {
    out.Put(detail);
  } else {
    out.Put(otherwise);
  }
}

// "PCP granted UDP port 40001 for 120 s and the server reached it".
void AddMappingReason(const CheckFacts& facts, int p, CheckVerdict& verdict) {
  const MappingOutcome& outcome = facts.portMapping.protocols[p];
  ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
  ReportWriter& out = *line;
  out.Put(ProtocolName(p));
  // The tests follow a mapping's life: tried, answered, granted, proof tried, how the proof ended.
  // The line stops at the first step that failed.
  if (!outcome.tried) {
    out.Put(": not tried");
    if (outcome.detail[0] != '\0') {
      out.Put(" (");
      // A device's words go in as they came; the reports make them valid UTF-8 or printable when
      // they write the line.
      out.Put(outcome.detail);
      out.Put(')');
    }
    return;
  }
  if (!outcome.answered) {
    out.Put(": not offered (");
    PutDetail(out, outcome.detail, "no answer");
    out.Put(')');
    return;
  }
  if (!outcome.granted) {
    out.Put(outcome.addressMismatch ? ": answered ADDRESS_MISMATCH, no mapping"
                                    : ": refused the mapping");
    // The text goes before the number. With neither, the line ends without brackets.
    if (outcome.resultText[0] != '\0') {
      out.Put(" (");
      out.Put(outcome.resultText);
      out.Put(')');
    } else if (outcome.resultCode >= 0) {
      out.Put(" (result code ");
      out.PutSigned(outcome.resultCode);
      out.Put(')');
    }
    return;
  }
  out.Put(" granted UDP port ");
  out.PutUnsigned(outcome.grantedExternalPort);
  out.Put(" for ");
  out.PutUnsigned(outcome.grantedLifetimeSeconds);
  out.Put(" s");
  if (!facts.portMapping.proofTried[p]) {
    out.Put(" (not tested from the outside)");
    return;
  }
  const ProofResult& proof = facts.portMapping.proofs[p];
  switch (proof.end) {
    case ProofEnd::Reached:
      out.Put(" and the server reached it");
      return;
    case ProofEnd::NotReached:
      out.Put(", but the server's answer to it did not arrive");
      return;
    case ProofEnd::Unsupported:
      out.Put(", not tested: the server refuses RESPONSE-PORT");
      return;
    case ProofEnd::Stopped:
      out.Put(", not tested: stopped");
      return;
    default:
      break;
  }
  out.Put(", not tested: ");
  PutDetail(out, proof.detail, "a local failure");
}

void AddBehaviorReasons(const BehaviorFindings& findings, CheckVerdict& verdict) {
  {
    // The block ends this builder before the next one starts, so each line is finished before
    // another is claimed.
    ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
    line->Put("mapping: ");
    line->Put(FindingValue(findings, "mapping"));
  }
  {
    ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
    line->Put("filtering: ");
    line->Put(FindingValue(findings, "filtering"));
  }
}

// Hairpinning and port preservation share a line: they are asides to the
// verdict, and the lines are few.
void AddAsideReason(const CheckFacts& facts, const BehaviorFindings& findings,
                    CheckVerdict& verdict) {
  ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
  line->Put("hairpinning: ");
  if (facts.hairpinSkipped) {
    line->Put("not tested (--no-hairpin)");
  } else {
    line->Put(FindingValue(findings, "hairpinning"));
  }
  line->Put("; port preservation: ");
  line->Put(FindingValue(findings, "portPreservation"));
}

void AddTcpReason(const CheckFacts& facts, CheckVerdict& verdict) {
  if (!facts.tcpTried) return;
  ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
  line->Put("TCP to port ");
  line->PutUnsigned(TcpPort(facts));
  switch (facts.tcp.end) {
    case TcpProbeEnd::Answered:
      line->Put(": the server answers");
      return;
    case TcpProbeEnd::Refused:
      line->Put(": the connection was refused");
      return;
    case TcpProbeEnd::NoConnection:
      line->Put(": no connection");
      return;
    case TcpProbeEnd::NoAnswer:
      line->Put(": connected, but no answer");
      return;
    case TcpProbeEnd::ErrorAnswer:
      line->Put(": an error answer ");
      line->PutSigned(facts.tcp.errorCode);
      return;
    case TcpProbeEnd::Stopped:
      line->Put(": stopped");
      return;
    // LocalFailure ends here, as does any value without a case of its own.
    default:
      break;
  }
  line->Put(": a local failure");
}

void AddTranslatorReason(CheckVerdict& verdict) {
  const TranslatorAssessment& t = verdict.translators;
  if (t.carrierGradeNat == Evidence::NoSign && t.doubleNat == Evidence::NoSign) return;
  ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
  line->Put("carrier-grade NAT: ");
  line->Put(EvidenceKey(t.carrierGradeNat));
  line->Put("; double NAT: ");
  line->Put(EvidenceKey(t.doubleNat));
  // evidence[0] is the strongest line, as EvidenceList keeps them sorted. The words before it take
  // up to 49 characters and the evidence up to 199, which can pass the 240 bytes of a line;
  // LineBuilder then cuts the end.
  if (t.evidenceCount > 0) {
    line->Put(" (");
    line->Put(t.evidence[0]);
    line->Put(')');
  }
}

// What the behaviour says of the filtering, for the summary's first sentence.
const char* FilteringWords(std::uint32_t filtering) {
  switch (filtering) {
    case NATPROBE_FILTERING_ADDRESS_DEPENDENT:
      return "your router lets in only traffic from addresses this computer sent to first";
    case NATPROBE_FILTERING_ADDRESS_AND_PORT_DEPENDENT:
      return "your router lets in only replies to traffic this computer sent first";
    default:
      break;
  }
  return "your router does not let peers in unasked";
}

void PutPortMappingSentence(const CheckFacts& facts, const CheckVerdict& verdict,
                            ReportWriter& out) {
  if (facts.portMapping.skipped) return;
  // workingMapping is set for a PortMapping verdict alone, so the sentences further down belong to
  // hole punching and relays.
  if (verdict.workingMapping >= 0) {
    out.Put(" Your router offers port mapping (");
    out.Put(ProtocolName(verdict.workingMapping));
    out.Put(
        ") and a mapping it granted was reached from the outside: applications that use it "
        "can be reached by anyone.");
    return;
  }
  // Keeps the first protocol, in MappingProtocol order, for each stage. The furthest stage is then
  // spoken of: granted before answered, answered before tried.
  int granted = -1;
  int answered = -1;
  int tried = 0;
  for (int p = 0; p < MappingProtocolCount; ++p) {
    const MappingOutcome& outcome = facts.portMapping.protocols[p];
    if (outcome.tried) ++tried;
    if (granted < 0 && outcome.granted) granted = p;
    if (answered < 0 && outcome.answered) answered = p;
  }
  if (granted >= 0) {
    out.Put(" Your router granted a port mapping (");
    out.Put(ProtocolName(granted));
    out.Put(MappingNotReached(facts, granted)
                ? "), but nothing sent from the outside came through it: another NAT above "
                  "the router probably stops it."
                : "), but it could not be tested from the outside.");
    return;
  }
  if (answered >= 0) {
    out.Put(" Your router answered a port-mapping request (");
    out.Put(ProtocolName(answered));
    out.Put(") but granted no mapping.");
    return;
  }
  // With nothing tried there is no sentence, because no silence was observed.
  if (tried > 0) out.Put(" Your router offers no port mapping (PCP, NAT-PMP or UPnP IGD).");
}

void PutTranslatorSentence(const CheckVerdict& verdict, ReportWriter& out) {
  const TranslatorAssessment& t = verdict.translators;
  // The carrier is spoken of first and alone: a shared address at the router or at a hop raises
  // both levels, and two sentences would describe one NAT twice.
  if (t.carrierGradeNat != Evidence::NoSign) {
    out.Put(t.carrierGradeNat == Evidence::Certain
                ? " Your provider puts a carrier-grade NAT above your router."
                : " Your provider probably puts a carrier-grade NAT above your router.");
  } else if (t.doubleNat != Evidence::NoSign) {
    out.Put(t.doubleNat == Evidence::Certain ? " A second NAT sits above your router."
                                             : " A second NAT probably sits above your router.");
  }
}

void WriteSummary(const CheckFacts& facts, CheckVerdict& verdict) {
  // Reads reachability, peers, workingMapping and translators, so DecideVerdict must have set them
  // all before the call.
  ReportWriter out(verdict.summary, sizeof verdict.summary);
  const std::uint32_t filtering = facts.behavior.filtering;
  const std::uint32_t mapping = facts.behavior.mapping;
  switch (verdict.reachability) {
    case Reachability::Direct:
      out.Put(mapping == NATPROBE_MAPPING_NONE
                  ? "Peers can reach this computer directly over UDP: no router translates its "
                    "address and nothing on the way filters what peers send."
                  : "Peers can reach this computer directly over UDP: your router keeps one "
                    "public port per socket and lets anyone send to it once this computer has "
                    "sent from it.");
      break;
    case Reachability::PortMapping:
    case Reachability::HolePunching:
      // Both verdicts share this text; what a proven mapping adds comes from
      // PutPortMappingSentence below.
      out.Put("Peers cannot reach this computer directly over UDP: ");
      out.Put(FilteringWords(filtering));
      out.Put('.');
      if (verdict.peers == PunchPeers::PeersWithIndependentMapping) {
        out.Put(
            " Direct connections work when both sides send at once (hole punching) with "
            "peers whose router keeps one public port per socket; with others a relay is "
            "needed.");
      } else if (verdict.peers == PunchPeers::PeersWithOpenFiltering) {
        out.Put(
            " Your router also gives every destination a public port of its own, so "
            "direct connections work only with peers whose router lets anyone in once they "
            "have sent (open or full cone); with others a relay is needed.");
      }
      break;
    case Reachability::RelayNeeded:
      // DecideVerdict reaches RelayNeeded by two roads: UDP silent while TCP answers, or UDP
      // answering with the mapping undetermined.
      if (!verdict.udpWorks) {
        out.Put(
            "Peers cannot reach this computer over UDP: the server's UDP answers never "
            "came back, so UDP is blocked on the way. TCP to port ");
        out.PutUnsigned(TcpPort(facts));
        out.Put(" works, so a relay over TCP will carry the traffic.");
      } else {
        out.Put(
            "Peers cannot be sure to reach this computer directly: the server could not tell "
            "how your router maps ports, so only a relay is sure to work.");
      }
      break;
    default:
      // Tested first because a stopped check may also lack a behaviour run, and the stop is then
      // the better explanation.
      if (facts.stopped) {
        out.Put(
            "The check was stopped before it could tell whether peers can reach this "
            "computer.");
      } else if (!facts.behaviorRan) {
        out.Put(
            "This check could not tell whether peers can reach this computer: it could not ask "
            "the server over UDP.");
      } else {
        out.Put(
            "This check could not tell whether peers can reach this computer: the server "
            "answered neither over UDP nor over TCP. It may be down, or the network blocks "
            "both.");
      }
      break;
  }
  // A direct path needs no mapping, and an unknown verdict must not be followed by findings that
  // sound like an answer.
  if (verdict.reachability != Reachability::Unknown &&
      verdict.reachability != Reachability::Direct) {
    PutPortMappingSentence(facts, verdict, out);
  }
  if (verdict.reachability != Reachability::Unknown) PutTranslatorSentence(verdict, out);
  if (out.Length() + 1 > sizeof verdict.summary) {
    verdict.summary[sizeof verdict.summary - 1] = '\0';
  } else {
    out.Finish(nullptr);
  }
}

void AddChanges(const CheckFacts& facts, CheckVerdict& verdict) {
  const TranslatorAssessment& t = verdict.translators;
  if (verdict.reachability == Reachability::Unknown) {
    AddChange(verdict, facts.stopped ? "run the check to its end"
                                     : "try another server, or check that the network lets "
                                       "UDP or TCP to port 3478 out");
    return;
  }
  // The advice on the router below is about UDP from peers, which does not apply while UDP is
  // blocked, so this case ends with its own two lines.
  if (!verdict.udpWorks && verdict.tcpWorks) {
    FixedText<VerdictLineBytes> text;
    // Built in a local buffer, because AddChange compares the finished text with the stored lines
    // before it claims a new one.
    ReportWriter out(text.text, sizeof text.text);
    out.Put("a relay over TCP will work: UDP is blocked but TCP to port ");
    out.PutUnsigned(TcpPort(facts));
    out.Put(" works");
    out.Finish(nullptr);
    AddChange(verdict, text.View());
    AddChange(verdict, "let UDP out in the firewall");
    return;
  }
  if (verdict.reachability == Reachability::Direct ||
      verdict.reachability == Reachability::PortMapping) {
    return;
  }
  // At most one of the two, with the carrier first, as in PutTranslatorSentence.
  if (t.carrierGradeNat != Evidence::NoSign) {
    AddChange(verdict,
              "ask the provider for a public IPv4 address or IPv6: a carrier-grade NAT sits "
              "above the router");
  } else if (t.doubleNat != Evidence::NoSign) {
    AddChange(verdict,
              "put the upper router in bridge mode, or map the port on it too: a second NAT "
              "sits above this router");
  }
  // One answer is enough: a router that refused the mapping has the feature turned on already.
  bool answered = false;
  for (const MappingOutcome& outcome : facts.portMapping.protocols) answered |= outcome.answered;
  if (!facts.portMapping.skipped && !answered) {
    AddChange(verdict, "turn on UPnP or NAT-PMP/PCP in the router");
  }
  if (facts.behavior.filtering != NATPROBE_FILTERING_ENDPOINT_INDEPENDENT) {
    AddChange(verdict,
              "a router with endpoint-independent filtering (full cone) would let any peer in");
  }
  // The UDP-blocked case has returned above, so RelayNeeded here means that UDP answered but the
  // mapping stayed undetermined.
  if (verdict.reachability == Reachability::RelayNeeded) {
    AddChange(verdict, "use a server with two addresses, so that the mapping can be told");
  }
}

}  // namespace

CheckVerdict DecideVerdict(const CheckFacts& facts) {
  // The parts build on each other: the flags and translators, then reachability, then peers, and
  // last the words, which read all of these.
  CheckVerdict verdict;
  verdict.udpWorks = UdpWorks(facts);
  verdict.tcpWorks = TcpWorks(facts);
  verdict.translators = AssessTranslators(facts);
  const std::uint32_t mapping = facts.behavior.mapping;
  const std::uint32_t filtering = facts.behavior.filtering;

  // The first proven protocol wins, in MappingProtocol order; the test on proven ends the search.
  int proven = -1;
  if (!facts.portMapping.skipped) {
    for (int p = 0; p < MappingProtocolCount && proven < 0; ++p) {
      if (MappingReached(facts, p)) proven = p;
    }
  }

  // An undetermined mapping makes both of these false, which leads to the last branch below unless
  // a mapping was proven.
  const bool independentMapping =
      mapping == NATPROBE_MAPPING_NONE || mapping == NATPROBE_MAPPING_ENDPOINT_INDEPENDENT;
  const bool dependentMapping = mapping == NATPROBE_MAPPING_ADDRESS_DEPENDENT ||
                                mapping == NATPROBE_MAPPING_ADDRESS_AND_PORT_DEPENDENT;
  // A stop after behaviour discovery finished does not lead here by itself. Silence over both UDP
  // and TCP does, because a server that is down looks the same as a network that blocks both.
  if ((facts.stopped && !BehaviorFinished(facts)) || !facts.behaviorRan ||
      (!verdict.udpWorks && !verdict.tcpWorks)) {
    verdict.reachability = Reachability::Unknown;
  } else if (!verdict.udpWorks) {
    // TCP answered, or the test above would have held. The server is therefore up, and the silence
    // is UDP's alone.
    verdict.reachability = Reachability::RelayNeeded;
  } else if (independentMapping && filtering == NATPROBE_FILTERING_ENDPOINT_INDEPENDENT) {
    // Tested before the proven mapping: with an independent mapping and open filtering, peers get
    // in without one.
    verdict.reachability = Reachability::Direct;
  } else if (proven >= 0) {
    verdict.reachability = Reachability::PortMapping;
    // Named only where it makes the verdict: on an open path peers need none.
    verdict.workingMapping = proven;
  } else if (independentMapping || dependentMapping) {
    verdict.reachability = Reachability::HolePunching;
  } else {
    // UDP answered, but no mapping was proven and the router's own mapping is undetermined, so
    // nothing promises a direct path.
    verdict.reachability = Reachability::RelayNeeded;
  }
  // Which peers a direct connection works with, also when a mapping does the
  // job (the mapping may lapse, the application may not use it).
  if (verdict.reachability == Reachability::HolePunching ||
      verdict.reachability == Reachability::PortMapping) {
    verdict.peers = independentMapping ? PunchPeers::PeersWithIndependentMapping
                    : dependentMapping ? PunchPeers::PeersWithOpenFiltering
                                       : PunchPeers::NotApplicable;
  }

  BehaviorFindings findings;
  // Called in any case, but the findings are used below only when UDP worked.
  FindBehaviorFindings(facts.behavior, findings);
  // Reasons go in by rank, because lines past MaxVerdictLines are dropped. Two behaviour lines,
  // three protocols, translators, asides and TCP make 8; with this line in front they make 9, and
  // the TCP line is lost.
  if (facts.stopped) {
    AddReason(verdict, BehaviorFinished(facts) ? "stopped (Ctrl-C) after behaviour discovery"
                                               : "stopped (Ctrl-C) before behaviour discovery "
                                                 "finished");
  }
  if (verdict.udpWorks) {
    AddBehaviorReasons(findings, verdict);
  } else if (facts.behaviorRan && facts.behavior.end != NATPROBE_END_CANCELLED) {
    if (verdict.tcpWorks) {
      ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
      line->Put("UDP blocked; TCP to port ");
      line->PutUnsigned(TcpPort(facts));
      line->Put(" works: a relay over TCP will");
    } else {
      // Neither UDP nor TCP answered, so the line says what was seen and does not call UDP
      // blocked.
      AddReason(verdict, facts.behavior.end == NATPROBE_END_UNREACHABLE
                             ? "UDP: the server cannot be reached"
                             : "UDP: no answer from the server");
    }
  }
  if (facts.portMapping.skipped) {
    ReasonLine line(verdict.reasons, verdict.reasonCount, MaxVerdictLines);
    line->Put("port mapping: not tried");
    if (facts.portMapping.skippedWhy[0] != '\0') {
      line->Put(" (");
      line->Put(facts.portMapping.skippedWhy);
      line->Put(')');
    }
  } else {
    for (int p = 0; p < MappingProtocolCount; ++p) AddMappingReason(facts, p, verdict);
  }
  AddTranslatorReason(verdict);
  if (verdict.udpWorks) AddAsideReason(facts, findings, verdict);
  // TCP working without UDP is the case of the "UDP blocked" line above, which already names the
  // port; a second line would repeat it.
  if (!(verdict.tcpWorks && !verdict.udpWorks)) AddTcpReason(facts, verdict);

  // Both work from the finished verdict: the summary and the changes are filled in, the decision
  // stays as it is.
  WriteSummary(facts, verdict);
  AddChanges(facts, verdict);
  return verdict;
}

}  // namespace natprobe
