// UDP sockets on Linux: BSD sockets for the single datagram, recvmmsg and
// sendmmsg for the reflector's batches. The shared rules are in
// socket_layer_common.cpp.
#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/socket_platform.h"

namespace natprobe {
namespace platform {

SocketHandle OpenDatagramSocket(int family) {
  const int descriptor = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  return descriptor < 0 ? NoSocket : descriptor;
}

bool SetIpv6Only(SocketHandle socket) {
  const int on = 1;
  return ::setsockopt(Native(socket), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
}

bool BindAddress(SocketHandle socket, const sockaddr* address, AddressLength length) {
  return ::bind(Native(socket), address, length) == 0;
}

long SendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
               const sockaddr* address, AddressLength addressLength, int& error) {
  // MSG_NOSIGNAL: a host's connected socket must not raise SIGPIPE in its process.
  const ssize_t sent = address == nullptr ? ::send(Native(socket), bytes, length, MSG_NOSIGNAL)
                                          : ::sendto(Native(socket), bytes, length, MSG_NOSIGNAL,
                                                     address, addressLength);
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
  const ssize_t count = ::recvmsg(Native(socket), &message, 0);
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
  return ::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&bound), &length) == 0;
}

bool SetMulticastOptionsV4(SocketHandle socket, const in_addr& interfaceAddress, int hops) {
  // Linux takes the TTL as an int (or one byte); the interface as an in_addr.
  return ::setsockopt(Native(socket), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress,
                      sizeof interfaceAddress) == 0 &&
         ::setsockopt(Native(socket), IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) == 0;
}

bool SetSharedPort(SocketHandle socket) {
  const int on = 1;
  return ::setsockopt(Native(socket), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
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
    received =
        ::recvmmsg(Native(socket), messages, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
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
    const int sent = ::sendmmsg(Native(socket), messages + next,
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

void CloseSocket(SocketHandle socket) {
  if (socket != NoSocket) ::close(platform::Native(socket));
}

bool SetUnicastHopLimit(SocketHandle socket, int hops) {
  // The option follows the socket's family: IP_TTL would not apply to what an
  // IPv6 socket sends, IPV6_UNICAST_HOPS not to an IPv4 one.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (socket == NoSocket || hops < 1 || hops > 255 ||
      !platform::ReadBoundAddress(socket, bound, length))
    return false;
  if (bound.ss_family == AF_INET)
    return ::setsockopt(platform::Native(socket), IPPROTO_IP, IP_TTL, &hops, sizeof hops) == 0;
  if (bound.ss_family == AF_INET6)
    return ::setsockopt(platform::Native(socket), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops,
                        sizeof hops) == 0;
  return false;
}

// A classic BPF program run on each datagram for the reuseport group: it sees
// the UDP payload, so the source address is read relative to the network
// header (SKF_NET_OFF). Its result is the index of the group's socket, which
// the kernel keeps in the order the sockets joined (a socket that leaves is
// replaced by the group's last one, so the order holds only while none closes:
// the reflector closes its sockets only to stop). A result the group has no
// socket for falls back to the kernel's own hash.
bool SteerSharedPortBySource(SocketHandle socket, IpFamily family, int groupSize) {
  if (socket == NoSocket || groupSize < 1) return false;
  const auto size = static_cast<std::uint32_t>(groupSize);
  constexpr std::uint32_t Ipv4Source = 12;  // the offset of the source in each header
  constexpr std::uint32_t Ipv6Source = 8;
  const auto at = [](std::uint32_t offset) {
    return static_cast<std::uint32_t>(SKF_NET_OFF) + offset;
  };
  sock_filter ipv4[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at(Ipv4Source)),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, size),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  // The /64: the first two words of the source, one folded into the other.
  sock_filter ipv6[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at(Ipv6Source)),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at(Ipv6Source + 4)),
      BPF_STMT(BPF_ALU | BPF_XOR | BPF_X, 0),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, size),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog program{};
  if (family == IpFamily::V4) {
    program = sock_fprog{static_cast<unsigned short>(sizeof ipv4 / sizeof ipv4[0]), ipv4};
  } else if (family == IpFamily::V6) {
    program = sock_fprog{static_cast<unsigned short>(sizeof ipv6 / sizeof ipv6[0]), ipv6};
  } else {
    return false;
  }
  return ::setsockopt(platform::Native(socket), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program,
                      sizeof program) == 0;
}

}  // namespace natprobe
