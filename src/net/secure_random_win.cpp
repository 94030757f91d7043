// The secure random source on Windows: BCryptGenRandom.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// <bcrypt.h> needs the types <windows.h> defines.
#include <bcrypt.h>

#include <climits>

#include "net/socket_layer.h"

namespace natprobe {

bool FillSecureRandom(void* bytes, std::size_t length) {
  if (length > ULONG_MAX) return false;
  // The system-preferred generator needs no algorithm handle to open or close.
  const NTSTATUS status =
      ::BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(length),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  return status >= 0;
}

}  // namespace natprobe
