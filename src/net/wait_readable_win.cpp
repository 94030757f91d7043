// The readiness wait on Windows: Winsock's select.
#include "net/socket_platform.h"

namespace natprobe {

static_assert(MaxWaitSockets <= FD_SETSIZE, "a Winsock fd_set must hold every waited socket");

int WaitReadable(const SocketHandle* sockets, bool* readable, int count,
                 std::uint32_t timeoutMicroseconds) {
  // A Winsock fd_set is a counted array of handles, not a bit mask, so select has
  // none of the POSIX FD_SETSIZE hazard; the count has the same bound as there.
  if (count < 1 || count > MaxWaitSockets) return -1;
  fd_set readSet;
  FD_ZERO(&readSet);
  for (int i = 0; i < count; ++i) FD_SET(platform::Native(sockets[i]), &readSet);
  timeval timeout{};
  timeout.tv_sec = static_cast<long>(timeoutMicroseconds / 1000000u);
  timeout.tv_usec = static_cast<long>(timeoutMicroseconds % 1000000u);
  // The first argument is ignored by Winsock.
  const int ready = ::select(0, &readSet, nullptr, nullptr, &timeout);
  if (ready == SOCKET_ERROR || ready < 0) return -1;
  int readableCount = 0;
  for (int i = 0; i < count; ++i) {
    readable[i] = FD_ISSET(platform::Native(sockets[i]), &readSet) != 0;
    readableCount += readable[i] ? 1 : 0;
  }
  return readableCount;
}

int WaitReadableWide(const SocketHandle* sockets, bool* readable, int count,
                     std::uint32_t timeoutMicroseconds) {
  // WSAPoll, which takes any number of sockets; select's fd_set holds 64.
  if (count < 1 || count > MaxWideWaitSockets) return -1;
  WSAPOLLFD entries[MaxWideWaitSockets];
  for (int i = 0; i < count; ++i) {
    entries[i] = WSAPOLLFD{};
    entries[i].fd = platform::Native(sockets[i]);
    entries[i].events = POLLRDNORM;
  }
  const auto timeoutMilliseconds = static_cast<INT>((timeoutMicroseconds + 999u) / 1000u);
  const int ready = ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMilliseconds);
  if (ready == SOCKET_ERROR || ready < 0) return -1;
  int readableCount = 0;
  for (int i = 0; i < count; ++i) {
    readable[i] = (entries[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    if (entries[i].revents & POLLNVAL) return -1;
    readableCount += readable[i] ? 1 : 0;
  }
  return readableCount;
}

}  // namespace natprobe
