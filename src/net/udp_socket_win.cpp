// UDP sockets on Windows: Winsock 2.2, one datagram per call (Winsock has no
// batched receive or send). The shared rules are in socket_layer_common.cpp.
#include <climits>

#include "net/socket_platform.h"

namespace natprobe {
namespace {

// INVALID_SOCKET maps onto NoSocket (see platform::Native).
SocketHandle Handle(SOCKET socket) { return static_cast<SocketHandle>(socket); }

}  // namespace

namespace platform {

SocketHandle OpenDatagramSocket(int family) {
  // Fails with WSANOTINITIALISED when nobody started Winsock: the result is then
  // simply NoSocket.
  const SOCKET native = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  // No SIO_UDP_CONNRESET here, on purpose: the socket is handed over exactly as
  // created. After an ICMP port unreachable, Windows makes the socket readable and
  // the next recvfrom fails with WSAECONNRESET. The wait therefore still succeeds,
  // and the failed receive costs the caller one skipped datagram, which is what
  // the probe and the query do with any failed receive; ReceiveWithReport reads
  // it as a port unreachable.
  return native == INVALID_SOCKET ? NoSocket : Handle(native);
}

bool SetIpv6Only(SocketHandle socket) {
  const DWORD on = 1;
  return ::setsockopt(Native(socket), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on),
                      sizeof on) != SOCKET_ERROR;
}

bool BindAddress(SocketHandle socket, const sockaddr* address, AddressLength length) {
  return ::bind(Native(socket), address, length) != SOCKET_ERROR;
}

long SendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
               const sockaddr* address, AddressLength addressLength, int& error) {
  if (length > static_cast<std::size_t>(INT_MAX)) {
    error = WSAEMSGSIZE;
    return -1;
  }
  const auto data = reinterpret_cast<const char*>(bytes);
  const int size = static_cast<int>(length);
  const int sent = address == nullptr
                       ? ::send(Native(socket), data, size, 0)
                       : ::sendto(Native(socket), data, size, 0, address, addressLength);
  error = sent == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  return sent == SOCKET_ERROR ? -1 : static_cast<long>(sent);
}

long ReceiveBytes(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity,
                  sockaddr_storage& from, AddressLength& fromLength, int& error) {
  // A datagram longer than the buffer fails with WSAEMSGSIZE (the buffer then
  // holds its first bytes, which must not be read as a whole message), and an
  // earlier ICMP port unreachable with WSAECONNRESET; both are a failed receive.
  const int count =
      ::recvfrom(Native(socket), reinterpret_cast<char*>(bytes), static_cast<int>(capacity), 0,
                 reinterpret_cast<sockaddr*>(&from), &fromLength);
  error = count == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  return count == SOCKET_ERROR ? -1 : static_cast<long>(count);
}

bool ReadBoundAddress(SocketHandle socket, sockaddr_storage& bound, AddressLength& length) {
  return ::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&bound), &length) !=
         SOCKET_ERROR;
}

bool SetMulticastOptionsV4(SocketHandle socket, const in_addr& interfaceAddress, int hops) {
  // Winsock takes both as a DWORD; the interface in network order, which the
  // in_addr already holds.
  const DWORD ttl = static_cast<DWORD>(hops);
  return ::setsockopt(Native(socket), IPPROTO_IP, IP_MULTICAST_IF,
                      reinterpret_cast<const char*>(&interfaceAddress),
                      sizeof interfaceAddress) != SOCKET_ERROR &&
         ::setsockopt(Native(socket), IPPROTO_IP, IP_MULTICAST_TTL,
                      reinterpret_cast<const char*>(&ttl), sizeof ttl) != SOCKET_ERROR;
}

bool SetSharedPort(SocketHandle) {
  // SO_REUSEADDR on Windows lets a second socket take a port over rather than
  // share its datagrams, and nothing else balances them: no shared ports here.
  return false;
}

int ReceiveBatch(SocketHandle socket, std::uint8_t* const* buffers, std::size_t capacity,
                 std::size_t* counts, bool* truncated, sockaddr_storage* from,
                 AddressLength* fromLengths, int count) {
  // Winsock has no batched receive: one datagram per call, which WaitReadable
  // has said is there.
  if (count < 1) return -1;
  int error = 0;
  const long received = ReceiveBytes(socket, buffers[0], capacity, from[0], fromLengths[0], error);
  // WSAEMSGSIZE consumed a datagram that was longer than the buffer: it is
  // reported as received and cut, so that the caller drops it as such rather
  // than as a failed receive.
  if (received < 0 && error == WSAEMSGSIZE) {
    counts[0] = capacity;
    truncated[0] = true;
    return 1;
  }
  if (received < 0) return -1;
  counts[0] = static_cast<std::size_t>(received);
  truncated[0] = false;
  return 1;
}

int SendBatch(SocketHandle socket, const std::uint8_t* const* bytes, const std::size_t* lengths,
              const sockaddr_storage* to, const AddressLength* toLengths, int count) {
  int whole = 0;
  for (int i = 0; i < count; ++i) {
    int error = 0;
    const long sent = SendBytes(socket, bytes[i], lengths[i],
                                reinterpret_cast<const sockaddr*>(&to[i]), toLengths[i], error);
    if (sent >= 0 && static_cast<std::size_t>(sent) == lengths[i]) ++whole;
  }
  return whole;
}

}  // namespace platform

void CloseSocket(SocketHandle socket) {
  if (socket != NoSocket) ::closesocket(platform::Native(socket));
}

bool SetUnicastHopLimit(SocketHandle socket, int hops) {
  // The option follows the socket's family (a bound socket: Winsock's
  // getsockname refuses an unbound one).
  sockaddr_storage bound{};
  platform::AddressLength length = sizeof bound;
  if (socket == NoSocket || hops < 1 || hops > 255 ||
      !platform::ReadBoundAddress(socket, bound, length))
    return false;
  const DWORD value = static_cast<DWORD>(hops);
  const auto option = reinterpret_cast<const char*>(&value);
  if (bound.ss_family == AF_INET)
    return ::setsockopt(platform::Native(socket), IPPROTO_IP, IP_TTL, option, sizeof value) !=
           SOCKET_ERROR;
  if (bound.ss_family == AF_INET6)
    return ::setsockopt(platform::Native(socket), IPPROTO_IPV6, IPV6_UNICAST_HOPS, option,
                        sizeof value) != SOCKET_ERROR;
  return false;
}

bool SteerSharedPortBySource(SocketHandle, IpFamily, int) {
  // Not supported: Windows shares no port between sockets (SetSharedPort).
  return false;
}

}  // namespace natprobe
