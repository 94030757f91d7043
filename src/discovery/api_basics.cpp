// The discovery library's small exports: status words, the version, endpoints
// as text and as the platform's records, the init functions and the cancel
// handle; and the copying of the engines' reports into the result structs.
#include <atomic>
#include <cstring>

#include "client/lifetime_machine.h"
#include "discovery/api_convert.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

// The first word of an initialised cancel handle; the second is the flag.
constexpr std::uint64_t CancelMagic = 0x6E617470726F6265ull;  // "natprobe"

// Reads a port of one to five digits, 0..65535, and nothing after it.
bool ParsePort(const char* text, std::uint16_t& port) {
  std::uint32_t value = 0;
  int digits = 0;
  for (; text[digits] != '\0'; ++digits) {
    const char c = text[digits];
    if (c < '0' || c > '9' || digits == 5) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (digits == 0 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The longest text natprobe_endpoint_parse reads: a bracketed IPv6 literal and
// a port, with room to spare for the terminating zero.
constexpr std::size_t MaxEndpointText = IpEndpointTextSize + 8;

}  // namespace

void FillBehaviorResult(const BehaviorReport& report, std::uint32_t end,
                        natprobe_behavior_result& result) {
  static_assert(static_cast<int>(MappingBehavior::AddressAndPortDependent) ==
                NATPROBE_MAPPING_ADDRESS_AND_PORT_DEPENDENT);
  static_assert(static_cast<int>(FilteringBehavior::AddressAndPortDependent) ==
                NATPROBE_FILTERING_ADDRESS_AND_PORT_DEPENDENT);
  static_assert(static_cast<int>(Tristate::Yes) == NATPROBE_YES);
  static_assert(static_cast<int>(Tristate::NotTested) == NATPROBE_NOT_TESTED);
  static_assert(static_cast<int>(BehaviorTestState::Cut) == NATPROBE_TEST_CUT);
  static_assert(static_cast<int>(ServerLimit::ErrorResponse) == NATPROBE_LIMIT_ERROR_RESPONSE);
  static_assert(static_cast<int>(OtherAddressSource::ChangedAddress) ==
                NATPROBE_OTHER_FROM_CHANGED_ADDRESS);
  static_assert(BehaviorTestCount == NATPROBE_BEHAVIOR_TESTS);
  static_assert(MaxPublicEndpoints == NATPROBE_MAX_PUBLIC_ENDPOINTS);
  const std::uint32_t size = result.struct_size;
  const std::uint32_t lifetimeSize = result.lifetime.struct_size;
  std::memset(&result, 0, sizeof result);
  result.struct_size = size;
  result.end = end;
  result.server = ToCEndpoint(report.server);
  result.mapping_local = ToCEndpoint(report.mappingLocal);
  result.filtering_local = ToCEndpoint(report.filteringLocal);
  result.other_address = ToCEndpoint(report.otherAddress);
  result.other_address_from = static_cast<std::uint32_t>(report.otherSource);
  result.server_limit = static_cast<std::uint32_t>(report.support);
  for (int i = 0; i < BehaviorTestCount; ++i) {
    const BehaviorTestRecord& from = report.tests[i];
    natprobe_test_record& to = result.tests[i];
    to.state = static_cast<std::uint32_t>(from.state);
    to.destination = ToCEndpoint(from.destination);
    to.requests_sent = static_cast<std::uint32_t>(from.requestsSent);
    to.answered_from = ToCEndpoint(from.answeredFrom);
    to.mapped = ToCEndpoint(from.mapped);
    to.round_trip_us = from.roundTripMicros;
    to.decided_at_ms = from.decidedAtMillis;
    to.server_limit = static_cast<std::uint32_t>(from.limit);
    to.error_code = from.errorCode;
  }
  result.round_trip_us = report.roundTripMicros;
  result.udp_answered = report.udpAnswered ? 1u : 0u;
  result.nat_present = static_cast<std::uint32_t>(report.natPresent);
  result.mapping = static_cast<std::uint32_t>(report.mapping);
  result.filtering = static_cast<std::uint32_t>(report.filtering);
  result.hairpinning = static_cast<std::uint32_t>(report.hairpinning);
  result.port_preservation = static_cast<std::uint32_t>(report.portPreservation);
  for (int i = 0; i < report.publicEndpointCount && i < MaxPublicEndpoints; ++i)
    result.public_endpoints[i] = ToCEndpoint(report.publicEndpoints[i]);
  result.public_endpoint_count = static_cast<std::uint32_t>(report.publicEndpointCount);
  result.classic_type = static_cast<std::uint32_t>(report.classicType);
  result.lifetime.struct_size = lifetimeSize != 0 ? lifetimeSize : sizeof result.lifetime;
  result.elapsed_ms = report.elapsedMillis;
  result.budget_ms = report.budgetMillis;
  result.stray_datagrams = static_cast<std::uint32_t>(report.strayDatagrams);
  result.origin_mismatches = static_cast<std::uint32_t>(report.originMismatches);
  result.echoed_requests = static_cast<std::uint32_t>(report.echoedRequests);
}

void FillLifetimeResult(const LifetimeReport& report, std::uint32_t end,
                        natprobe_lifetime_result& result) {
  const std::uint32_t size = result.struct_size;
  std::memset(&result, 0, sizeof result);
  result.struct_size = size;
  result.end = end;
  result.measured = report.measured ? 1u : 0u;
  result.alive_ms = report.aliveMillis;
  result.dead_ms = report.deadMillis;
  result.server_limit = static_cast<std::uint32_t>(report.limit);
  result.response_port_ignored = report.responsePortIgnored ? 1u : 0u;
  result.probes = static_cast<std::uint32_t>(report.probes);
  result.elapsed_ms = report.elapsedMillis;
  result.budget_reached = report.budgetReached ? 1u : 0u;
}

int LifetimeStatusOf(const natprobe_lifetime_result& result) {
  if (result.end != NATPROBE_END_COMPLETED) return StatusOfEnd(result.end);
  if (result.measured != 0) return NATPROBE_OK;
  // Answered, but nothing measured: a server that cannot answer to another
  // port, or one that refused, or bounds that loss turned upside down.
  if (result.server_limit == NATPROBE_LIMIT_ERROR_RESPONSE) return NATPROBE_E_SERVER_ERROR;
  if (result.server_limit != NATPROBE_LIMIT_NONE) return NATPROBE_E_UNSUPPORTED;
  return NATPROBE_E_NO_ANSWER;
}

std::uint32_t EndOfTransaction(TransactionEnd end) {
  switch (end) {
    case TransactionEnd::Answered:
      return NATPROBE_END_COMPLETED;
    case TransactionEnd::ErrorResponse:
      return NATPROBE_END_ERROR_RESPONSE;
    case TransactionEnd::UnusableAnswer:
      return NATPROBE_END_UNUSABLE_ANSWER;
    case TransactionEnd::Unreachable:
      return NATPROBE_END_UNREACHABLE;
    case TransactionEnd::NoAnswer:
      return NATPROBE_END_NO_ANSWER;
    case TransactionEnd::NotSent:
      return NATPROBE_END_NOT_SENT;
    case TransactionEnd::BindFailed:
      return NATPROBE_END_BIND_FAILED;
    case TransactionEnd::LocalFailure:
      return NATPROBE_END_LOCAL_FAILURE;
    case TransactionEnd::Cancelled:
      break;
  }
  return NATPROBE_END_CANCELLED;
}

void FillMappedResult(const BindingTransactionReport& report, std::uint32_t end,
                      std::uint32_t format, const IpEndpoint& server,
                      const IpEndpoint& requestedLocal, natprobe_mapped_result& result) {
  const std::uint32_t size = result.struct_size;
  std::memset(&result, 0, sizeof result);
  result.struct_size = size;
  result.end = end;
  result.format = format;
  result.server = ToCEndpoint(server);
  result.requested_local = ToCEndpoint(requestedLocal);
  result.local = ToCEndpoint(report.local);
  result.requests_sent = static_cast<std::uint32_t>(report.requestsSent);
  result.answered_from = ToCEndpoint(report.answeredFrom);
  result.mapped = ToCEndpoint(report.mapped);
  result.mapped_from = report.mappedSource == MappedSource::XorMappedAddress
                           ? NATPROBE_MAPPED_FROM_XOR_MAPPED_ADDRESS
                       : report.mappedSource == MappedSource::MappedAddress
                           ? NATPROBE_MAPPED_FROM_MAPPED_ADDRESS
                           : NATPROBE_MAPPED_FROM_NONE;
  result.other_family_mapped = ToCEndpoint(report.otherFamilyMapped);
  result.error_code = report.error.code;
  static_assert(sizeof result.error_reason == sizeof report.error.reason.text);
  std::memcpy(result.error_reason, report.error.reason.text, sizeof result.error_reason);
  result.error_reason[NATPROBE_MAX_TEXT - 1] = '\0';
  result.error_reason_length = report.error.reason.length < NATPROBE_MAX_TEXT
                                   ? report.error.reason.length
                                   : NATPROBE_MAX_TEXT - 1;
  const std::uint16_t unknown = report.unknownRequired.count;
  for (std::uint16_t i = 0; i < unknown && i < NATPROBE_MAX_UNKNOWN_ATTRIBUTES; ++i)
    result.unknown_attributes[i] = report.unknownRequired.types[i];
  result.unknown_attribute_count = unknown;
  static_assert(sizeof result.software == sizeof report.software.text);
  std::memcpy(result.software, report.software.text, sizeof result.software);
  result.software[NATPROBE_MAX_TEXT - 1] = '\0';
  result.software_length =
      report.software.length < NATPROBE_MAX_TEXT ? report.software.length : NATPROBE_MAX_TEXT - 1;
  result.failure = ToCFailure(report.failure);
  if (end != NATPROBE_END_UNREACHABLE && end != NATPROBE_END_NOT_SENT)
    result.failure = natprobe_failure{};
  result.ignored_datagrams = static_cast<std::uint32_t>(report.ignored);
  result.echoed_requests = static_cast<std::uint32_t>(report.echoed);
  result.elapsed_ms = report.elapsedMilliseconds;
}

}  // namespace natprobe

using natprobe::IpEndpoint;

extern "C" {

const char* natprobe_status_text(int status) noexcept {
  switch (status) {
    case NATPROBE_OK:
      return "done";
    case NATPROBE_E_INVALID_ARGUMENT:
      return "a null pointer or a value out of range";
    case NATPROBE_E_STRUCT_SIZE:
      return "a struct_size smaller than the library can use";
    case NATPROBE_E_BUFFER_TOO_SMALL:
      return "the output does not fit in the buffer";
    case NATPROBE_E_BAD_STATE:
      return "a call out of order";
    case NATPROBE_E_NOT_OURS:
      return "the datagram belongs to no request of this session";
    case NATPROBE_E_WRONG_JOB:
      return "the session runs another job";
    case NATPROBE_E_CANCELLED:
      return "cancelled";
    case NATPROBE_E_NO_ANSWER:
      return "the server never answered";
    case NATPROBE_E_UNREACHABLE:
      return "the platform reported the server unreachable";
    case NATPROBE_E_BIND_FAILED:
      return "the local endpoint could not be bound";
    case NATPROBE_E_SOCKET:
      return "a socket could not be opened, waited on or read";
    case NATPROBE_E_SERVER_ERROR:
      return "the server answered, but with an error";
    case NATPROBE_E_UNSUPPORTED:
      return "not offered for this job, family or format";
    default:
      return "unknown status";
  }
}

int natprobe_version(uint32_t* version, const char** text) noexcept {
  if (version == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  *version = NATPROBE_DISCOVERY_VERSION_MAJOR << 16 | NATPROBE_DISCOVERY_VERSION_MINOR << 8 |
             NATPROBE_DISCOVERY_VERSION_PATCH;
  if (text != nullptr) *text = "1.0.0";
  return NATPROBE_OK;
}

int natprobe_endpoint_parse(const char* text, uint16_t default_port,
                            natprobe_endpoint* endpoint) noexcept {
  if (text == nullptr || endpoint == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  const std::size_t length = std::strlen(text);
  if (length == 0 || length >= natprobe::MaxEndpointText) return NATPROBE_E_INVALID_ARGUMENT;
  char address[natprobe::MaxEndpointText];
  std::memcpy(address, text, length + 1);
  const char* port = nullptr;
  const char* literal = address;
  if (address[0] == '[') {
    // "[v6]" or "[v6]:port"
    char* close = std::strchr(address, ']');
    if (close == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
    *close = '\0';
    literal = address + 1;
    if (close[1] == ':') {
      port = close + 2;
    } else if (close[1] != '\0') {
      return NATPROBE_E_INVALID_ARGUMENT;
    }
  } else {
    // One colon: IPv4 and a port; more: an IPv6 literal without one.
    char* colon = std::strchr(address, ':');
    if (colon != nullptr && std::strchr(colon + 1, ':') == nullptr) {
      *colon = '\0';
      port = colon + 1;
    }
  }
  natprobe::IpAddress parsed{};
  if (!natprobe::ParseIpLiteral(literal, parsed)) return NATPROBE_E_INVALID_ARGUMENT;
  // A bracketed IPv4 literal is no form anyone writes.
  if (address[0] == '[' && parsed.family != natprobe::IpFamily::V6)
    return NATPROBE_E_INVALID_ARGUMENT;
  std::uint16_t portValue = default_port;
  if (port != nullptr && !natprobe::ParsePort(port, portValue)) return NATPROBE_E_INVALID_ARGUMENT;
  *endpoint = natprobe::ToCEndpoint(IpEndpoint{parsed, portValue});
  return NATPROBE_OK;
}

int natprobe_endpoint_format(const natprobe_endpoint* endpoint, char* buffer, size_t size,
                             size_t* written) noexcept {
  if (endpoint == nullptr || (buffer == nullptr && size != 0)) return NATPROBE_E_INVALID_ARGUMENT;
  IpEndpoint value{};
  if (!natprobe::ToIpEndpoint(*endpoint, value)) return NATPROBE_E_INVALID_ARGUMENT;
  char text[natprobe::IpEndpointTextSize];
  natprobe::FormatIpEndpoint(value, text);
  const std::size_t length = std::strlen(text);
  if (written != nullptr) *written = length + 1 > size ? length + 1 : length;
  if (length + 1 > size) return NATPROBE_E_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, length + 1);
  return NATPROBE_OK;
}

int natprobe_endpoint_from_sockaddr(const void* sockaddr, size_t length,
                                    natprobe_endpoint* endpoint) noexcept {
  if (sockaddr == nullptr || endpoint == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  IpEndpoint value{};
  if (!natprobe::ReadSocketAddressRecord(sockaddr, length, value))
    return NATPROBE_E_INVALID_ARGUMENT;
  *endpoint = natprobe::ToCEndpoint(value);
  return NATPROBE_OK;
}

int natprobe_endpoint_to_sockaddr(const natprobe_endpoint* endpoint, void* storage, size_t size,
                                  size_t* length) noexcept {
  if (endpoint == nullptr || (storage == nullptr && size != 0)) return NATPROBE_E_INVALID_ARGUMENT;
  IpEndpoint value{};
  if (!natprobe::ToIpEndpoint(*endpoint, value) || value.address.family == natprobe::IpFamily::None)
    return NATPROBE_E_INVALID_ARGUMENT;
  std::size_t needed = 0;
  const bool done = natprobe::WriteSocketAddressRecord(value, storage, size, needed);
  if (length != nullptr) *length = needed;
  return done ? NATPROBE_OK : NATPROBE_E_BUFFER_TOO_SMALL;
}

int natprobe_config_init(natprobe_config* config, uint32_t job) noexcept {
  if (config == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (job != NATPROBE_JOB_MAPPED && job != NATPROBE_JOB_BEHAVIOR && job != NATPROBE_JOB_LIFETIME)
    return NATPROBE_E_INVALID_ARGUMENT;
  std::memset(config, 0, sizeof *config);
  config->struct_size = sizeof *config;
  config->job = job;
  config->format = NATPROBE_FORMAT_MODERN;
  config->host_socket = NATPROBE_SOCKET_NONE;
  return NATPROBE_OK;
}

int natprobe_mapped_result_init(natprobe_mapped_result* result) noexcept {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  std::memset(result, 0, sizeof *result);
  result->struct_size = sizeof *result;
  return NATPROBE_OK;
}

int natprobe_behavior_result_init(natprobe_behavior_result* result) noexcept {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  std::memset(result, 0, sizeof *result);
  result->struct_size = sizeof *result;
  result->lifetime.struct_size = sizeof result->lifetime;
  return NATPROBE_OK;
}

int natprobe_lifetime_result_init(natprobe_lifetime_result* result) noexcept {
  if (result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  std::memset(result, 0, sizeof *result);
  result->struct_size = sizeof *result;
  return NATPROBE_OK;
}

int natprobe_cancel_init(natprobe_cancel* cancel) noexcept {
  if (cancel == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  cancel->opaque[0] = natprobe::CancelMagic;
  std::atomic_ref<std::uint64_t>(cancel->opaque[1]).store(0, std::memory_order_release);
  return NATPROBE_OK;
}

int natprobe_cancel_trigger(natprobe_cancel* cancel) noexcept {
  if (cancel == nullptr || cancel->opaque[0] != natprobe::CancelMagic)
    return NATPROBE_E_INVALID_ARGUMENT;
  std::atomic_ref<std::uint64_t>(cancel->opaque[1]).store(1, std::memory_order_release);
  return NATPROBE_OK;
}

}  // extern "C"

namespace natprobe {

bool CancelTriggered(natprobe_cancel* cancel) {
  if (cancel == nullptr) return false;
  return std::atomic_ref<std::uint64_t>(cancel->opaque[1]).load(std::memory_order_acquire) != 0;
}

}  // namespace natprobe
