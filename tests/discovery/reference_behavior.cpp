// The command's own JSON and text for `natprobe behavior`, as it wrote them with
// nlohmann::json and iostreams before it printed the library's reports: kept
// here unchanged as the reference the library's writer is held to.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/ip_text.h"
#include "reference_render.h"
#include "report_render.h"

namespace natprobe::reference {

using cli::DescribeNatType;
using cli::FormatDuration;
using cli::NatTypeText;
namespace {

// The text is formatted into a local array of the formatter's own maximum size, then copied into
// the returned string, so nothing points at the array afterwards.
std::string Text(const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  return text;
}

std::string AddressText(const IpAddress& address) {
  char text[IpAddressTextSize];
  FormatIpAddress(address, text);
  return text;
}

// One decimal, so 12,345 microseconds become "12.3 ms" and anything under 50 shows as "0.0 ms".
// The JSON doesn't use this: it divides by 1000 and keeps the fraction.
std::string Millis(std::uint32_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

// These keys are the JSON values and also the opening words of several finding texts, so changing
// one changes both outputs. Unknown leaves the switch for the shared return at the end, which also
// catches a value outside the enum.
const char* MappingKey(MappingBehavior mapping) {
  switch (mapping) {
    case MappingBehavior::None:
      return "none";
    case MappingBehavior::EndpointIndependent:
      return "endpoint-independent";
    case MappingBehavior::AddressDependent:
      return "address-dependent";
    case MappingBehavior::AddressAndPortDependent:
      return "address-and-port-dependent";
    case MappingBehavior::CannotTell:
      return "cannot-tell";
    case MappingBehavior::Unknown:
      break;
  }
  return "unknown";
}

const char* FilteringKey(FilteringBehavior filtering) {
  switch (filtering) {
    case FilteringBehavior::EndpointIndependent:
      return "endpoint-independent";
    case FilteringBehavior::AddressDependent:
      return "address-dependent";
    case FilteringBehavior::AddressAndPortDependent:
      return "address-and-port-dependent";
    case FilteringBehavior::CannotTell:
      return "cannot-tell";
    case FilteringBehavior::Unknown:
      break;
  }
  return "unknown";
}

const char* TristateKey(Tristate value) {
  return value == Tristate::Yes ? "yes" : value == Tristate::No ? "no" : "unknown";
}

// Written to follow "the server cannot tell: " and also to stand alone as a warning. The
// ErrorResponse text ends so that DescribeTest can put the error number right after it.
const char* LimitText(ServerLimit limit) {
  switch (limit) {
    case ServerLimit::NoOtherAddress:
      return "the server named no other address (neither OTHER-ADDRESS nor CHANGED-ADDRESS)";
    case ServerLimit::OtherAddressNotUsable:
      return "the server's other address shares its address or port with the primary";
    case ServerLimit::ChangeIgnored:
      return "the server ignores CHANGE-REQUEST: it answered from the address the request went to";
    case ServerLimit::WrongSocket:
      return "the server answered from another of its addresses than the test asked for";
    case ServerLimit::ErrorResponse:
      return "the server answered with an error";
    case ServerLimit::None:
      break;
  }
  return "";
}

// Null means there is no limit. BehaviorToJson relies on that: it writes JSON null for it and
// derives serverSupportsAllTests from it, so an "unknown" string here would turn that flag false.
const char* LimitKey(ServerLimit limit) {
  switch (limit) {
    case ServerLimit::NoOtherAddress:
      return "no-other-address";
    case ServerLimit::OtherAddressNotUsable:
      return "other-address-not-usable";
    case ServerLimit::ChangeIgnored:
      return "change-request-ignored";
    case ServerLimit::WrongSocket:
      return "wrong-socket";
    case ServerLimit::ErrorResponse:
      return "error-response";
    case ServerLimit::None:
      break;
  }
  return nullptr;
}

// Both flags are tested first, otherwise a test that changes both would be described as changing
// one. The leading space lets the result be appended as it is, and a plain test adds nothing.
std::string Change(const BehaviorTestPlan& plan) {
  if (plan.changeIp && plan.changePort) return " (change IP and port)";
  if (plan.changePort) return " (change port)";
  if (plan.changeIp) return " (change IP)";
  return "";
}

const char* SocketName(BehaviorSocket socket) {
  return socket == BehaviorSocket::Mapping ? "mapping" : "filtering";
}

// The index both picks the record and tells the hairpin test from the others, whose answers are
// worded differently. The three parts returned are the mark for the text output, the state for the
// JSON and the sentence used by both.
BehaviorTestLine DescribeTest(const BehaviorReport& report, int index) {
  const BehaviorTestRecord& test = report.tests[index];
  const std::string requests =
      std::to_string(test.requestsSent) + (test.requestsSent == 1 ? " request" : " requests");
  switch (test.state) {
    case BehaviorTestState::Answered: {
      std::string line =
          "answered by " + Text(test.answeredFrom) + " in " + Millis(test.roundTripMicros);
      // For this test the mapped address is left out and the wording turns on whether there is a
      // translator. Only a definite No gives "the request came back"; an unknown natPresent is
      // worded like Yes.
      if (index == BehaviorHairpin) {
        return {"[+]", "answered",
                line + (report.natPresent == Tristate::No ? ": the request came back"
                                                          : ": the translator hairpins")};
      }
      return {"[+]", "answered", line + ", mapped to " + Text(test.mapped)};
    }
    case BehaviorTestState::Silent:
      return {"[-]", "silent", "no answer to " + requests};
    case BehaviorTestState::Cut:
      return {"[-]", "cut", "no answer to " + requests + " before the time budget ran out"};
    case BehaviorTestState::Unsupported: {
      std::string line = std::string("the server cannot tell: ") + LimitText(test.limit);
      // With code 420 the line reads "the server answered with an error 420". A code of 0 means
      // there is no number to show, so none is added.
      if (test.limit == ServerLimit::ErrorResponse && test.errorCode != 0)
        line += " " + std::to_string(test.errorCode);
      // The source is added only when one was recorded, as an endpoint without a family has no
      // address to print.
      if (test.answeredFrom.address.family != IpFamily::None)
        line += " (" + Text(test.answeredFrom) + ")";
      return {"[!]", "unsupported", line};
    }
    case BehaviorTestState::NotRun:
    case BehaviorTestState::Running:
      break;
  }
  return {"[ ]", "not-run", "not needed"};
}

}  // namespace

// Both writers below take their findings from here, so text and JSON can't disagree. The order of
// the push_back calls is the order of the printed lines and of the JSON keys. Findings are present
// even when unknown, except the binding lifetime, which appears only if it was asked for.
BehaviorFindings FindBehaviorFindings(const BehaviorReport& report) {
  BehaviorFindings out;
  const BehaviorTestRecord& first = report.tests[BehaviorMapping1];
  const BehaviorTestState firstState = first.state;

  // "Blocked" needs complete silence. An answer dropped for its origin, or a request echoed back,
  // proves that datagrams do get through, so in those cases the state is "unknown" instead.
  const bool blocked = firstState == BehaviorTestState::Silent && report.originMismatches == 0 &&
                       report.echoedRequests == 0;
  std::string udp = report.udpAnswered ? "open" : blocked ? "blocked" : "unknown";
  // The cases run from the strongest evidence to the weakest; the echo case is reached only when
  // the server gave no real answer and the path isn't judged blocked.
  std::string udpText =
      report.udpAnswered ? "the server answers (round trip " + Millis(report.roundTripMicros) + ")"
      : udp == "blocked" ? "no answer: UDP is blocked, or no server listens there"
      : report.echoedRequests > 0
          ? "no usable answer: the server echoed our requests (an echo service, not a binding "
            "server)"
          : "no usable answer";
  out.findings.push_back({"udp", "UDP", udp, udpText});

  const char* nat = TristateKey(report.natPresent);
  out.findings.push_back(
      {"natPresent", "NAT", nat,
       report.natPresent == Tristate::Yes  ? "present: the server sees another address"
       : report.natPresent == Tristate::No ? "none: the server sees this host's own address"
                                           : "unknown"});

  const char* mapping = MappingKey(report.mapping);
  // The text starts as the key. Cases that use += extend it with an explanation, and cases that
  // use = replace it with a sentence of their own, while the value pushed below stays the bare
  // key.
  std::string mappingText = mapping;
  switch (report.mapping) {
    case MappingBehavior::None:
      mappingText = "none (no translator)";
      break;
    case MappingBehavior::EndpointIndependent:
      mappingText += ": one public endpoint for every destination";
      break;
    case MappingBehavior::AddressDependent:
      mappingText += ": a new public endpoint for each destination address";
      break;
    case MappingBehavior::AddressAndPortDependent:
      mappingText += ": a new public endpoint for each destination address and port";
      break;
    case MappingBehavior::CannotTell:
      mappingText = "the server cannot tell";
      break;
    case MappingBehavior::Unknown:
      mappingText = "unknown: the tests were not answered";
      break;
  }
  out.findings.push_back({"mapping", "Mapping", mapping, mappingText});

  const char* filtering = FilteringKey(report.filtering);
  // Built like the mapping text: the key is extended for a definite result and replaced where
  // there is none.
  std::string filteringText = filtering;
  switch (report.filtering) {
    case FilteringBehavior::EndpointIndependent:
      filteringText += ": anyone may send in once this host has sent out";
      break;
    case FilteringBehavior::AddressDependent:
      filteringText += ": only addresses this host has sent to may send in";
      break;
    case FilteringBehavior::AddressAndPortDependent:
      filteringText += ": only the exact addresses and ports this host has sent to may send in";
      break;
    case FilteringBehavior::CannotTell:
      filteringText = "the server cannot tell";
      break;
    case FilteringBehavior::Unknown:
      filteringText = "unknown: the fresh socket's first test was not answered";
      break;
  }
  out.findings.push_back({"filtering", "Filtering", filtering, filteringText});

  // A Yes is worded by natPresent: without a translator the datagram merely reached the host's own
  // address, which says nothing about a translator turning it round.
  const char* hairpin = TristateKey(report.hairpinning);
  out.findings.push_back(
      {"hairpinning", "Hairpinning", hairpin,
       report.hairpinning == Tristate::Yes
           ? (report.natPresent == Tristate::No
                  ? "yes (no translator: the datagram to the own address arrived)"
                  : "yes: a datagram to this host's public endpoint comes back to it")
       : report.hairpinning == Tristate::No
           ? "no: a datagram to this host's public endpoint is lost"
           : "unknown"});

  const char* preservation = TristateKey(report.portPreservation);
  out.findings.push_back(
      {"portPreservation", "Port preservation", preservation,
       report.portPreservation == Tristate::Yes  ? "yes: the public port is the local port"
       : report.portPreservation == Tristate::No ? "no: the public port differs from the local port"
                                                 : "unknown"});

  // The distinct public ports of the mapping socket's tests, in test order.
  std::vector<int> ports;
  // Relies on the mapping tests having consecutive indexes. Unanswered tests and port 0 are
  // skipped and repeats dropped, so answers from 40000, 40000 and 40001 leave 40000 and 40001.
  for (int i = BehaviorMapping1; i <= BehaviorMapping3; ++i) {
    const BehaviorTestRecord& test = report.tests[i];
    if (test.state == BehaviorTestState::Answered && test.mapped.port != 0 &&
        std::find(ports.begin(), ports.end(), test.mapped.port) == ports.end())
      ports.push_back(test.mapped.port);
  }
  // Mappings made at once: in port order away from the first one's.
  if (ports.size() > 2) {
    // The second port sets the direction and the first stays in place. Seen as 40000, 40002,
    // 40001, the ports become 40000, 40001, 40002 with steps 1 and 1; unsorted, the steps 2 and -1
    // would have looked random.
    const bool down = ports[1] < ports[0];
    std::sort(ports.begin() + 1, ports.end(),
              [down](int x, int y) { return down ? x > y : x < y; });
  }
  // Stays unknown when no port was seen, or when there is only one and the second mapping test
  // went unanswered, since a single answer can't show reuse.
  std::string allocation = "unknown";
  std::string allocationText = "unknown: fewer than two mappings were seen";
  // One distinct port counts as reuse only if the second test was answered as well; otherwise it
  // may just be the only port seen.
  if (ports.size() == 1 && report.tests[BehaviorMapping2].state == BehaviorTestState::Answered) {
    allocation = "one-mapping";
    allocationText = "not needed: one mapping serves every destination";
  } else if (ports.size() >= 2) {
    const int local = report.mappingLocal.port;
    std::vector<int> steps;
    // At least two ports are guaranteed here, so steps is never empty. That matters below: all_of
    // is true for an empty range, and steps[0] would then be read out of bounds.
    for (std::size_t i = 1; i < ports.size(); ++i) steps.push_back(ports[i] - ports[i - 1]);
    const bool kept = std::all_of(ports.begin(), ports.end(), [&](int p) { return p == local; });
    // Each step must go the same way and span at most 16 ports. Steps of 1 and 16 still count as
    // sequential; a single step of 17 makes the whole run random.
    const bool up = std::all_of(steps.begin(), steps.end(), [](int d) { return d > 0 && d <= 16; });
    const bool down =
        std::all_of(steps.begin(), steps.end(), [](int d) { return d < 0 && d >= -16; });
    if (kept) {
      allocation = "preserved";
      allocationText = "preserved: each new mapping keeps the local port";
    } else if (up || down) {
      // Picks the most frequent step and, on a tie, the one nearest zero: steps 2 and 2 give 2,
      // while 3 and 1 each occur once and give 1. With descending ports the step stays negative.
      int best = steps[0];
      for (int d : steps) {
        const auto n = std::count(steps.begin(), steps.end(), d);
        const auto m = std::count(steps.begin(), steps.end(), best);
        if (n > m || (n == m && std::abs(d) < std::abs(best))) best = d;
      }
      allocation = "sequential";
      allocationText =
          "sequential: each new mapping takes the next port, step " + std::to_string(best);
    } else {
      allocation = "random";
      allocationText = "random: the next mapping's port cannot be guessed";
    }
  }
  out.findings.push_back({"portAllocation", "Port allocation", allocation, allocationText});

  // The value is the address alone, from the first mapping test, while the text lists the public
  // endpoints with their ports. The two can therefore differ in more than wording.
  std::string publicValue = report.udpAnswered ? AddressText(first.mapped.address) : "unknown";
  std::string endpoints;
  for (int i = 0; i < report.publicEndpointCount; ++i)
    endpoints += (i ? ", " : "") + Text(report.publicEndpoints[i]);
  out.findings.push_back({"publicAddress", "Public endpoints", publicValue,
                          endpoints.empty() ? "none seen" : endpoints});

  // A classicType of 0 means that none applies, so the described key and title are used only for
  // other values.
  const NatTypeText classic = DescribeNatType(report.classicType);
  out.findings.push_back(
      {"classicType", "Classic type", report.classicType != 0 ? classic.key : "unknown",
       report.classicType != 0 ? classic.title : "none: the findings above imply no classic type"});

  // When the test wasn't asked for, the finding is left out altogether rather than reported as
  // unknown, so readers of the JSON must allow for the missing key.
  if (report.lifetimeAsked) {
    const LifetimeReport& life = report.lifetime;
    // %g drops trailing zeros: 90000 ms give "90" and 1500 ms give "1.5".
    const auto seconds = [](std::uint32_t millis) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", static_cast<double>(millis) / 1000.0);
      return std::string(text);
    };
    // These defaults remain when there is no server limit and nothing was measured.
    std::string value = "unknown";
    std::string text = "unknown: too few probes were answered";
    // Checked before the measurements, so a limit on the server's side wins over any times that
    // were recorded.
    if (life.limit != ServerLimit::None) {
      value = "cannot-tell";
      text = life.responsePortIgnored
                 ? "the server cannot tell: it ignores RESPONSE-PORT"
                 : std::string("the server cannot tell: ") + LimitText(life.limit);
    } else if (life.measured && life.deadMillis == 0) {
      // A deadMillis of 0 means no binding was found expired, so there is only a lower bound:
      // 120000 ms alive gives "more-than-120".
      value = "more-than-" + seconds(life.aliveMillis);
      text = "more than " + seconds(life.aliveMillis) + " s: every binding tried was still alive";
    } else if (life.measured && life.aliveMillis == 0) {
      // The mirror case: nothing was found alive, so the shortest known dead time is the only
      // bound.
      value = "less-than-" + seconds(life.deadMillis);
      text = "less than " + seconds(life.deadMillis) + " s: no binding tried was still alive";
    } else if (life.measured) {
      // The value is the midpoint and the text gives both bounds: alive at 90000 ms and dead at
      // 120000 ms give "105" and "between 90 and 120 s".
      value = seconds((life.aliveMillis + life.deadMillis) / 2);
      text = "between " + seconds(life.aliveMillis) + " and " + seconds(life.deadMillis) +
             " s of idleness (" + std::to_string(life.probes) + " bindings tried)";
    }
    out.findings.push_back({"bindingLifetime", "Binding lifetime", value, text});
  }

  for (int i = 0; i < BehaviorTestCount; ++i) out.tests[i] = DescribeTest(report, i);

  // Several tests can fail on the same limit, so each limit is warned about once, in the order of
  // the tests. The enum value serves as the index, and the check against 8 keeps a larger one from
  // reaching past the array.
  bool said[8] = {};
  for (const BehaviorTestRecord& test : report.tests) {
    if (test.state != BehaviorTestState::Unsupported) continue;
    const auto slot = static_cast<std::size_t>(test.limit);
    if (slot < 8 && !said[slot]) {
      said[slot] = true;
      out.warnings.push_back(LimitText(test.limit));
    }
  }
  if (report.strayDatagrams > 0)
    out.warnings.push_back(std::to_string(report.strayDatagrams) +
                           " datagrams that were no answer to this run were dropped");
  if (report.originMismatches > 0)
    out.warnings.push_back(std::to_string(report.originMismatches) +
                           " answers whose RESPONSE-ORIGIN differs from their source were dropped");
  // Added last, so it follows the limits and the dropped datagrams in both outputs.
  if (report.budgetReached)
    out.warnings.push_back("the time budget ran out before every test was decided");
  return out;
}

void WriteBehaviorText(std::ostream& out, const BehaviorReport& report) {
  const BehaviorFindings findings = FindBehaviorFindings(report);
  out << "NAT behaviour towards " << Text(report.server);
  // Without a source there is no other address to show, and the whole bracket is left out.
  if (report.otherSource != OtherAddressSource::None) {
    out << " (other address " << Text(report.otherAddress) << ", from "
        << (report.otherSource == OtherAddressSource::OtherAddress ? "OTHER-ADDRESS"
                                                                   : "CHANGED-ADDRESS")
        << ")";
  }
  out << "\n";
  for (const BehaviorFinding& finding : findings.findings) {
    std::string label = std::string(finding.label) + ":";
    // With the two leading spaces this starts the text in the column that "Local sockets:" is
    // padded to by hand: 2 + 19 = 21. The longest fixed label, "Port preservation:", takes 18, so
    // it keeps one space.
    if (label.size() < 19) label.append(19 - label.size(), ' ');
    out << "  " << label << finding.text << "\n";
  }
  out << "Local sockets:       " << Text(report.mappingLocal) << " (mapping), "
      << Text(report.filteringLocal) << " (filtering)\n\n";
  out << "Tests ([+] answered, [-] not, [!] the server cannot support it):\n";
  for (int i = 0; i < BehaviorTestCount; ++i) {
    const BehaviorTestPlan& plan = BehaviorPlan[i];
    const BehaviorTestRecord& test = report.tests[i];
    std::string head = std::string(plan.name);
    // Padded to 14 columns; a name that long or longer still gets one space, so it can't run into
    // the next column.
    head.append(head.size() < 14 ? 14 - head.size() : 1, ' ');
    // A test with no recorded destination shows "-" instead. The requested change follows the
    // endpoint, and the whole is padded to 52 columns or by at least one space.
    std::string where =
        std::string(SocketName(plan.socket)) + " -> " +
        (test.destination.address.family == IpFamily::None ? std::string("-")
                                                           : Text(test.destination)) +
        Change(plan);
    where.append(where.size() < 52 ? 52 - where.size() : 1, ' ');
    out << "  " << findings.tests[i].mark << " " << head << where << findings.tests[i].finding
        << "\n";
  }
  for (const std::string& warning : findings.warnings) out << "Warning: " << warning << "\n";
  out << "\nDone in " << FormatDuration(report.elapsedMillis);
  // The lifetime test keeps its own elapsed time, so it is printed beside the main one and not
  // added to it.
  if (report.lifetimeAsked)
    out << ", and the lifetime test in " << FormatDuration(report.lifetime.elapsedMillis);
  out << ".\n";
}

nlohmann::ordered_json BehaviorToJson(const BehaviorReport& report) {
  const BehaviorFindings findings = FindBehaviorFindings(report);
  // ordered_json keeps keys in the order they were inserted, so the output follows the findings'
  // order and not the alphabet.
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const BehaviorFinding& finding : findings.findings) {
    // Each finding is written twice: in an object for lookup by key, with the value alone, and in
    // a list that also carries the text.
    values[finding.key] = finding.value;
    list.push_back({{"key", finding.key}, {"value", finding.value}, {"text", finding.text}});
  }
  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (int i = 0; i < BehaviorTestCount; ++i) {
    const BehaviorTestPlan& plan = BehaviorPlan[i];
    const BehaviorTestRecord& test = report.tests[i];
    const bool answered = test.state == BehaviorTestState::Answered;
    // The limit is looked at only for an unsupported test. It is wrapped in a JSON value further
    // down because a plain conditional would stay a const char*, and a null one can't be turned
    // into a JSON string.
    const char* limit =
        test.state == BehaviorTestState::Unsupported ? LimitKey(test.limit) : nullptr;
    // The source has its own test apart from answered, because an unsupported test may still have
    // had a reply from somewhere. The mapped endpoint is null for the hairpin test even when it
    // was answered, just as its text leaves it out.
    tests.push_back(
        {{"key", plan.key},
         {"name", plan.name},
         {"socket", SocketName(plan.socket)},
         {"destination", EndpointJson(test.destination)},
         {"changeIp", plan.changeIp},
         {"changePort", plan.changePort},
         {"state", findings.tests[i].state},
         {"requestsSent", test.requestsSent},
         {"answeredFrom", test.answeredFrom.address.family != IpFamily::None
                              ? EndpointJson(test.answeredFrom)
                              : nullptr},
         {"mapped", answered && i != BehaviorHairpin ? EndpointJson(test.mapped) : nullptr},
         {"roundTripMs",
          answered ? nlohmann::ordered_json(static_cast<double>(test.roundTripMicros) / 1000.0)
                   : nlohmann::ordered_json(nullptr)},
         {"serverLimit", limit != nullptr ? nlohmann::ordered_json(limit) : nullptr},
         {"finding", findings.tests[i].finding}});
  }
  // Created as an array, so a run without public endpoints prints [] and not null; the warnings
  // below work the same way.
  nlohmann::ordered_json endpoints = nlohmann::ordered_json::array();
  for (int i = 0; i < report.publicEndpointCount; ++i)
    endpoints.push_back(EndpointJson(report.publicEndpoints[i]));
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  for (const std::string& warning : findings.warnings) warnings.push_back(warning);
  const char* support = LimitKey(report.support);
  // nlohmann::json turns a braced list into an object only if each element is a pair starting with
  // a string, so an entry added here must keep that shape or the whole result becomes an array. A
  // round trip of 0 is written as null, and so is the lifetime when it wasn't asked for.
  return {
      {"command", "behavior"},
      {"server", EndpointJson(report.server)},
      {"otherAddress", EndpointJson(report.otherAddress)},
      {"otherAddressFrom", report.otherSource == OtherAddressSource::OtherAddress ? "OTHER-ADDRESS"
                           : report.otherSource == OtherAddressSource::ChangedAddress
                               ? nlohmann::ordered_json("CHANGED-ADDRESS")
                               : nlohmann::ordered_json(nullptr)},
      {"serverSupportsAllTests", support == nullptr},
      {"serverLimit", support != nullptr ? nlohmann::ordered_json(support) : nullptr},
      {"findings", values},
      {"findingList", list},
      {"publicEndpoints", endpoints},
      {"localSockets",
       {{"mapping", EndpointJson(report.mappingLocal)},
        {"filtering", EndpointJson(report.filteringLocal)}}},
      {"roundTripMs",
       report.roundTripMicros != 0
           ? nlohmann::ordered_json(static_cast<double>(report.roundTripMicros) / 1000.0)
           : nlohmann::ordered_json(nullptr)},
      {"elapsedMs", report.elapsedMillis},
      {"lifetime", report.lifetimeAsked
                       ? nlohmann::ordered_json{{"aliveMs", report.lifetime.aliveMillis},
                                                {"deadMs", report.lifetime.deadMillis},
                                                {"probes", report.lifetime.probes},
                                                {"elapsedMs", report.lifetime.elapsedMillis}}
                       : nlohmann::ordered_json(nullptr)},
      {"budgetMs", report.budgetMillis},
      {"budgetReached", report.budgetReached},
      {"tests", tests},
      {"warnings", warnings}};
}

// Starting from array() makes an empty list come out as [], where a default-constructed value
// would be null.
nlohmann::ordered_json FormatsJson(const std::vector<MessageFormat>& formats) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MessageFormat format : formats) list.push_back(FormatName(format));
  return list;
}

// behavior's JSON when the run stopped before it could find anything: the
// local endpoint could not be bound, the server cannot be reached, or it
// answers only formats other than the modern one.
nlohmann::ordered_json BehaviorStoppedJson(const IpEndpoint& server, const IpEndpoint* requested,
                                           bool bound, const TransactionFailure* unreachable,
                                           const std::vector<MessageFormat>& answering) {
  return {{"command", "behavior"},
          {"format", FormatName(MessageFormat::Modern)},
          {"family", FamilyKey(server.address.family)},
          {"server", EndpointJson(server)},
          {"requestedLocal", requested != nullptr ? EndpointJson(*requested) : nullptr},
          {"bound", bound},
          {"reachable", unreachable == nullptr},
          {"unreachable", unreachable != nullptr ? FailureJson(*unreachable) : nullptr},
          {"answered", false},
          {"otherFormatsAnswered", FormatsJson(answering)},
          {"publicEndpoint", nullptr},
          {"findings", nullptr}};
}

}  // namespace natprobe::reference
