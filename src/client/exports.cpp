// The library's exported functions. Each converts its C arguments, calls into
// the internal code and converts the result back; nothing else happens here.
#include <cstdint>

#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "message/binding_request.h"
#include "message/codec.h"
#include "message/message.h"
#include "natprobe.h"
#include "net/defaults.h"
#include "net/endpoint.h"
#include "net/pacing.h"
#include "net/random.h"
#include "net/resolver.h"
#include "net/socket_layer.h"

namespace {

using natprobe::ClassicDefaultPort;
using natprobe::ClassicWire;
using natprobe::DatagramBufferSize;
using natprobe::EndpointAddress;
using natprobe::ExtendedDefaultPort;
using natprobe::ExtendedWire;
using natprobe::SocketHandle;

SocketHandle ToHandle(StunSocket socket) { return static_cast<SocketHandle>(socket); }
StunSocket FromHandle(SocketHandle socket) { return static_cast<StunSocket>(socket); }

// The low 16 bits of an int argument are the port.
std::uint16_t LowPort(int port) { return static_cast<std::uint16_t>(port & 0xFFFF); }

template <class Wire>
int ProbeForNatType(const char* server, std::uint16_t defaultPort) {
  if (server == nullptr) return -1;
  natprobe::EnsureSocketLayer();
  EndpointAddress destination{};
  if (!natprobe::ResolveServerSpec(server, defaultPort, destination)) return -1;
  return natprobe::RunNatProbe<Wire>(destination, nullptr).natType;
}

template <class Wire>
int QueryMappedAddress(const char* localAddress, int localPort, const char* server, int serverPort,
                       char* mappedAddress, int* mappedPort) {
  if (localAddress == nullptr || server == nullptr) return -1;
  natprobe::EnsureSocketLayer();
  // Both texts default to 3478 in both formats. The server text's own port part
  // is checked even when serverPort replaces it, and so is a local text's,
  // although the local port always comes from localPort.
  EndpointAddress destination{};
  if (!natprobe::ResolveServerSpec(server, ClassicDefaultPort, destination)) return -1;
  if (serverPort != 0) destination.port = LowPort(serverPort);
  EndpointAddress local{};
  const char* localText = localAddress[0] == '\0' ? "0.0.0.0" : localAddress;
  if (!natprobe::ResolveServerSpec(localText, ClassicDefaultPort, local)) return -1;
  local.port = LowPort(localPort);
  const natprobe::QueryReport report = natprobe::RunMappedQuery<Wire>(destination, local);
  // An answer replaces the endpoint with what the server saw (0 when it carried
  // no MAPPED-ADDRESS). Without one, a caller who named a local port gets that
  // endpoint back: hosts use this call to learn "the endpoint to advertise", and
  // with no server to ask, their own is the best answer; with port 0 there is none.
  const EndpointAddress result = report.answered ? report.mapped : local;
  if (result.port == 0) return -1;
  if (mappedAddress != nullptr) natprobe::FormatDottedAddress(result.address, mappedAddress);
  if (mappedPort != nullptr) *mappedPort = result.port;
  return 0;
}

template <class Wire>
int SendBindingRequest(StunSocket socket, const char* server, std::uint16_t defaultPort) {
  natprobe::EnsureSocketLayer();
  const SocketHandle handle = ToHandle(socket);
  if (handle == natprobe::NoSocket || server == nullptr) return -1;
  EndpointAddress destination{};
  if (!natprobe::ResolveServerSpec(server, defaultPort, destination)) return -1;
  const natprobe::TextValue<Wire> empty{};
  natprobe::MessageRecord<Wire> request;
  natprobe::MakeBindingRequest<Wire>(request, empty, false, false, 1);
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = natprobe::SerializeMessage<Wire>(request, out, empty);
  // Whether it went out is not reported: the caller learns that from an answer.
  natprobe::SendToDestination(handle, out, size, destination);
  natprobe::PauseTicks();
  return 0;
}

// Stateless: there is no request to compare the answer with, so any datagram
// of the format whose MAPPED-ADDRESS decodes is reported.
template <class Wire>
int ParseBindingResponse(const char* bytes, int count, char* addressText, int* port) {
  natprobe::EnsureSocketLayer();
  natprobe::MessageRecord<Wire> record{};
  int decoded = 0;
  if (bytes != nullptr && count >= 0) {
    decoded = natprobe::DeserializeMessage<Wire>(reinterpret_cast<const std::uint8_t*>(bytes),
                                                 static_cast<std::uint32_t>(count),
                                                 record) == natprobe::MessageAccepted
                  ? 1
                  : 0;
  }
  // A host that wants only the result, or only one of the two outputs, passes
  // null for the others; nothing is written through a null pointer.
  if (addressText != nullptr) {
    natprobe::FormatDottedAddress(record.mappedAddress.value.endpoint.address, addressText);
  }
  if (port != nullptr) *port = record.mappedAddress.value.endpoint.port;
  return decoded;
}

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
  // Without a buffer there is nowhere to receive into; the datagram stays queued.
  if (handle == natprobe::NoSocket || buffer == nullptr) return -1;
  auto& datagram = *reinterpret_cast<std::uint8_t(*)[DatagramBufferSize]>(buffer);
  natprobe::EndpointAddress from{};
  const int count = natprobe::ReceiveDatagram(handle, datagram, from);
  if (count <= 0) return -1;
  // 2047 and 2048 bytes leave no room for the terminating zero the caller relies on.
  if (static_cast<std::size_t>(count) + 1 >= DatagramBufferSize) return -1;
  buffer[count] = '\0';
  if (addressText != nullptr) natprobe::FormatDottedAddress(from.address, addressText);
  if (port != nullptr) *port = from.port;
  return count;
}

int StunProbeForNATType(const char* server) noexcept {
  return ProbeForNatType<ExtendedWire>(server, ExtendedDefaultPort);
}

int StunProbeForNATTypeV1(const char* server) noexcept {
  return ProbeForNatType<ClassicWire>(server, ClassicDefaultPort);
}

int StunSendStunPackage(const char* localAddress, int localPort, const char* server, int serverPort,
                        char* mappedAddress, int* mappedPort) noexcept {
  return QueryMappedAddress<ExtendedWire>(localAddress, localPort, server, serverPort,
                                          mappedAddress, mappedPort);
}

int StunSendStunPackageV1(const char* localAddress, int localPort, const char* server,
                          int serverPort, char* mappedAddress, int* mappedPort) noexcept {
  return QueryMappedAddress<ClassicWire>(localAddress, localPort, server, serverPort, mappedAddress,
                                         mappedPort);
}

int SendStunPackage(StunSocket socket, const char* server) noexcept {
  return SendBindingRequest<ExtendedWire>(socket, server, ExtendedDefaultPort);
}

int SendStunPackageV1(StunSocket socket, const char* server) noexcept {
  return SendBindingRequest<ClassicWire>(socket, server, ClassicDefaultPort);
}

int ParseStunPackage(const char* bytes, int count, char* addressText, int* port) noexcept {
  return ParseBindingResponse<ExtendedWire>(bytes, count, addressText, port);
}

int ParseStunPackageV1(const char* bytes, int count, char* addressText, int* port) noexcept {
  return ParseBindingResponse<ClassicWire>(bytes, count, addressText, port);
}

}  // extern "C"
