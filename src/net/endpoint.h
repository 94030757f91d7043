// The address type every layer shares, and the fixed sizes around it.
// Everything here is in host byte order; only the codec and the socket layer
// ever see network order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natprobe {

// Every receive, and every datagram the library builds, uses a buffer this size.
inline constexpr std::size_t DatagramBufferSize = 2048;

// Dotted IPv4 text: at most "255.255.255.255" and a terminating zero.
inline constexpr std::size_t DottedAddressSize = 16;

struct EndpointAddress {
  std::uint16_t port;     // host order; 0 asks for a system-chosen or random port
  std::uint32_t address;  // host order, 127.0.0.1 is 0x7F000001; 0 is any local address
};

constexpr bool operator==(EndpointAddress a, EndpointAddress b) {
  return a.port == b.port && a.address == b.address;
}

// Writes address as "a.b.c.d", most significant byte first, always terminated.
void FormatDottedAddress(std::uint32_t address, char* text);

}  // namespace natprobe
