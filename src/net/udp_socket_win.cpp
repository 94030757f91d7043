// The socket layer's platform calls on Windows: Winsock 2.2, select,
// BCryptGenRandom and Sleep. The shared rules are in socket_layer_common.cpp.
#include "net/socket_platform.h"
// After the socket headers (socket_platform.h), which must precede <windows.h>;
// <bcrypt.h> needs the types <windows.h> defines.
#include <windows.h>
//
#include <bcrypt.h>

#include <atomic>
#include <climits>
#include <cstdlib>

namespace natprobe {
namespace {

std::atomic<bool> socketLayerStarted{false};

constexpr WORD RequestedVersion = MAKEWORD(2, 2);

static_assert(MaxWaitSockets <= FD_SETSIZE, "a Winsock fd_set must hold every waited socket");

// SOCKET is an unsigned pointer-sized integer and INVALID_SOCKET is its all-ones
// value, so it maps onto NoSocket (-1) and back without loss.
SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }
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

NetOutcome ClassifyError(int error) {
  switch (error) {
    case WSAECONNRESET:  // a UDP receive after an ICMP port unreachable
    case WSAECONNREFUSED:
      return NetOutcome::PortUnreachable;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return NetOutcome::HostUnreachable;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return NetOutcome::NetworkUnreachable;
    case WSAEACCES:
      return NetOutcome::Prohibited;
    default:
      return NetOutcome::OtherError;
  }
}

bool TakeQueuedError(SocketHandle, NetOutcome&, int&, sockaddr_storage&, AddressLength&) {
  // Winsock keeps no error queue: the error arrives on the receive itself.
  return false;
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

bool EnableErrorReports(SocketHandle socket) {
  // Port unreachable is reported by default (WSAECONNRESET); nothing to switch
  // on. The check only refuses a handle that is no socket.
  sockaddr_storage bound{};
  int length = sizeof bound;
  return socket != NoSocket && ::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&bound),
                                             &length) != SOCKET_ERROR;
}

int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds) {
  // A Winsock fd_set is a counted array of handles, not a bit mask, so select has
  // none of the POSIX FD_SETSIZE hazard; the count has the same bound as there.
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
