// Turns what the probe and the query learnt into the command's two outputs: text
// for a network engineer and one JSON object with the same facts under stable
// names. Both are built from the same ProbeView/QueryView so they cannot drift.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "client/mapped_query.h"
#include "client/nat_probe.h"

namespace natprobe::cli {

enum class WireChoice { Classic, Extended };

const char* WireName(WireChoice wire);  // "classic" or "extended"

struct NatTypeText {
  const char* key;      // stable JSON name, e.g. "port-restricted-cone"
  const char* title;    // e.g. "Port-restricted cone NAT"
  const char* meaning;  // what it means for reachability, one or two sentences
};

// Every NatType code, plus a fallback for codes the library might add later.
NatTypeText DescribeNatType(int natType);

struct Caveat {
  const char* key;  // stable JSON name
  std::string message;
};

// What the text and the JSON say about a probe beyond the raw report: the
// per-test findings and the caveats about the server or the run.
std::vector<Caveat> ProbeCaveats(const ProbeReport& report);
std::string TestFinding(const ProbeReport& report, const TestReport& test);
const char* TestName(std::uint8_t testId);        // short, e.g. "change IP"
const char* TestPurpose(std::uint8_t testId);     // one phrase on what the test asks
const char* TestSocketName(std::uint8_t testId);  // "primary" or "secondary"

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
