#include "client/probe_driver.h"

#include <chrono>

#include "net/pacing.h"

namespace natprobe {

std::uint64_t SteadyProbeClock::NowMicroseconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void SteadyProbeClock::Sleep(std::uint32_t microseconds) {
  // Whole milliseconds, rounded up: the pause must not end early.
  PauseFor((microseconds + 999u) / 1000u);
}

int SocketTransport::Wait(bool* readable, std::uint32_t timeoutMicroseconds) {
  return WaitReadable(sockets_, readable, count_, timeoutMicroseconds);
}

int SocketTransport::Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize],
                             EndpointAddress& from) {
  return ReceiveDatagram(sockets_[socket], buffer, from);
}

bool SocketTransport::Send(int socket, const std::uint8_t* bytes, std::size_t length,
                           const EndpointAddress& destination) {
  return SendToDestination(sockets_[socket], bytes, length, destination);
}

}  // namespace natprobe
