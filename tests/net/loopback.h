// Small helpers for tests on real loopback sockets: an owning socket that reads
// back its endpoint, and a bounded wait so that a lost datagram fails the test instead of hanging
// it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe::test {

inline constexpr std::uint32_t Loopback = 0x7F000001;  // 127.0.0.1
inline constexpr std::uint32_t WaitMicroseconds = 2'000'000;

// The library's own socket owner, with a checked read of the bound endpoint.
class OwnedSocket : public UniqueSocket {
 public:
  using UniqueSocket::UniqueSocket;
  EndpointAddress local() const {
    EndpointAddress endpoint{};
    EXPECT_TRUE(GetBoundEndpoint(get(), endpoint));
    return endpoint;
  }
};

// A socket bound to 127.0.0.1 on a system-chosen port.
inline SocketHandle BindLoopback() { return BindUdpSocket(0, Loopback); }

// True once a datagram is waiting on socket, false after WaitMicroseconds.
inline bool WaitForDatagram(SocketHandle socket, std::uint32_t microseconds = WaitMicroseconds) {
  bool readable = false;
  return WaitReadable(&socket, &readable, 1, microseconds) == 1 && readable;
}

// count bytes 0, 1, 2, ... wrapping at 251 so that no offset repeats a pattern.
// Never a null data(), even when empty: memcmp and sendto take no null pointer.
inline std::vector<std::uint8_t> Payload(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  bytes.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

}  // namespace natprobe::test
