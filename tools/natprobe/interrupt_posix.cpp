// Ctrl-C on POSIX systems: a SIGINT handler for as long as the guard lives.
#include <pthread.h>
#include <signal.h>

#include "interrupt.h"

namespace natprobe::cli {
namespace {

struct sigaction previousAction {};

extern "C" void OnInterrupt(int) { DeliverInterrupt(); }

}  // namespace

InterruptGuard::InterruptGuard(StopFlag& stop, natprobe_cancel& cancel) {
  ArmInterrupt(&stop, &cancel);
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  // Restarted: a read or write of the main thread is not cut by the signal.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previousAction);
}

InterruptGuard::~InterruptGuard() {
  ::sigaction(SIGINT, &previousAction, nullptr);
  ArmInterrupt(nullptr, nullptr);
}

void KeepInterruptFromThisThread() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  // Fails only for an invalid argument; the signal then reaches this thread
  // too, whose waits retry on EINTR where the library's do.
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
}

}  // namespace natprobe::cli
