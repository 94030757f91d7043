// Behaviour discovery's reports: the JSON document and the text that
// `natprobe behavior` prints, written from the public result into the caller's
// buffer, both from the one list of findings of behavior_findings.h.
#include "discovery/render_behavior.h"

#include "client/behavior_plan.h"
#include "discovery/behavior_findings.h"
#include "discovery/render_failure.h"
#include "discovery/report_writer.h"
#include "natprobe_discovery.h"

namespace natprobe {
namespace {

static_assert(BehaviorTestCount == NATPROBE_BEHAVIOR_TESTS);

bool HasEndpoint(const natprobe_endpoint& endpoint) {
  return endpoint.family == NATPROBE_FAMILY_IPV4 || endpoint.family == NATPROBE_FAMILY_IPV6;
}

const char* SocketName(BehaviorSocket socket) {
  return socket == BehaviorSocket::Mapping ? "mapping" : "filtering";
}

const char* OtherFromName(std::uint32_t from) {
  return from == NATPROBE_OTHER_FROM_OTHER_ADDRESS     ? "OTHER-ADDRESS"
         : from == NATPROBE_OTHER_FROM_CHANGED_ADDRESS ? "CHANGED-ADDRESS"
                                                       : nullptr;
}

std::uint32_t PublicCount(const natprobe_behavior_result& result) {
  return result.public_endpoint_count < NATPROBE_MAX_PUBLIC_ENDPOINTS
             ? result.public_endpoint_count
             : NATPROBE_MAX_PUBLIC_ENDPOINTS;
}

// A run that stopped before it found anything: what it was asked and why it
// stopped, and no findings.
void WriteStoppedJson(JsonWriter& json, const natprobe_behavior_result& result) {
  const bool bound = result.end != NATPROBE_END_BIND_FAILED;
  json.BeginObject();
  json.Key("command");
  json.String("behavior");
  json.Key("format");
  json.String("modern");
  json.Key("family");
  json.String(result.server.family == NATPROBE_FAMILY_IPV6 ? "ipv6" : "ipv4");
  json.Key("server");
  json.Endpoint(result.server);
  // The local endpoint that could not be bound; the command, which knows what
  // it was asked, puts its own words here.
  json.Key("requestedLocal");
  if (!bound) {
    json.Endpoint(result.mapping_local);
  } else {
    json.Null();
  }
  json.Key("bound");
  json.Bool(bound);
  json.Key("reachable");
  json.Bool(result.end != NATPROBE_END_UNREACHABLE);
  json.Key("unreachable");
  if (result.end == NATPROBE_END_UNREACHABLE) {
    WriteFailureJson(json, result.failure);
  } else {
    json.Null();
  }
  json.Key("answered");
  json.Bool(false);
  // The library asks in no other format; the command fills this in when it did.
  json.Key("otherFormatsAnswered");
  json.BeginArray();
  json.EndArray();
  json.Key("publicEndpoint");
  json.Null();
  json.Key("findings");
  json.Null();
  json.EndObject();
}

}  // namespace

void WriteBehaviorJson(ReportWriter& out, const natprobe_behavior_result& result, int depth) {
  JsonWriter json(out, depth);
  if (BehaviorStopped(result)) {
    WriteStoppedJson(json, result);
    return;
  }
  BehaviorFindings findings;
  FindBehaviorFindings(result, findings);
  const char* support = ServerLimitKey(result.server_limit);
  const char* otherFrom = OtherFromName(result.other_address_from);

  json.BeginObject();
  json.Key("command");
  json.String("behavior");
  json.Key("server");
  json.Endpoint(result.server);
  json.Key("otherAddress");
  json.Endpoint(result.other_address);
  json.Key("otherAddressFrom");
  if (otherFrom != nullptr) {
    json.String(otherFrom);
  } else {
    json.Null();
  }
  json.Key("serverSupportsAllTests");
  json.Bool(support == nullptr);
  json.Key("serverLimit");
  if (support != nullptr) {
    json.String(support);
  } else {
    json.Null();
  }
  json.Key("findings");
  json.BeginObject();
  for (int i = 0; i < findings.findingCount; ++i) {
    json.Key(findings.findings[i].key);
    json.String(findings.findings[i].value.View());
  }
  json.EndObject();
  json.Key("findingList");
  json.BeginArray();
  for (int i = 0; i < findings.findingCount; ++i) {
    const BehaviorFinding& finding = findings.findings[i];
    json.BeginObject();
    json.Key("key");
    json.String(finding.key);
    json.Key("value");
    json.String(finding.value.View());
    json.Key("text");
    json.String(finding.text.View());
    json.EndObject();
  }
  json.EndArray();
  json.Key("publicEndpoints");
  json.BeginArray();
  for (std::uint32_t i = 0; i < PublicCount(result); ++i) json.Endpoint(result.public_endpoints[i]);
  json.EndArray();
  json.Key("localSockets");
  json.BeginObject();
  json.Key("mapping");
  json.Endpoint(result.mapping_local);
  json.Key("filtering");
  json.Endpoint(result.filtering_local);
  json.EndObject();
  json.Key("roundTripMs");
  if (result.round_trip_us != 0) {
    json.Milliseconds(result.round_trip_us);
  } else {
    json.Null();
  }
  json.Key("elapsedMs");
  json.Unsigned(result.elapsed_ms);
  json.Key("lifetime");
  if (result.lifetime_asked) {
    json.BeginObject();
    json.Key("aliveMs");
    json.Unsigned(result.lifetime.alive_ms);
    json.Key("deadMs");
    json.Unsigned(result.lifetime.dead_ms);
    json.Key("probes");
    json.Unsigned(result.lifetime.probes);
    json.Key("elapsedMs");
    json.Unsigned(result.lifetime.elapsed_ms);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("budgetMs");
  json.Unsigned(result.budget_ms);
  json.Key("budgetReached");
  json.Bool(BehaviorBudgetReached(result));
  json.Key("tests");
  json.BeginArray();
  for (int i = 0; i < BehaviorTestCount; ++i) {
    const BehaviorTestPlan& plan = BehaviorPlan[i];
    const natprobe_test_record& test = result.tests[i];
    const bool answered = test.state == NATPROBE_TEST_ANSWERED;
    const char* limit =
        test.state == NATPROBE_TEST_UNSUPPORTED ? ServerLimitKey(test.server_limit) : nullptr;
    json.BeginObject();
    json.Key("key");
    json.String(plan.key);
    json.Key("name");
    json.String(plan.name);
    json.Key("socket");
    json.String(SocketName(plan.socket));
    json.Key("destination");
    json.Endpoint(test.destination);
    json.Key("changeIp");
    json.Bool(plan.changeIp);
    json.Key("changePort");
    json.Bool(plan.changePort);
    json.Key("state");
    json.String(findings.tests[i].state);
    json.Key("requestsSent");
    json.Unsigned(test.requests_sent);
    json.Key("answeredFrom");
    json.Endpoint(test.answered_from);
    json.Key("mapped");
    if (answered && i != BehaviorHairpin) {
      json.Endpoint(test.mapped);
    } else {
      json.Null();
    }
    json.Key("roundTripMs");
    if (answered) {
      json.Milliseconds(test.round_trip_us);
    } else {
      json.Null();
    }
    json.Key("serverLimit");
    if (limit != nullptr) {
      json.String(limit);
    } else {
      json.Null();
    }
    json.Key("finding");
    json.String(findings.tests[i].finding.View());
    json.EndObject();
  }
  json.EndArray();
  json.Key("warnings");
  json.BeginArray();
  for (int i = 0; i < findings.warningCount; ++i) json.String(findings.warnings[i].View());
  json.EndArray();
  json.EndObject();
}

namespace {

const char* Change(const BehaviorTestPlan& plan) {
  if (plan.changeIp && plan.changePort) return " (change IP and port)";
  if (plan.changePort) return " (change port)";
  if (plan.changeIp) return " (change IP)";
  return "";
}

void WriteStoppedText(ReportWriter& out, const natprobe_behavior_result& result) {
  out.Put("NAT behaviour towards ");
  WriteEndpoint(out, result.server);
  if (result.end == NATPROBE_END_BIND_FAILED) {
    out.Put(": not run, the local endpoint could not be bound\n");
    return;
  }
  out.Put(": not run, the server cannot be reached: ");
  WriteFailureReason(out, result.failure);
  out.Put('\n');
}

void WriteBehaviorText(ReportWriter& out, const natprobe_behavior_result& result) {
  if (BehaviorStopped(result)) {
    WriteStoppedText(out, result);
    return;
  }
  BehaviorFindings findings;
  FindBehaviorFindings(result, findings);
  out.Put("NAT behaviour towards ");
  WriteEndpoint(out, result.server);
  if (const char* from = OtherFromName(result.other_address_from); from != nullptr) {
    out.Put(" (other address ");
    WriteEndpoint(out, result.other_address);
    out.Put(", from ");
    out.Put(from);
    out.Put(')');
  }
  out.Put('\n');
  for (int i = 0; i < findings.findingCount; ++i) {
    const BehaviorFinding& finding = findings.findings[i];
    out.Put("  ");
    const std::size_t mark = out.Length();
    out.Put(finding.label);
    out.Put(':');
    while (out.Length() - mark < 19) out.Put(' ');
    out.Put(finding.text.View());
    out.Put('\n');
  }
  out.Put("Local sockets:       ");
  WriteEndpoint(out, result.mapping_local);
  out.Put(" (mapping), ");
  WriteEndpoint(out, result.filtering_local);
  out.Put(" (filtering)\n\n");
  out.Put("Tests ([+] answered, [-] not, [!] the server cannot support it):\n");
  for (int i = 0; i < BehaviorTestCount; ++i) {
    const BehaviorTestPlan& plan = BehaviorPlan[i];
    const natprobe_test_record& test = result.tests[i];
    out.Put("  ");
    out.Put(findings.tests[i].mark);
    out.Put(' ');
    std::size_t mark = out.Length();
    out.Put(plan.name);
    out.PadFrom(mark, 14);
    mark = out.Length();
    out.Put(SocketName(plan.socket));
    out.Put(" -> ");
    if (HasEndpoint(test.destination)) {
      WriteEndpoint(out, test.destination);
    } else {
      out.Put('-');
    }
    out.Put(Change(plan));
    out.PadFrom(mark, 52);
    out.Put(findings.tests[i].finding.View());
    out.Put('\n');
  }
  for (int i = 0; i < findings.warningCount; ++i) {
    out.Put("Warning: ");
    out.Put(findings.warnings[i].View());
    out.Put('\n');
  }
  out.Put("\nDone in ");
  WriteDuration(out, result.elapsed_ms);
  if (result.lifetime_asked) {
    out.Put(", and the lifetime test in ");
    WriteDuration(out, result.lifetime.elapsed_ms);
  }
  out.Put(".\n");
}

}  // namespace
}  // namespace natprobe

extern "C" {

int natprobe_behavior_json(const natprobe_behavior_result* result, char* buffer, size_t size,
                           size_t* written) noexcept {
  const int status = natprobe::CheckReportCall(result, result ? result->struct_size : 0,
                                               sizeof(natprobe_behavior_result), buffer, size);
  if (status != NATPROBE_OK) return status;
  natprobe::ReportWriter out(buffer, size);
  natprobe::WriteBehaviorJson(out, *result, 0);
  return out.Finish(written);
}

int natprobe_behavior_text(const natprobe_behavior_result* result, char* buffer, size_t size,
                           size_t* written) noexcept {
  const int status = natprobe::CheckReportCall(result, result ? result->struct_size : 0,
                                               sizeof(natprobe_behavior_result), buffer, size);
  if (status != NATPROBE_OK) return status;
  natprobe::ReportWriter out(buffer, size);
  natprobe::WriteBehaviorText(out, *result);
  return out.Finish(written);
}

}  // extern "C"
