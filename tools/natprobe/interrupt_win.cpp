// Ctrl-C on Windows: a console control handler for as long as the guard lives.
// Windows runs it in a thread of its own, so it may do anything; it does what
// the POSIX signal handler does.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "interrupt.h"

namespace natprobe::cli {
namespace {

BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // close, log-off
  DeliverInterrupt();
  return TRUE;
}

}  // namespace

InterruptGuard::InterruptGuard(StopFlag& stop, natprobe_cancel& cancel) {
  ArmInterrupt(&stop, &cancel);
  // Fails only without a console to attach to, where no Ctrl-C can come.
  ::SetConsoleCtrlHandler(&OnControl, TRUE);
}

InterruptGuard::~InterruptGuard() {
  ::SetConsoleCtrlHandler(&OnControl, FALSE);
  ArmInterrupt(nullptr, nullptr);
}

void KeepInterruptFromThisThread() {}

}  // namespace natprobe::cli
