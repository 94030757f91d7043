// Stream sockets on Windows (Winsock): the reflector's TCP listeners and their
// connections, all non-blocking. The shared rules are in socket_layer_common.cpp.
#include <climits>

#include "net/socket_platform.h"

namespace natprobe::platform {

SocketHandle OpenStreamSocket(int family) {
  const SOCKET native = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  return native == INVALID_SOCKET ? NoSocket : static_cast<SocketHandle>(native);
}

bool SetListenerReuse(SocketHandle socket) {
  // SO_REUSEADDR would let another program take the port over; Winsock lets a
  // listener bind beside lingering connections without it. SO_EXCLUSIVEADDRUSE
  // keeps the port ours.
  const BOOL on = TRUE;
  return ::setsockopt(Native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) != SOCKET_ERROR;
}

bool ConnectTo(SocketHandle socket, const sockaddr* address, AddressLength length) {
  return ::connect(Native(socket), address, length) != SOCKET_ERROR;
}

bool SetNonBlocking(SocketHandle socket) {
  u_long on = 1;
  return ::ioctlsocket(Native(socket), FIONBIO, &on) != SOCKET_ERROR;
}

bool StartListening(SocketHandle socket, int backlog) {
  return ::listen(Native(socket), backlog) != SOCKET_ERROR;
}

ConnectOutcome BeginConnect(SocketHandle socket, const sockaddr* address, AddressLength length) {
  if (::connect(Native(socket), address, length) != SOCKET_ERROR) return ConnectOutcome::Connected;
  const int error = ::WSAGetLastError();
  // A non-blocking connect reports WSAEWOULDBLOCK where POSIX says EINPROGRESS.
  if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return ConnectOutcome::InProgress;
  return error == WSAECONNREFUSED ? ConnectOutcome::Refused : ConnectOutcome::Failed;
}

int WaitStreamWritable(SocketHandle socket, std::uint32_t timeoutMicroseconds) {
  // select rather than WSAPoll: WSAPoll does not report a connect that failed
  // (Windows before 10 version 2004 lets it wait out the whole time-out), while
  // select names it in the exception set. One socket, so FD_SETSIZE is no limit.
  fd_set writeSet;
  fd_set exceptSet;
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  FD_SET(Native(socket), &writeSet);
  FD_SET(Native(socket), &exceptSet);
  timeval timeout{};
  timeout.tv_sec = static_cast<long>(timeoutMicroseconds / 1000000u);
  timeout.tv_usec = static_cast<long>(timeoutMicroseconds % 1000000u);
  // The first argument is ignored by Winsock.
  const int ready = ::select(0, nullptr, &writeSet, &exceptSet, &timeout);
  if (ready == SOCKET_ERROR || ready < 0) return -1;
  return ready > 0 ? 1 : 0;
}

ConnectOutcome ReadConnectResult(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) == SOCKET_ERROR) {
    return ConnectOutcome::Failed;
  }
  if (error == WSAECONNREFUSED) return ConnectOutcome::Refused;
  if (error != 0) return ConnectOutcome::Failed;
  // A socket whose failure was read before has no peer, and must not read as
  // connected now.
  sockaddr_storage peer{};
  int peerLength = sizeof peer;
  const bool connected = ::getpeername(Native(socket), reinterpret_cast<sockaddr*>(&peer),
                                       &peerLength) != SOCKET_ERROR;
  return connected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
}

SocketHandle AcceptOne(SocketHandle listener, sockaddr_storage& peer, AddressLength& peerLength,
                       int& error) {
  const SOCKET native = ::accept(Native(listener), reinterpret_cast<sockaddr*>(&peer), &peerLength);
  error = native == INVALID_SOCKET ? ::WSAGetLastError() : 0;
  if (native == INVALID_SOCKET && error == WSAECONNRESET) error = WSAEWOULDBLOCK;
  return native == INVALID_SOCKET ? NoSocket : static_cast<SocketHandle>(native);
}

bool IsWouldBlock(int error) { return error == WSAEWOULDBLOCK; }

long StreamReceiveBytes(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity,
                        int& error) {
  const int size =
      capacity > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
  const int count = ::recv(Native(socket), reinterpret_cast<char*>(bytes), size, 0);
  error = count == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  return count == SOCKET_ERROR ? -1 : static_cast<long>(count);
}

long StreamSendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                     int& error) {
  const int size = length > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  const int count = ::send(Native(socket), reinterpret_cast<const char*>(bytes), size, 0);
  error = count == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  return count == SOCKET_ERROR ? -1 : static_cast<long>(count);
}

}  // namespace natprobe::platform
