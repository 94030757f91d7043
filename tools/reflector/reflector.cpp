#include "reflector.h"

#include <cstring>
#include <limits>

#include "message/codec.h"
#include "message/message.h"
#include "message/message_format.h"
#include "message/modern_codec.h"
#include "message/wire_format.h"

namespace natprobe {
namespace {

// Attempts at finding a free P, P + 1 pair for a port of 0 before giving up.
constexpr int FreePairAttempts = 64;

constexpr std::uint16_t HighestListeningPort = 65534;  // P + 1 must still be a port

int SocketsPerPort(const ReflectorLayout& layout) {
  return layout.hasAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate;
}

AddressValue AddressOf(EndpointAddress endpoint) {
  AddressValue value{};
  value.family = FamilyIpv4;
  value.endpoint = endpoint;
  return value;
}

template <class Wire>
ReflectorReply AnswerInFormat(const ReflectorLayout& layout, int receivingSocket,
                              EndpointAddress sender, const std::uint8_t* datagram,
                              std::uint32_t length, std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{ReflectorMalformed,
                       Wire::TypeTag != 0,
                       false,
                       false,
                       -1,
                       0,
                       Wire::TypeTag != 0 ? MessageFormat::Extended : MessageFormat::Classic,
                       0,
                       {}};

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

  const int perPort = SocketsPerPort(layout);
  const int portGroup = receivingSocket / perPort;
  const int addressSide = (receivingSocket % perPort) / 2;
  const int portSide = receivingSocket % 2;
  const int answering =
      ReflectorSocketIndex(layout, portGroup, addressSide ^ (reply.changeIp ? 1 : 0),
                           portSide ^ (reply.changePort ? 1 : 0));

  // RESPONSE-ADDRESS is read by the decoder and then ignored on purpose: the
  // answer always goes back to the sender, so that nobody can aim our answers
  // at a third party.
  MessageRecord<Wire> answer{};
  answer.type = Wire::Type(BindingResponseType);
  std::memcpy(answer.transactionId, request.transactionId, TransactionIdSize);
  answer.mappedAddress = {1, AddressOf(sender)};
  answer.sourceAddress = {1, AddressOf(layout.endpoints[answering])};
  if (layout.hasAlternate) {
    // Where the answer would have come from had both changes been asked for.
    const int diagonal = ReflectorSocketIndex(layout, portGroup, addressSide ^ 1, portSide ^ 1);
    answer.changedAddress = {1, AddressOf(layout.endpoints[diagonal])};
  }
  const TextValue<Wire> noPassword{};
  reply.length = SerializeMessage<Wire>(answer, response, noPassword);
  reply.verdict = ReflectorAnswered;
  reply.answeringSocket = answering;
  reply.destination = FromEndpointAddress(sender);
  return reply;
}

// The socket that answers a request received on receivingSocket with the given
// changes; the caller has checked that a change-IP has an alternate to go to.
int AnsweringSocket(const ReflectorLayout& layout, int receivingSocket, bool changeIp,
                    bool changePort) {
  const int perPort = SocketsPerPort(layout);
  const int portGroup = receivingSocket / perPort;
  const int addressSide = (receivingSocket % perPort) / 2;
  const int portSide = receivingSocket % 2;
  return ReflectorSocketIndex(layout, portGroup, addressSide ^ (changeIp ? 1 : 0),
                              portSide ^ (changePort ? 1 : 0));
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

ReflectorReply AnswerModern(const ReflectorLayout& layout, int receivingSocket,
                            const IpEndpoint& sender, const std::uint8_t* datagram,
                            std::size_t length, std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{ReflectorMalformed,    false, false, false, -1, 0,
                       MessageFormat::Modern, 0,     {}};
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
  } else if (reply.changeIp && !layout.hasAlternate) {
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

  const int answering = AnsweringSocket(layout, receivingSocket, reply.changeIp, reply.changePort);
  answer.type = ModernBindingSuccessType;
  answer.xorMappedAddress = {1, sender};
  answer.mappedAddress = {1, sender};
  answer.responseOrigin = {1, FromEndpointAddress(layout.endpoints[answering])};
  if (layout.hasAlternate) {
    const int diagonal = AnsweringSocket(layout, receivingSocket, true, true);
    answer.otherAddress = {1, FromEndpointAddress(layout.endpoints[diagonal])};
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

void FormatEndpoint(EndpointAddress endpoint, char (&text)[DottedAddressSize + 6]) {
  char dotted[DottedAddressSize];
  FormatDottedAddress(endpoint.address, dotted);
  std::snprintf(text, sizeof text, "%s:%u", dotted, static_cast<unsigned>(endpoint.port));
}

// A bind failed: find out whether the address is not on this machine at all
// (it cannot be bound even on a system-chosen port) or the port is taken.
// Returns whether the address itself can be bound.
bool DescribeBindFailure(Reflector& reflector, EndpointAddress endpoint) {
  char text[DottedAddressSize + 6];
  FormatEndpoint(endpoint, text);
  const SocketHandle probe = BindUdpSocket(0, endpoint.address);
  const bool addressUsable = probe != NoSocket;
  CloseSocket(probe);
  std::snprintf(
      reflector.error, sizeof reflector.error, "cannot bind UDP %s: %s", text,
      addressUsable ? "the port is in use or not permitted" : "the address is not on this machine");
  return addressUsable;
}

void CloseGroup(Reflector& reflector, int portGroup) {
  const int perPort = SocketsPerPort(reflector.layout);
  for (int i = portGroup * perPort; i < (portGroup + 1) * perPort; ++i) {
    CloseSocket(reflector.sockets[i]);
    reflector.sockets[i] = NoSocket;
    reflector.layout.endpoints[i] = {};
  }
}

// Binds the sockets of one port group on port and port + 1. On failure the
// group is left closed and failed names the endpoint that could not be bound.
bool BindGroup(Reflector& reflector, int portGroup, std::uint16_t port, EndpointAddress& failed) {
  const ReflectorLayout& layout = reflector.layout;
  const int sides = layout.hasAlternate ? 2 : 1;
  for (int addressSide = 0; addressSide < sides; ++addressSide) {
    const std::uint32_t address =
        addressSide == 0 ? reflector.config.primaryAddress : reflector.config.alternateAddress;
    for (int portSide = 0; portSide < 2; ++portSide) {
      const int index = ReflectorSocketIndex(layout, portGroup, addressSide, portSide);
      const EndpointAddress wanted{static_cast<std::uint16_t>(port + portSide), address};
      const SocketHandle socket = BindUdpSocket(wanted.port, wanted.address);
      EndpointAddress bound{};
      if (socket == NoSocket || !GetBoundEndpoint(socket, bound)) {
        CloseSocket(socket);
        failed = wanted;
        CloseGroup(reflector, portGroup);
        return false;
      }
      reflector.sockets[index] = socket;
      reflector.layout.endpoints[index] = bound;
    }
  }
  return true;
}

// Port 0: let the system choose P on the primary address, then try to take
// P + 1 and the alternate address's P and P + 1 as well.
bool BindFreeGroup(Reflector& reflector, int portGroup) {
  for (int attempt = 0; attempt < FreePairAttempts; ++attempt) {
    const SocketHandle chooser = BindUdpSocket(0, reflector.config.primaryAddress);
    EndpointAddress chosen{};
    const bool known = chooser != NoSocket && GetBoundEndpoint(chooser, chosen);
    CloseSocket(chooser);
    if (!known) {
      DescribeBindFailure(reflector, {0, reflector.config.primaryAddress});
      return false;
    }
    if (chosen.port == 0 || chosen.port > HighestListeningPort) continue;
    EndpointAddress failed{};
    if (BindGroup(reflector, portGroup, chosen.port, failed)) return true;
    // Another port will not help when the address itself cannot be bound.
    if (!DescribeBindFailure(reflector, failed)) return false;
  }
  // reflector.error holds the last failure; say that it happened every time.
  char last[sizeof reflector.error];
  std::snprintf(last, sizeof last, "%s", reflector.error);
  std::snprintf(reflector.error, sizeof reflector.error,
                "no free port pair in %d attempts, last: %.100s", FreePairAttempts, last);
  return false;
}

bool CheckConfig(Reflector& reflector, const ReflectorConfig& config) {
  const char* problem = nullptr;
  const int perPort =
      config.alternateAddress != 0 ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate;
  if (config.primaryAddress == 0) {
    problem = "the primary address must be a single address, not 0.0.0.0";
  } else if (config.alternateAddress == config.primaryAddress) {
    problem = "the alternate address must differ from the primary address";
  } else if (config.portCount < 1 || config.portCount * perPort > MaxReflectorSockets) {
    problem = config.alternateAddress != 0 ? "between 1 and 2 listening ports are supported"
                                           : "between 1 and 4 listening ports are supported";
  } else {
    for (int i = 0; i < config.portCount; ++i) {
      if (config.ports[i] > HighestListeningPort) problem = "a listening port must be below 65535";
    }
  }
  if (problem == nullptr) return true;
  std::snprintf(reflector.error, sizeof reflector.error, "%s", problem);
  return false;
}

const char* VerdictText(ReflectorVerdict verdict) {
  switch (verdict) {
    case ReflectorAnswered:
      return "answered";
    case ReflectorMalformed:
      return "dropped: malformed";
    case ReflectorNotRequest:
      return "dropped: not a binding request";
    case ReflectorCannotChange:
      return "dropped: change-IP without an alternate address";
    case ReflectorBadSource:
      return "dropped: sender has no address or port";
    case ReflectorRefused:
      return "refused";
    case ReflectorVerdictCount:
      break;
  }
  return "dropped";
}

void LogDatagram(const Reflector& reflector, int receivingSocket, EndpointAddress sender,
                 int length, const ReflectorReply& reply) {
  char from[DottedAddressSize + 6];
  char to[DottedAddressSize + 6];
  FormatEndpoint(sender, from);
  FormatEndpoint(reflector.layout.endpoints[receivingSocket], to);
  std::FILE* out = reflector.config.verbose;
  const char* format = reply.format == MessageFormat::Modern     ? "modern"
                       : reply.format == MessageFormat::Extended ? "extended"
                                                                 : "classic";
  std::fprintf(out, "%s -> %s %d bytes %s", from, to, length, format);
  if (reply.changeIp || reply.changePort) {
    std::fprintf(out, " change%s%s", reply.changeIp ? "-ip" : "", reply.changePort ? "-port" : "");
  }
  if (reply.verdict == ReflectorAnswered || reply.verdict == ReflectorRefused) {
    char source[DottedAddressSize + 6];
    char target[DottedAddressSize + 6];
    EndpointAddress destination{};
    ToEndpointAddress(reply.destination, destination);
    FormatEndpoint(reflector.layout.endpoints[reply.answeringSocket], source);
    FormatEndpoint(destination, target);
    if (reply.verdict == ReflectorRefused) {
      std::fprintf(out, ": error %u from %s\n", static_cast<unsigned>(reply.errorCode), source);
    } else if (destination == sender) {
      std::fprintf(out, ": answered from %s\n", source);
    } else {
      std::fprintf(out, ": answered from %s to %s\n", source, target);
    }
  } else {
    std::fprintf(out, ": %s\n", VerdictText(reply.verdict));
  }
  std::fflush(out);
}

}  // namespace

ReflectorReply HandleReflectorDatagram(const ReflectorLayout& layout, int receivingSocket,
                                       EndpointAddress sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{ReflectorMalformed,     false, false, false, -1, 0,
                       MessageFormat::Classic, 0,     {}};
  if (receivingSocket < 0 || receivingSocket >= ReflectorSocketCount(layout)) return reply;
  if (length == 0 || length > std::numeric_limits<std::uint32_t>::max()) return reply;
  reply.format = DetectMessageFormat(datagram, length);
  reply.extended = reply.format == MessageFormat::Extended;
  // An answer toward address 0 or port 0 could not be sent anyway (and the send
  // rule would read both zero as "the connected peer").
  if (sender.address == 0 || sender.port == 0) {
    reply.verdict = ReflectorBadSource;
    return reply;
  }
  if (reply.format == MessageFormat::Modern) {
    return AnswerModern(layout, receivingSocket, FromEndpointAddress(sender), datagram, length,
                        response);
  }
  const auto size = static_cast<std::uint32_t>(length);
  if (reply.extended) {
    return AnswerInFormat<ExtendedWire>(layout, receivingSocket, sender, datagram, size, response);
  }
  return AnswerInFormat<ClassicWire>(layout, receivingSocket, sender, datagram, size, response);
}

bool OpenReflector(Reflector& reflector, const ReflectorConfig& config) {
  for (SocketHandle& socket : reflector.sockets) socket = NoSocket;
  reflector.config = config;
  reflector.layout = ReflectorLayout{};
  reflector.counters = ReflectorCounters{};
  reflector.error[0] = '\0';
  if (!CheckConfig(reflector, config)) return false;

  EnsureSocketLayer();
  reflector.layout.portCount = config.portCount;
  reflector.layout.hasAlternate = config.alternateAddress != 0;
  reflector.layout.noSoftware = config.noSoftware;
  for (int group = 0; group < config.portCount; ++group) {
    bool bound = false;
    if (config.ports[group] == 0) {
      bound = BindFreeGroup(reflector, group);
    } else {
      EndpointAddress failed{};
      bound = BindGroup(reflector, group, config.ports[group], failed);
      if (!bound) DescribeBindFailure(reflector, failed);
    }
    if (!bound) {
      CloseReflector(reflector);
      return false;
    }
  }
  return true;
}

std::uint16_t ReflectorListeningPort(const Reflector& reflector, int portGroup) {
  if (portGroup < 0 || portGroup >= reflector.layout.portCount) return 0;
  return reflector.layout.endpoints[ReflectorSocketIndex(reflector.layout, portGroup, 0, 0)].port;
}

bool RunReflector(Reflector& reflector, const std::atomic<bool>& stop) {
  const int count = ReflectorSocketCount(reflector.layout);
  if (count < 1) return false;
  // The only buffers the loop uses; each datagram reuses them.
  std::uint8_t datagram[DatagramBufferSize];
  std::uint8_t response[DatagramBufferSize];
  bool readable[MaxReflectorSockets] = {};
  ReflectorCounters& counters = reflector.counters;
  while (!stop.load(std::memory_order_relaxed)) {
    const int ready = WaitReadable(reflector.sockets, readable, count, ReflectorWaitMicroseconds);
    if (ready < 0) return false;
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!readable[i]) continue;
      EndpointAddress sender{};
      const int received = ReceiveDatagram(reflector.sockets[i], datagram, sender);
      // A failed receive is counted and skipped: on Windows it is how an ICMP
      // "port unreachable" for an earlier answer shows up, and it says nothing
      // about the next datagram.
      if (received < 0) {
        ++counters.receiveErrors;
        continue;
      }
      ++counters.received;
      const ReflectorReply reply = HandleReflectorDatagram(
          reflector.layout, i, sender, datagram, static_cast<std::size_t>(received), response);
      ++counters.verdicts[reply.verdict];
      EndpointAddress destination{};
      if (reply.length > 0 && (!ToEndpointAddress(reply.destination, destination) ||
                               !SendToDestination(reflector.sockets[reply.answeringSocket],
                                                  response, reply.length, destination))) {
        ++counters.sendErrors;
      }
      if (reflector.config.verbose != nullptr) LogDatagram(reflector, i, sender, received, reply);
    }
  }
  return true;
}

void CloseReflector(Reflector& reflector) {
  for (SocketHandle& socket : reflector.sockets) {
    CloseSocket(socket);
    socket = NoSocket;
  }
}

void PrintReflectorSockets(const Reflector& reflector, std::FILE* out) {
  const int count = ReflectorSocketCount(reflector.layout);
  for (int i = 0; i < count; ++i) {
    char text[DottedAddressSize + 6];
    FormatEndpoint(reflector.layout.endpoints[i], text);
    std::fprintf(out, "listening on udp %s (classic, extended and modern)\n", text);
  }
  std::fflush(out);
}

}  // namespace natprobe
