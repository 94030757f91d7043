// The command's words for what its own binding transaction found: the result
// of `natprobe mapped` in all three formats, and a server that cannot be
// reached (for `mapped` and `nat` alike), as text and as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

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

// A text the server chose (SOFTWARE, SERVER, an error reason) for the terminal:
// `server says: "..."`, with control characters (C0, DEL, C1, the bidirectional
// overrides), quotes, backslashes and bytes that are not UTF-8 escaped, so that
// it can neither move the cursor nor pass for the command's own words.
std::string QuoteServerText(std::string_view text);
// The same text for JSON: valid UTF-8, each byte that is not replaced by U+FFFD
// (the JSON writer escapes the control characters itself).
std::string ServerTextJson(std::string_view text);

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
