// The socket layer's platform calls on POSIX systems (Linux): BSD sockets, the
// error queue, poll and getrandom. The shared rules are in socket_layer_common.cpp.
#include <fcntl.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/socket_platform.h"

namespace natprobe {
namespace {

std::atomic<bool> socketLayerStarted{false};

int Descriptor(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

namespace platform {

SocketHandle OpenDatagramSocket(int family) {
  const int descriptor = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  return descriptor < 0 ? NoSocket : descriptor;
}

bool SetIpv6Only(SocketHandle socket) {
  const int on = 1;
  return ::setsockopt(Descriptor(socket), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
}

bool BindAddress(SocketHandle socket, const sockaddr* address, AddressLength length) {
  return ::bind(Descriptor(socket), address, length) == 0;
}

long SendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
               const sockaddr* address, AddressLength addressLength, int& error) {
  // MSG_NOSIGNAL: a host's connected socket must not raise SIGPIPE in its process.
  const ssize_t sent = address == nullptr ? ::send(Descriptor(socket), bytes, length, MSG_NOSIGNAL)
                                          : ::sendto(Descriptor(socket), bytes, length,
                                                     MSG_NOSIGNAL, address, addressLength);
  error = sent < 0 ? errno : 0;
  return static_cast<long>(sent);
}

long ReceiveBytes(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity,
                  sockaddr_storage& from, AddressLength& fromLength, int& error) {
  // recvmsg rather than recvfrom, for msg_flags: a datagram longer than the
  // buffer arrives cut to it with nothing else to tell, and its first bytes
  // could read as a whole message. It is reported as EMSGSIZE, as Winsock
  // reports it (WSAEMSGSIZE); the datagram is consumed either way.
  iovec data{bytes, capacity};
  msghdr message{};
  message.msg_name = &from;
  message.msg_namelen = fromLength;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  const ssize_t count = ::recvmsg(Descriptor(socket), &message, 0);
  if (count < 0) {
    error = errno;
    return -1;
  }
  fromLength = message.msg_namelen;
  if ((message.msg_flags & MSG_TRUNC) != 0) {
    error = EMSGSIZE;
    return -1;
  }
  error = 0;
  return static_cast<long>(count);
}

bool ReadBoundAddress(SocketHandle socket, sockaddr_storage& bound, AddressLength& length) {
  return ::getsockname(Descriptor(socket), reinterpret_cast<sockaddr*>(&bound), &length) == 0;
}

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
    default:
      return NetOutcome::OtherError;
  }
}

namespace {

// The outcome of one ICMP or ICMPv6 report by its type and code; the kernel's
// errno for it (ee_errno) decides the rest.
NetOutcome ClassifyIcmp(const sock_extended_err& report) {
  constexpr std::uint8_t Icmp4Unreachable = 3;  // RFC 792
  constexpr std::uint8_t Icmp6Unreachable = 1;  // RFC 4443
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
                     sockaddr_storage& offender, AddressLength& offenderLength) {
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
  if (::recvmsg(Descriptor(socket), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
  offenderLength = message.msg_namelen;
  outcome = NetOutcome::OtherError;
  error = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    const bool v4 = header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_RECVERR;
    const bool v6 = header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_RECVERR;
    if (!v4 && !v6) continue;
    sock_extended_err report{};
    std::memcpy(&report, CMSG_DATA(header), sizeof report);
    outcome = ClassifyIcmp(report);
    error = static_cast<int>(report.ee_errno);
    break;
  }
  return true;
}

bool SetSharedPort(SocketHandle socket) {
  const int on = 1;
  return ::setsockopt(Descriptor(socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
}

int ReceiveBatch(SocketHandle socket, std::uint8_t* const* buffers, std::size_t capacity,
                 std::size_t* counts, bool* truncated, sockaddr_storage* from,
                 AddressLength* fromLengths, int count) {
  if (count < 1 || count > MaxDatagramBatch) return -1;
  mmsghdr messages[MaxDatagramBatch];
  iovec data[MaxDatagramBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    data[i] = iovec{buffers[i], capacity};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = fromLengths[i];
    messages[i].msg_hdr.msg_iov = &data[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int received = 0;
  do {
    // MSG_DONTWAIT: take what is queued and return, so the loop goes back to its
    // wait (and the stop flag) rather than blocking for a full batch.
    received = ::recvmmsg(Descriptor(socket), messages, static_cast<unsigned>(count), MSG_DONTWAIT,
                          nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  for (int i = 0; i < received; ++i) {
    counts[i] = messages[i].msg_len;
    // Cut to the buffer: msg_len is then the buffer's size, not the datagram's.
    truncated[i] = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    fromLengths[i] = messages[i].msg_hdr.msg_namelen;
  }
  return received;
}

int SendBatch(SocketHandle socket, const std::uint8_t* const* bytes, const std::size_t* lengths,
              const sockaddr_storage* to, const AddressLength* toLengths, int count) {
  if (count < 1 || count > MaxDatagramBatch) return 0;
  mmsghdr messages[MaxDatagramBatch];
  iovec data[MaxDatagramBatch];
  std::memset(messages, 0, sizeof(mmsghdr) * static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // sendmmsg does not write through the records; the casts only drop const.
    data[i] = iovec{const_cast<std::uint8_t*>(bytes[i]), lengths[i]};
    messages[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to[i]);
    messages[i].msg_hdr.msg_namelen = toLengths[i];
    messages[i].msg_hdr.msg_iov = &data[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int whole = 0;
  int next = 0;
  while (next < count) {
    const int sent = ::sendmmsg(Descriptor(socket), messages + next,
                                static_cast<unsigned>(count - next), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      // sendmmsg reports an error only when the first datagram of the call
      // failed: drop that one and go on with the rest.
      ++next;
      continue;
    }
    for (int i = next; i < next + sent; ++i) {
      if (messages[i].msg_len == lengths[i]) ++whole;
    }
    next += sent;
  }
  return whole;
}

}  // namespace platform

void EnsureSocketLayer() {
  // POSIX sockets need no start-up: only the flag remains.
  socketLayerStarted.store(true, std::memory_order_relaxed);
}

bool EnableErrorReports(SocketHandle socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (socket == NoSocket ||
      ::getsockname(Descriptor(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return false;
  const int on = 1;
  if (bound.ss_family == AF_INET)
    return ::setsockopt(Descriptor(socket), IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
  if (bound.ss_family == AF_INET6)
    return ::setsockopt(Descriptor(socket), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0;
  return false;
}

int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds) {
  // poll rather than select: select writes out of bounds for a descriptor at or
  // above FD_SETSIZE, which a busy host process can easily hold.
  if (count < 1 || count > MaxWaitSockets) return -1;
  pollfd entries[MaxWaitSockets] = {};
  for (int i = 0; i < count; ++i) {
    entries[i].fd = Descriptor(sockets[i]);
    entries[i].events = POLLIN;
  }
  // Round up, so that a wait never ends before its time-out.
  const auto timeoutMilliseconds = static_cast<int>((timeoutMicroseconds + 999u) / 1000u);
  int ready = 0;
  do {
    ready = ::poll(entries, static_cast<nfds_t>(count), timeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  int readableCount = 0;
  for (int i = 0; i < count; ++i) {
    // An error condition (such as an ICMP port unreachable queued on the socket)
    // also counts as readable: the receive then fails and is skipped, or
    // ReceiveWithReport reads it.
    readable[i] = (entries[i].revents & (POLLIN | POLLERR)) != 0;
    if (entries[i].revents & POLLNVAL) return -1;
    readableCount += readable[i] ? 1 : 0;
  }
  return readableCount;
}

void CloseSocket(SocketHandle socket) {
  if (socket != NoSocket) ::close(Descriptor(socket));
}

namespace {

// Reads length bytes from /dev/urandom, for systems where getrandom is missing
// (old kernels) or filtered out (some sandboxes).
bool ReadDevUrandom(unsigned char* at, std::size_t length) {
  const int descriptor = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  while (length > 0) {
    const ssize_t got = ::read(descriptor, at, length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  ::close(descriptor);
  return length == 0;
}

}  // namespace

bool FillSecureRandom(void* bytes, std::size_t length) {
  auto* at = static_cast<unsigned char*>(bytes);
  while (length > 0) {
    const ssize_t got = ::getrandom(at, length, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == ENOSYS || errno == EPERM)) return ReadDevUrandom(at, length);
    if (got <= 0) return false;
    at += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int StandardErrorColumns() {
  winsize size{};
  // Fails (ENOTTY) when standard error is a file or a pipe.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace natprobe
