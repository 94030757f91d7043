#include "interrupt.h"

#include <atomic>
#include <cstdint>

namespace natprobe::cli {
namespace {

// Pointers rather than the objects: the guard's owner keeps them, the handler
// only finds them. Both atomics are lock-free (checked below), which is what
// makes their use from a signal handler defined.
std::atomic<StopFlag*> armedStop{nullptr};
std::atomic<natprobe_cancel*> armedCancel{nullptr};
static_assert(std::atomic<StopFlag*>::is_always_lock_free);
static_assert(std::atomic<natprobe_cancel*>::is_always_lock_free);
// natprobe_cancel_trigger checks its handle's tag and stores one 64-bit word
// through std::atomic_ref: no lock, no allocation, no call into the C library.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

}  // namespace

void ArmInterrupt(StopFlag* stop, natprobe_cancel* cancel) noexcept {
  armedCancel.store(cancel);
  armedStop.store(stop);
}

void DeliverInterrupt() noexcept {
  if (StopFlag* stop = armedStop.load(); stop != nullptr) stop->Raise();
  if (natprobe_cancel* cancel = armedCancel.load(); cancel != nullptr)
    natprobe_cancel_trigger(cancel);
}

}  // namespace natprobe::cli
