// The readiness wait on POSIX systems: poll.
#include <poll.h>

#include <cerrno>

#include "net/socket_platform.h"

namespace natprobe {

int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds) {
  // poll rather than select: select writes out of bounds for a descriptor at or
  // above FD_SETSIZE, which a busy host process can easily hold.
  if (count < 1 || count > MaxWaitSockets) return -1;
  pollfd entries[MaxWaitSockets] = {};
  for (int i = 0; i < count; ++i) {
    entries[i].fd = platform::Native(sockets[i]);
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

int WaitReadableWide(const SocketHandle* sockets, bool* readable, int count,
                     std::uint32_t timeoutMicroseconds) {
  if (count < 1 || count > MaxWideWaitSockets) return -1;
  pollfd entries[MaxWideWaitSockets];
  for (int i = 0; i < count; ++i) {
    entries[i] = pollfd{.fd = platform::Native(sockets[i]), .events = POLLIN, .revents = 0};
  }
  const auto timeoutMilliseconds = static_cast<int>((timeoutMicroseconds + 999u) / 1000u);
  int ready = 0;
  do {
    ready = ::poll(entries, static_cast<nfds_t>(count), timeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  int readableCount = 0;
  for (int i = 0; i < count; ++i) {
    // POLLHUP too: a stream whose peer is gone reads as closed.
    readable[i] = (entries[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    if (entries[i].revents & POLLNVAL) return -1;
    readableCount += readable[i] ? 1 : 0;
  }
  return readableCount;
}

}  // namespace natprobe
