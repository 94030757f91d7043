#include "report_render.h"

#include <cctype>
#include <iomanip>

#include "discovery/report_writer.h"
#include "endpoint_args.h"
#include "natprobe.h"
#include "net/destination_rule.h"

namespace natprobe::cli {
namespace {

bool IsUnset(EndpointAddress endpoint) { return endpoint.address == 0 && endpoint.port == 0; }

// The library needs both parts to send anywhere, so a half-filled address is as
// good as none (the CHANGED-ADDRESS rule of the probe itself).
bool IsUsable(EndpointAddress endpoint) { return endpoint.address != 0 && endpoint.port != 0; }

// The probe's own rule for the CHANGED-ADDRESS (see MaySendOnServersWord).
bool OtherAddressUsable(const ProbeReport& report) {
  return IsUsable(report.changedAddress) &&
         MaySendOnServersWord(report.server, report.changedAddress);
}

nlohmann::ordered_json EndpointJson(EndpointAddress endpoint) {
  if (IsUnset(endpoint)) return nullptr;
  return {{"address", FormatAddress(endpoint.address)}, {"port", endpoint.port}};
}

std::string Plural(int count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

const TestReport& Test(const ProbeReport& report, ProbeTestIndex index) {
  return report.tests[index];
}

}  // namespace

const char* WireName(WireChoice wire) {
  return wire == WireChoice::Classic ? "classic" : "extended";
}

namespace {

// What the report calls each socket of the pair.
const char* SocketName(ProbeSocket socket) {
  return socket == ProbeSocket::Primary ? "primary" : "secondary";
}

// One phrase on what a test asks, by what its answer means.
const char* TestPurpose(const ProbeTestPlan& plan) {
  switch (plan.meaning) {
    case ProbeMeaning::Mapping:
      return "binding request to the server";
    case ProbeMeaning::MappingFromElsewhere:
      return "binding request to the server's other address";
    case ProbeMeaning::AddressFiltering:
      return "asks for the answer from the server's other IP address";
    case ProbeMeaning::PortFiltering:
      return "asks for the answer from the server's other port";
    case ProbeMeaning::Hairpin:
      return "datagram to this host's own public endpoint (hairpin)";
  }
  return "unknown test";
}

// "test 1": the test whose answer names every destination but the server.
std::string FirstTestName() {
  return "test " + std::to_string(ClassicProbePlan[ProbeTest1].testId);
}

// Why a test that was never answered sent nothing.
std::string NotSentFinding(const ProbeReport& report, const ProbeTestPlan& plan) {
  const bool test1Answered = Test(report, ProbeTest1).answered;
  if (plan.destination != ProbeDestination::Server && !test1Answered) {
    return "not sent: " + FirstTestName() + " was never answered";
  }
  if (plan.destination == ProbeDestination::ChangedAddress && !IsUsable(report.changedAddress)) {
    return "not sent: the server gave no CHANGED-ADDRESS";
  }
  if (plan.destination == ProbeDestination::ChangedAddress && !OtherAddressUsable(report)) {
    return "not sent: the server's other address " + FormatEndpoint(report.changedAddress) +
           " is not usable (it cannot be the server's own)";
  }
  if (plan.destination == ProbeDestination::MappedAddress && !IsUsable(report.mappedAddress)) {
    return "not sent: the server gave no MAPPED-ADDRESS";
  }
  if (plan.destination == ProbeDestination::MappedAddress) {
    if (!MaySendOnServersWord(report.server, report.mappedAddress)) {
      return "not sent: the public endpoint is not one this host may send to on the server's "
             "word";
    }
    return "not sent: no answer from the server's other address confirmed the public address";
  }
  return "not sent: no request could leave this host";
}

// What silence to a test's requests shows.
const char* SilenceFinding(const ProbeReport& report, const ProbeTestPlan& plan) {
  // Without a second address the server may have had nowhere to answer from.
  if ((plan.changeIp || plan.changePort) && !IsUsable(report.changedAddress)) {
    return ": says nothing, the server named no second address";
  }
  if ((plan.changeIp || plan.changePort) && !OtherAddressUsable(report)) {
    return ": says nothing, the server's other address is not usable";
  }
  // A server that answers change tests from where they went would have done
  // so here too: the silence is not the translator's.
  if ((plan.changeIp || plan.changePort) && report.changeIgnored) {
    return ": the server cannot tell, it ignores CHANGE-REQUEST";
  }
  switch (plan.meaning) {
    case ProbeMeaning::AddressFiltering:
      return ": datagrams from an address not yet contacted are filtered";
    case ProbeMeaning::PortFiltering:
      return ": datagrams from another port of a contacted address are filtered";
    case ProbeMeaning::Hairpin:
      return ": the translator does not hairpin";
    case ProbeMeaning::Mapping:
    case ProbeMeaning::MappingFromElsewhere:
      break;
  }
  return "";
}

// What an answer to a test shows.
std::string AnswerFinding(const ProbeReport& report, const ProbeTestPlan& plan,
                          const TestReport& test) {
  switch (plan.meaning) {
    case ProbeMeaning::Mapping:
      return ", mapped to " + FormatEndpoint(test.mapped);
    case ProbeMeaning::MappingFromElsewhere:
      return ", mapped to " + FormatEndpoint(test.mapped) +
             (report.sameMapping
                  ? ": the same mapping as " + FirstTestName()
                  : ": a different mapping than " + FirstTestName() + " (symmetric)");
    case ProbeMeaning::AddressFiltering:
      return ": datagrams from an address not yet contacted get in";
    case ProbeMeaning::PortFiltering:
      return ": datagrams from another port of a contacted address get in";
    case ProbeMeaning::Hairpin:
      return report.mappedIsLocal ? ": it came back (the address is this host's own)"
                                  : ": the translator hairpins";
  }
  return "";
}

std::string TestFinding(const ProbeReport& report, const ProbeTestPlan& plan,
                        const TestReport& test) {
  std::string finding;
  if (test.answered) {
    finding =
        "answered by " + FormatEndpoint(test.answeredFrom) + AnswerFinding(report, plan, test);
  } else if (test.requestsSent == 0) {
    finding = NotSentFinding(report, plan);
  } else {
    finding = "no answer to " + Plural(test.requestsSent, "request") + SilenceFinding(report, plan);
  }
  if (test.wrongSource > 0) {
    finding +=
        " (" + Plural(test.wrongSource, "answer") + " from a source the test did not ask for)";
  }
  return finding;
}

// Test 1 was answered, but without a second address to test against: the type
// found is only a lower bound.
bool LacksSecondAddress(const ProbeReport& report) {
  return Test(report, ProbeTest1).answered && !IsUsable(report.changedAddress);
}

std::vector<Caveat> FindCaveats(const ProbeReport& report) {
  std::vector<Caveat> caveats;
  const TestReport& first = Test(report, ProbeTest1);
  if (!first.answered && report.natType != NatProbeFailure) {
    if (first.requestsSent == 0) {
      caveats.push_back({"not-sent",
                         "No request could be sent to " + FormatEndpoint(report.server) +
                             ": the address is 0 or there is no route to it.",
                         nullptr});
    } else if (report.errorAnswers > 0 || report.echoedRequests > 0 || report.unusableAnswers > 0) {
      // Something with our transaction IDs came back, but no binding answer.
      const std::string sent = report.errorAnswers > 0 ? "answered with an error response"
                               : report.echoedRequests > 0
                                   ? "echoed our requests (an echo service, not a binding server)"
                                   : "answered without a MAPPED-ADDRESS that could be read";
      const char* qualifier = report.errorAnswers > 0 ? "not a binding answer: an error"
                              : report.echoedRequests > 0
                                  ? "not a binding answer: our requests echoed"
                                  : "not a binding answer: no MAPPED-ADDRESS";
      caveats.push_back({"no-binding-answer",
                         "The server at " + FormatEndpoint(report.server) + " " + sent +
                             ": it gave no public endpoint, so nothing is known about the path.",
                         qualifier});
    } else {
      caveats.push_back({"no-answer",
                         "The server never answered " + FirstTestName() +
                             ": UDP is blocked on the path, or nothing at " +
                             FormatEndpoint(report.server) +
                             " answers binding requests in this format.",
                         nullptr});
    }
  }
  if (Test(report, ProbeTest1).answered && IsUsable(report.changedAddress) &&
      !OtherAddressUsable(report)) {
    caveats.push_back(
        {"changed-address-not-usable",
         "The server's CHANGED-ADDRESS " + FormatEndpoint(report.changedAddress) +
             " cannot be its own (another scope, a multicast, broadcast or unspecified address, or "
             "a low port), so nothing was sent there: the result is only a lower bound.",
         "lower bound: the server's other address is not usable"});
  }
  if (LacksSecondAddress(report)) {
    caveats.push_back(
        {"no-changed-address",
         "The server's answer carried no CHANGED-ADDRESS, so it has no second address to test "
         "against: the result is only a lower bound (a symmetric NAT cannot show as symmetric, "
         "and the change tests may go unanswered whatever the NAT does).",
         "lower bound: the server has no second address"});
  }
  if (report.changeIgnored) {
    caveats.push_back(
        {"change-request-ignored",
         "A change test was answered from the address and port it was sent to: the server "
         "ignores CHANGE-REQUEST, so the filtering tests say nothing and the NAT type cannot be "
         "trusted.",
         "not to be trusted: the server ignores CHANGE-REQUEST"});
  }
  if (report.deadlineReached) {
    caveats.push_back({"deadline-reached",
                       "The run was ended by its overall deadline because datagrams kept "
                       "arriving; tests unanswered by then count as unanswered.",
                       "cut short: the run reached its deadline"});
  }
  return caveats;
}

// "If so, ..." before a meaning whose type carries a qualifier: the sentence
// then reads as what the type would mean, not as a finding.
std::string QualifiedMeaning(const ProbeFindings& findings) {
  std::string meaning = findings.type.meaning;
  if (findings.qualifiers.empty() || meaning.empty()) return meaning;
  meaning[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(meaning[0])));
  return "If so, " + meaning;
}

}  // namespace

ProbeFindings FindProbeFindings(const ProbeReport& report) {
  ProbeFindings findings{};
  findings.type = DescribeNatType(report.natType);
  findings.caveats = FindCaveats(report);
  findings.headline = findings.type.title;
  for (const Caveat& caveat : findings.caveats) {
    if (caveat.qualifier != nullptr) findings.qualifiers.push_back({caveat.key, caveat.qualifier});
  }
  findings.lowerBound = LacksSecondAddress(report);
  for (std::size_t i = 0; i < findings.qualifiers.size(); ++i) {
    findings.headline += (i == 0 ? " (" : "; ");
    findings.headline += findings.qualifiers[i].text;
  }
  if (!findings.qualifiers.empty()) findings.headline += ")";
  findings.serverSupportsClassification =
      Test(report, ProbeTest1).answered && IsUsable(report.changedAddress) && !report.changeIgnored;
  for (int i = 0; i < ProbeTestCount; ++i) {
    findings.tests[i] = TestFinding(report, ClassicProbePlan[i], report.tests[i]);
  }
  return findings;
}

std::vector<Caveat> ProbeCaveats(const ProbeReport& report) { return FindCaveats(report); }

void WriteProbeText(std::ostream& out, const ProbeReport& report, WireChoice wire) {
  const ProbeFindings findings = FindProbeFindings(report);
  const TestReport& first = Test(report, ProbeTest1);
  out << "NAT type: " << findings.headline << "\n  " << QualifiedMeaning(findings) << "\n";
  out << "Public endpoint: ";
  if (first.answered) {
    out << FormatEndpoint(report.mappedAddress)
        << (report.mappedIsLocal ? " (an address of this host)" : " (behind a translator)");
  } else {
    out << "unknown (no answer)";
  }
  out << "\nLocal sockets:   " << FormatEndpoint(report.primaryLocal) << " (primary), "
      << FormatEndpoint(report.secondaryLocal) << " (secondary)\n";
  out << "Server:          " << FormatEndpoint(report.server) << ", " << WireName(wire)
      << " format, IPv4";
  if (IsUsable(report.changedAddress)) {
    out << "; other address " << FormatEndpoint(report.changedAddress);
  }
  out << "\n\nTests ([+] answered, [-] not):\n";
  for (int i = 0; i < ProbeTestCount; ++i) {
    const ProbeTestPlan& plan = ClassicProbePlan[i];
    const TestReport& test = report.tests[i];
    const std::string destination =
        IsUnset(test.destination) ? std::string("-") : FormatEndpoint(test.destination);
    out << "  " << (test.answered ? "[+]" : "[-]") << " test " << std::left << std::setw(3)
        << static_cast<int>(plan.testId) << std::setw(14) << plan.name << std::setw(10)
        << SocketName(plan.socket) << "-> " << std::setw(22) << destination << std::right
        << findings.tests[i] << "\n";
  }
  if (!findings.caveats.empty()) out << "\n";
  for (const Caveat& caveat : findings.caveats) out << "Warning: " << caveat.message << "\n";
  out << "\nDone in " << FormatDuration(report.elapsedMilliseconds) << ".\n";
  out.unsetf(std::ios::floatfield);
}

std::string FormatDuration(std::uint32_t milliseconds) {
  // The library's reports write the same words (discovery/report_writer.h).
  char text[32];
  ReportWriter out(text, sizeof text);
  WriteDuration(out, milliseconds);
  out.Finish(nullptr);
  return text;
}

nlohmann::ordered_json ProbeToJson(const ProbeReport& report, WireChoice wire) {
  const ProbeFindings findings = FindProbeFindings(report);
  const TestReport& first = Test(report, ProbeTest1);

  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (int i = 0; i < ProbeTestCount; ++i) {
    const ProbeTestPlan& plan = ClassicProbePlan[i];
    const TestReport& test = report.tests[i];
    tests.push_back({{"id", plan.testId},
                     {"name", plan.name},
                     {"purpose", TestPurpose(plan)},
                     {"socket", SocketName(plan.socket)},
                     {"destination", EndpointJson(test.destination)},
                     {"requestsSent", test.requestsSent},
                     {"answered", test.answered},
                     {"answeredFrom", test.answered ? EndpointJson(test.answeredFrom) : nullptr},
                     {"mapped", test.answered ? EndpointJson(test.mapped) : nullptr},
                     {"wrongSourceAnswers", test.wrongSource},
                     {"finding", findings.tests[i]}});
  }
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  for (const Caveat& caveat : findings.caveats) {
    warnings.push_back({{"key", caveat.key}, {"message", caveat.message}});
  }
  nlohmann::ordered_json qualifiers = nlohmann::ordered_json::array();
  for (const Qualifier& qualifier : findings.qualifiers) {
    qualifiers.push_back({{"key", qualifier.key}, {"text", qualifier.text}});
  }
  return {
      {"command", "nat"},
      {"format", WireName(wire)},
      {"family", "ipv4"},   // both formats of the probe carry IPv4 addresses only
      {"reachable", true},  // the command reports an unreachable server without a probe
      {"server", EndpointJson(report.server)},
      {"natType",
       {{"code", report.natType},
        {"key", findings.type.key},
        {"title", findings.type.title},
        {"meaning", findings.type.meaning},
        {"headline", findings.headline},
        {"lowerBound", findings.lowerBound},
        {"qualifiers", qualifiers}}},
      {"publicEndpoint", first.answered ? EndpointJson(report.mappedAddress) : nullptr},
      {"mappedIsLocal", report.mappedIsLocal},
      {"changedAddress",
       IsUsable(report.changedAddress) ? EndpointJson(report.changedAddress) : nullptr},
      {"localSockets",
       {{"primary", EndpointJson(report.primaryLocal)},
        {"secondary", EndpointJson(report.secondaryLocal)}}},
      {"sameMapping", report.sameMapping},
      {"hairpin", report.hairpin},
      {"serverSupportsClassification", findings.serverSupportsClassification},
      {"lowerBound", findings.lowerBound},
      {"changeRequestIgnored", report.changeIgnored},
      {"deadlineReached", report.deadlineReached},
      {"cycles", report.cycles},
      {"elapsedMilliseconds", report.elapsedMilliseconds},
      {"tests", tests},
      {"warnings", warnings},
  };
}

bool QuerySucceeded(const QueryReport& report) {
  return report.bound && report.answered && report.mapped.port != 0;
}

void WriteQueryText(std::ostream& out, const QueryRun& run, WireChoice wire) {
  const QueryReport& report = run.report;
  out << "Public endpoint: "
      << (QuerySucceeded(report) ? FormatEndpoint(report.mapped) : std::string("unknown")) << "\n";
  out << "Local endpoint:  "
      << (report.bound ? FormatEndpoint(report.local)
                       : FormatEndpoint(run.requestedLocal) + " (could not be bound)")
      << "\n";
  out << "Server:          " << FormatEndpoint(run.server) << ", " << WireName(wire) << " format";
  if (report.answered) out << "; answered by " << FormatEndpoint(report.answeredFrom);
  out << "\n";
}

nlohmann::ordered_json QueryToJson(const QueryRun& run, WireChoice wire) {
  const QueryReport& report = run.report;
  return {
      {"command", "mapped"},
      {"format", WireName(wire)},
      {"server", EndpointJson(run.server)},
      {"requestedLocal", EndpointJson(run.requestedLocal)},
      {"bound", report.bound},
      {"localEndpoint", report.bound ? EndpointJson(report.local) : nullptr},
      {"answered", report.answered},
      {"answeredFrom", report.answered ? EndpointJson(report.answeredFrom) : nullptr},
      {"publicEndpoint", QuerySucceeded(report) ? EndpointJson(report.mapped) : nullptr},
  };
}

}  // namespace natprobe::cli
