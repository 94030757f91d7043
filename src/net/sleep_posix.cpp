// Sleeping on POSIX systems: nanosleep, resumed after a signal.
#include <time.h>

#include <cerrno>

#include "net/socket_layer.h"

namespace natprobe {

void SleepMilliseconds(std::uint32_t milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace natprobe
