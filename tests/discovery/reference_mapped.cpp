// The command's own JSON and text for `natprobe mapped`, as it wrote them with
// nlohmann::json and iostreams before it printed the library's reports: kept
// here unchanged as the reference the library's writer is held to.
#include <cstdio>
#include <string_view>

#include "endpoint_args.h"
#include "reference_render.h"

namespace natprobe::reference {

using cli::FormatAddress;
using cli::FormatEndpoint;
namespace {

const char* MappedSourceName(MappedSource source) {
  switch (source) {
    case MappedSource::XorMappedAddress:
      return "XOR-MAPPED-ADDRESS";
    case MappedSource::MappedAddress:
      return "MAPPED-ADDRESS";
    case MappedSource::None:
      break;
  }
  return nullptr;
}

std::string_view Text(const ModernText& text) { return {text.text, text.length}; }

// The length of the well-formed UTF-8 sequence at text[at], and its code point;
// 0 when the bytes there are not one (overlong forms, surrogates and values
// past U+10FFFF included).
std::size_t Utf8SequenceAt(std::string_view text, std::size_t at, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  std::uint32_t lowest = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    codePoint = codePoint << 6 | (byte(at + i) & 0x3Fu);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

// Code points that change how a terminal shows what follows.
bool IsControl(std::uint32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string TypeList(const ModernTypeList& list) {
  std::string out;
  for (std::uint16_t i = 0; i < list.count && i < MaxModernUnknownTypes; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", list.types[i]);
    out += (i == 0 ? "" : ", ") + std::string(hex);
  }
  return out;
}

nlohmann::ordered_json TypeListJson(const ModernTypeList& list) {
  nlohmann::ordered_json types = nlohmann::ordered_json::array();
  for (std::uint16_t i = 0; i < list.count && i < MaxModernUnknownTypes; ++i) {
    types.push_back(list.types[i]);
  }
  return types;
}

// "420 Unknown Attribute", or the code alone when the reason is empty.
std::string ErrorText(const BindingTransactionReport& report) {
  std::string text = "error " + std::to_string(report.error.code);
  if (report.error.reason.length > 0)
    text += " (" + QuoteServerText(Text(report.error.reason)) + ")";
  if (report.unknownRequired.count > 0) {
    text += ", unknown attributes " + TypeList(report.unknownRequired);
  }
  return text;
}

std::string Plural(int count, const char* word) {
  return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

}  // namespace

std::string QuoteServerText(std::string_view text) {
  std::string out = "server says: \"";
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, at, c);
    char escaped[16];
    if (length == 0) {
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<std::uint8_t>(text[at]));
      out += escaped;
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (IsControl(c)) {
      std::snprintf(escaped, sizeof escaped, c < 0x100 ? "\\x%02X" : "\\u%04X",
                    static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out + "\"";
}

std::string ServerTextJson(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t c = 0;
    const std::size_t length = Utf8SequenceAt(text, at, c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

const char* FormatName(MessageFormat format) {
  switch (format) {
    case MessageFormat::Modern:
      return "modern";
    case MessageFormat::Extended:
      return "extended";
    case MessageFormat::Classic:
      break;
  }
  return "classic";
}

const char* FamilyKey(IpFamily family) { return family == IpFamily::V6 ? "ipv6" : "ipv4"; }
const char* FamilyTitle(IpFamily family) { return family == IpFamily::V6 ? "IPv6" : "IPv4"; }

nlohmann::ordered_json EndpointJson(const IpEndpoint& endpoint) {
  if (endpoint.address.family == IpFamily::None) return nullptr;
  return {{"address", FormatAddress(endpoint.address)}, {"port", endpoint.port}};
}

std::string DescribeFailure(const TransactionFailure& failure) {
  switch (failure.outcome) {
    case NetOutcome::PortUnreachable:
      return "port unreachable (nothing listens on that port)";
    case NetOutcome::HostUnreachable:
    case NetOutcome::TimeExceeded:
      return "host unreachable";
    case NetOutcome::NetworkUnreachable:
      return failure.onSend ? "no route to it (no request could leave this host)"
                            : "network unreachable";
    case NetOutcome::Prohibited:
      return failure.onSend ? "sending to it is forbidden here (a local firewall or policy)"
                            : "administratively prohibited (a firewall on the path refused it)";
    case NetOutcome::Truncated:
    case NetOutcome::OtherError:
    case NetOutcome::Ok:
      break;
  }
  return "platform error " + std::to_string(failure.platformError);
}

const char* FailureKey(const TransactionFailure& failure) {
  switch (failure.outcome) {
    case NetOutcome::PortUnreachable:
      return "port-unreachable";
    case NetOutcome::HostUnreachable:
    case NetOutcome::TimeExceeded:
      return "host-unreachable";
    case NetOutcome::NetworkUnreachable:
      return failure.onSend ? "no-route" : "network-unreachable";
    case NetOutcome::Prohibited:
      return "prohibited";
    case NetOutcome::Truncated:
    case NetOutcome::OtherError:
    case NetOutcome::Ok:
      break;
  }
  return "platform-error";
}

nlohmann::ordered_json FailureJson(const TransactionFailure& failure) {
  return {{"key", FailureKey(failure)},
          {"reason", DescribeFailure(failure)},
          {"reportedBy", failure.onSend ? "send" : "network"},
          {"platformError", failure.platformError}};
}

bool MappedSucceeded(const BindingTransactionReport& report) {
  return report.end == TransactionEnd::Answered && report.mappedSource != MappedSource::None &&
         report.mapped.port != 0;
}

void WriteMappedText(std::ostream& out, const MappedRun& run) {
  const BindingTransactionReport& report = run.report;
  const bool bound = report.end != TransactionEnd::BindFailed;
  out << "Public endpoint: ";
  if (MappedSucceeded(report)) {
    out << FormatEndpoint(report.mapped) << " (" << MappedSourceName(report.mappedSource) << ")";
  } else if (report.end == TransactionEnd::ErrorResponse) {
    out << "unknown (the server answered " << ErrorText(report) << ")";
  } else if (report.otherFamilyMapped.address.family != IpFamily::None) {
    out << "unknown (the server named " << FormatEndpoint(report.otherFamilyMapped)
        << ", an address of the other family)";
  } else if (report.end == TransactionEnd::NoAnswer && report.echoed > 0) {
    out << "unknown (the server echoed our request: an echo service, not a binding server)";
  } else {
    out << "unknown";
  }
  out << "\nLocal endpoint:  "
      << (bound ? FormatEndpoint(report.local)
                : FormatEndpoint(run.requestedLocal) + " (could not be bound)")
      << "\n";
  out << "Server:          " << FormatEndpoint(run.server) << ", " << FormatName(run.format)
      << " format, " << FamilyTitle(run.server.address.family);
  if (report.end == TransactionEnd::Answered || report.end == TransactionEnd::ErrorResponse ||
      report.end == TransactionEnd::UnusableAnswer) {
    out << "; answered by " << FormatEndpoint(report.answeredFrom) << " after "
        << Plural(report.requestsSent, "request");
  }
  out << "\n";
  if (report.software.length > 0)
    out << "Software:        " << QuoteServerText(Text(report.software)) << "\n";
}

nlohmann::ordered_json MappedToJson(const MappedRun& run) {
  const BindingTransactionReport& report = run.report;
  const bool bound = report.end != TransactionEnd::BindFailed;
  const bool answered = report.end == TransactionEnd::Answered ||
                        report.end == TransactionEnd::ErrorResponse ||
                        report.end == TransactionEnd::UnusableAnswer;
  nlohmann::ordered_json error = nullptr;
  if (report.end == TransactionEnd::ErrorResponse) {
    error = {{"code", report.error.code},
             {"reason", ServerTextJson(Text(report.error.reason))},
             {"unknownAttributes", TypeListJson(report.unknownRequired)}};
  }
  const bool failed =
      report.end == TransactionEnd::Unreachable || report.end == TransactionEnd::NotSent;
  const char* source = MappedSucceeded(report) ? MappedSourceName(report.mappedSource) : nullptr;
  return {
      {"command", "mapped"},
      {"format", FormatName(run.format)},
      {"family", FamilyKey(run.server.address.family)},
      {"server", EndpointJson(run.server)},
      {"requestedLocal", run.localGiven ? EndpointJson(run.requestedLocal) : nullptr},
      {"bound", bound},
      {"localEndpoint", bound ? EndpointJson(report.local) : nullptr},
      {"requestsSent", report.requestsSent},
      {"reachable", report.end != TransactionEnd::Unreachable},
      {"unreachable", failed ? FailureJson(report.failure) : nullptr},
      {"answered", answered},
      {"answeredFrom", answered ? EndpointJson(report.answeredFrom) : nullptr},
      {"publicEndpoint", MappedSucceeded(report) ? EndpointJson(report.mapped) : nullptr},
      {"mappedAttribute", source != nullptr ? nlohmann::ordered_json(source) : nullptr},
      {"errorResponse", error},
      {"unknownRequiredAttributes", report.end == TransactionEnd::UnusableAnswer
                                        ? TypeListJson(report.unknownRequired)
                                        : nlohmann::ordered_json::array()},
      {"software", report.software.length > 0
                       ? nlohmann::ordered_json(ServerTextJson(Text(report.software)))
                       : nullptr},
      {"otherFamilyMapped", EndpointJson(report.otherFamilyMapped)},
      {"echoedRequests", report.echoed},
      {"ignoredDatagrams", report.ignored},
      {"elapsedMilliseconds", report.elapsedMilliseconds},
  };
}

}  // namespace natprobe::reference
