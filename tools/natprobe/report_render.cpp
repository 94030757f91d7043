#include "report_render.h"

#include <iomanip>

#include "endpoint_args.h"
#include "natprobe.h"

namespace natprobe::cli {
namespace {

bool IsUnset(EndpointAddress endpoint) { return endpoint.address == 0 && endpoint.port == 0; }

// The library needs both parts to send anywhere, so a half-filled address is as
// good as none (the CHANGED-ADDRESS rule of the probe itself).
bool IsUsable(EndpointAddress endpoint) { return endpoint.address != 0 && endpoint.port != 0; }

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

NatTypeText DescribeNatType(int natType) {
  switch (natType) {
    case NatProbeFailure:
      return {"probe-failure", "Probe failure",
              "The local sockets could not be opened or waited on, so nothing was learnt about "
              "the path."};
    case NatOpenInternet:
      return {"open-internet", "Open Internet",
              "No address translator: the public endpoint is this host's own, and datagrams from "
              "anyone reach it. Peers can connect directly."};
    case NatUdpBlocked:
      return {"udp-blocked", "UDP blocked",
              "The server never answered: UDP is blocked on the path, or no server of this format "
              "listens there. Peer-to-peer UDP will not work; a relay over TCP is needed."};
    case NatFullCone:
      return {"full-cone", "Full-cone NAT",
              "A translator maps the local endpoint to one public endpoint, and anyone who knows "
              "that endpoint may send to it. Peers can reach the host once the mapping exists."};
    case NatRestrictedCone:
      return {"restricted-cone", "Restricted-cone NAT",
              "One public endpoint for all destinations, but only addresses the host has sent to "
              "may send in (from any port). UDP hole punching works."};
    case NatPortRestrictedCone:
      return {"port-restricted-cone", "Port-restricted-cone NAT",
              "One public endpoint for all destinations, but only the exact address and port the "
              "host has sent to may send in. UDP hole punching works when both sides send."};
    case NatSymmetric:
      return {"symmetric", "Symmetric NAT",
              "A new public endpoint for every destination: the endpoint shown is valid only "
              "towards this server. Hole punching usually fails; expect to need a relay (TURN)."};
    case NatSymmetricFirewall:
      return {"symmetric-firewall", "Symmetric UDP firewall",
              "No address translator, but a firewall lets in only answers from the address and "
              "port the host sent to. Peers cannot connect directly; the host must send first."};
    default:
      return {"unknown", "Unknown result", "The library returned a code this tool does not know."};
  }
}

const char* TestName(std::uint8_t testId) {
  switch (testId) {
    case 1:
      return "basic";
    case 10:
      return "other address";
    case 2:
      return "change IP";
    case 3:
      return "change port";
    case 11:
      return "hairpin";
    default:
      return "unknown";
  }
}

const char* TestPurpose(std::uint8_t testId) {
  switch (testId) {
    case 1:
      return "binding request to the server";
    case 10:
      return "binding request to the server's other address";
    case 2:
      return "asks for the answer from the server's other IP address";
    case 3:
      return "asks for the answer from the server's other port";
    case 11:
      return "datagram to this host's own public endpoint (hairpin)";
    default:
      return "unknown test";
  }
}

const char* TestSocketName(std::uint8_t testId) {
  return testId == 2 || testId == 3 ? "secondary" : "primary";
}

std::string TestFinding(const ProbeReport& report, const TestReport& test) {
  const bool test1Answered = Test(report, ProbeTest1).answered;
  std::string finding;
  if (!test.answered) {
    if (test.requestsSent == 0) {
      if (test.testId == 10 && test1Answered && !IsUsable(report.changedAddress)) {
        finding = "not sent: the server gave no CHANGED-ADDRESS";
      } else if (test.testId == 11 && test1Answered && !IsUsable(report.mappedAddress)) {
        finding = "not sent: the server gave no MAPPED-ADDRESS";
      } else if ((test.testId == 10 || test.testId == 11) && !test1Answered) {
        finding = "not sent: test 1 was never answered";
      } else {
        finding = "not sent: no request could leave this host";
      }
    } else {
      finding = "no answer to " + Plural(test.requestsSent, "request");
      const bool changeTest = test.testId == 2 || test.testId == 3;
      switch (changeTest && !IsUsable(report.changedAddress) ? 0 : test.testId) {
        case 0:
          // Without a second address the server may have had nowhere to answer from.
          finding += ": says nothing, the server named no second address";
          break;
        case 2:
          finding += ": datagrams from an address not yet contacted are filtered";
          break;
        case 3:
          finding += ": datagrams from another port of a contacted address are filtered";
          break;
        case 11:
          finding += ": the translator does not hairpin";
          break;
        default:
          break;
      }
    }
  } else {
    finding = "answered by " + FormatEndpoint(test.answeredFrom);
    switch (test.testId) {
      case 1:
        finding += ", mapped to " + FormatEndpoint(test.mapped);
        break;
      case 10:
        finding += ", mapped to " + FormatEndpoint(test.mapped) +
                   (report.sameMapping ? ": the same mapping as test 1"
                                       : ": a different mapping than test 1 (symmetric)");
        break;
      case 2:
        finding += ": datagrams from an address not yet contacted get in";
        break;
      case 3:
        finding += ": datagrams from another port of a contacted address get in";
        break;
      case 11:
        finding += report.mappedIsLocal ? ": it came back (the address is this host's own)"
                                        : ": the translator hairpins";
        break;
      default:
        break;
    }
  }
  if (test.wrongSource > 0) {
    finding +=
        " (" + Plural(test.wrongSource, "answer") + " from a source the test did not ask for)";
  }
  return finding;
}

std::vector<Caveat> ProbeCaveats(const ProbeReport& report) {
  std::vector<Caveat> caveats;
  const TestReport& first = Test(report, ProbeTest1);
  if (!first.answered && report.natType != NatProbeFailure) {
    if (first.requestsSent == 0) {
      caveats.push_back({"not-sent", "No request could be sent to " +
                                         FormatEndpoint(report.server) +
                                         ": the address is 0 or there is no route to it."});
    } else {
      caveats.push_back({"no-answer",
                         "The server never answered test 1: UDP is blocked on the "
                         "path, or nothing at " +
                             FormatEndpoint(report.server) +
                             " answers binding requests in this format."});
    }
  }
  if (first.answered && !IsUsable(report.changedAddress)) {
    caveats.push_back(
        {"no-changed-address",
         "The server's answer carried no CHANGED-ADDRESS, so it has no second address to test "
         "against: the result is only a lower bound (a symmetric NAT cannot show as symmetric, "
         "and the change tests may go unanswered whatever the NAT does)."});
  }
  if (report.changeIgnored) {
    caveats.push_back(
        {"change-request-ignored",
         "A change test was answered from the address and port it was sent to: the server "
         "ignores CHANGE-REQUEST, so the filtering tests say nothing and the NAT type cannot be "
         "trusted."});
  }
  if (report.deadlineReached) {
    caveats.push_back({"deadline-reached",
                       "The run was ended by its overall deadline because datagrams kept "
                       "arriving; tests unanswered by then count as unanswered."});
  }
  return caveats;
}

void WriteProbeText(std::ostream& out, const ProbeReport& report, WireChoice wire) {
  const NatTypeText type = DescribeNatType(report.natType);
  const TestReport& first = Test(report, ProbeTest1);
  out << "NAT type: " << type.title << "\n  " << type.meaning << "\n";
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
  for (const TestReport& test : report.tests) {
    const std::string destination =
        IsUnset(test.destination) ? std::string("-") : FormatEndpoint(test.destination);
    out << "  " << (test.answered ? "[+]" : "[-]") << " test " << std::left << std::setw(3)
        << static_cast<int>(test.testId) << std::setw(14) << TestName(test.testId) << std::setw(10)
        << TestSocketName(test.testId) << "-> " << std::setw(22) << destination << std::right
        << TestFinding(report, test) << "\n";
  }
  const std::vector<Caveat> caveats = ProbeCaveats(report);
  if (!caveats.empty()) out << "\n";
  for (const Caveat& caveat : caveats) out << "Warning: " << caveat.message << "\n";
  out << "\nDone in " << std::fixed << std::setprecision(1)
      << static_cast<double>(report.elapsedMilliseconds) / 1000.0 << " s.\n";
  out.unsetf(std::ios::floatfield);
}

nlohmann::ordered_json ProbeToJson(const ProbeReport& report, WireChoice wire) {
  const NatTypeText type = DescribeNatType(report.natType);
  const TestReport& first = Test(report, ProbeTest1);
  const std::vector<Caveat> caveats = ProbeCaveats(report);

  nlohmann::ordered_json tests = nlohmann::ordered_json::array();
  for (const TestReport& test : report.tests) {
    tests.push_back({{"id", test.testId},
                     {"name", TestName(test.testId)},
                     {"purpose", TestPurpose(test.testId)},
                     {"socket", TestSocketName(test.testId)},
                     {"destination", EndpointJson(test.destination)},
                     {"requestsSent", test.requestsSent},
                     {"answered", test.answered},
                     {"answeredFrom", test.answered ? EndpointJson(test.answeredFrom) : nullptr},
                     {"mapped", test.answered ? EndpointJson(test.mapped) : nullptr},
                     {"wrongSourceAnswers", test.wrongSource},
                     {"finding", TestFinding(report, test)}});
  }
  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  bool lowerBound = false;
  for (const Caveat& caveat : caveats) {
    warnings.push_back({{"key", caveat.key}, {"message", caveat.message}});
    if (std::string(caveat.key) == "no-changed-address") lowerBound = true;
  }
  return {
      {"command", "nat"},
      {"format", WireName(wire)},
      {"family", "ipv4"},   // both formats of the probe carry IPv4 addresses only
      {"reachable", true},  // the command reports an unreachable server without a probe
      {"server", EndpointJson(report.server)},
      {"natType",
       {{"code", report.natType},
        {"key", type.key},
        {"title", type.title},
        {"meaning", type.meaning}}},
      {"publicEndpoint", first.answered ? EndpointJson(report.mappedAddress) : nullptr},
      {"mappedIsLocal", report.mappedIsLocal},
      {"changedAddress",
       IsUsable(report.changedAddress) ? EndpointJson(report.changedAddress) : nullptr},
      {"localSockets",
       {{"primary", EndpointJson(report.primaryLocal)},
        {"secondary", EndpointJson(report.secondaryLocal)}}},
      {"sameMapping", report.sameMapping},
      {"hairpin", report.hairpin},
      {"serverSupportsClassification",
       first.answered && IsUsable(report.changedAddress) && !report.changeIgnored},
      {"lowerBound", lowerBound},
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
