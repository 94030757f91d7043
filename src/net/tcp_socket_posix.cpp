// Stream sockets on POSIX systems: the reflector's TCP listeners and their
// connections, all non-blocking. The shared rules are in socket_layer_common.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/socket_platform.h"

namespace natprobe::platform {

SocketHandle OpenStreamSocket(int family) {
  const int descriptor = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  return descriptor < 0 ? NoSocket : descriptor;
}

bool SetListenerReuse(SocketHandle socket) {
  const int on = 1;
  return ::setsockopt(Native(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool ConnectTo(SocketHandle socket, const sockaddr* address, AddressLength length) {
  return ::connect(Native(socket), address, length) == 0;
}

bool SetNonBlocking(SocketHandle socket) {
  const int flags = ::fcntl(Native(socket), F_GETFL, 0);
  return flags >= 0 && ::fcntl(Native(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

bool StartListening(SocketHandle socket, int backlog) {
  return ::listen(Native(socket), backlog) == 0;
}

ConnectOutcome BeginConnect(SocketHandle socket, const sockaddr* address, AddressLength length) {
  if (::connect(Native(socket), address, length) == 0) return ConnectOutcome::Connected;
  // EINTR on a non-blocking connect leaves it going on in the background, as
  // EINPROGRESS does; the wait for writability then sees it end.
  if (errno == EINPROGRESS || errno == EINTR) return ConnectOutcome::InProgress;
  return errno == ECONNREFUSED ? ConnectOutcome::Refused : ConnectOutcome::Failed;
}

int WaitStreamWritable(SocketHandle socket, std::uint32_t timeoutMicroseconds) {
  pollfd entry{.fd = Native(socket), .events = POLLOUT, .revents = 0};
  // Round up, so that a wait never ends before its time-out.
  const auto timeoutMilliseconds = static_cast<int>((timeoutMicroseconds + 999u) / 1000u);
  int ready = 0;
  do {
    ready = ::poll(&entry, 1, timeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0 || (entry.revents & POLLNVAL) != 0) return -1;
  // A failed connect shows as POLLERR or POLLHUP, without POLLOUT on some systems.
  return (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

ConnectOutcome ReadConnectResult(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    return ConnectOutcome::Failed;
  }
  if (error == ECONNREFUSED) return ConnectOutcome::Refused;
  if (error != 0) return ConnectOutcome::Failed;
  // SO_ERROR is cleared once read: a socket whose failure was read before has
  // no peer, and must not read as connected now.
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  const bool connected =
      ::getpeername(Native(socket), reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
  return connected ? ConnectOutcome::Connected : ConnectOutcome::Failed;
}

SocketHandle AcceptOne(SocketHandle listener, sockaddr_storage& peer, AddressLength& peerLength,
                       int& error) {
  int descriptor = -1;
  do {
    descriptor = ::accept(Native(listener), reinterpret_cast<sockaddr*>(&peer), &peerLength);
  } while (descriptor < 0 && errno == EINTR);
  error = descriptor < 0 ? errno : 0;
  // A connection reset before it was taken is no failure of the listener.
  if (descriptor < 0 && error == ECONNABORTED) error = EAGAIN;
  return descriptor < 0 ? NoSocket : descriptor;
}

bool IsWouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

long StreamReceiveBytes(SocketHandle socket, std::uint8_t* bytes, std::size_t capacity,
                        int& error) {
  ssize_t count = -1;
  do {
    count = ::recv(Native(socket), bytes, capacity, 0);
  } while (count < 0 && errno == EINTR);
  error = count < 0 ? errno : 0;
  return static_cast<long>(count);
}

long StreamSendBytes(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                     int& error) {
  ssize_t count = -1;
  do {
    count = ::send(Native(socket), bytes, length, MSG_NOSIGNAL);
  } while (count < 0 && errno == EINTR);
  error = count < 0 ? errno : 0;
  return static_cast<long>(count);
}

}  // namespace natprobe::platform
