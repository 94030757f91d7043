// The command's words for a binding transaction's server: the formats and
// families by name, a server that cannot be reached (for `mapped` and `nat`
// alike) and the texts a server chose, with the library's escaping
// (discovery/report_writer.h). The mapped report itself is the library's.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "client/binding_transaction.h"
#include "natprobe_discovery.h"

namespace natprobe::cli {

const char* FormatName(MessageFormat format);  // "modern", "classic", "extended"
const char* FamilyKey(IpFamily family);        // "ipv4", "ipv6" (JSON)
const char* FamilyTitle(IpFamily family);      // "IPv4", "IPv6" (text)

nlohmann::ordered_json EndpointJson(const IpEndpoint& endpoint);  // null for family None

// Why the server cannot be reached, e.g. "port unreachable (nothing listens on
// that port)"; and its stable JSON key, e.g. "port-unreachable".
std::string DescribeFailure(const TransactionFailure& failure);
std::string DescribeFailure(const natprobe_failure& failure);  // the library's result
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

// A report the library writes into a buffer (natprobe_mapped_json, ...), as a
// string.
template <class Result>
std::string LibraryReport(int (*write)(const Result*, char*, size_t, size_t*),
                          const Result& result) {
  size_t needed = 0;
  if (write(&result, nullptr, 0, &needed) != NATPROBE_E_BUFFER_TOO_SMALL) return {};
  std::string text(needed, '\0');
  size_t written = 0;
  if (write(&result, text.data(), text.size(), &written) != NATPROBE_OK) return {};
  text.resize(written);
  return text;
}

// The public endpoint type and the engines' (family None: no endpoint).
natprobe_endpoint PublicEndpoint(const IpEndpoint& endpoint);
IpEndpoint EngineEndpoint(const natprobe_endpoint& endpoint);

// `natprobe nat` against a server the platform says it cannot reach: no probe,
// no NAT type.
nlohmann::ordered_json NatUnreachableJson(MessageFormat format, const IpEndpoint& server,
                                          const TransactionFailure& failure);

}  // namespace natprobe::cli
