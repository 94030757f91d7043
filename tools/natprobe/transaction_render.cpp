#include "transaction_render.h"

#include <string_view>

#include "discovery/render_failure.h"
#include "discovery/report_writer.h"
#include "endpoint_args.h"

namespace natprobe::cli {
namespace {

natprobe_failure PublicFailure(const TransactionFailure& failure) {
  natprobe_failure out{};
  switch (failure.outcome) {
    case NetOutcome::PortUnreachable:
      out.kind = NATPROBE_FAILURE_PORT_UNREACHABLE;
      break;
    case NetOutcome::HostUnreachable:
    case NetOutcome::TimeExceeded:
      out.kind = NATPROBE_FAILURE_HOST_UNREACHABLE;
      break;
    case NetOutcome::NetworkUnreachable:
      out.kind = NATPROBE_FAILURE_NETWORK_UNREACHABLE;
      break;
    case NetOutcome::Prohibited:
      out.kind = NATPROBE_FAILURE_PROHIBITED;
      break;
    case NetOutcome::Ok:
      break;
    case NetOutcome::Truncated:
    case NetOutcome::OtherError:
      out.kind = NATPROBE_FAILURE_OTHER;
      break;
  }
  out.platform_error = failure.platformError;
  out.on_send = failure.onSend ? 1u : 0u;
  return out;
}

// What a library writer writes, as a string: measured first, then written.
template <class Write>
std::string Written(Write write) {
  ReportWriter measure(nullptr, 0);
  write(measure);
  std::string text(measure.Length(), '\0');
  ReportWriter out(text.data(), text.size() + 1);
  write(out);
  out.Finish(nullptr);
  return text;
}

}  // namespace

std::string QuoteServerText(std::string_view text) {
  return Written([&](ReportWriter& out) { WriteQuotedServerText(out, text); });
}

std::string ServerTextJson(std::string_view text) {
  return Written([&](ReportWriter& out) { WriteServerTextUtf8(out, text); });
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
  return Written([&](ReportWriter& out) { WriteFailureReason(out, PublicFailure(failure)); });
}

std::string DescribeFailure(const natprobe_failure& failure) {
  return Written([&](ReportWriter& out) { WriteFailureReason(out, failure); });
}

natprobe_endpoint PublicEndpoint(const IpEndpoint& endpoint) {
  natprobe_endpoint out{};
  if (endpoint.address.family == IpFamily::None) return out;
  out.family =
      endpoint.address.family == IpFamily::V6 ? NATPROBE_FAMILY_IPV6 : NATPROBE_FAMILY_IPV4;
  for (std::size_t i = 0; i < IpAddressLength(endpoint.address.family); ++i)
    out.address[i] = endpoint.address.bytes[i];
  out.port = endpoint.port;
  return out;
}

IpEndpoint EngineEndpoint(const natprobe_endpoint& endpoint) { return ToIpEndpoint(endpoint); }

const char* FailureKey(const TransactionFailure& failure) {
  return natprobe::FailureKey(PublicFailure(failure));
}

nlohmann::ordered_json FailureJson(const TransactionFailure& failure) {
  return {{"key", FailureKey(failure)},
          {"reason", DescribeFailure(failure)},
          {"reportedBy", failure.onSend ? "send" : "network"},
          {"platformError", failure.platformError}};
}

nlohmann::ordered_json NatUnreachableJson(MessageFormat format, const IpEndpoint& server,
                                          const TransactionFailure& failure) {
  return {
      {"command", "nat"},
      {"format", FormatName(format)},
      {"family", FamilyKey(server.address.family)},
      {"server", EndpointJson(server)},
      {"reachable", false},
      {"unreachable", FailureJson(failure)},
      {"natType", nullptr},
      {"publicEndpoint", nullptr},
  };
}

}  // namespace natprobe::cli
