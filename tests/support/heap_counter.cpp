/*
 * Sends malloc, operator new and their variants to the same glibc heap after reporting each
 * request, while releases pass through unreported.
 */
#include "heap_counter.h"

#include <cerrno>
#include <cstdlib>
#include <new>

// Calling plain malloc from the replacements would land in the replacement again and recurse
// without end.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);

using natprobe::testing::OnHeapAllocation;

extern "C" {
// The hook runs first, so a request that then fails is reported too, and a hook that itself
// allocates re-enters here.
void* malloc(std::size_t size) {
  OnHeapAllocation();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  OnHeapAllocation();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  OnHeapAllocation();
  return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  OnHeapAllocation();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  OnHeapAllocation();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
void free(void* pointer) { __libc_free(pointer); }
}

void* operator new(std::size_t size) {
  OnHeapAllocation();
  // Bypasses malloc so that one new is reported once; size 0 becomes 1, so null can only mean
  // failure.
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Reported inside the single-object form; a hook here would count it twice.
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
