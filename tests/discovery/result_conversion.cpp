#include "result_conversion.h"

#include <algorithm>
#include <cstring>

namespace natprobe {
namespace {

natprobe_endpoint Public(const IpEndpoint& endpoint) {
  natprobe_endpoint out{};
  if (endpoint.address.family == IpFamily::None) return out;
  out.family =
      endpoint.address.family == IpFamily::V4 ? NATPROBE_FAMILY_IPV4 : NATPROBE_FAMILY_IPV6;
  std::memcpy(out.address, endpoint.address.bytes, sizeof out.address);
  out.port = endpoint.port;
  return out;
}

void CopyText(char (&out)[NATPROBE_MAX_TEXT], const ModernText& text) {
  std::memcpy(out, text.text, text.length);
  out[text.length] = '\0';
}

natprobe_failure Public(const TransactionFailure& failure) {
  natprobe_failure out{};
  switch (failure.outcome) {
    case NetOutcome::PortUnreachable:
      out.kind = NATPROBE_FAILURE_PORT_UNREACHABLE;
      break;
    case NetOutcome::HostUnreachable:
      out.kind = NATPROBE_FAILURE_HOST_UNREACHABLE;
      break;
    case NetOutcome::NetworkUnreachable:
      out.kind = NATPROBE_FAILURE_NETWORK_UNREACHABLE;
      break;
    case NetOutcome::Prohibited:
      out.kind = NATPROBE_FAILURE_PROHIBITED;
      break;
    case NetOutcome::Ok:
      out.kind = NATPROBE_FAILURE_NONE;
      break;
    default:
      out.kind = NATPROBE_FAILURE_OTHER;
      break;
  }
  out.peer = Public(failure.peer);
  out.platform_error = failure.platformError;
  out.on_send = failure.onSend ? 1 : 0;
  return out;
}

std::uint32_t PublicEnd(TransactionEnd end) {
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
      break;
  }
  return NATPROBE_END_LOCAL_FAILURE;
}

}  // namespace

natprobe_mapped_result ToPublicResult(const reference::MappedRun& run) {
  const BindingTransactionReport& report = run.report;
  natprobe_mapped_result out{};
  out.struct_size = sizeof out;
  out.end = PublicEnd(report.end);
  out.format = run.format == MessageFormat::Modern     ? NATPROBE_FORMAT_MODERN
               : run.format == MessageFormat::Extended ? NATPROBE_FORMAT_EXTENDED
                                                       : NATPROBE_FORMAT_CLASSIC;
  out.server = Public(run.server);
  if (run.localGiven) out.requested_local = Public(run.requestedLocal);
  out.local = Public(report.local);
  out.requests_sent = static_cast<std::uint32_t>(report.requestsSent);
  out.answered_from = Public(report.answeredFrom);
  out.mapped = Public(report.mapped);
  out.mapped_from = report.mappedSource == MappedSource::XorMappedAddress
                        ? NATPROBE_MAPPED_FROM_XOR_MAPPED_ADDRESS
                    : report.mappedSource == MappedSource::MappedAddress
                        ? NATPROBE_MAPPED_FROM_MAPPED_ADDRESS
                        : NATPROBE_MAPPED_FROM_NONE;
  out.other_family_mapped = Public(report.otherFamilyMapped);
  out.error_code = report.error.code;
  CopyText(out.error_reason, report.error.reason);
  out.unknown_attribute_count = report.unknownRequired.count;
  std::copy_n(report.unknownRequired.types, report.unknownRequired.count, out.unknown_attributes);
  CopyText(out.software, report.software);
  out.failure = Public(report.failure);
  out.ignored_datagrams = static_cast<std::uint32_t>(report.ignored);
  out.echoed_requests = static_cast<std::uint32_t>(report.echoed);
  out.elapsed_ms = report.elapsedMilliseconds;
  return out;
}

natprobe_behavior_result ToPublicResult(const BehaviorReport& report, const BehaviorRunEnd& end) {
  natprobe_behavior_result out{};
  out.struct_size = sizeof out;
  out.end = end.bindFailed         ? NATPROBE_END_BIND_FAILED
            : end.unreachable      ? NATPROBE_END_UNREACHABLE
            : report.localFailed   ? NATPROBE_END_LOCAL_FAILURE
            : report.budgetReached ? NATPROBE_END_BUDGET
            : !report.udpAnswered  ? NATPROBE_END_NO_ANSWER
                                   : NATPROBE_END_COMPLETED;
  out.server = Public(report.server);
  out.mapping_local = Public(report.mappingLocal);
  out.filtering_local = Public(report.filteringLocal);
  out.other_address = Public(report.otherAddress);
  out.other_address_from = static_cast<std::uint32_t>(report.otherSource);
  out.server_limit = static_cast<std::uint32_t>(report.support);
  for (int i = 0; i < BehaviorTestCount; ++i) {
    const BehaviorTestRecord& test = report.tests[i];
    natprobe_test_record& record = out.tests[i];
    record.state = static_cast<std::uint32_t>(test.state);
    record.destination = Public(test.destination);
    record.requests_sent = static_cast<std::uint32_t>(test.requestsSent);
    record.answered_from = Public(test.answeredFrom);
    record.mapped = Public(test.mapped);
    record.round_trip_us = test.roundTripMicros;
    record.decided_at_ms = test.decidedAtMillis;
    record.server_limit = static_cast<std::uint32_t>(test.limit);
    record.error_code = test.errorCode;
  }
  out.round_trip_us = report.roundTripMicros;
  out.udp_answered = report.udpAnswered ? 1 : 0;
  out.nat_present = static_cast<std::uint32_t>(report.natPresent);
  out.mapping = static_cast<std::uint32_t>(report.mapping);
  out.filtering = static_cast<std::uint32_t>(report.filtering);
  out.hairpinning = static_cast<std::uint32_t>(report.hairpinning);
  out.port_preservation = static_cast<std::uint32_t>(report.portPreservation);
  for (int i = 0; i < report.publicEndpointCount; ++i)
    out.public_endpoints[i] = Public(report.publicEndpoints[i]);
  out.public_endpoint_count = static_cast<std::uint32_t>(report.publicEndpointCount);
  out.classic_type = static_cast<std::uint32_t>(report.classicType);
  out.lifetime_asked = report.lifetimeAsked ? 1 : 0;
  const LifetimeReport& life = report.lifetime;
  out.lifetime.struct_size = sizeof out.lifetime;
  out.lifetime.measured = life.measured ? 1 : 0;
  out.lifetime.alive_ms = life.aliveMillis;
  out.lifetime.dead_ms = life.deadMillis;
  out.lifetime.server_limit = static_cast<std::uint32_t>(life.limit);
  out.lifetime.response_port_ignored = life.responsePortIgnored ? 1 : 0;
  out.lifetime.probes = static_cast<std::uint32_t>(life.probes);
  out.lifetime.elapsed_ms = life.elapsedMillis;
  out.lifetime.budget_reached = life.budgetReached ? 1 : 0;
  out.failure = Public(end.failure);
  out.elapsed_ms = report.elapsedMillis;
  out.budget_ms = report.budgetMillis;
  out.stray_datagrams = static_cast<std::uint32_t>(report.strayDatagrams);
  out.origin_mismatches = static_cast<std::uint32_t>(report.originMismatches);
  out.echoed_requests = static_cast<std::uint32_t>(report.echoedRequests);
  return out;
}

}  // namespace natprobe
