// The reachability check's reports, over the discovery reports' bounded
// writers: the JSON document (its keys are what the command's users and the
// lab read, see docs/command.md) and the text, the verdict first. Endpoints
// are texts here ("198.51.100.10:3478", "[2001:db8::1]:3478"), as every line
// of the check names them; the embedded behaviour document keeps its own
// {address, port} form.
#include "check/check_report.h"

#include "discovery/behavior_findings.h"
#include "discovery/render_behavior.h"
#include "discovery/report_writer.h"
#include "net/ip_text.h"

namespace natprobe {
namespace {

// Until the port-mapping clients' MappingProtocolKey and MappingProtocolName
// are merged in: the same words.
const char* ProtocolKey(int protocol) {
  // The index is a MappingProtocol value: 0 gives "pcp", 1 gives "natpmp", and anything else falls
  // to "upnp". The three must stay distinct, since WritePortMappingJson uses them as keys of one
  // JSON object.
  return protocol == 0 ? "pcp" : protocol == 1 ? "natpmp" : "upnp";
}

// Keep in step with ProtocolKey, or the text and the JSON would name different protocols for one
// index.
const char* ProtocolName(int protocol) {
  return protocol == 0 ? "PCP" : protocol == 1 ? "NAT-PMP" : "UPnP IGD";
}

bool HasAddress(const IpAddress& address) {
  return address.family == IpFamily::V4 || address.family == IpFamily::V6;
}

// Returns the array by value, so the caller needs no buffer. A View() of the temporary lasts until
// the end of the statement that made it; keep the FixedText itself to use the text for longer.
FixedText<IpAddressTextSize> AddressText(const IpAddress& address) {
  FixedText<IpAddressTextSize> text;
  FormatIpAddress(address, text.text);
  return text;
}

FixedText<IpEndpointTextSize> EndpointText(const IpEndpoint& endpoint) {
  FixedText<IpEndpointTextSize> text;
  FormatIpEndpoint(endpoint, text.text);
  return text;
}

// The caller has already written a key, so a value must follow either way: null stands for an
// address that was not learnt.
void AddressOrNull(JsonWriter& json, const IpAddress& address) {
  if (!HasAddress(address)) {
    json.Null();
    return;
  }
  json.String(AddressText(address).View());
}

void EndpointOrNull(JsonWriter& json, const IpEndpoint& endpoint) {
  if (!HasAddress(endpoint.address)) {
    json.Null();
    return;
  }
  json.String(EndpointText(endpoint).View());
}

// A text of ours held in a fixed array: up to its zero, never past the array.
template <std::size_t Size>
std::string_view Text(const char (&text)[Size]) {
  // The bound is tested before the byte is read, so an array with no zero in it gives all Size
  // characters and nothing past them is touched.
  std::size_t n = 0;
  while (n < Size && text[n] != '\0') ++n;
  return {text, n};
}

// The steps' texts may quote a device (a UPnP device's name, a gateway's
// words): in JSON made valid UTF-8 like every server text.
void TextOrNull(JsonWriter& json, std::string_view text) {
  if (text.empty()) {
    json.Null();
    return;
  }
  json.ServerText(text);
}

// Code points that change how a terminal shows what follows.
bool IsControl(std::uint32_t c) {
  // The C0 controls (line feed and tab among them), DEL and the C1 range, then the line and
  // paragraph separators, and last the bidirectional embeddings, overrides and isolates, which
  // could reorder the text after them.
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The same texts for a terminal: each control character and each byte that
// is not UTF-8 becomes '?', so that a device's name can neither move the
// cursor nor start a line that looks like the report's own.
void PutStepText(ReportWriter& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, at, c);
    // A length of 0 means that no valid sequence starts here; it is tested first because c then
    // holds no code point to judge.
    if (length == 0 || IsControl(c)) {
      out.Put('?');
      // One byte after bad input, so that a valid character right behind it is still read from its
      // start.
      at += length == 0 ? 1 : length;
      continue;
    }
    out.Put(text.substr(at, length));
    at += length;
  }
}

// The caller derives known from how the probe ended; without it, a time field left at 0 would read
// as a measured 0 ms.
void MillisecondsOrNull(JsonWriter& json, bool known, std::uint32_t micros) {
  if (!known) {
    json.Null();
    return;
  }
  json.Milliseconds(micros);
}

const char* ProofEndKey(ProofEnd end) {
  switch (end) {
    case ProofEnd::Reached:
      return "reached";
    case ProofEnd::NotReached:
      return "not-reached";
    case ProofEnd::Unsupported:
      return "unsupported";
    case ProofEnd::LocalFailure:
      return "local-failure";
    // Stopped lands here, together with any value that has no case of its own, so the key always
    // gets a word.
    default:
      break;
  }
  return "stopped";
}

const char* TcpEndKey(TcpProbeEnd end) {
  switch (end) {
    case TcpProbeEnd::Answered:
      return "answered";
    case TcpProbeEnd::Refused:
      return "refused";
    case TcpProbeEnd::NoConnection:
      return "no-connection";
    case TcpProbeEnd::NoAnswer:
      return "no-answer";
    case TcpProbeEnd::ErrorAnswer:
      return "error-answer";
    case TcpProbeEnd::LocalFailure:
      return "local-failure";
    default:
      break;
  }
  return "stopped";
}

// A connection was made: its time means something.
bool TcpConnected(TcpProbeEnd end) {
  // A connection that then stayed silent or brought an error still has a connect time. Refused,
  // NoConnection, LocalFailure and Stopped give null in connectMs.
  return end == TcpProbeEnd::Answered || end == TcpProbeEnd::NoAnswer ||
         end == TcpProbeEnd::ErrorAnswer;
}

// Whether a proven mapping reached the outside: true or false once the proof
// ran to an answer or a silence, unknown otherwise.
enum class Reaches : std::uint8_t { Unknown, Yes, No };
Reaches ReachesOutside(const PortMappingFacts& mapping, int p) {
  // Without a grant and a proof run, proofs[p] holds no finding and is not looked at.
  if (!mapping.protocols[p].granted || !mapping.proofTried[p]) return Reaches::Unknown;
  if (mapping.proofs[p].end == ProofEnd::Reached) return Reaches::Yes;
  if (mapping.proofs[p].end == ProofEnd::NotReached) return Reaches::No;
  // Unsupported, LocalFailure and Stopped say nothing about the mapping, so they must not read as
  // false.
  return Reaches::Unknown;
}

// "0.5 ms", "12.3 ms": a round trip to a tenth of a millisecond, as the
// behaviour report writes its own.
void PutRoundTrip(ReportWriter& out, std::uint32_t micros) {
  // Rounds to the nearest tenth before splitting, so that a carry reaches the whole part: 12345
  // microseconds give 123 tenths and "12.3", 960 give 10 tenths and "1.0".
  const std::uint32_t tenths = (micros + 50) / 100;
  out.PutUnsigned(tenths / 10);
  out.Put('.');
  out.PutUnsigned(tenths % 10);
  out.Put(" ms");
}

// ---- JSON ----

void WriteProofJson(JsonWriter& json, const ProofResult& proof) {
  json.BeginObject();
  json.Key("end");
  json.String(ProofEndKey(proof.end));
  json.Key("requests");
  json.Unsigned(proof.requestsSent);
  json.Key("roundTripMs");
  MillisecondsOrNull(json, proof.end == ProofEnd::Reached, proof.roundTripMicroseconds);
  json.Key("helperMapped");
  EndpointOrNull(json, proof.helperMapped);
  json.Key("detail");
  // Unlike TextOrNull, this writes an empty string when there is no detail, so the field keeps one
  // type.
  json.ServerText(Text(proof.detail));
  json.EndObject();
}

// Writes the same keys whatever happened, with null where a value does not apply, so that a reader
// can look up a key without testing for it first.
void WriteProtocolJson(JsonWriter& json, const PortMappingFacts& mapping, int p) {
  const MappingOutcome& outcome = mapping.protocols[p];
  json.BeginObject();
  json.Key("tried");
  json.Bool(outcome.tried);
  json.Key("answered");
  json.Bool(outcome.answered);
  json.Key("resultCode");
  // A negative resultCode means that there is no code; 0 is a code like the others and is written.
  if (outcome.resultCode >= 0) {
    json.Signed(outcome.resultCode);
  } else {
    json.Null();
  }
  json.Key("result");
  TextOrNull(json, Text(outcome.resultText));
  json.Key("granted");
  json.Bool(outcome.granted);
  json.Key("externalAddress");
  AddressOrNull(json, outcome.externalAddress);
  json.Key("epoch");
  if (outcome.epochPresent) {
    json.Unsigned(outcome.epochSeconds);
  } else {
    json.Null();
  }
  json.Key("internalPort");
  json.Unsigned(outcome.internalPort);
  json.Key("askedPort");
  json.Unsigned(outcome.askedExternalPort);
  json.Key("grantedPort");
  // Before a grant there is no granted port; null keeps the field from being read as port 0. The
  // lifetime below follows the same rule.
  if (outcome.granted) {
    json.Unsigned(outcome.grantedExternalPort);
  } else {
    json.Null();
  }
  json.Key("askedLifetime");
  json.Unsigned(outcome.askedLifetimeSeconds);
  json.Key("grantedLifetime");
  if (outcome.granted) {
    json.Unsigned(outcome.grantedLifetimeSeconds);
  } else {
    json.Null();
  }
  json.Key("addressMismatch");
  json.Bool(outcome.addressMismatch);
  json.Key("reachesOutside");
  // Kept apart from "granted": a gateway can grant a mapping that another NAT above it defeats,
  // which gives granted true and reachesOutside false.
  switch (ReachesOutside(mapping, p)) {
    case Reaches::Yes:
      json.Bool(true);
      break;
    case Reaches::No:
      json.Bool(false);
      break;
    default:
      json.Null();
      break;
  }
  json.Key("proof");
  if (mapping.proofTried[p]) {
    WriteProofJson(json, mapping.proofs[p]);
  } else {
    json.Null();
  }
  json.Key("deleted");
  json.Bool(outcome.deleted);
  json.Key("gatewayEndpoint");
  EndpointOrNull(json, outcome.gateway);
  json.Key("detail");
  json.ServerText(Text(outcome.detail));
  json.Key("elapsedMs");
  json.Unsigned(outcome.elapsedMilliseconds);
  json.EndObject();
}

void WritePortMappingJson(JsonWriter& json, const PortMappingFacts& mapping) {
  json.BeginObject();
  json.Key("skipped");
  // The protocols object below is written even when the step was skipped; each protocol then shows
  // the values its MappingOutcome was left with.
  json.Bool(mapping.skipped);
  json.Key("why");
  if (mapping.skipped) {
    json.ServerText(Text(mapping.skippedWhy));
  } else {
    json.Null();
  }
  json.Key("gateway");
  if (mapping.gatewayKnown) {
    AddressOrNull(json, mapping.gateway);
  } else {
    json.Null();
  }
  json.Key("clientAddress");
  AddressOrNull(json, mapping.clientAddress);
  json.Key("protocols");
  json.BeginObject();
  for (int p = 0; p < MappingProtocolCount; ++p) {
    json.Key(ProtocolKey(p));
    WriteProtocolJson(json, mapping, p);
  }
  json.EndObject();
  json.EndObject();
}

void WriteHopsJson(JsonWriter& json, const HopProbeResult& hops) {
  json.BeginObject();
  json.Key("supported");
  json.Bool(hops.supported);
  json.Key("serverHop");
  // serverHop has a meaning once the server was reached; null says that the probe ended short of
  // it.
  if (hops.reachedServer) {
    json.Signed(hops.serverHop);
  } else {
    json.Null();
  }
  json.Key("routers");
  json.BeginArray();
  // Capped at MaxProbedHops before it indexes hops.hops.
  const int count = hops.count < MaxProbedHops ? hops.count : MaxProbedHops;
  for (int i = 0; i < count; ++i) {
    const HopRecord& hop = hops.hops[i];
    json.BeginObject();
    json.Key("hop");
    json.Signed(hop.hopLimit);
    json.Key("address");
    // A silent hop keeps its entry, with null for address and kind, so that the gap in the path
    // stays visible.
    if (hop.reported) {
      AddressOrNull(json, hop.router);
    } else {
      json.Null();
    }
    json.Key("kind");
    if (hop.reported) {
      json.String(AddressKindKey(hop.kind));
    } else {
      json.Null();
    }
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

void WriteTcpJson(JsonWriter& json, const CheckFacts& facts) {
  const TcpProbeResult& tcp = facts.tcp;
  json.BeginObject();
  json.Key("tried");
  // WriteJson calls this when tcpTried is set and writes null for the whole object otherwise, so
  // the value is fixed here.
  json.Bool(true);
  json.Key("asked");
  json.Bool(facts.tcpAsked);
  json.Key("end");
  json.String(TcpEndKey(tcp.end));
  json.Key("server");
  EndpointOrNull(json, tcp.server);
  json.Key("mapped");
  if (tcp.end == TcpProbeEnd::Answered) {
    EndpointOrNull(json, tcp.mapped);
  } else {
    json.Null();
  }
  json.Key("connectMs");
  // The two times have different conditions: after NoAnswer, connectMs is a number and roundTripMs
  // is null.
  MillisecondsOrNull(json, TcpConnected(tcp.end), tcp.connectMicroseconds);
  json.Key("roundTripMs");
  MillisecondsOrNull(json, tcp.end == TcpProbeEnd::Answered, tcp.roundTripMicroseconds);
  json.EndObject();
}

void WriteLinesJson(JsonWriter& json, const char (*lines)[VerdictLineBytes], int count) {
  json.BeginArray();
  // The lines may quote a device, hence ServerText. The second bound holds the index inside the
  // array whatever count says.
  for (int i = 0; i < count && i < MaxVerdictLines; ++i) json.ServerText(Text(lines[i]));
  json.EndArray();
}

void WriteVerdictJson(JsonWriter& json, const CheckFacts& facts, const CheckVerdict& verdict) {
  json.BeginObject();
  json.Key("reachable");
  json.String(ReachabilityKey(verdict.reachability));
  json.Key("peers");
  // Through a proven mapping anyone reaches this host, as without a translator.
  if (verdict.reachability == Reachability::Direct ||
      verdict.reachability == Reachability::PortMapping) {
    // DecideVerdict sets peers beside a PortMapping verdict too, but they describe hole punching;
    // the proven mapping outweighs them here.
    json.String("any");
  } else if (const char* peers = PunchPeersKey(verdict.peers);
             peers != nullptr && verdict.reachability == Reachability::HolePunching) {
    json.String(peers);
  } else {
    json.Null();
  }
  json.Key("udp");
  json.Bool(verdict.udpWorks);
  json.Key("tcp");
  // null says that TCP was not tried, false that it was tried and got no good answer.
  if (facts.tcpTried) {
    json.Bool(verdict.tcpWorks);
  } else {
    json.Null();
  }
  json.Key("workingMapping");
  if (verdict.workingMapping >= 0 && verdict.workingMapping < MappingProtocolCount) {
    json.String(ProtocolKey(verdict.workingMapping));
  } else {
    json.Null();
  }
  json.Key("summary");
  // The summary is built from fixed phrases, protocol names and a port number, with no device's
  // words in it, so String will do.
  json.String(Text(verdict.summary));
  json.Key("reasons");
  WriteLinesJson(json, verdict.reasons, verdict.reasonCount);
  json.Key("wouldChange");
  WriteLinesJson(json, verdict.changes, verdict.changeCount);
  json.EndObject();
}

void WriteTranslatorsJson(JsonWriter& json, const TranslatorAssessment& translators) {
  json.BeginObject();
  json.Key("carrierGradeNat");
  json.String(EvidenceKey(translators.carrierGradeNat));
  json.Key("doubleNat");
  json.String(EvidenceKey(translators.doubleNat));
  json.Key("evidence");
  json.BeginArray();
  for (int i = 0; i < translators.evidenceCount && i < MaxEvidenceLines; ++i) {
    json.ServerText(Text(translators.evidence[i]));
  }
  json.EndArray();
  json.EndObject();
}

// The hops, tcp and behavior keys are written even when their step did not run, with null as the
// value, so the top-level keys are the same for every check.
void WriteJson(ReportWriter& out, const CheckFacts& facts, const CheckVerdict& verdict) {
  JsonWriter json(out);
  json.BeginObject();
  json.Key("server");
  EndpointOrNull(json, ToIpEndpoint(facts.server));
  json.Key("elapsedMs");
  json.Unsigned(facts.elapsedMilliseconds);
  json.Key("budgetMs");
  json.Unsigned(facts.budgetMilliseconds);
  json.Key("stopped");
  json.Bool(facts.stopped);
  json.Key("verdict");
  WriteVerdictJson(json, facts, verdict);
  json.Key("translators");
  WriteTranslatorsJson(json, verdict.translators);
  json.Key("portMapping");
  WritePortMappingJson(json, facts.portMapping);
  json.Key("hops");
  if (facts.hopsRan) {
    WriteHopsJson(json, facts.hops);
  } else {
    json.Null();
  }
  json.Key("tcp");
  if (facts.tcpTried) {
    WriteTcpJson(json, facts);
  } else {
    json.Null();
  }
  json.Key("localAddresses");
  json.BeginArray();
  for (int i = 0; i < facts.localAddressCount && i < MaxCheckLocalAddresses; ++i) {
    AddressOrNull(json, facts.localAddresses[i]);
  }
  json.EndArray();
  json.Key("behavior");
  if (facts.behaviorRan) {
    // This goes straight to out instead of through json, so Embed must be called right here, after
    // the key, for the behaviour document to become its value.
    WriteBehaviorJson(out, facts.behavior, json.Embed());
  } else {
    json.Null();
  }
  json.EndObject();
}

// ---- Text ----

// "  Label:" padded to the column where the texts start.
void PutLabel(ReportWriter& out, std::string_view label, std::size_t width) {
  out.Put("  ");
  // The mark is taken after the indent, and the colon counts in the width: "Carrier-grade NAT:" is
  // 18 characters, so a width of 19 leaves one space, as 10 does for "UPnP IGD:". A longer label
  // needs a wider column.
  const std::size_t mark = out.Length();
  out.Put(label);
  out.Put(':');
  out.PadFrom(mark, width);
}

void PutList(ReportWriter& out, std::string_view title, const char (*lines)[VerdictLineBytes],
             int count) {
  // An empty list drops its title too, so that no heading stands over nothing.
  if (count <= 0) return;
  out.Put(title);
  out.Put('\n');
  for (int i = 0; i < count && i < MaxVerdictLines; ++i) {
    out.Put("  - ");
    // A line feed quoted from a device becomes '?', so each entry stays on one line.
    PutStepText(out, Text(lines[i]));
    out.Put('\n');
  }
}

void WriteVerdictText(ReportWriter& out, const CheckFacts& facts, const CheckVerdict& verdict) {
  out.Put(Text(verdict.summary));
  out.Put("\n\nReachable: ");
  out.Put(ReachabilityKey(verdict.reachability));
  if (verdict.reachability == Reachability::Direct ||
      verdict.reachability == Reachability::PortMapping) {
    out.Put(" (any peer)");
  } else if (const char* peers = PunchPeersKey(verdict.peers);
             peers != nullptr && verdict.reachability == Reachability::HolePunching) {
    out.Put(" (");
    out.Put(peers);
    out.Put(')');
  }
  out.Put(", server ");
  WriteEndpoint(out, facts.server);
  out.Put('\n');
  PutList(out, "Why:", verdict.reasons, verdict.reasonCount);
  PutList(out, "What would change it:", verdict.changes, verdict.changeCount);
}

void WriteBehaviorSection(ReportWriter& out, const CheckFacts& facts) {
  out.Put("\nBehaviour");
  if (!facts.behaviorRan) {
    out.Put(": not run\n");
    return;
  }
  out.Put(" (towards ");
  WriteEndpoint(out, facts.behavior.server);
  out.Put("):\n");
  if (BehaviorStopped(facts.behavior)) {
    // A failed bind lies with this host; the other ends that BehaviorStopped accepts are worded as
    // an unreachable server.
    out.Put(facts.behavior.end == NATPROBE_END_BIND_FAILED
                ? "  not run: the local endpoint could not be bound\n"
                : "  not run: the server cannot be reached\n");
    return;
  }
  BehaviorFindings findings;
  FindBehaviorFindings(facts.behavior, findings);
  for (int i = 0; i < findings.findingCount; ++i) {
    const BehaviorFinding& finding = findings.findings[i];
    PutLabel(out, finding.label, 19);
    // hairpinSkipped sits in CheckFacts, beside the behaviour result, so the finding is replaced
    // here by its key. The label is already out, which keeps the row in its place.
    if (facts.hairpinSkipped && std::string_view(finding.key) == "hairpinning") {
      out.Put("not tested (--no-hairpin)\n");
      continue;
    }
    out.Put(finding.text.View());
    out.Put('\n');
  }
}

void WriteProtocolText(ReportWriter& out, const PortMappingFacts& mapping, int p) {
  const MappingOutcome& outcome = mapping.protocols[p];
  PutLabel(out, ProtocolName(p), 10);
  if (!outcome.tried) {
    out.Put("not tried");
  } else if (!outcome.answered) {
    // The client's detail says how long it waited for what.
    if (outcome.detail[0] == '\0') out.Put("no answer");
  } else if (!outcome.granted) {
    out.Put("refused");
    if (outcome.resultText[0] != '\0') {
      out.Put(" (");
      PutStepText(out, Text(outcome.resultText));
      out.Put(')');
    }
  } else {
    out.Put("granted UDP ");
    out.PutUnsigned(outcome.internalPort);
    out.Put(" -> ");
    // Without an external address the colon and the port still follow, so the granted port is
    // shown in any case.
    if (HasAddress(outcome.externalAddress)) out.Put(AddressText(outcome.externalAddress).View());
    out.Put(':');
    out.PutUnsigned(outcome.grantedExternalPort);
    out.Put(" for ");
    out.PutUnsigned(outcome.grantedLifetimeSeconds);
    out.Put(" s");
    if (!mapping.proofTried[p]) {
      out.Put(", not tested from the outside");
    } else {
      const ProofResult& proof = mapping.proofs[p];
      switch (proof.end) {
        case ProofEnd::Reached:
          out.Put(", reached from the outside in ");
          PutRoundTrip(out, proof.roundTripMicroseconds);
          break;
        case ProofEnd::NotReached:
          out.Put(", NOT reached from the outside");
          break;
        case ProofEnd::Unsupported:
          out.Put(", not tested: the server refuses RESPONSE-PORT");
          break;
        case ProofEnd::Stopped:
          out.Put(", not tested: stopped");
          break;
        // LocalFailure ends here. The proof's own detail is not printed on this line;
        // AddMappingReason puts it among the reasons.
        default:
          out.Put(", not tested: a local failure");
          break;
      }
    }
    out.Put(outcome.deleted ? "; deleted" : "; NOT deleted");
  }
  if (outcome.detail[0] != '\0') {
    // Tried but unanswered, the detail is the whole statement and stands without brackets.
    // Elsewhere it is an aside, as in "not tried (detail)".
    const bool alone = outcome.tried && !outcome.answered;
    out.Put(alone ? "" : " (");
    PutStepText(out, Text(outcome.detail));
    out.Put(alone ? "" : ")");
  }
  // Without an answer the time is left out, since the detail already tells of the wait.
  if (outcome.answered) {
    out.Put(", in ");
    WriteDuration(out, outcome.elapsedMilliseconds);
  }
  out.Put('\n');
}

void WritePortMappingSection(ReportWriter& out, const PortMappingFacts& mapping) {
  out.Put("\nPort mapping");
  // After a skip the section ends here, unlike the JSON, which writes the gateway and the
  // protocols in any case.
  if (mapping.skipped) {
    out.Put(": not tried");
    if (mapping.skippedWhy[0] != '\0') {
      out.Put(" (");
      PutStepText(out, Text(mapping.skippedWhy));
      out.Put(')');
    }
    out.Put('\n');
    return;
  }
  if (mapping.gatewayKnown) {
    out.Put(" (gateway ");
    out.Put(AddressText(mapping.gateway).View());
    if (HasAddress(mapping.clientAddress)) {
      out.Put(", this host ");
      out.Put(AddressText(mapping.clientAddress).View());
    }
    out.Put(')');
  }
  out.Put(":\n");
  for (int p = 0; p < MappingProtocolCount; ++p) WriteProtocolText(out, mapping, p);
}

void WriteTranslatorsSection(ReportWriter& out, const TranslatorAssessment& translators) {
  out.Put("\nTranslators:\n");
  // 19 is also the width in WriteBehaviorSection, so the values of both sections line up.
  PutLabel(out, "Carrier-grade NAT", 19);
  out.Put(EvidenceKey(translators.carrierGradeNat));
  out.Put('\n');
  PutLabel(out, "Double NAT", 19);
  out.Put(EvidenceKey(translators.doubleNat));
  out.Put('\n');
  for (int i = 0; i < translators.evidenceCount && i < MaxEvidenceLines; ++i) {
    out.Put("  - ");
    PutStepText(out, Text(translators.evidence[i]));
    out.Put('\n');
  }
}

void WriteTcpSection(ReportWriter& out, const CheckFacts& facts) {
  out.Put("\nTCP: ");
  if (!facts.tcpTried) {
    out.Put("not tried\n");
    return;
  }
  const TcpProbeResult& tcp = facts.tcp;
  out.Put(TcpEndKey(tcp.end));
  out.Put(" (");
  out.Put(EndpointText(tcp.server).View());
  // The mapped address and the round trip belong to a good answer; the other ends have neither to
  // show.
  if (tcp.end == TcpProbeEnd::Answered) {
    out.Put(", mapped to ");
    out.Put(EndpointText(tcp.mapped).View());
    out.Put(", round trip ");
    PutRoundTrip(out, tcp.roundTripMicroseconds);
  }
  out.Put(facts.tcpAsked ? ", asked with --tcp" : ", tried because UDP got no answer");
  out.Put(')');
  if (tcp.detail[0] != '\0') {
    out.Put(": ");
    PutStepText(out, Text(tcp.detail));
  }
  out.Put('\n');
}

void WriteHopsSection(ReportWriter& out, const CheckFacts& facts) {
  // No heading at all when the probe did not run, where the behaviour, port mapping and TCP
  // sections say so in words.
  if (!facts.hopsRan) return;
  const HopProbeResult& hops = facts.hops;
  out.Put("\nHops");
  if (!hops.supported) {
    out.Put(": not probed (this system reports no time-exceeded to the program)\n");
    return;
  }
  out.Put(':');
  const int count = hops.count < MaxProbedHops ? hops.count : MaxProbedHops;
  for (int i = 0; i < count; ++i) {
    const HopRecord& hop = hops.hops[i];
    out.Put(i == 0 ? " " : ", ");
    out.PutSigned(hop.hopLimit);
    out.Put(' ');
    // As in traceroute, '*' marks a hop that reported nothing; its number is kept, as in "3 *".
    if (!hop.reported) {
      out.Put('*');
      continue;
    }
    out.Put(AddressText(hop.router).View());
    out.Put(" (");
    out.Put(AddressKindKey(hop.kind));
    out.Put(')');
  }
  if (hops.reachedServer) {
    // With no router listed the server follows the colon directly; otherwise a semicolon parts it
    // from the list.
    out.Put(count > 0 ? "; " : " ");
    out.Put("the server at hop ");
    out.PutSigned(hops.serverHop);
  }
  out.Put('\n');
}

void WriteText(ReportWriter& out, const CheckFacts& facts, const CheckVerdict& verdict) {
  WriteVerdictText(out, facts, verdict);
  WriteBehaviorSection(out, facts);
  WritePortMappingSection(out, facts.portMapping);
  WriteTranslatorsSection(out, verdict.translators);
  WriteTcpSection(out, facts);
  WriteHopsSection(out, facts);
  out.Put(facts.stopped ? "\nStopped after " : "\nDone in ");
  WriteDuration(out, facts.elapsedMilliseconds);
  out.Put(".\n");
}

std::size_t Finish(ReportWriter& out) {
  // The stored length is all the caller gets. A result below the caller's size means that the text
  // and its zero fitted; otherwise it is the size needed.
  std::size_t written = 0;
  out.Finish(&written);
  return written;
}

}  // namespace

std::size_t WriteCheckJson(const CheckFacts& facts, const CheckVerdict& verdict, char* buffer,
                           std::size_t size) {
  // The writer borrows the buffer and keeps to size by itself, so none of the functions above
  // tests for room.
  ReportWriter out(buffer, size);
  WriteJson(out, facts, verdict);
  return Finish(out);
}

std::size_t WriteCheckText(const CheckFacts& facts, const CheckVerdict& verdict, char* buffer,
                           std::size_t size) {
  ReportWriter out(buffer, size);
  WriteText(out, facts, verdict);
  return Finish(out);
}

}  // namespace natprobe
