// The secure random source on Linux: getrandom, with /dev/urandom where the
// call is missing or filtered out.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket_layer.h"

namespace natprobe {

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

}  // namespace natprobe
