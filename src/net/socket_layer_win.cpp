// The socket layer on Windows: Winsock 2.2, select, BCryptGenRandom and Sleep.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// The order matters: <winsock2.h> before <windows.h>, which would otherwise pull
// in the old <winsock.h>, and <bcrypt.h> after it, for the types it uses.
#include <winsock2.h>
// (separate blocks, so that sorting the includes keeps this order)
#include <ws2tcpip.h>
//
#include <windows.h>
//
#include <bcrypt.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "net/socket_layer.h"

namespace natprobe {
namespace {

constexpr WORD RequestedVersion = MAKEWORD(2, 2);

std::atomic<bool> socketLayerStarted{false};

sockaddr_in MakeSocketAddress(std::uint16_t port, std::uint32_t address) {
  sockaddr_in socketAddress{};
  socketAddress.sin_family = AF_INET;
  socketAddress.sin_port = htons(port);
  socketAddress.sin_addr.s_addr = htonl(address);
  return socketAddress;
}

// SOCKET is an unsigned pointer-sized integer and INVALID_SOCKET is its all-ones
// value, so it maps onto NoSocket (-1) and back without loss.
SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }
SocketHandle Handle(SOCKET socket) { return static_cast<SocketHandle>(socket); }

}  // namespace

void EnsureSocketLayer() {
  if (socketLayerStarted.load(std::memory_order_acquire)) return;
  // Two threads arriving here together may both start Winsock; WSAStartup counts
  // its callers, and the layer is never released, so that is harmless.
  WSADATA data{};
  if (::WSAStartup(RequestedVersion, &data) != 0) std::exit(1);
  if (data.wVersion != RequestedVersion) {
    ::WSACleanup();
    std::exit(1);
  }
  socketLayerStarted.store(true, std::memory_order_release);
}

SocketHandle BindUdpSocket(std::uint16_t port, std::uint32_t address) {
  // Fails with WSANOTINITIALISED when nobody started Winsock: the result is then
  // simply NoSocket.
  const SOCKET native = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (native == INVALID_SOCKET) return NoSocket;
  // 0x0100007F is 127.0.0.1 in network order read as a host-order number; it
  // binds to the wildcard address like 0 does.
  const std::uint32_t bindAddress = (address == 0 || address == 0x0100007Fu) ? 0 : address;
  const sockaddr_in socketAddress = MakeSocketAddress(port, bindAddress);
  if (::bind(native, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) ==
      SOCKET_ERROR) {
    ::closesocket(native);
    return NoSocket;
  }
  // No SIO_UDP_CONNRESET here, on purpose: the socket is handed over exactly as
  // created. After an ICMP port unreachable, Windows makes the socket readable and
  // the next recvfrom fails with WSAECONNRESET. The wait therefore still succeeds,
  // and the failed receive costs the caller one skipped datagram, which is what
  // the probe and the query do with any failed receive.
  return Handle(native);
}

bool SendToDestination(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                       EndpointAddress destination) {
  if (socket == NoSocket) return false;
  if (length > static_cast<std::size_t>(INT_MAX)) return false;
  const auto data = reinterpret_cast<const char*>(bytes);
  const int size = static_cast<int>(length);
  int sent = SOCKET_ERROR;
  if (destination.port == 0 && destination.address == 0) {
    // Only a socket the host connected itself has a peer; the library never connects one.
    sent = ::send(Native(socket), data, size, 0);
  } else if (destination.port == 0 || destination.address == 0) {
    return false;
  } else {
    const sockaddr_in to = MakeSocketAddress(destination.port, destination.address);
    sent =
        ::sendto(Native(socket), data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // The error code (WSAGetLastError) is dropped on purpose: the caller only needs
  // to know the datagram did not go out, and nothing is retried.
  return sent > 0 && sent == size;
}

int ReceiveDatagram(SocketHandle socket, std::uint8_t (&buffer)[DatagramBufferSize],
                    EndpointAddress& from) {
  sockaddr_in sender{};
  int senderLength = sizeof sender;
  // A datagram longer than the buffer fails with WSAEMSGSIZE, and an earlier ICMP
  // port unreachable with WSAECONNRESET; both are simply a failed receive.
  const int count = ::recvfrom(Native(socket), reinterpret_cast<char*>(buffer),
                               static_cast<int>(DatagramBufferSize), 0,
                               reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (count == SOCKET_ERROR || count < 0) return -1;
  from.port = ntohs(sender.sin_port);
  from.address = ntohl(sender.sin_addr.s_addr);
  const auto received = static_cast<std::size_t>(count);
  if (received > 0 && received + 1 < DatagramBufferSize) buffer[received] = 0;
  return count;
}

int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds) {
  // A Winsock fd_set is a counted array of handles, not a bit mask, so select has
  // none of the POSIX FD_SETSIZE hazard; the count has the same bound as there.
  static_assert(MaxWaitSockets <= FD_SETSIZE);
  if (count < 1 || count > MaxWaitSockets) return -1;
  fd_set readSet;
  FD_ZERO(&readSet);
  for (int i = 0; i < count; ++i) FD_SET(Native(sockets[i]), &readSet);
  timeval timeout{};
  timeout.tv_sec = static_cast<long>(timeoutMicroseconds / 1000000u);
  timeout.tv_usec = static_cast<long>(timeoutMicroseconds % 1000000u);
  // The first argument is ignored by Winsock.
  const int ready = ::select(0, &readSet, nullptr, nullptr, &timeout);
  if (ready == SOCKET_ERROR || ready < 0) return -1;
  int readableCount = 0;
  for (int i = 0; i < count; ++i) {
    readable[i] = FD_ISSET(Native(sockets[i]), &readSet) != 0;
    readableCount += readable[i] ? 1 : 0;
  }
  return readableCount;
}

void CloseSocket(SocketHandle socket) {
  if (socket != NoSocket) ::closesocket(Native(socket));
}

bool GetBoundEndpoint(SocketHandle socket, EndpointAddress& local) {
  sockaddr_in bound{};
  int boundLength = sizeof bound;
  if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&bound), &boundLength) ==
      SOCKET_ERROR)
    return false;
  local.port = ntohs(bound.sin_port);
  local.address = ntohl(bound.sin_addr.s_addr);
  return true;
}

bool LookUpHostName(const char* name, std::uint32_t& address) {
  // getaddrinfo rather than gethostbyname: the latter's answer lives in one
  // buffer per thread that the next call overwrites, and it knows no IPv4 filter.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* answer = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
  const bool found = answer->ai_addr != nullptr && answer->ai_family == AF_INET;
  if (found)
    address = ntohl(reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(answer);
  return found;
}

bool FillSecureRandom(void* bytes, std::size_t length) {
  if (length > ULONG_MAX) return false;
  // The system-preferred generator needs no algorithm handle to open or close.
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;
}

void SleepMilliseconds(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

int StandardErrorColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  // Fails when standard error is not a console (redirected, or under Wine
  // without one).
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace natprobe
