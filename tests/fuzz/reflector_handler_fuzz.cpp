// The reflector's request handler fed arbitrary datagrams from arbitrary senders
// on any of its sockets. Input: byte 0 picks the layout (top bit: two ports with
// an alternate address, else one port without) and the receiving socket; bytes
// 1..6 are the sender's address and port; the rest is the datagram.
// Whatever it is given, the handler must either stay silent or produce a
// well-formed binding response, in the request's format, toward the sender
// (for a modern RESPONSE-PORT: that port of the sender's address), from the
// socket the request's CHANGE-REQUEST names; or, for a modern request only, an
// error response from the receiving socket to the sender. No answer may exceed
// ReflectorAnswerLimit of the datagram's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/codec.h"
#include "message/message.h"
#include "message/message_format.h"
#include "message/modern_codec.h"
#include "reflector.h"

namespace natprobe {
namespace {

constexpr std::size_t PrefixSize = 7;

void Require(bool condition) {
  if (!condition) std::abort();
}

ReflectorLayout PickLayout(bool withAlternate) {
  if (withAlternate) {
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
  }
  return ReflectorLayout{1, false, {{3478, 0x7F000001}, {3479, 0x7F000001}}};
}

int ExpectedSocket(const ReflectorLayout& layout, int receiving, bool changeIp, bool changePort) {
  const int perPort = layout.hasAlternate ? 4 : 2;
  const int side = receiving % perPort;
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
  Require(answer.sourceAddress.present == 1 &&
          answer.sourceAddress.value.endpoint == layout.endpoints[expected]);
  Require(answer.changedAddress.present == (layout.hasAlternate ? 1 : 0));
  Require(answer.errorCode.present == 0 && answer.reflectedFrom.present == 0);
}

void CheckModernReply(const ReflectorLayout& layout, int receiving, EndpointAddress sender,
                      const std::uint8_t* datagram, std::size_t length, const ReflectorReply& reply,
                      const std::uint8_t (&response)[DatagramBufferSize]) {
  static ModernMessage request, answer;
  const ModernDecodeResult result = DeserializeModernMessage(datagram, length, request);
  Require(result == ModernDecodeResult::Accepted || result == ModernDecodeResult::BadAttribute);
  Require(request.type == ModernBindingRequestType);
  Require(DeserializeModernMessage(response, reply.length, answer) == ModernDecodeResult::Accepted);
  Require(std::memcmp(answer.transactionId, request.transactionId, ModernTransactionIdSize) == 0);
  Require(answer.fingerprint == request.fingerprint);
  const IpEndpoint from = FromEndpointAddress(sender);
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
  Require(layout.hasAlternate || !changeIp);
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
          answer.responseOrigin.value == FromEndpointAddress(layout.endpoints[expected]));
  Require(answer.otherAddress.present == (layout.hasAlternate ? 1 : 0));
  Require(answer.padding.present == request.padding.present);
}

}  // namespace
}  // namespace natprobe

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace natprobe;
  if (size < PrefixSize) return 0;
  const ReflectorLayout layout = PickLayout((data[0] & 0x80) != 0);
  const int receiving = (data[0] & 0x7F) % ReflectorSocketCount(layout);
  const EndpointAddress sender{static_cast<std::uint16_t>(data[5] << 8 | data[6]),
                               static_cast<std::uint32_t>(data[1]) << 24 |
                                   static_cast<std::uint32_t>(data[2]) << 16 |
                                   static_cast<std::uint32_t>(data[3]) << 8 | data[4]};
  const std::uint8_t* datagram = data + PrefixSize;
  const std::size_t length = size - PrefixSize;

  std::uint8_t response[DatagramBufferSize];
  const ReflectorReply reply =
      HandleReflectorDatagram(layout, receiving, sender, datagram, length, response);
  Require(reply.verdict >= ReflectorAnswered && reply.verdict < ReflectorVerdictCount);
  Require(reply.length <= ReflectorAnswerLimit(length));
  if (reply.verdict != ReflectorAnswered && reply.verdict != ReflectorRefused) {
    Require(reply.answeringSocket == -1 && reply.length == 0);
    return 0;
  }
  Require(reply.length > 0 && reply.length <= DatagramBufferSize);
  Require(sender.address != 0 && sender.port != 0);
  Require(reply.format == DetectMessageFormat(datagram, length));
  if (reply.format == MessageFormat::Modern) {
    CheckModernReply(layout, receiving, sender, datagram, length, reply, response);
    return 0;
  }
  Require(reply.verdict == ReflectorAnswered);
  Require(length > 0 && reply.extended == (datagram[0] == 0xFF));
  if (reply.extended) {
    CheckAnswer<ExtendedWire>(layout, receiving, sender, datagram, length, reply, response);
  } else {
    CheckAnswer<ClassicWire>(layout, receiving, sender, datagram, length, reply, response);
  }
  return 0;
}
