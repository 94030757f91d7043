// The errors ICMP brings back to a UDP socket, on Linux: errno classified, and
// the socket's error queue (IP_RECVERR, MSG_ERRQUEUE) read with the destination
// each error concerns.
// <linux/errqueue.h> uses struct timespec without declaring it.
#include <time.h>
//
#include <linux/errqueue.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/socket_platform.h"

namespace natprobe {
namespace platform {

NetOutcome ClassifyError(int error) {
  switch (error) {
    case ECONNREFUSED:
      return NetOutcome::PortUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return NetOutcome::HostUnreachable;
    case ENETUNREACH:
    case ENETDOWN:
      return NetOutcome::NetworkUnreachable;
    case EACCES:
    case EPERM:
      return NetOutcome::Prohibited;
    case EMSGSIZE:
      return NetOutcome::Truncated;
    default:
      return NetOutcome::OtherError;
  }
}

namespace {

// The outcome of one ICMP or ICMPv6 report by its type and code; the kernel's
// errno for it (ee_errno) decides the rest.
NetOutcome ClassifyIcmp(const sock_extended_err& report) {
  constexpr std::uint8_t Icmp4Unreachable = 3;    // RFC 792
  constexpr std::uint8_t Icmp4TimeExceeded = 11;  // RFC 792, code 0: TTL exceeded in transit
  constexpr std::uint8_t Icmp6Unreachable = 1;    // RFC 4443
  constexpr std::uint8_t Icmp6TimeExceeded = 3;   // RFC 4443, code 0: hop limit exceeded
  // Code 1 of both (the fragments of a datagram not reassembled in time) says
  // nothing of the path: it falls through to the kernel's errno below.
  if (report.ee_code == 0 &&
      ((report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == Icmp4TimeExceeded) ||
       (report.ee_origin == SO_EE_ORIGIN_ICMP6 && report.ee_type == Icmp6TimeExceeded)))
    return NetOutcome::TimeExceeded;
  if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == Icmp4Unreachable) {
    switch (report.ee_code) {
      case 0:   // net unreachable
      case 6:   // destination network unknown
      case 11:  // network unreachable for type of service
        return NetOutcome::NetworkUnreachable;
      case 1:   // host unreachable
      case 7:   // destination host unknown
      case 12:  // host unreachable for type of service
        return NetOutcome::HostUnreachable;
      case 3:
        return NetOutcome::PortUnreachable;
      case 9:   // network administratively prohibited
      case 10:  // host administratively prohibited
      case 13:  // communication administratively prohibited
        return NetOutcome::Prohibited;
      default:
        break;
    }
  }
  if (report.ee_origin == SO_EE_ORIGIN_ICMP6 && report.ee_type == Icmp6Unreachable) {
    switch (report.ee_code) {
      case 0:  // no route to destination
        return NetOutcome::NetworkUnreachable;
      case 1:  // administratively prohibited
      case 5:  // source address failed ingress/egress policy
      case 6:  // reject route to destination
        return NetOutcome::Prohibited;
      case 3:  // address unreachable
        return NetOutcome::HostUnreachable;
      case 4:
        return NetOutcome::PortUnreachable;
      default:
        break;
    }
  }
  return ClassifyError(static_cast<int>(report.ee_errno));
}

}  // namespace

bool TakeQueuedError(SocketHandle socket, NetOutcome& outcome, int& error,
                     sockaddr_storage& offender, AddressLength& offenderLength,
                     sockaddr_storage& reporter, AddressLength& reporterLength) {
  // With IP_RECVERR each ICMP error comes with a copy of the offending
  // datagram's header: msg_name is then the destination that datagram went to,
  // and the control message holds the error. Reading it here dequeues it (and
  // clears the socket's pending error), so the next wait does not see it again.
  std::uint8_t payload[64];
  alignas(cmsghdr) std::uint8_t control[512];
  iovec data{payload, sizeof payload};
  msghdr message{};
  message.msg_name = &offender;
  message.msg_namelen = offenderLength;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (::recvmsg(Native(socket), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  offenderLength = message.msg_namelen;
  outcome = NetOutcome::OtherError;
  error = 0;
  const AddressLength reporterCapacity = reporterLength;
  reporterLength = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    const bool v4 = header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR;
    const bool v6 = header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    // The report, then the address of the host that sent it (SO_EE_OFFENDER:
    // a socket-address record of family AF_UNSPEC for a local error). Both are
    // read only as far as the control message reaches.
    const std::size_t dataLength = header->cmsg_len - CMSG_LEN(0);
    if (dataLength < sizeof(sock_extended_err)) break;
    sock_extended_err report{};
    std::memcpy(&report, CMSG_DATA(header), sizeof report);
    outcome = ClassifyIcmp(report);
    error = static_cast<int>(report.ee_errno);
    const std::size_t senderLength =
        std::min(dataLength - sizeof report, static_cast<std::size_t>(reporterCapacity));
    std::memcpy(&reporter, CMSG_DATA(header) + sizeof report, senderLength);
    reporterLength = static_cast<AddressLength>(senderLength);
    break;
  }
  return true;
}

}  // namespace platform

bool TimeExceededReportsSupported() { return true; }

bool EnableErrorReports(SocketHandle socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (socket == NoSocket ||
      ::getsockname(platform::Native(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return false;
  const int on = 1;
  if (bound.ss_family == AF_INET)
    return ::setsockopt(platform::Native(socket), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
  if (bound.ss_family == AF_INET6)
    return ::setsockopt(platform::Native(socket), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
  return false;
}

}  // namespace natprobe
