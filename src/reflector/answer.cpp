#include "reflector/answer.h"

#include <cstring>
#include <limits>

#include "message/codec.h"
#include "message/message.h"
#include "message/modern_codec.h"
#include "message/wire_format.h"

namespace natprobe {
namespace {

AddressValue AddressOf(EndpointAddress endpoint) {
  AddressValue value{};
  value.family = FamilyIpv4;
  value.endpoint = endpoint;
  return value;
}

// An IPv4 socket's advertised endpoint in the classic record.
AddressValue AdvertisedAddressOf(const ReflectorLayout& layout, int index) {
  EndpointAddress v4 = layout.endpoints[index];
  ToEndpointAddress(layout.AdvertisedEndpoint(index), v4);
  return AddressOf(v4);
}

template <class Wire>
ReflectorReply AnswerInFormat(const ReflectorLayout& layout, int receivingSocket,
                              EndpointAddress sender, const std::uint8_t* datagram,
                              std::uint32_t length, std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{
      .verdict = ReflectorMalformed,
      .extended = Wire::TypeTag != 0,
      .format = Wire::TypeTag != 0 ? MessageFormat::Extended : MessageFormat::Classic};

  MessageRecord<Wire> request{};
  if (DeserializeMessage<Wire>(datagram, length, request) != 1) return reply;
  // Only requests are answered: a response or an error sent to us (perhaps by a
  // second reflector that is answering our own answer) must never start a loop.
  if (request.type != Wire::Type(BindingRequestType)) {
    reply.verdict = ReflectorNotRequest;
    return reply;
  }
  const auto flags =
      request.changeRequest.present ? request.changeRequest.value : typename Wire::ChangeFlags{0};
  reply.changeIp = (flags & Wire::ChangeIp) != 0;
  reply.changePort = (flags & Wire::ChangePort) != 0;
  // A client counts any answer to a change test as proof that the change went
  // through, so a change that cannot be made gets silence rather than an answer
  // from the wrong socket or an error response.
  if (reply.changeIp && !layout.hasAlternate) {
    reply.verdict = ReflectorCannotChange;
    return reply;
  }

  const int answering = layout.AnsweringSocket(receivingSocket, reply.changeIp, reply.changePort);

  // RESPONSE-ADDRESS is read by the decoder and then ignored on purpose: the
  // answer always goes back to the sender, so that nobody can aim our answers
  // at a third party.
  MessageRecord<Wire> answer{};
  answer.type = Wire::Type(BindingResponseType);
  std::memcpy(answer.transactionId, request.transactionId, TransactionIdSize);
  answer.mappedAddress = {1, AddressOf(sender)};
  answer.sourceAddress = {1, AdvertisedAddressOf(layout, answering)};
  if (layout.hasAlternate) {
    // Where the answer would have come from had both changes been asked for.
    const int diagonal = layout.AnsweringSocket(receivingSocket, true, true);
    answer.changedAddress = {1, AdvertisedAddressOf(layout, diagonal)};
  }
  const TextValue<Wire> noPassword{};
  reply.length = SerializeMessage<Wire>(answer, response, noPassword);
  reply.verdict = ReflectorAnswered;
  reply.answeringSocket = answering;
  reply.destination = FromEndpointAddress(sender);
  return reply;
}

constexpr char BadRequestReason[] = "Bad Request";
constexpr char UnknownAttributeReason[] = "Unknown Attribute";

void SetText(ModernText& text, const char* value, std::size_t length) {
  std::memcpy(text.text, value, length);
  text.length = static_cast<std::uint16_t>(length);
}

// The largest answers the modern path builds, attribute by attribute (IPv6
// addresses, the longest texts, a full UNKNOWN-ATTRIBUTES, an empty PADDING):
// both stay under ReflectorAnswerBound, so only PADDING can take an answer
// past it, and PADDING never takes it past the request's own length.
constexpr std::size_t Padded4(std::size_t length) { return (length + 3) / 4 * 4; }
constexpr std::size_t ModernAddressAttributeSize = 4 + 4 + Ipv6AddressSize;
constexpr std::size_t ModernSoftwareSize = 4 + Padded4(sizeof ReflectorSoftware - 1);
constexpr std::size_t ModernFingerprintSize = 8;
constexpr std::size_t LargestModernSuccess = ModernHeaderSize + 4 * ModernAddressAttributeSize +
                                             ModernSoftwareSize + 4 + ModernFingerprintSize;
constexpr std::size_t LargestModernError =
    ModernHeaderSize + (4 + 4 + Padded4(sizeof UnknownAttributeReason - 1)) +
    (4 + 2 * MaxModernUnknownTypes) + ModernSoftwareSize + ModernFingerprintSize;
static_assert(LargestModernSuccess <= ReflectorAnswerBound);
static_assert(LargestModernError <= ReflectorAnswerBound);
// The classic and extended answers: three addresses.
static_assert(ExtendedWire::HeaderSize + 3 * (8 + AddressValueSize) <= ReflectorAnswerBound);

// How the request came: a datagram, or a message on a TCP connection, whose
// answer can only go back on that connection.
enum class Transport : std::uint8_t { Datagram, Stream };

ReflectorReply AnswerModern(const ReflectorLayout& layout, int receivingSocket,
                            const IpEndpoint& sender, const std::uint8_t* datagram,
                            std::size_t length, std::uint8_t (&response)[DatagramBufferSize],
                            Transport transport) {
  ReflectorReply reply{.verdict = ReflectorMalformed, .format = MessageFormat::Modern};
  ModernMessage request;
  const ModernDecodeResult result = DeserializeModernMessage(datagram, length, request);
  // Not STUN, or damaged on the way: nobody to tell.
  if (result == ModernDecodeResult::NotModern || result == ModernDecodeResult::BadFingerprint) {
    return reply;
  }
  // Indications and responses are never answered, errors included: a response
  // to a response is how two servers would keep each other busy.
  if (request.type != ModernBindingRequestType) {
    reply.verdict = ReflectorNotRequest;
    return reply;
  }
  const std::uint32_t flags = request.changeRequest.present ? request.changeRequest.value : 0;
  reply.changeIp = (flags & ModernChangeIp) != 0;
  reply.changePort = (flags & ModernChangePort) != 0;

  ModernMessage answer;
  std::memset(&answer, 0, sizeof answer);
  std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
  answer.fingerprint = request.fingerprint;
  if (!layout.noSoftware) {
    answer.software.present = 1;
    SetText(answer.software.value, ReflectorSoftware, sizeof ReflectorSoftware - 1);
  }

  std::uint16_t code = 0;
  if (result == ModernDecodeResult::BadAttribute) {
    code = 400;
  } else if (request.unknownRequired.count > 0) {
    code = 420;
    answer.unknownAttributes = {1, request.unknownRequired};
  } else if (transport == Transport::Stream &&
             (reply.changeIp || reply.changePort || request.responsePort.present)) {
    // A connection has one remote end and one local one: an answer from
    // another socket or to another port is not something it can carry.
    code = 400;
  } else if (reply.changeIp && !layout.FamilyOf(receivingSocket).hasAlternate) {
    // RFC 5780: a server that cannot honour CHANGE-REQUEST treats it as an
    // attribute it does not know.
    code = 420;
    answer.unknownAttributes.present = 1;
    answer.unknownAttributes.value.types[0] = modern::ChangeRequest;
    answer.unknownAttributes.value.count = 1;
  } else if (request.responsePort.present &&
             (request.padding.present || request.responsePort.value < LowestResponsePort)) {
    // RFC 5780 forbids PADDING with RESPONSE-PORT: fragments aimed at another port.
    code = 400;
  }
  if (code != 0) {
    answer.type = ModernBindingErrorType;
    answer.errorCode.present = 1;
    answer.errorCode.value.code = code;
    if (code == 420) {
      SetText(answer.errorCode.value.reason, UnknownAttributeReason,
              sizeof UnknownAttributeReason - 1);
    } else {
      SetText(answer.errorCode.value.reason, BadRequestReason, sizeof BadRequestReason - 1);
    }
    reply.length = SerializeModernMessage(answer, response, sizeof response);
    reply.verdict = ReflectorRefused;
    reply.errorCode = code;
    reply.answeringSocket = receivingSocket;
    reply.destination = sender;
    return reply;
  }

  const int answering = layout.AnsweringSocket(receivingSocket, reply.changeIp, reply.changePort);
  answer.type = ModernBindingSuccessType;
  answer.xorMappedAddress = {1, sender};
  answer.mappedAddress = {1, sender};
  // Behind a 1:1 NAT the client sees the answer come from the public address
  // and compares it with RESPONSE-ORIGIN: both name the advertised endpoint.
  answer.responseOrigin = {1, layout.AdvertisedEndpoint(answering)};
  if (layout.FamilyOf(receivingSocket).hasAlternate) {
    const int diagonal = layout.AnsweringSocket(receivingSocket, true, true);
    answer.otherAddress = {1, layout.AdvertisedEndpoint(diagonal)};
  }
  reply.length = SerializeModernMessage(answer, response, sizeof response);
  if (request.padding.present) {
    // Padded up to the request's own size, so that padding never amplifies:
    // RFC 5780 suggests the outgoing MTU, which a forged source would turn
    // into a tool for making our answers larger than what was sent to us.
    answer.padding.present = 1;
    const std::size_t withEmpty = reply.length + ModernAttributeHeaderSize;
    answer.padding.value =
        static_cast<std::uint16_t>(length > withEmpty ? (length - withEmpty) & ~std::size_t{3} : 0);
    reply.length = SerializeModernMessage(answer, response, sizeof response);
  }
  reply.verdict = ReflectorAnswered;
  reply.answeringSocket = answering;
  reply.destination = sender;
  if (request.responsePort.present) reply.destination.port = request.responsePort.value;
  return reply;
}

// The checks every message passes first: the socket, the length and the sender.
bool Answerable(const ReflectorLayout& layout, int receivingSocket, const IpEndpoint& sender,
                std::size_t length, ReflectorReply& reply) {
  if (receivingSocket < 0 || receivingSocket >= layout.SocketCount()) return false;
  if (length == 0 || length > std::numeric_limits<std::uint32_t>::max()) return false;
  // An answer toward address 0 or port 0 could not be sent anyway (and the send
  // rule would read both zero as "the connected peer"); a sender of the other
  // family cannot have come through this socket.
  const IpFamily family = layout.SocketEndpoint(receivingSocket).address.family;
  if (sender.address.family != family || IsUnspecifiedAddress(sender.address) || sender.port == 0) {
    reply.verdict = ReflectorBadSource;
    return false;
  }
  return true;
}

}  // namespace

ReflectorReply HandleReflectorStreamMessage(const ReflectorLayout& layout, int receivingSocket,
                                            const IpEndpoint& sender, const std::uint8_t* message,
                                            std::size_t length,
                                            std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{.verdict = ReflectorMalformed, .format = MessageFormat::Modern};
  if (!Answerable(layout, receivingSocket, sender, length, reply)) return reply;
  if (DetectMessageFormat(message, length) != MessageFormat::Modern) return reply;
  return AnswerModern(layout, receivingSocket, sender, message, length, response,
                      Transport::Stream);
}

ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       const IpEndpoint& sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{.verdict = ReflectorMalformed, .format = MessageFormat::Classic};
  if (receivingSocket < 0 || receivingSocket >= layout.SocketCount()) return reply;
  if (length == 0 || length > std::numeric_limits<std::uint32_t>::max()) return reply;
  reply.format = DetectMessageFormat(datagram, length);
  reply.extended = reply.format == MessageFormat::Extended;
  if (!Answerable(layout, receivingSocket, sender, length, reply)) return reply;
  if (reply.format == MessageFormat::Modern) {
    return AnswerModern(layout, receivingSocket, sender, datagram, length, response,
                        Transport::Datagram);
  }
  EndpointAddress v4{};
  if (!ToEndpointAddress(sender, v4)) {
    reply.verdict = ReflectorNoIpv6Form;
    return reply;
  }
  const auto size = static_cast<std::uint32_t>(length);
  if (reply.extended) {
    return AnswerInFormat<ExtendedWire>(layout, receivingSocket, v4, datagram, size, response);
  }
  return AnswerInFormat<ClassicWire>(layout, receivingSocket, v4, datagram, size, response);
}

ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       EndpointAddress sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]) {
  return HandleReflectorDatagram(layout, receivingSocket, FromEndpointAddress(sender), datagram,
                                 length, response);
}

}  // namespace natprobe
