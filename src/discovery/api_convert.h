// The discovery library's C boundary, inside: conversions between the C
// structs of natprobe_discovery.h and the engines' types, and the checks every
// export makes on what the caller passes. Nothing here allocates or throws.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/behavior_machine.h"
#include "client/binding_transaction.h"
#include "natprobe_discovery.h"
#include "net/ip_endpoint.h"

namespace natprobe {

// A struct the caller passes is usable when it says it is at least as long as
// this library's version of it: every field of version 1.0 is read or written.
template <class Struct>
bool StructSizeFits(const Struct& value) {
  return value.struct_size >= sizeof(Struct);
}

// The config has grown since 1.0: a caller built then passes this struct_size,
// and the fields after it are not in its memory at all.
inline constexpr std::size_t ConfigSizeOfVersion1 = offsetof(natprobe_config, skip_hairpin);

inline bool StructSizeFits(const natprobe_config& value) {
  return value.struct_size >= ConfigSizeOfVersion1;
}

// The caller's config as this library's: its first struct_size bytes, every
// later field 0 (its default), so that nothing past the caller's struct is read.
inline natprobe_config ReadConfig(const natprobe_config& from) {
  natprobe_config to{};
  std::memcpy(&to, &from, std::min<std::size_t>(from.struct_size, sizeof to));
  to.struct_size = sizeof to;
  return to;
}

inline bool ToIpEndpoint(const natprobe_endpoint& from, IpEndpoint& to) {
  to = IpEndpoint{};
  switch (from.family) {
    case NATPROBE_FAMILY_NONE:
      return true;
    case NATPROBE_FAMILY_IPV4:
      to.address.family = IpFamily::V4;
      std::memcpy(to.address.bytes, from.address, Ipv4AddressSize);
      break;
    case NATPROBE_FAMILY_IPV6:
      to.address.family = IpFamily::V6;
      std::memcpy(to.address.bytes, from.address, Ipv6AddressSize);
      break;
    default:
      return false;
  }
  to.port = from.port;
  return true;
}

inline natprobe_endpoint ToCEndpoint(const IpEndpoint& from) {
  natprobe_endpoint to{};
  switch (from.address.family) {
    case IpFamily::V4:
      to.family = NATPROBE_FAMILY_IPV4;
      std::memcpy(to.address, from.address.bytes, Ipv4AddressSize);
      break;
    case IpFamily::V6:
      to.family = NATPROBE_FAMILY_IPV6;
      std::memcpy(to.address, from.address.bytes, Ipv6AddressSize);
      break;
    case IpFamily::None:
      return to;
  }
  to.port = from.port;
  return to;
}

inline std::uint32_t FailureKindOf(NetOutcome outcome) {
  switch (outcome) {
    case NetOutcome::Ok:
      return NATPROBE_FAILURE_NONE;
    case NetOutcome::PortUnreachable:
      return NATPROBE_FAILURE_PORT_UNREACHABLE;
    case NetOutcome::HostUnreachable:
    case NetOutcome::TimeExceeded:  // the kernel's errno for it: host unreachable
      return NATPROBE_FAILURE_HOST_UNREACHABLE;
    case NetOutcome::NetworkUnreachable:
      return NATPROBE_FAILURE_NETWORK_UNREACHABLE;
    case NetOutcome::Prohibited:
      return NATPROBE_FAILURE_PROHIBITED;
    case NetOutcome::Truncated:
    case NetOutcome::OtherError:
      break;
  }
  return NATPROBE_FAILURE_OTHER;
}

inline natprobe_failure ToCFailure(const TransactionFailure& from) {
  natprobe_failure to{};
  to.kind = FailureKindOf(from.outcome);
  to.peer = ToCEndpoint(from.peer);
  to.platform_error = from.platformError;
  to.on_send = from.onSend ? 1u : 0u;
  return to;
}

// The status a blocking call returns for how its job ended.
inline int StatusOfEnd(std::uint32_t end) {
  switch (end) {
    case NATPROBE_END_COMPLETED:
    case NATPROBE_END_BUDGET:
      return NATPROBE_OK;
    case NATPROBE_END_NO_ANSWER:
      return NATPROBE_E_NO_ANSWER;
    case NATPROBE_END_UNREACHABLE:
      return NATPROBE_E_UNREACHABLE;
    case NATPROBE_END_BIND_FAILED:
      return NATPROBE_E_BIND_FAILED;
    case NATPROBE_END_CANCELLED:
      return NATPROBE_E_CANCELLED;
    case NATPROBE_END_ERROR_RESPONSE:
    case NATPROBE_END_UNUSABLE_ANSWER:
      return NATPROBE_E_SERVER_ERROR;
    case NATPROBE_END_NOT_SENT:
    case NATPROBE_END_LOCAL_FAILURE:
    default:
      return NATPROBE_E_SOCKET;
  }
}

// The results, from the engines' reports. end is the session's or the blocking
// call's verdict; the rest is copied field by field.
void FillBehaviorResult(const BehaviorReport& report, std::uint32_t end,
                        natprobe_behavior_result& result);
void FillLifetimeResult(const LifetimeReport& report, std::uint32_t end,
                        natprobe_lifetime_result& result);
void FillMappedResult(const BindingTransactionReport& report, std::uint32_t end,
                      std::uint32_t format, const IpEndpoint& server,
                      const IpEndpoint& requestedLocal, natprobe_mapped_result& result);

// How a transaction ended, in the public result's words.
std::uint32_t EndOfTransaction(TransactionEnd end);

// The status a lifetime result gives: OK only when measured.
int LifetimeStatusOf(const natprobe_lifetime_result& result);

// Whether another thread triggered the handle (null: never).
bool CancelTriggered(natprobe_cancel* cancel);

}  // namespace natprobe
