// The command's renderers as they were before the library wrote its reports:
// nlohmann::json for the JSON, iostreams for the text, from the engines' own
// reports. The render test holds the library's documents to these, byte for byte.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "client/behavior_discovery.h"
#include "client/behavior_machine.h"
#include "client/binding_transaction.h"
#include "message/message_format.h"

namespace natprobe::reference {

const char* FormatName(MessageFormat format);
const char* FamilyKey(IpFamily family);
const char* FamilyTitle(IpFamily family);
nlohmann::ordered_json EndpointJson(const IpEndpoint& endpoint);
std::string DescribeFailure(const TransactionFailure& failure);
const char* FailureKey(const TransactionFailure& failure);
nlohmann::ordered_json FailureJson(const TransactionFailure& failure);
std::string QuoteServerText(std::string_view text);
std::string ServerTextJson(std::string_view text);

struct MappedRun {
  MessageFormat format;
  IpEndpoint server;
  bool localGiven;
  IpEndpoint requestedLocal;
  BindingTransactionReport report;
};

bool MappedSucceeded(const BindingTransactionReport& report);
void WriteMappedText(std::ostream& out, const MappedRun& run);
nlohmann::ordered_json MappedToJson(const MappedRun& run);

struct BehaviorFinding {
  const char* key;
  const char* label;
  std::string value;
  std::string text;
};

struct BehaviorTestLine {
  const char* mark;
  std::string state;
  std::string finding;
};

struct BehaviorFindings {
  std::vector<BehaviorFinding> findings;
  BehaviorTestLine tests[BehaviorTestCount];
  std::vector<std::string> warnings;
};

BehaviorFindings FindBehaviorFindings(const BehaviorReport& report);
void WriteBehaviorText(std::ostream& out, const BehaviorReport& report);
nlohmann::ordered_json BehaviorToJson(const BehaviorReport& report);

nlohmann::ordered_json FormatsJson(const std::vector<MessageFormat>& formats);
nlohmann::ordered_json BehaviorStoppedJson(const IpEndpoint& server, const IpEndpoint* requested,
                                           bool bound, const TransactionFailure* unreachable,
                                           const std::vector<MessageFormat>& answering);

}  // namespace natprobe::reference
