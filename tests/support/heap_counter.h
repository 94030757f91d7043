// Linking heap_counter.cpp into a test binary replaces malloc, calloc, realloc,
// the aligned allocators and operator new with versions that call
// OnHeapAllocation() before allocating through glibc. The test defines
// OnHeapAllocation and decides there which allocations count. Linux (glibc)
// only, and not under a sanitizer, which brings its own allocator.
#pragma once

namespace natprobe::testing {

void OnHeapAllocation();

}  // namespace natprobe::testing
