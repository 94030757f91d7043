#include "reflector.h"

#include <cstring>
#include <limits>

#include "message/codec.h"
#include "message/message.h"
#include "message/message_format.h"
#include "message/modern_codec.h"
#include "message/wire_format.h"
#include "net/ip_text.h"

namespace natprobe {
namespace {

// Attempts at finding a free P, P + 1 pair for a port of 0 before giving up.
constexpr int FreePairAttempts = 64;

constexpr std::uint16_t HighestListeningPort = 65534;  // P + 1 must still be a port

int SocketsPerPort(bool hasAlternate) {
  return hasAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate;
}

// One family's run of sockets within the layout.
struct FamilySockets {
  int first;  // the index of its first socket
  int count;
  int perPort;
  bool hasAlternate;
};

FamilySockets FamilyOfSocket(const ReflectorLayout& layout, int index) {
  const int count4 = ReflectorSocketCount4(layout);
  if (index < count4) return {0, count4, SocketsPerPort(layout.hasAlternate), layout.hasAlternate};
  return {count4, ReflectorSocketCount(layout) - count4, SocketsPerPort(layout.hasAlternate6),
          layout.hasAlternate6};
}

// The socket that answers a request received on receivingSocket with the given
// changes, within the receiving socket's family and port group; the caller has
// checked that a change-IP has an alternate address to go to.
int AnsweringSocket(const ReflectorLayout& layout, int receivingSocket, bool changeIp,
                    bool changePort) {
  const FamilySockets family = FamilyOfSocket(layout, receivingSocket);
  const int local = receivingSocket - family.first;
  const int inGroup = local % family.perPort;
  const int addressSide = inGroup / 2;
  const int portSide = inGroup % 2;
  return family.first + (local - inGroup) + (addressSide ^ (changeIp ? 1 : 0)) * 2 +
         (portSide ^ (changePort ? 1 : 0));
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

  const int answering = AnsweringSocket(layout, receivingSocket, reply.changeIp, reply.changePort);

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
    const int diagonal = AnsweringSocket(layout, receivingSocket, true, true);
    answer.changedAddress = {1, AddressOf(layout.endpoints[diagonal])};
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
  } else if (reply.changeIp && !FamilyOfSocket(layout, receivingSocket).hasAlternate) {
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
  answer.responseOrigin = {1, ReflectorSocketEndpoint(layout, answering)};
  if (FamilyOfSocket(layout, receivingSocket).hasAlternate) {
    const int diagonal = AnsweringSocket(layout, receivingSocket, true, true);
    answer.otherAddress = {1, ReflectorSocketEndpoint(layout, diagonal)};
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

using EndpointText = char[IpEndpointTextSize];

// The two families as the configuration and the layout hold them.
enum class Side : int { Primary = 0, Alternate = 1 };

bool Serves4(const ReflectorConfig& config) { return config.primaryAddress != 0; }
bool Serves6(const ReflectorConfig& config) { return config.primary6.family == IpFamily::V6; }
bool HasAlternate4(const ReflectorConfig& config) {
  return Serves4(config) && config.alternateAddress != 0;
}
bool HasAlternate6(const ReflectorConfig& config) {
  return Serves6(config) && config.alternate6.family == IpFamily::V6;
}

IpAddress ConfiguredAddress(const ReflectorConfig& config, bool v6, Side side) {
  if (v6) return side == Side::Primary ? config.primary6 : config.alternate6;
  return MakeIpv4Address(side == Side::Primary ? config.primaryAddress : config.alternateAddress);
}

// The layout index of one socket of a family.
int SocketIndex(const ReflectorLayout& layout, bool v6, int portGroup, int addressSide,
                int portSide) {
  return v6 ? ReflectorSocketIndex6(layout, portGroup, addressSide, portSide)
            : ReflectorSocketIndex(layout, portGroup, addressSide, portSide);
}

void SetEndpoint(ReflectorLayout& layout, int index, const IpEndpoint& endpoint) {
  const int count4 = ReflectorSocketCount4(layout);
  if (index < count4) {
    EndpointAddress v4{};
    ToEndpointAddress(endpoint, v4);
    layout.endpoints[index] = v4;
  } else {
    layout.endpoints6[index - count4] = endpoint;
  }
}

// A bind failed: find out whether the address is not on this machine at all
// (it cannot be bound even on a system-chosen port) or the port is taken.
// Returns whether the address itself can be bound.
bool DescribeBindFailure(Reflector& reflector, const IpEndpoint& endpoint) {
  EndpointText text;
  FormatIpEndpoint(endpoint, text);
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{endpoint.address, 0});
  const bool addressUsable = probe != NoSocket;
  CloseSocket(probe);
  std::snprintf(
      reflector.error, sizeof reflector.error, "cannot bind UDP %s: %s", text,
      addressUsable ? "the port is in use or not permitted" : "the address is not on this machine");
  return addressUsable;
}

void CloseGroup(Reflector& reflector, bool v6, int portGroup) {
  ReflectorLayout& layout = reflector.layout;
  const int perPort = SocketsPerPort(v6 ? layout.hasAlternate6 : layout.hasAlternate);
  const int first = SocketIndex(layout, v6, portGroup, 0, 0);
  for (int i = first; i < first + perPort; ++i) {
    CloseSocket(reflector.sockets[i]);
    reflector.sockets[i] = NoSocket;
    SetEndpoint(layout, i, IpEndpoint{});
  }
}

// Binds the sockets of one port group of a family on port and port + 1. On
// failure the group is left closed and failed names the endpoint that could not
// be bound.
bool BindGroup(Reflector& reflector, bool v6, int portGroup, std::uint16_t port,
               IpEndpoint& failed) {
  const ReflectorConfig& config = reflector.config;
  const int sides = (v6 ? HasAlternate6(config) : HasAlternate4(config)) ? 2 : 1;
  for (int addressSide = 0; addressSide < sides; ++addressSide) {
    const IpAddress address =
        ConfiguredAddress(config, v6, addressSide == 0 ? Side::Primary : Side::Alternate);
    for (int portSide = 0; portSide < 2; ++portSide) {
      const int index = SocketIndex(reflector.layout, v6, portGroup, addressSide, portSide);
      const IpEndpoint wanted{address, static_cast<std::uint16_t>(port + portSide)};
      const SocketHandle socket = BindUdpEndpoint(wanted);
      IpEndpoint bound{};
      if (socket == NoSocket || !GetBoundIpEndpoint(socket, bound)) {
        CloseSocket(socket);
        failed = wanted;
        CloseGroup(reflector, v6, portGroup);
        return false;
      }
      reflector.sockets[index] = socket;
      SetEndpoint(reflector.layout, index, bound);
    }
  }
  return true;
}

// Port 0: let the system choose P on the primary address, then try to take
// P + 1 and the alternate address's P and P + 1 as well.
bool BindFreeGroup(Reflector& reflector, bool v6, int portGroup) {
  const IpAddress primary = ConfiguredAddress(reflector.config, v6, Side::Primary);
  for (int attempt = 0; attempt < FreePairAttempts; ++attempt) {
    const SocketHandle chooser = BindUdpEndpoint(IpEndpoint{primary, 0});
    IpEndpoint chosen{};
    const bool known = chooser != NoSocket && GetBoundIpEndpoint(chooser, chosen);
    CloseSocket(chooser);
    if (!known) {
      DescribeBindFailure(reflector, IpEndpoint{primary, 0});
      return false;
    }
    if (chosen.port == 0 || chosen.port > HighestListeningPort) continue;
    IpEndpoint failed{};
    if (BindGroup(reflector, v6, portGroup, chosen.port, failed)) return true;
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

bool IsUnspecified(const IpAddress& address) {
  for (const std::uint8_t byte : address.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

bool CheckConfig(Reflector& reflector, const ReflectorConfig& config) {
  const char* problem = nullptr;
  const bool v6Alternate = config.alternate6.family != IpFamily::None;
  if (!Serves4(config) && !Serves6(config)) {
    problem = "the primary address must be a single address, not 0.0.0.0";
  } else if (Serves4(config) && config.alternateAddress == config.primaryAddress) {
    problem = "the alternate address must differ from the primary address";
  } else if (config.primary6.family != IpFamily::None &&
             (config.primary6.family != IpFamily::V6 || IsUnspecified(config.primary6))) {
    problem = "the IPv6 primary address must be a single IPv6 address, not ::";
  } else if (v6Alternate && (!Serves6(config) || config.alternate6.family != IpFamily::V6 ||
                             IsUnspecified(config.alternate6))) {
    problem = "an IPv6 alternate address needs an IPv6 primary address and must not be ::";
  } else if (v6Alternate && config.alternate6 == config.primary6) {
    problem = "the IPv6 alternate address must differ from the IPv6 primary address";
  } else {
    const bool anyAlternate = HasAlternate4(config) || HasAlternate6(config);
    const int perPort = SocketsPerPort(anyAlternate);
    if (config.portCount < 1 || config.portCount * perPort > MaxReflectorSocketsPerFamily) {
      problem = anyAlternate ? "between 1 and 2 listening ports are supported"
                             : "between 1 and 4 listening ports are supported";
    }
    for (int i = 0; problem == nullptr && i < config.portCount; ++i) {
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
    case ReflectorNoIpv6Form:
      return "dropped: the classic and extended formats cannot answer IPv6";
    case ReflectorVerdictCount:
      break;
  }
  return "dropped";
}

void LogDatagram(const Reflector& reflector, int receivingSocket, const IpEndpoint& sender,
                 int length, const ReflectorReply& reply) {
  EndpointText from;
  EndpointText to;
  FormatIpEndpoint(sender, from);
  FormatIpEndpoint(ReflectorSocketEndpoint(reflector.layout, receivingSocket), to);
  std::FILE* out = reflector.config.verbose;
  const char* format = reply.format == MessageFormat::Modern     ? "modern"
                       : reply.format == MessageFormat::Extended ? "extended"
                                                                 : "classic";
  std::fprintf(out, "%s -> %s %d bytes %s", from, to, length, format);
  if (reply.changeIp || reply.changePort) {
    std::fprintf(out, " change%s%s", reply.changeIp ? "-ip" : "", reply.changePort ? "-port" : "");
  }
  if (reply.verdict == ReflectorAnswered || reply.verdict == ReflectorRefused) {
    EndpointText source;
    EndpointText target;
    FormatIpEndpoint(ReflectorSocketEndpoint(reflector.layout, reply.answeringSocket), source);
    FormatIpEndpoint(reply.destination, target);
    if (reply.verdict == ReflectorRefused) {
      std::fprintf(out, ": error %u from %s\n", static_cast<unsigned>(reply.errorCode), source);
    } else if (reply.destination == sender) {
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
                                       const IpEndpoint& sender, const std::uint8_t* datagram,
                                       std::size_t length,
                                       std::uint8_t (&response)[DatagramBufferSize]) {
  ReflectorReply reply{ReflectorMalformed,     false, false, false, -1, 0,
                       MessageFormat::Classic, 0,     {}};
  if (receivingSocket < 0 || receivingSocket >= ReflectorSocketCount(layout)) return reply;
  if (length == 0 || length > std::numeric_limits<std::uint32_t>::max()) return reply;
  reply.format = DetectMessageFormat(datagram, length);
  reply.extended = reply.format == MessageFormat::Extended;
  // An answer toward address 0 or port 0 could not be sent anyway (and the send
  // rule would read both zero as "the connected peer"); a sender of the other
  // family cannot have come through this socket.
  const IpFamily family = ReflectorSocketEndpoint(layout, receivingSocket).address.family;
  if (sender.address.family != family || IsUnspecified(sender.address) || sender.port == 0) {
    reply.verdict = ReflectorBadSource;
    return reply;
  }
  if (reply.format == MessageFormat::Modern) {
    return AnswerModern(layout, receivingSocket, sender, datagram, length, response);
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

bool OpenReflector(Reflector& reflector, const ReflectorConfig& config) {
  for (SocketHandle& socket : reflector.sockets) socket = NoSocket;
  reflector.config = config;
  reflector.layout = ReflectorLayout{};
  reflector.counters = ReflectorCounters{};
  reflector.error[0] = '\0';
  if (!CheckConfig(reflector, config)) return false;

  EnsureSocketLayer();
  ReflectorLayout& layout = reflector.layout;
  layout.portCount = Serves4(config) ? config.portCount : 0;
  layout.hasAlternate = HasAlternate4(config);
  layout.portCount6 = Serves6(config) ? config.portCount : 0;
  layout.hasAlternate6 = HasAlternate6(config);
  layout.noSoftware = config.noSoftware;
  for (const bool v6 : {false, true}) {
    if (!(v6 ? Serves6(config) : Serves4(config))) continue;
    for (int group = 0; group < config.portCount; ++group) {
      bool bound = false;
      if (config.ports[group] == 0) {
        bound = BindFreeGroup(reflector, v6, group);
      } else {
        IpEndpoint failed{};
        bound = BindGroup(reflector, v6, group, config.ports[group], failed);
        if (!bound) DescribeBindFailure(reflector, failed);
      }
      if (!bound) {
        CloseReflector(reflector);
        return false;
      }
    }
  }
  return true;
}

std::uint16_t ReflectorListeningPort(const Reflector& reflector, int portGroup) {
  const ReflectorLayout& layout = reflector.layout;
  if (layout.portCount == 0) return ReflectorListeningPort6(reflector, portGroup);
  if (portGroup < 0 || portGroup >= layout.portCount) return 0;
  return layout.endpoints[ReflectorSocketIndex(layout, portGroup, 0, 0)].port;
}

std::uint16_t ReflectorListeningPort6(const Reflector& reflector, int portGroup) {
  const ReflectorLayout& layout = reflector.layout;
  if (portGroup < 0 || portGroup >= layout.portCount6) return 0;
  return ReflectorSocketEndpoint(layout, ReflectorSocketIndex6(layout, portGroup, 0, 0)).port;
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
      IpEndpoint sender{};
      const int received = ReceiveFromEndpoint(reflector.sockets[i], datagram, sender);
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
      if (reply.length > 0 && !SendToEndpoint(reflector.sockets[reply.answeringSocket], response,
                                              reply.length, reply.destination)) {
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
  const int count4 = ReflectorSocketCount4(reflector.layout);
  for (int i = 0; i < count; ++i) {
    EndpointText text;
    FormatIpEndpoint(ReflectorSocketEndpoint(reflector.layout, i), text);
    std::fprintf(out, "listening on udp %s (%s)\n", text,
                 i < count4 ? "classic, extended and modern" : "modern");
  }
  std::fflush(out);
}

}  // namespace natprobe
