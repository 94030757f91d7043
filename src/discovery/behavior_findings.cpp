#include "discovery/behavior_findings.h"

#include <cstdio>

#include "client/port_allocation.h"
#include "discovery/nat_type_text.h"

namespace natprobe {
namespace {

// Builds a fixed text in place; the sizes in behavior_findings.h hold the
// longest text each can get.
template <std::size_t Size>
class TextBuilder {
 public:
  explicit TextBuilder(FixedText<Size>& target) : target_(target), out_(target.text, Size) {}
  ~TextBuilder() {
    if (out_.Finish(nullptr) != NATPROBE_OK) target_.text[0] = '\0';
  }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;
  ReportWriter& operator*() { return out_; }
  ReportWriter* operator->() { return &out_; }

 private:
  FixedText<Size>& target_;
  ReportWriter out_;
};

template <std::size_t Size>
void SetText(FixedText<Size>& target, std::string_view text) {
  TextBuilder<Size> out(target);
  out->Put(text);
}

// "12.3 ms": a round trip of micros, to a tenth of a millisecond.
void PutMillis(ReportWriter& out, std::uint32_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
  out.Put(text);
}

// "2.5", "60": milliseconds as seconds, as short as they go.
void PutSeconds(ReportWriter& out, std::uint32_t millis) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(millis) / 1000.0);
  out.Put(text);
}

const char* MappingKey(std::uint32_t mapping) {
  switch (mapping) {
    case NATPROBE_MAPPING_NONE:
      return "none";
    case NATPROBE_MAPPING_ENDPOINT_INDEPENDENT:
      return "endpoint-independent";
    case NATPROBE_MAPPING_ADDRESS_DEPENDENT:
      return "address-dependent";
    case NATPROBE_MAPPING_ADDRESS_AND_PORT_DEPENDENT:
      return "address-and-port-dependent";
    case NATPROBE_MAPPING_CANNOT_TELL:
      return "cannot-tell";
    default:
      break;
  }
  return "unknown";
}

const char* FilteringKey(std::uint32_t filtering) {
  switch (filtering) {
    case NATPROBE_FILTERING_ENDPOINT_INDEPENDENT:
      return "endpoint-independent";
    case NATPROBE_FILTERING_ADDRESS_DEPENDENT:
      return "address-dependent";
    case NATPROBE_FILTERING_ADDRESS_AND_PORT_DEPENDENT:
      return "address-and-port-dependent";
    case NATPROBE_FILTERING_CANNOT_TELL:
      return "cannot-tell";
    default:
      break;
  }
  return "unknown";
}

const char* TristateKey(std::uint32_t value) {
  return value == NATPROBE_YES          ? "yes"
         : value == NATPROBE_NO         ? "no"
         : value == NATPROBE_NOT_TESTED ? "not-tested"
                                        : "unknown";
}

const char* LimitText(std::uint32_t limit) {
  switch (limit) {
    case NATPROBE_LIMIT_NO_OTHER_ADDRESS:
      return "the server named no other address (neither OTHER-ADDRESS nor CHANGED-ADDRESS)";
    case NATPROBE_LIMIT_OTHER_ADDRESS_NOT_USABLE:
      return "the server's other address shares its address or port with the primary";
    case NATPROBE_LIMIT_CHANGE_IGNORED:
      return "the server ignores CHANGE-REQUEST: it answered from the address the request went to";
    case NATPROBE_LIMIT_WRONG_SOCKET:
      return "the server answered from another of its addresses than the test asked for";
    case NATPROBE_LIMIT_ERROR_RESPONSE:
      return "the server answered with an error";
    default:
      break;
  }
  return "";
}

bool HasEndpoint(const natprobe_endpoint& endpoint) {
  return endpoint.family == NATPROBE_FAMILY_IPV4 || endpoint.family == NATPROBE_FAMILY_IPV6;
}

void PutRequests(ReportWriter& out, std::uint32_t count) {
  out.PutUnsigned(count);
  out.Put(count == 1 ? " request" : " requests");
}

void DescribeTest(const natprobe_behavior_result& result, int index, BehaviorTestLine& line) {
  const natprobe_test_record& test = result.tests[index];
  TextBuilder<sizeof line.finding.text> out(line.finding);
  switch (test.state) {
    case NATPROBE_TEST_ANSWERED:
      line.mark = "[+]";
      line.state = "answered";
      out->Put("answered by ");
      WriteEndpoint(*out, test.answered_from);
      out->Put(" in ");
      PutMillis(*out, test.round_trip_us);
      if (index == NATPROBE_TEST_HAIRPIN) {
        out->Put(result.nat_present == NATPROBE_NO ? ": the request came back"
                                                   : ": the translator hairpins");
      } else {
        out->Put(", mapped to ");
        WriteEndpoint(*out, test.mapped);
      }
      return;
    case NATPROBE_TEST_SILENT:
      line.mark = "[-]";
      line.state = "silent";
      out->Put("no answer to ");
      PutRequests(*out, test.requests_sent);
      return;
    case NATPROBE_TEST_CUT:
      line.mark = "[-]";
      line.state = "cut";
      out->Put("no answer to ");
      PutRequests(*out, test.requests_sent);
      out->Put(" before the time budget ran out");
      return;
    case NATPROBE_TEST_UNSUPPORTED:
      line.mark = "[!]";
      line.state = "unsupported";
      out->Put("the server cannot tell: ");
      out->Put(LimitText(test.server_limit));
      if (test.server_limit == NATPROBE_LIMIT_ERROR_RESPONSE && test.error_code != 0) {
        out->Put(' ');
        out->PutUnsigned(test.error_code);
      }
      if (HasEndpoint(test.answered_from)) {
        out->Put(" (");
        WriteEndpoint(*out, test.answered_from);
        out->Put(')');
      }
      return;
    default:
      break;
  }
  line.mark = "[ ]";
  line.state = "not-run";
  out->Put(index == NATPROBE_TEST_HAIRPIN && result.hairpinning == NATPROBE_NOT_TESTED
               ? "skipped on request: nothing sent to this host's public endpoint"
               : "not needed");
}

BehaviorFinding& Add(BehaviorFindings& out, const char* key, const char* label) {
  BehaviorFinding& finding = out.findings[out.findingCount++];
  finding.key = key;
  finding.label = label;
  return finding;
}

void AddWarning(BehaviorFindings& out, std::string_view text) {
  if (out.warningCount < MaxBehaviorWarnings) SetText(out.warnings[out.warningCount++], text);
}

void AddCountWarning(BehaviorFindings& out, std::uint32_t count, std::string_view what) {
  if (out.warningCount >= MaxBehaviorWarnings) return;
  TextBuilder<sizeof out.warnings[0].text> text(out.warnings[out.warningCount++]);
  text->PutUnsigned(count);
  text->Put(what);
}

void FindLifetime(const natprobe_lifetime_result& life, BehaviorFindings& out) {
  BehaviorFinding& finding = Add(out, "bindingLifetime", "Binding lifetime");
  TextBuilder<sizeof finding.value.text> value(finding.value);
  TextBuilder<sizeof finding.text.text> text(finding.text);
  if (life.server_limit != NATPROBE_LIMIT_NONE) {
    value->Put("cannot-tell");
    if (life.response_port_ignored) {
      text->Put("the server cannot tell: it ignores RESPONSE-PORT");
    } else {
      text->Put("the server cannot tell: ");
      text->Put(LimitText(life.server_limit));
    }
  } else if (life.measured && life.dead_ms == 0) {
    value->Put("more-than-");
    PutSeconds(*value, life.alive_ms);
    text->Put("more than ");
    PutSeconds(*text, life.alive_ms);
    text->Put(" s: every binding tried was still alive");
  } else if (life.measured && life.alive_ms == 0) {
    value->Put("less-than-");
    PutSeconds(*value, life.dead_ms);
    text->Put("less than ");
    PutSeconds(*text, life.dead_ms);
    text->Put(" s: no binding tried was still alive");
  } else if (life.measured) {
    // The sum in 64 bits: the bounds are the library's numbers, not ours to trust.
    PutSeconds(*value, static_cast<std::uint32_t>(
                           (std::uint64_t{life.alive_ms} + std::uint64_t{life.dead_ms}) / 2));
    text->Put("between ");
    PutSeconds(*text, life.alive_ms);
    text->Put(" and ");
    PutSeconds(*text, life.dead_ms);
    text->Put(" s of idleness (");
    text->PutUnsigned(life.probes);
    text->Put(" bindings tried)");
  } else {
    value->Put("unknown");
    text->Put("unknown: too few probes were answered");
  }
}

}  // namespace

const char* ServerLimitKey(std::uint32_t limit) {
  switch (limit) {
    case NATPROBE_LIMIT_NO_OTHER_ADDRESS:
      return "no-other-address";
    case NATPROBE_LIMIT_OTHER_ADDRESS_NOT_USABLE:
      return "other-address-not-usable";
    case NATPROBE_LIMIT_CHANGE_IGNORED:
      return "change-request-ignored";
    case NATPROBE_LIMIT_WRONG_SOCKET:
      return "wrong-socket";
    case NATPROBE_LIMIT_ERROR_RESPONSE:
      return "error-response";
    default:
      break;
  }
  return nullptr;
}

bool BehaviorStopped(const natprobe_behavior_result& result) {
  return result.end == NATPROBE_END_BIND_FAILED || result.end == NATPROBE_END_UNREACHABLE;
}

bool BehaviorBudgetReached(const natprobe_behavior_result& result) {
  // A cancel or a local failure cuts the running tests too, but no budget did.
  if (result.end == NATPROBE_END_CANCELLED || result.end == NATPROBE_END_LOCAL_FAILURE)
    return false;
  for (const natprobe_test_record& test : result.tests) {
    if (test.state == NATPROBE_TEST_CUT) return true;
  }
  return false;
}

void FindBehaviorFindings(const natprobe_behavior_result& result, BehaviorFindings& out) {
  out.findingCount = 0;
  out.warningCount = 0;
  const natprobe_test_record& first = result.tests[NATPROBE_TEST_MAPPING_1];

  {
    const bool blocked = first.state == NATPROBE_TEST_SILENT && result.origin_mismatches == 0 &&
                         result.echoed_requests == 0;
    BehaviorFinding& udp = Add(out, "udp", "UDP");
    SetText(udp.value, result.udp_answered ? "open" : blocked ? "blocked" : "unknown");
    TextBuilder<sizeof udp.text.text> text(udp.text);
    if (result.udp_answered) {
      text->Put("the server answers (round trip ");
      PutMillis(*text, result.round_trip_us);
      text->Put(')');
    } else if (blocked) {
      text->Put("no answer: UDP is blocked, or no server listens there");
    } else if (result.echoed_requests > 0) {
      text->Put(
          "no usable answer: the server echoed our requests (an echo service, not a binding "
          "server)");
    } else {
      text->Put("no usable answer");
    }
  }

  {
    BehaviorFinding& nat = Add(out, "natPresent", "NAT");
    SetText(nat.value, TristateKey(result.nat_present));
    SetText(nat.text,
            result.nat_present == NATPROBE_YES  ? "present: the server sees another address"
            : result.nat_present == NATPROBE_NO ? "none: the server sees this host's own address"
                                                : "unknown");
  }

  {
    BehaviorFinding& mapping = Add(out, "mapping", "Mapping");
    const char* key = MappingKey(result.mapping);
    SetText(mapping.value, key);
    TextBuilder<sizeof mapping.text.text> text(mapping.text);
    switch (result.mapping) {
      case NATPROBE_MAPPING_NONE:
        text->Put("none (no translator)");
        break;
      case NATPROBE_MAPPING_ENDPOINT_INDEPENDENT:
        text->Put(key);
        text->Put(": one public endpoint for every destination");
        break;
      case NATPROBE_MAPPING_ADDRESS_DEPENDENT:
        text->Put(key);
        text->Put(": a new public endpoint for each destination address");
        break;
      case NATPROBE_MAPPING_ADDRESS_AND_PORT_DEPENDENT:
        text->Put(key);
        text->Put(": a new public endpoint for each destination address and port");
        break;
      case NATPROBE_MAPPING_CANNOT_TELL:
        text->Put("the server cannot tell");
        break;
      default:
        text->Put("unknown: the tests were not answered");
        break;
    }
  }

  {
    BehaviorFinding& filtering = Add(out, "filtering", "Filtering");
    const char* key = FilteringKey(result.filtering);
    SetText(filtering.value, key);
    TextBuilder<sizeof filtering.text.text> text(filtering.text);
    switch (result.filtering) {
      case NATPROBE_FILTERING_ENDPOINT_INDEPENDENT:
        text->Put(key);
        text->Put(": anyone may send in once this host has sent out");
        break;
      case NATPROBE_FILTERING_ADDRESS_DEPENDENT:
        text->Put(key);
        text->Put(": only addresses this host has sent to may send in");
        break;
      case NATPROBE_FILTERING_ADDRESS_AND_PORT_DEPENDENT:
        text->Put(key);
        text->Put(": only the exact addresses and ports this host has sent to may send in");
        break;
      case NATPROBE_FILTERING_CANNOT_TELL:
        text->Put("the server cannot tell");
        break;
      default:
        text->Put("unknown: the fresh socket's first test was not answered");
        break;
    }
  }

  {
    BehaviorFinding& hairpin = Add(out, "hairpinning", "Hairpinning");
    SetText(hairpin.value, TristateKey(result.hairpinning));
    SetText(hairpin.text,
            result.hairpinning == NATPROBE_YES
                ? (result.nat_present == NATPROBE_NO
                       ? "yes (no translator: the datagram to the own address arrived)"
                       : "yes: a datagram to this host's public endpoint comes back to it")
            : result.hairpinning == NATPROBE_NO
                ? "no: a datagram to this host's public endpoint is lost"
            : result.hairpinning == NATPROBE_NOT_TESTED ? "not tested (skipped)"
                                                        : "unknown");
  }

  {
    BehaviorFinding& preservation = Add(out, "portPreservation", "Port preservation");
    SetText(preservation.value, TristateKey(result.port_preservation));
    SetText(preservation.text, result.port_preservation == NATPROBE_YES
                                   ? "yes: the public port is the local port"
                               : result.port_preservation == NATPROBE_NO
                                   ? "no: the public port differs from the local port"
                                   : "unknown");
  }

  {
    // The mapping socket's three tests made one mapping each where the mapping
    // changes with the destination: their public ports, in the order they were
    // made, show how the translator picks the next one, which is what a peer
    // must guess to reach this host (natprobe predict reads it). A port seen
    // before is the same mapping again, not a new allocation.
    PortObservation seen[3];
    int count = 0;
    for (int i = NATPROBE_TEST_MAPPING_1; i <= NATPROBE_TEST_MAPPING_3; ++i) {
      const natprobe_test_record& test = result.tests[i];
      if (test.state != NATPROBE_TEST_ANSWERED || test.mapped.port == 0) continue;
      bool repeated = false;
      for (int j = 0; j < count; ++j) repeated = repeated || seen[j].publicPort == test.mapped.port;
      if (!repeated) seen[count++] = PortObservation{result.mapping_local.port, test.mapped.port};
    }
    // Tests 2 and 3 may be under way at once: their mappings' order is the
    // order their first surviving datagrams reached the translator.
    OrderAwayFromFirst(seen, count);
    const bool reused =
        count == 1 && result.tests[NATPROBE_TEST_MAPPING_2].state == NATPROBE_TEST_ANSWERED;
    const PortAllocationResult allocation =
        ClassifyPortAllocation(seen, count, result.mapping_local.port, 0);
    BehaviorFinding& finding = Add(out, "portAllocation", "Port allocation");
    char step[80] = {};
    switch (allocation.allocation) {
      case PortAllocation::Preserved:
        SetText(finding.value, "preserved");
        SetText(finding.text, "preserved: each new mapping keeps the local port");
        break;
      case PortAllocation::Sequential:
        SetText(finding.value, "sequential");
        std::snprintf(step, sizeof step,
                      "sequential: each new mapping takes the next port, step %d", allocation.step);
        SetText(finding.text, step);
        break;
      case PortAllocation::Random:
        SetText(finding.value, "random");
        SetText(finding.text, "random: the next mapping's port cannot be guessed");
        break;
      case PortAllocation::Unknown:
        SetText(finding.value, reused ? "one-mapping" : "unknown");
        SetText(finding.text, reused ? "not needed: one mapping serves every destination"
                                     : "unknown: fewer than two mappings were seen");
        break;
    }
  }

  {
    BehaviorFinding& endpoints = Add(out, "publicAddress", "Public endpoints");
    {
      TextBuilder<sizeof endpoints.value.text> value(endpoints.value);
      if (result.udp_answered) {
        WriteAddress(*value, first.mapped);
      } else {
        value->Put("unknown");
      }
    }
    TextBuilder<sizeof endpoints.text.text> text(endpoints.text);
    const std::uint32_t count = result.public_endpoint_count < NATPROBE_MAX_PUBLIC_ENDPOINTS
                                    ? result.public_endpoint_count
                                    : NATPROBE_MAX_PUBLIC_ENDPOINTS;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i > 0) text->Put(", ");
      WriteEndpoint(*text, result.public_endpoints[i]);
    }
    if (text->Length() == 0) text->Put("none seen");
  }

  {
    BehaviorFinding& classic = Add(out, "classicType", "Classic type");
    const bool known = result.classic_type != 0;
    const NatTypeText type = DescribeNatType(static_cast<int>(result.classic_type));
    SetText(classic.value, known ? type.key : "unknown");
    SetText(classic.text, known ? type.title : "none: the findings above imply no classic type");
  }

  if (result.lifetime_asked) FindLifetime(result.lifetime, out);

  for (int i = 0; i < NATPROBE_BEHAVIOR_TESTS; ++i) DescribeTest(result, i, out.tests[i]);

  bool said[8] = {};
  for (const natprobe_test_record& test : result.tests) {
    if (test.state != NATPROBE_TEST_UNSUPPORTED) continue;
    if (test.server_limit < 8 && !said[test.server_limit]) {
      said[test.server_limit] = true;
      AddWarning(out, LimitText(test.server_limit));
    }
  }
  if (result.stray_datagrams > 0)
    AddCountWarning(out, result.stray_datagrams,
                    " datagrams that were no answer to this run were dropped");
  if (result.origin_mismatches > 0)
    AddCountWarning(out, result.origin_mismatches,
                    " answers whose RESPONSE-ORIGIN differs from their source were dropped");
  if (BehaviorBudgetReached(result))
    AddWarning(out, "the time budget ran out before every test was decided");
}

}  // namespace natprobe
