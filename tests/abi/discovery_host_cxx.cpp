// The C++ half of abi_discovery_c99_host: natprobe_discovery.h compiled as C++,
// calling into the same library as the C unit. Its functions have C linkage, so
// that the C unit can ask what C++ sees.
#include <cstdint>

#include "discovery_layout.h"

// Nothing may throw across the boundary, and C++ callers can rely on that.
static_assert(noexcept(natprobe_version(nullptr, nullptr)));
static_assert(noexcept(natprobe_session_size(NATPROBE_JOB_MAPPED)));
// The declarations are C functions: a pointer to one has the plain C type.
static int (*const version_function)(uint32_t*, const char**) noexcept = &natprobe_version;

extern "C" {

const size_t* natprobe_abi_cxx_layout(size_t* count) {
#define NATPROBE_ABI_ENTRY(expression) expression,
  static const size_t layout[] = {NATPROBE_DISCOVERY_LAYOUT(NATPROBE_ABI_ENTRY)};
#undef NATPROBE_ABI_ENTRY
  *count = sizeof layout / sizeof layout[0];
  return layout;
}

int natprobe_abi_cxx_version(uint32_t* version) { return version_function(version, nullptr); }

size_t natprobe_abi_cxx_session_size(uint32_t job) { return natprobe_session_size(job); }

}  // extern "C"
