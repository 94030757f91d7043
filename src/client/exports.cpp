// The library's exported functions. Each converts its C arguments, calls into
// the internal code and converts the result back; nothing else happens here.
#include <cstdint>

#include "natprobe.h"
#include "net/endpoint.h"
#include "net/random.h"
#include "net/socket_layer.h"

namespace {

using natprobe::DatagramBufferSize;
using natprobe::SocketHandle;

SocketHandle ToHandle(StunSocket socket) { return static_cast<SocketHandle>(socket); }
StunSocket FromHandle(SocketHandle socket) { return static_cast<StunSocket>(socket); }

// The low 16 bits of an int argument are the port.
std::uint16_t LowPort(int port) { return static_cast<std::uint16_t>(port & 0xFFFF); }

}  // namespace

extern "C" {

StunSocket StunOpenPort(int port) noexcept {
  // Deliberately does not start the socket layer: the host owns that for the
  // endpoint exports (see the header).
  return FromHandle(natprobe::BindUdpSocket(LowPort(port), 0));
}

int StunRandomPort(void) noexcept { return natprobe::DrawRandomPort(); }

int StunGetMessage(StunSocket socket, char* buffer, char* addressText, int* port) noexcept {
  const SocketHandle handle = ToHandle(socket);
  if (handle == natprobe::NoSocket) return -1;
  auto& datagram = *reinterpret_cast<std::uint8_t(*)[DatagramBufferSize]>(buffer);
  natprobe::EndpointAddress from{};
  const int count = natprobe::ReceiveDatagram(handle, datagram, from);
  if (count <= 0) return -1;
  // 2047 and 2048 bytes leave no room for the terminating zero the caller relies on.
  if (static_cast<std::size_t>(count) + 1 >= DatagramBufferSize) return -1;
  buffer[count] = '\0';
  natprobe::FormatDottedAddress(from.address, addressText);
  *port = from.port;
  return count;
}

}  // extern "C"
