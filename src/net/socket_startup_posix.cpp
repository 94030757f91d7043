// Socket-layer start-up on POSIX systems, where sockets need none.
#include <atomic>

#include "net/socket_layer.h"

namespace natprobe {
namespace {

std::atomic<bool> socketLayerStarted{false};

}  // namespace

void EnsureSocketLayer() {
  // POSIX sockets need no start-up: only the flag remains.
  socketLayerStarted.store(true, std::memory_order_relaxed);
}

}  // namespace natprobe
