// Turns what the probe and the query learnt into the command's two outputs: text
// for a network engineer and one JSON object with the same facts under stable
// names. What each test is and what its answer means comes from the probe's plan
// (client/probe_plan.h); the words and the layout are here.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "client/probe_plan.h"
#include "discovery/nat_type_text.h"

namespace natprobe::cli {

enum class WireChoice { Classic, Extended };

const char* WireName(WireChoice wire);  // "classic" or "extended"

// A run's duration as every closing line writes it: "under 1 ms", "142 ms"
// below a second, "1.4 s" from a second on, so that nat, behavior and demo
// read alike.
std::string FormatDuration(std::uint32_t milliseconds);

// The library's words for each NatType code (discovery/nat_type_text.h).
using natprobe::DescribeNatType;
using natprobe::NatTypeText;

struct Caveat {
  const char* key;  // stable JSON name
  std::string message;
  // When the caveat limits how far the NAT type itself can be taken: its short
  // form for the headline, said next to the type rather than only in a warning
  // after the tests. Null otherwise.
  const char* qualifier;
};

struct Qualifier {
  const char* key;   // the key of its caveat
  const char* text;  // short, e.g. "lower bound: the server has no second address"
};

// Everything the text and the JSON say about a probe beyond the raw report,
// worked out once so that the two cannot drift: the headline, the caveats, and
// one finding per test of ClassicProbePlan.
struct ProbeFindings {
  NatTypeText type;
  std::vector<Qualifier> qualifiers;
  std::string headline;  // the type's title with its qualifiers
  bool lowerBound;       // the server gave no second address to test against
  bool serverSupportsClassification;
  std::string tests[ProbeTestCount];  // per plan entry, e.g. "answered by ...: ... get in"
  std::vector<Caveat> caveats;
};

ProbeFindings FindProbeFindings(const ProbeReport& report);
std::vector<Caveat> ProbeCaveats(const ProbeReport& report);  // FindProbeFindings(report).caveats

void WriteProbeText(std::ostream& out, const ProbeReport& report, WireChoice wire);
nlohmann::ordered_json ProbeToJson(const ProbeReport& report, WireChoice wire);

struct QueryRun {
  EndpointAddress server;
  EndpointAddress requestedLocal;  // what the command line asked for
  QueryReport report;
};

// The query succeeded when an answer arrived and carried a MAPPED-ADDRESS.
bool QuerySucceeded(const QueryReport& report);

void WriteQueryText(std::ostream& out, const QueryRun& run, WireChoice wire);
nlohmann::ordered_json QueryToJson(const QueryRun& run, WireChoice wire);

}  // namespace natprobe::cli
