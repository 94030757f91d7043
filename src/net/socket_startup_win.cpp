// Socket-layer start-up on Windows: Winsock 2.2, once per process.
#include <atomic>
#include <cstdlib>

#include "net/socket_platform.h"

namespace natprobe {
namespace {

std::atomic<bool> socketLayerStarted{false};

constexpr WORD RequestedVersion = MAKEWORD(2, 2);

}  // namespace

void EnsureSocketLayer() {
  if (socketLayerStarted.load(std::memory_order_acquire)) return;
  // Two threads arriving here together may both start Winsock; WSAStartup counts
  // its callers, and the layer is never released, so that is harmless.
  WSADATA data{};
  if (::WSAStartup(RequestedVersion, &data) != 0) std::exit(1);
  if (data.wVersion != RequestedVersion) {
    ::WSACleanup();
    std::exit(1);
  }
  socketLayerStarted.store(true, std::memory_order_release);
}

}  // namespace natprobe
