// The reflector's request handler fed arbitrary datagrams from arbitrary senders
// on any of its sockets. Input: the top two bits of byte 0 pick the layout (one
// IPv4 port without an alternate address; two with one; IPv4 and IPv6 with
// alternates; IPv6 only, two ports without), the other six the receiving
// socket; bytes 1..6 are the sender's address and port (an IPv6 sender, of the
// receiving socket's family, is 2001:db8:: with those four bytes last); the
// rest is the datagram.
// Whatever it is given, the handler must either stay silent or produce a
// well-formed binding response, in the request's format, toward the sender
// (for a modern RESPONSE-PORT: that port of the sender's address), from the
// socket the request's CHANGE-REQUEST names; or, for a modern request only, an
// error response from the receiving socket to the sender. No answer may exceed
// ReflectorAnswerLimit of the datagram's length. The same bytes as a message on
// a TCP connection: answered, if at all, on the connection (from the receiving
// socket to the sender), a success only for a request that asks no change and
// no other port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/codec.h"
#include "message/message.h"
#include "message/message_format.h"
#include "message/modern_codec.h"
#include "reflector/reflector.h"

namespace natprobe {
namespace {

constexpr std::size_t PrefixSize = 7;

void Require(bool condition) {
  if (!condition) std::abort();
}

IpEndpoint V6(std::uint8_t last, std::uint16_t port) {
  IpEndpoint endpoint{{IpFamily::V6, {0x20, 0x01, 0x0D, 0xB8}}, port};
  endpoint.address.bytes[15] = last;
  return endpoint;
}

ReflectorLayout PickLayout(int mode) {
  switch (mode) {
    case 0:
      return ReflectorLayout{1, false, {{3478, 0x7F000001}, {3479, 0x7F000001}}};
    case 1:
      return ReflectorLayout{2,
                             true,
                             {{3478, 0x7F000001},
                              {3479, 0x7F000001},
                              {3478, 0x7F000002},
                              {3479, 0x7F000002},
                              {4000, 0x7F000001},
                              {4001, 0x7F000001},
                              {4000, 0x7F000002},
                              {4001, 0x7F000002}}};
    case 2: {
      ReflectorLayout layout{
          1,
          true,
          {{3478, 0x7F000001}, {3479, 0x7F000001}, {3478, 0x7F000002}, {3479, 0x7F000002}}};
      layout.portCount6 = 1;
      layout.hasAlternate6 = true;
      layout.endpoints6[0] = V6(1, 3478);
      layout.endpoints6[1] = V6(1, 3479);
      layout.endpoints6[2] = V6(2, 3478);
      layout.endpoints6[3] = V6(2, 3479);
      // Behind a 1:1 NAT: every socket advertises a public address (IPv4
      // 198.51.100.x, IPv6 another ::x), as OpenReflector sets them.
      for (int i = 0; i < 4; ++i) {
        layout.advertised[i] = FromEndpointAddress(
            {layout.endpoints[i].port, 0xC6336401u + static_cast<unsigned>(i / 2)});
        layout.advertised[4 + i] =
            V6(static_cast<std::uint8_t>(9 + i / 2), layout.endpoints6[i].port);
      }
      return layout;
    }
    default: {
      ReflectorLayout layout{0, false, {}};
      layout.portCount6 = 2;
      layout.endpoints6[0] = V6(1, 3478);
      layout.endpoints6[1] = V6(1, 3479);
      layout.endpoints6[2] = V6(1, 4000);
      layout.endpoints6[3] = V6(1, 4001);
      return layout;
    }
  }
}

bool HasAlternateAt(const ReflectorLayout& layout, int socket) {
  return socket < layout.SocketCount4() ? layout.hasAlternate : layout.hasAlternate6;
}

int ExpectedSocket(const ReflectorLayout& layout, int receiving, bool changeIp, bool changePort) {
  const int first = receiving < layout.SocketCount4() ? 0 : layout.SocketCount4();
  const int perPort = HasAlternateAt(layout, receiving) ? 4 : 2;
  const int side = (receiving - first) % perPort;
  return receiving - side + ((side / 2) ^ (changeIp ? 1 : 0)) * 2 +
         ((side % 2) ^ (changePort ? 1 : 0));
}

template <class Wire>
void CheckAnswer(const ReflectorLayout& layout, int receiving, EndpointAddress sender,
                 const std::uint8_t* datagram, std::size_t length, const ReflectorReply& reply,
                 const std::uint8_t (&response)[DatagramBufferSize]) {
  MessageRecord<Wire> request{};
  Require(DeserializeMessage<Wire>(datagram, static_cast<std::uint32_t>(length), request) == 1);
  Require(request.type == Wire::Type(BindingRequestType));
  const auto flags =
      request.changeRequest.present ? request.changeRequest.value : typename Wire::ChangeFlags{0};
  const bool changeIp = (flags & Wire::ChangeIp) != 0;
  const bool changePort = (flags & Wire::ChangePort) != 0;
  Require(layout.hasAlternate || !changeIp);

  const int expected = ExpectedSocket(layout, receiving, changeIp, changePort);
  Require(reply.answeringSocket == expected);

  MessageRecord<Wire> answer{};
  Require(DeserializeMessage<Wire>(response, static_cast<std::uint32_t>(reply.length), answer) ==
          1);
  Require(answer.type == Wire::Type(BindingResponseType));
  Require(std::memcmp(answer.transactionId, request.transactionId, TransactionIdSize) == 0);
  Require(answer.mappedAddress.present == 1 && answer.mappedAddress.value.endpoint == sender);
  // The address it names for its own socket: the advertised one, where there is one.
  EndpointAddress named{};
  Require(ToEndpointAddress(layout.AdvertisedEndpoint(expected), named));
  Require(answer.sourceAddress.present == 1 && answer.sourceAddress.value.endpoint == named);
  Require(answer.changedAddress.present == (layout.hasAlternate ? 1 : 0));
  Require(answer.errorCode.present == 0 && answer.reflectedFrom.present == 0);
}

void CheckModernReply(const ReflectorLayout& layout, int receiving, const IpEndpoint& from,
                      const std::uint8_t* datagram, std::size_t length, const ReflectorReply& reply,
                      const std::uint8_t (&response)[DatagramBufferSize]) {
  static ModernMessage request, answer;
  const ModernDecodeResult result = DeserializeModernMessage(datagram, length, request);
  Require(result == ModernDecodeResult::Accepted || result == ModernDecodeResult::BadAttribute);
  Require(request.type == ModernBindingRequestType);
  Require(DeserializeModernMessage(response, reply.length, answer) == ModernDecodeResult::Accepted);
  Require(std::memcmp(answer.transactionId, request.transactionId, ModernTransactionIdSize) == 0);
  Require(answer.fingerprint == request.fingerprint);
  if (reply.verdict == ReflectorRefused) {
    Require(answer.type == ModernBindingErrorType && answer.errorCode.present == 1);
    Require(answer.errorCode.value.code == reply.errorCode);
    Require(reply.answeringSocket == receiving && reply.destination == from);
    return;
  }
  Require(result == ModernDecodeResult::Accepted && request.unknownRequired.count == 0);
  const std::uint32_t flags = request.changeRequest.present ? request.changeRequest.value : 0;
  const bool changeIp = (flags & ModernChangeIp) != 0;
  const bool changePort = (flags & ModernChangePort) != 0;
  Require(HasAlternateAt(layout, receiving) || !changeIp);
  const int expected = ExpectedSocket(layout, receiving, changeIp, changePort);
  Require(reply.answeringSocket == expected);
  IpEndpoint destination = from;
  if (request.responsePort.present) {
    Require(!request.padding.present && request.responsePort.value >= LowestResponsePort);
    destination.port = request.responsePort.value;
  }
  Require(reply.destination == destination);
  Require(answer.type == ModernBindingSuccessType);
  Require(answer.xorMappedAddress.present == 1 && answer.xorMappedAddress.value == from);
  Require(answer.mappedAddress.present == 1 && answer.mappedAddress.value == from);
  Require(answer.responseOrigin.present == 1 &&
          answer.responseOrigin.value == layout.AdvertisedEndpoint(expected));
  Require(answer.otherAddress.present == (HasAlternateAt(layout, receiving) ? 1 : 0));
  Require(answer.padding.present == request.padding.present);
}

void CheckStreamReply(const ReflectorLayout& layout, int receiving, const IpEndpoint& from,
                      const std::uint8_t* message, std::size_t length,
                      std::uint8_t (&response)[DatagramBufferSize]) {
  const ReflectorReply reply =
      HandleReflectorStreamMessage(layout, receiving, from, message, length, response);
  Require(reply.length <= ReflectorAnswerLimit(length));
  if (reply.verdict != ReflectorAnswered && reply.verdict != ReflectorRefused) {
    Require(reply.answeringSocket == -1 && reply.length == 0);
    return;
  }
  Require(reply.format == MessageFormat::Modern);
  Require(reply.answeringSocket == receiving && reply.destination == from);
  static ModernMessage request;
  Require(DeserializeModernMessage(message, length, request) != ModernDecodeResult::NotModern);
  if (reply.verdict == ReflectorAnswered) {
    Require(!reply.changeIp && !reply.changePort && request.responsePort.present == 0);
  }
}

}  // namespace
}  // namespace natprobe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace natprobe;
  if (size < PrefixSize) return 0;
  const ReflectorLayout layout = PickLayout(data[0] >> 6);
  const int receiving = (data[0] & 0x3F) % layout.SocketCount();
  const auto port = static_cast<std::uint16_t>(data[5] << 8 | data[6]);
  IpEndpoint sender = FromEndpointAddress(
      {port, static_cast<std::uint32_t>(data[1]) << 24 | static_cast<std::uint32_t>(data[2]) << 16 |
                 static_cast<std::uint32_t>(data[3]) << 8 | data[4]});
  if (receiving >= layout.SocketCount4()) {
    sender = V6(0, port);
    std::memcpy(sender.address.bytes + 12, data + 1, 4);
  }
  const std::uint8_t* datagram = data + PrefixSize;
  const std::size_t length = size - PrefixSize;

  std::uint8_t response[DatagramBufferSize];
  CheckStreamReply(layout, receiving, sender, datagram, length, response);
  const ReflectorReply reply =
      HandleReflectorDatagram(layout, receiving, sender, datagram, length, response);
  Require(reply.verdict >= ReflectorAnswered && reply.verdict < ReflectorVerdictCount);
  Require(reply.length <= ReflectorAnswerLimit(length));
  if (reply.verdict != ReflectorAnswered && reply.verdict != ReflectorRefused) {
    Require(reply.answeringSocket == -1 && reply.length == 0);
    return 0;
  }
  Require(reply.length > 0 && reply.length <= DatagramBufferSize);
  Require(sender.port != 0);
  Require(reply.format == DetectMessageFormat(datagram, length));
  if (reply.format == MessageFormat::Modern) {
    CheckModernReply(layout, receiving, sender, datagram, length, reply, response);
    return 0;
  }
  Require(reply.verdict == ReflectorAnswered);
  Require(length > 0 && reply.extended == (datagram[0] == 0xFF));
  EndpointAddress v4{};
  Require(ToEndpointAddress(sender, v4) && v4.address != 0);  // never over IPv6
  if (reply.extended) {
    CheckAnswer<ExtendedWire>(layout, receiving, v4, datagram, length, reply, response);
  } else {
    CheckAnswer<ClassicWire>(layout, receiving, v4, datagram, length, reply, response);
  }
  return 0;
}
