// Ctrl-C while `natprobe check` runs: the check must still delete the mappings
// it made and print what it found, so the interrupt only raises the stop flag
// and triggers the discovery's cancel handle; the steps then end by themselves.
// The platform part lives in interrupt_posix.cpp (SIGINT) and interrupt_win.cpp
// (the console's control handler).
#pragma once

#include "check/stop_flag.h"
#include "natprobe_discovery.h"

namespace natprobe::cli {

// While one lives, Ctrl-C (SIGINT; on Windows Ctrl-C and Ctrl-Break) raises
// stop and triggers cancel instead of ending the process; a second Ctrl-C does
// the same again, so that the deletion of the mappings is never cut short. The
// previous handling comes back when it goes. One at a time per process.
class InterruptGuard {
 public:
  InterruptGuard(StopFlag& stop, natprobe_cancel& cancel);
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// Called first in each thread of the check's steps: on POSIX systems SIGINT is
// then delivered only to the thread that waits for the steps, so that no step's
// wait is cut by EINTR. Nothing to do on Windows, where the control handler runs
// in a thread of its own.
void KeepInterruptFromThisThread();

// What the handler does, shared by both platforms: raises the armed flag and
// triggers the armed cancel handle. Lock-free atomics only, so a signal
// handler may call it.
void DeliverInterrupt() noexcept;
void ArmInterrupt(StopFlag* stop, natprobe_cancel* cancel) noexcept;

}  // namespace natprobe::cli
