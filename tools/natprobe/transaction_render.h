// The command's words for what its own binding transaction found: the result
// of `natprobe mapped` in all three formats, and a server that cannot be
// reached (for `mapped` and `nat` alike), as text and as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "client/binding_transaction.h"

namespace natprobe::cli {

const char* FormatName(MessageFormat format);  // "modern", "classic", "extended"
const char* FamilyKey(IpFamily family);        // "ipv4", "ipv6" (JSON)
const char* FamilyTitle(IpFamily family);      // "IPv4", "IPv6" (text)

nlohmann::ordered_json EndpointJson(const IpEndpoint& endpoint);  // null for family None

// Why the server cannot be reached, e.g. "port unreachable (nothing listens on
// that port)"; and its stable JSON key, e.g. "port-unreachable".
std::string DescribeFailure(const TransactionFailure& failure);
const char* FailureKey(const TransactionFailure& failure);
nlohmann::ordered_json FailureJson(const TransactionFailure& failure);

struct MappedRun {
  MessageFormat format;
  IpEndpoint server;
  bool localGiven;
  IpEndpoint requestedLocal;
  BindingTransactionReport report;
};

// An answer arrived and named the public endpoint.
bool MappedSucceeded(const BindingTransactionReport& report);

void WriteMappedText(std::ostream& out, const MappedRun& run);
nlohmann::ordered_json MappedToJson(const MappedRun& run);

// `natprobe nat` against a server the platform says it cannot reach: no probe,
// no NAT type.
nlohmann::ordered_json NatUnreachableJson(MessageFormat format, const IpEndpoint& server,
                                          const TransactionFailure& failure);

}  // namespace natprobe::cli
