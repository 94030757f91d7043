#include "reflector.h"

#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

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

// An IPv4 socket's advertised endpoint in the classic record.
AddressValue AdvertisedAddressOf(const ReflectorLayout& layout, int index) {
  EndpointAddress v4 = layout.endpoints[index];
  ToEndpointAddress(ReflectorAdvertisedEndpoint(layout, index), v4);
  return AddressOf(v4);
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
  answer.sourceAddress = {1, AdvertisedAddressOf(layout, answering)};
  if (layout.hasAlternate) {
    // Where the answer would have come from had both changes been asked for.
    const int diagonal = AnsweringSocket(layout, receivingSocket, true, true);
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
  // Behind a 1:1 NAT the client sees the answer come from the public address
  // and compares it with RESPONSE-ORIGIN: both name the advertised endpoint.
  answer.responseOrigin = {1, ReflectorAdvertisedEndpoint(layout, answering)};
  if (FamilyOfSocket(layout, receivingSocket).hasAlternate) {
    const int diagonal = AnsweringSocket(layout, receivingSocket, true, true);
    answer.otherAddress = {1, ReflectorAdvertisedEndpoint(layout, diagonal)};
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

// Whether a socket can be bound on a system-chosen port of address.
bool AddressBindable(const IpAddress& address) {
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{address, 0});
  CloseSocket(probe);
  return probe != NoSocket;
}

// Closes one socket the reflector holds; false when it holds none.
bool ReleaseOneSocket(Reflector& reflector) {
  for (int w = reflector.workerCount - 1; w >= 0; --w) {
    for (SocketHandle& socket : reflector.workers[static_cast<std::size_t>(w)].sockets) {
      if (socket == NoSocket) continue;
      CloseSocket(socket);
      socket = NoSocket;
      return true;
    }
  }
  return false;
}

// A bind failed, with every socket bound so far still open: find out why, and
// say it in reflector.error and reflector.failure. The address cannot be bound
// even on a system-chosen port: either it is not on this machine, or the
// process cannot open one more descriptor. Closing one of our own sockets tells
// them apart (the open fails anyway and closes them all): when a socket can be
// had then, descriptors ran out. Otherwise the port is taken. Returns the failure.
ReflectorOpenFailure DescribeBindFailure(Reflector& reflector, const IpEndpoint& endpoint) {
  EndpointText text;
  FormatIpEndpoint(endpoint, text);
  ReflectorOpenFailure failure = ReflectorOpenFailure::PortInUse;
  if (!AddressBindable(endpoint.address)) {
    failure = ReleaseOneSocket(reflector) && AddressBindable(endpoint.address)
                  ? ReflectorOpenFailure::OutOfDescriptors
                  : ReflectorOpenFailure::AddressMissing;
  }
  reflector.failure = failure;
  if (failure == ReflectorOpenFailure::OutOfDescriptors) {
    const int perWorker = ReflectorSocketCount(reflector.layout);
    std::snprintf(reflector.error, sizeof reflector.error,
                  "cannot bind UDP %s: out of file descriptors (%d worker threads of %d "
                  "sockets: %d)",
                  text, reflector.workerCount, perWorker, reflector.workerCount * perWorker);
  } else {
    std::snprintf(reflector.error, sizeof reflector.error, "cannot bind UDP %s: %s", text,
                  failure == ReflectorOpenFailure::PortInUse
                      ? "the port is in use or not permitted"
                      : "the address is not on this machine");
  }
  return failure;
}

void CloseGroup(Reflector& reflector, bool v6, int portGroup) {
  ReflectorLayout& layout = reflector.layout;
  const int perPort = SocketsPerPort(v6 ? layout.hasAlternate6 : layout.hasAlternate);
  const int first = SocketIndex(layout, v6, portGroup, 0, 0);
  for (int i = first; i < first + perPort; ++i) {
    for (int w = 0; w < reflector.workerCount; ++w) {
      CloseSocket(reflector.workers[static_cast<std::size_t>(w)].sockets[i]);
      reflector.workers[static_cast<std::size_t>(w)].sockets[i] = NoSocket;
    }
    SetEndpoint(layout, i, IpEndpoint{});
  }
}

// Binds one endpoint for every worker and says where it is bound. One worker
// gets a plain socket. Several get a socket each with SO_REUSEPORT; a plain
// bind comes first, because a port that another program holds with
// SO_REUSEPORT of its own would otherwise be shared with it without a word.
bool BindEndpointForWorkers(Reflector& reflector, int index, const IpEndpoint& wanted,
                            IpEndpoint& bound) {
  if (reflector.workerCount == 1) {
    const SocketHandle socket = BindUdpEndpoint(wanted);
    if (socket == NoSocket || !GetBoundIpEndpoint(socket, bound)) {
      CloseSocket(socket);
      return false;
    }
    reflector.workers[0].sockets[index] = socket;
    return true;
  }
  const SocketHandle alone = BindUdpEndpoint(wanted);
  const bool free = alone != NoSocket && GetBoundIpEndpoint(alone, bound);
  CloseSocket(alone);
  if (!free) return false;
  // In worker order: the kernel numbers a port's sockets in the order they
  // join, so that the source steering's index k is worker k.
  for (int w = 0; w < reflector.workerCount; ++w) {
    const SocketHandle socket = BindUdpEndpointShared(bound);
    if (socket == NoSocket) return false;  // CloseGroup closes those already bound
    reflector.workers[static_cast<std::size_t>(w)].sockets[index] = socket;
  }
  // With a rate limit each source is steered to one worker, so that every
  // worker can keep a table of its own. Without one the kernel's hash of
  // address and port spreads one address's ports (and its load) over them all.
  if (reflector.config.rateLimit.ratePerSecond != 0 &&
      !SteerSharedPortBySource(reflector.workers[0].sockets[index], wanted.address.family,
                               reflector.workerCount)) {
    reflector.steered = false;
  }
  return true;
}

// Binds the sockets of one port group of a family on port and port + 1. On
// failure the group is left closed and reflector.error and reflector.failure
// say which endpoint could not be bound and why.
bool BindGroup(Reflector& reflector, bool v6, int portGroup, std::uint16_t port) {
  const ReflectorConfig& config = reflector.config;
  const int sides = (v6 ? HasAlternate6(config) : HasAlternate4(config)) ? 2 : 1;
  for (int addressSide = 0; addressSide < sides; ++addressSide) {
    const IpAddress address =
        ConfiguredAddress(config, v6, addressSide == 0 ? Side::Primary : Side::Alternate);
    for (int portSide = 0; portSide < 2; ++portSide) {
      const int index = SocketIndex(reflector.layout, v6, portGroup, addressSide, portSide);
      const IpEndpoint wanted{address, static_cast<std::uint16_t>(port + portSide)};
      IpEndpoint bound{};
      if (!BindEndpointForWorkers(reflector, index, wanted, bound)) {
        // Before the group is closed: with its sockets open the failure still
        // shows what caused it (see DescribeBindFailure).
        DescribeBindFailure(reflector, wanted);
        CloseGroup(reflector, v6, portGroup);
        return false;
      }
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
    if (BindGroup(reflector, v6, portGroup, chosen.port)) return true;
    // Another port will not help when the address itself cannot be bound.
    if (reflector.failure != ReflectorOpenFailure::PortInUse) return false;
  }
  // reflector.error holds the last failure; say that it happened every time.
  char last[sizeof reflector.error];
  std::snprintf(last, sizeof last, "%s", reflector.error);
  std::snprintf(reflector.error, sizeof reflector.error,
                "no free port pair in %d attempts, last: %.100s", FreePairAttempts, last);
  reflector.failure = ReflectorOpenFailure::Other;
  return false;
}

bool IsUnspecified(const IpAddress& address) {
  for (const std::uint8_t byte : address.bytes) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace

bool CheckReflectorConfig(const ReflectorConfig& config, char (&error)[ReflectorErrorSize]) {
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
  } else if (config.threads < 1 || config.threads > MaxReflectorThreads) {
    problem = "between 1 and 64 worker threads are supported";
  } else if ((config.advertisePrimary != 0 && !Serves4(config)) ||
             (config.advertiseAlternate != 0 && !HasAlternate4(config)) ||
             (config.advertisePrimary6.family != IpFamily::None && !Serves6(config)) ||
             (config.advertiseAlternate6.family != IpFamily::None && !HasAlternate6(config))) {
    problem = "an advertised address needs the address it stands for to be served";
  } else if ((config.advertisePrimary != 0 &&
              config.advertisePrimary == (config.advertiseAlternate != 0
                                              ? config.advertiseAlternate
                                              : config.alternateAddress)) ||
             (config.advertiseAlternate != 0 &&
              config.advertiseAlternate == config.primaryAddress && config.advertisePrimary == 0) ||
             (config.advertisePrimary6.family == IpFamily::V6 &&
              config.advertisePrimary6 == (config.advertiseAlternate6.family == IpFamily::V6
                                               ? config.advertiseAlternate6
                                               : config.alternate6))) {
    // A client told that both sides are one address could never test a change of address.
    problem = "the advertised primary and alternate addresses must differ";
  } else if ((config.advertisePrimary6.family != IpFamily::None &&
              (config.advertisePrimary6.family != IpFamily::V6 ||
               IsUnspecified(config.advertisePrimary6))) ||
             (config.advertiseAlternate6.family != IpFamily::None &&
              (config.advertiseAlternate6.family != IpFamily::V6 ||
               IsUnspecified(config.advertiseAlternate6)))) {
    problem = "an advertised IPv6 address must be a single IPv6 address";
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
    // Each port P takes P + 1 too: two port groups closer than that would
    // each try to bind the other's socket, which reads as a port in use.
    for (int i = 0; problem == nullptr && i < config.portCount; ++i) {
      for (int j = i + 1; problem == nullptr && j < config.portCount; ++j) {
        const int a = config.ports[i];
        const int b = config.ports[j];
        if (a == 0 || b == 0 || a - b > 1 || b - a > 1) continue;
        std::snprintf(error, sizeof error,
                      "the listening ports %d and %d overlap: each port P is served on P + 1 "
                      "too",
                      a, b);
        return false;
      }
    }
  }
  if (problem == nullptr) return true;
  std::snprintf(error, sizeof error, "%s", problem);
  return false;
}

namespace {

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

const char* FormatName(MessageFormat format) {
  return format == MessageFormat::Modern     ? "modern"
         : format == MessageFormat::Extended ? "extended"
                                             : "classic";
}

StatsFormat StatsFormatOf(MessageFormat format) {
  return format == MessageFormat::Modern     ? StatsFormat::Modern
         : format == MessageFormat::Extended ? StatsFormat::Extended
                                             : StatsFormat::Classic;
}

DropReason DropReasonOf(ReflectorVerdict verdict) {
  switch (verdict) {
    case ReflectorNotRequest:
      return DropReason::NotRequest;
    case ReflectorCannotChange:
      return DropReason::CannotChange;
    case ReflectorBadSource:
    case ReflectorNoIpv6Form:  // a sender this format cannot write
      return DropReason::BadSource;
    default:
      return DropReason::Malformed;
  }
}

// One verbose line per datagram, formatted whole in the worker's own buffer and
// written with one call, so that the lines of several workers never mix.
void LogDatagram(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                 const IpEndpoint& sender, std::size_t length, const ReflectorReply& reply,
                 bool rateLimited) {
  EndpointText from;
  EndpointText to;
  EndpointText source = "";
  EndpointText target = "";
  FormatIpEndpoint(sender, from);
  FormatIpEndpoint(ReflectorSocketEndpoint(reflector.layout, receivingSocket), to);
  char change[24] = "";
  if (reply.changeIp || reply.changePort) {
    std::snprintf(change, sizeof change, " change%s%s", reply.changeIp ? "-ip" : "",
                  reply.changePort ? "-port" : "");
  }
  const bool sent =
      !rateLimited && (reply.verdict == ReflectorAnswered || reply.verdict == ReflectorRefused);
  char outcome[160];
  const char* outcomeName = rateLimited ? "rate-limited" : sent ? "answered" : "dropped";
  if (rateLimited) {
    std::snprintf(outcome, sizeof outcome, "dropped: rate-limited");
  } else if (sent) {
    FormatIpEndpoint(ReflectorSocketEndpoint(reflector.layout, reply.answeringSocket), source);
    FormatIpEndpoint(reply.destination, target);
    if (reply.verdict == ReflectorRefused) {
      outcomeName = "refused";
      std::snprintf(outcome, sizeof outcome, "error %u from %s",
                    static_cast<unsigned>(reply.errorCode), source);
    } else if (reply.destination == sender) {
      std::snprintf(outcome, sizeof outcome, "answered from %s", source);
    } else {
      std::snprintf(outcome, sizeof outcome, "answered from %s to %s", source, target);
    }
  } else {
    std::snprintf(outcome, sizeof outcome, "%s", VerdictText(reply.verdict));
  }
  char message[512];
  std::snprintf(message, sizeof message, "%s -> %s %zu bytes %s%s: %s", from, to, length,
                FormatName(reply.format), change, outcome);
  const LogField fields[] = {
      {"from", from, 0},           {"to", to, 0},
      {"bytes", nullptr, length},  {"format", FormatName(reply.format), 0},
      {"outcome", outcomeName, 0}, {"answeredFrom", source, 0},
      {"answeredTo", target, 0},
  };
  const std::size_t fieldCount = sent ? sizeof fields / sizeof fields[0] : 5;
  const std::size_t size =
      FormatLogLine(reflector.config.logFormat, UnixMillisecondsNow(), LogLevel::Info, "datagram",
                    message, fields, fieldCount, worker.line);
  WriteLogLine(reflector.config.verbose, worker.line, size);
}

// The verbose line of a datagram dropped for its size.
void LogTruncated(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                  const IpEndpoint& sender, std::size_t length) {
  EndpointText from;
  EndpointText to;
  FormatIpEndpoint(sender, from);
  FormatIpEndpoint(ReflectorSocketEndpoint(reflector.layout, receivingSocket), to);
  char message[256];
  std::snprintf(message, sizeof message,
                "%s -> %s more than %zu bytes: dropped: longer than the receive buffer", from, to,
                length);
  const LogField fields[] = {
      {"from", from, 0}, {"to", to, 0}, {"bytes", nullptr, length}, {"outcome", "truncated", 0}};
  const std::size_t size =
      FormatLogLine(reflector.config.logFormat, UnixMillisecondsNow(), LogLevel::Info, "datagram",
                    message, fields, sizeof fields / sizeof fields[0], worker.line);
  WriteLogLine(reflector.config.verbose, worker.line, size);
}

// The answers of one batch, waiting to be sent.
struct PendingAnswers {
  DatagramSlot slots[ReflectorBatch];
  int socket[ReflectorBatch];  // the answering socket's layout index
  StatsFormat format[ReflectorBatch];
  IpAddress source[ReflectorBatch];  // the requester, as counted
  int count = 0;
};

// Sends every pending answer from its socket, one batched send per socket in
// the order they came (nearly always a single socket per batch: only change
// requests answer from another one).
void SendPending(ReflectorWorker& worker, PendingAnswers& pending) {
  bool done[ReflectorBatch] = {};
  for (int first = 0; first < pending.count; ++first) {
    if (done[first]) continue;
    const int socket = pending.socket[first];
    DatagramSlot group[ReflectorBatch];
    int members[ReflectorBatch];
    int size = 0;
    for (int k = first; k < pending.count; ++k) {
      if (done[k] || pending.socket[k] != socket) continue;
      done[k] = true;
      members[size] = k;
      group[size++] = pending.slots[k];
    }
    const int sent = SendDatagramBatch(worker.sockets[socket], group, size);
    // The platform says how many went out, not which: when some did not, the
    // last ones are counted as the failures.
    for (int m = 0; m < size; ++m) {
      const int k = members[m];
      if (m < sent) {
        worker.stats.CountAnswered(pending.format[k], pending.source[k]);
      } else {
        worker.stats.CountDropped(pending.format[k], pending.source[k], DropReason::SendFailed);
        ++worker.counters.sendErrors;
      }
    }
  }
  pending.count = 0;
}

// Handles the received datagrams of one batch from socket receivingSocket.
void HandleBatch(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                 const DatagramSlot* received, int count) {
  PendingAnswers pending;
  // One clock reading per batch: the datagrams of a batch arrived together.
  const std::uint64_t now = worker.limiter ? MonotonicNanosecondsNow() : 0;
  for (int k = 0; k < count; ++k) {
    const DatagramSlot& datagram = received[k];
    ++worker.counters.received;
    worker.stats.CountReceived();
    if (datagram.truncated) {
      // Only the first DatagramBufferSize bytes arrived, and they could read as
      // a whole request: a datagram that large is no binding request anyway.
      ++worker.counters.truncated;
      worker.stats.CountDropped(StatsFormatOf(DetectMessageFormat(datagram.bytes, datagram.length)),
                                datagram.peer.address, DropReason::Truncated);
      if (reflector.config.verbose != nullptr) {
        LogTruncated(reflector, worker, receivingSocket, datagram.peer, datagram.length);
      }
      continue;
    }
    std::uint8_t(&answer)[DatagramBufferSize] = worker.answers[pending.count];
    const ReflectorReply reply = HandleReflectorDatagram(
        reflector.layout, receivingSocket, datagram.peer, datagram.bytes, datagram.length, answer);
    ++worker.counters.verdicts[reply.verdict];
    const StatsFormat format = StatsFormatOf(reply.format);
    bool rateLimited = false;
    if (reply.length == 0) {
      worker.stats.CountDropped(format, datagram.peer.address, DropReasonOf(reply.verdict));
    } else if (worker.limiter &&
               !worker.limiter->Allow(datagram.peer.address, now, worker.limiterEvictions)) {
      // Only what would be sent costs a token: garbage and responses get
      // nothing anyway and never take a place in the table.
      rateLimited = true;
      ++worker.counters.rateLimited;
      worker.stats.CountDropped(format, datagram.peer.address, DropReason::RateLimited);
    } else {
      const int slot = pending.count++;
      pending.slots[slot] = DatagramSlot{answer, reply.length, reply.destination};
      pending.socket[slot] = reply.answeringSocket;
      pending.format[slot] = format;
      pending.source[slot] = datagram.peer.address;
    }
    if (reflector.config.verbose != nullptr) {
      LogDatagram(reflector, worker, receivingSocket, datagram.peer, datagram.length, reply,
                  rateLimited);
    }
  }
  if (pending.count > 0) SendPending(worker, pending);
  if (worker.limiter) worker.stats.SetLimiterEvictions(worker.limiterEvictions);
}

// One worker's loop: wait on its own sockets, take each readable one's queue in
// batches, answer, repeat until stop (or another worker failed: halt).
bool RunWorker(const Reflector& reflector, ReflectorWorker& worker, const std::atomic<bool>& stop,
               std::atomic<bool>& halt) {
  const int count = ReflectorSocketCount(reflector.layout);
  bool readable[MaxReflectorSockets] = {};
  DatagramSlot received[ReflectorBatch];
  for (int k = 0; k < ReflectorBatch; ++k) received[k] = DatagramSlot{worker.datagrams[k], 0, {}};
  while (!stop.load(std::memory_order_relaxed) && !halt.load(std::memory_order_relaxed)) {
    const int ready = WaitReadable(worker.sockets, readable, count, ReflectorWaitMicroseconds);
    if (ready < 0) {
      halt.store(true, std::memory_order_relaxed);
      return false;
    }
    for (int i = 0; i < count && ready > 0; ++i) {
      if (!readable[i]) continue;
      for (int round = 0; round < ReflectorBatchesPerWait; ++round) {
        // Windows takes one datagram per call; more would block.
        const int got = ReceiveDatagramBatch(worker.sockets[i], received, ReflectorBatch);
        // A failed receive is counted and skipped: on Windows it is how an ICMP
        // "port unreachable" for an earlier answer shows up, and it says
        // nothing about the next datagram.
        if (got < 0) {
          ++worker.counters.receiveErrors;
          worker.stats.CountReceiveError();
          break;
        }
        if (got == 0) break;
        HandleBatch(reflector, worker, i, received, got);
        if (got < ReflectorBatch) break;
      }
    }
  }
  return true;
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

ReflectorWorker::ReflectorWorker() {
  for (SocketHandle& socket : sockets) socket = NoSocket;
}

bool OpenReflector(Reflector& reflector, const ReflectorConfig& config) {
  reflector.workers.reset();
  reflector.workerCount = 0;
  reflector.config = config;
  reflector.layout = ReflectorLayout{};
  reflector.counters = ReflectorCounters{};
  reflector.error[0] = '\0';
  reflector.failure = ReflectorOpenFailure::Config;
  if (!CheckReflectorConfig(config, reflector.error)) return false;
  reflector.failure = ReflectorOpenFailure::Other;

  EnsureSocketLayer();
  // Without shared ports a second worker could not have sockets of its own.
  const int workers = config.threads > 1 && !SharedBindSupported() ? 1 : config.threads;
  RateLimiterKey key{};
  const bool limited = config.rateLimit.ratePerSecond != 0;
  if (limited && !DrawRateLimiterKey(key)) {
    std::snprintf(reflector.error, sizeof reflector.error,
                  "the secure random source failed: no key for the rate limiter");
    return false;
  }
  reflector.limiter.reset();
  try {
    reflector.workers = std::make_unique<ReflectorWorker[]>(static_cast<std::size_t>(workers));
  } catch (const std::bad_alloc&) {
    reflector.workers.reset();
    std::snprintf(reflector.error, sizeof reflector.error, "not enough memory for %d workers",
                  workers);
    return false;
  }
  reflector.workerCount = workers;
  // Cleared by the first group that cannot be steered (see BindEndpointForWorkers).
  reflector.steered = limited && workers > 1;

  ReflectorLayout& layout = reflector.layout;
  layout.portCount = Serves4(config) ? config.portCount : 0;
  layout.hasAlternate = HasAlternate4(config);
  layout.portCount6 = Serves6(config) ? config.portCount : 0;
  layout.hasAlternate6 = HasAlternate6(config);
  layout.noSoftware = config.noSoftware;
  for (const bool v6 : {false, true}) {
    if (!(v6 ? Serves6(config) : Serves4(config))) continue;
    for (int group = 0; group < config.portCount; ++group) {
      const bool bound = config.ports[group] == 0
                             ? BindFreeGroup(reflector, v6, group)
                             : BindGroup(reflector, v6, group, config.ports[group]);
      if (!bound) {
        CloseReflector(reflector);
        return false;
      }
    }
  }
  // Every source steered to one worker: a table per worker, each with its
  // share of the slots (each sees its share of the sources), so that no check
  // touches memory another core writes. Otherwise one table for them all.
  try {
    if (limited && reflector.steered) {
      RateLimitConfig own = config.rateLimit;
      own.slotCount = config.rateLimit.slotCount / static_cast<std::uint32_t>(workers);
      for (int w = 0; w < workers; ++w) {
        ReflectorWorker& worker = reflector.workers[static_cast<std::size_t>(w)];
        worker.ownLimiter = std::make_unique<RateLimiter>(own, key);
        worker.limiter = worker.ownLimiter.get();
      }
    } else if (limited) {
      reflector.limiter = std::make_unique<RateLimiter>(config.rateLimit, key);
      for (int w = 0; w < workers; ++w) {
        reflector.workers[static_cast<std::size_t>(w)].limiter = reflector.limiter.get();
      }
    }
  } catch (const std::bad_alloc&) {
    CloseReflector(reflector);
    reflector.failure = ReflectorOpenFailure::Other;
    std::snprintf(reflector.error, sizeof reflector.error,
                  "not enough memory for the rate-limit table of %d workers", workers);
    return false;
  }
  // The advertised endpoints: the public address of each side, the port bound.
  const int count = ReflectorSocketCount(layout);
  const int count4 = ReflectorSocketCount4(layout);
  for (int i = 0; i < count; ++i) {
    const bool v6 = i >= count4;
    const FamilySockets family = FamilyOfSocket(layout, i);
    const bool alternateSide = ((i - family.first) % family.perPort) / 2 == 1;
    IpAddress advertised{};
    if (!v6) {
      const std::uint32_t address =
          alternateSide ? config.advertiseAlternate : config.advertisePrimary;
      if (address != 0) advertised = MakeIpv4Address(address);
    } else {
      advertised = alternateSide ? config.advertiseAlternate6 : config.advertisePrimary6;
    }
    if (advertised.family != IpFamily::None) {
      layout.advertised[i] = IpEndpoint{advertised, ReflectorSocketEndpoint(layout, i).port};
    }
  }
  reflector.failure = ReflectorOpenFailure::None;
  return true;
}

ReflectorStats ReflectorStatsSnapshot(const Reflector& reflector) {
  ReflectorStats total{};
  for (int w = 0; w < reflector.workerCount; ++w) {
    MergeStats(total, reflector.workers[static_cast<std::size_t>(w)].stats.Snapshot());
  }
  return total;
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
  if (reflector.workerCount < 1 || ReflectorSocketCount(reflector.layout) < 1) return false;
  std::atomic<bool> halt{false};
  std::atomic<bool> allWell{true};
  std::thread threads[MaxReflectorThreads];
  int started = 0;
  for (int w = 1; w < reflector.workerCount; ++w) {
    try {
      threads[w] = std::thread([&reflector, &stop, &halt, &allWell, w] {
        if (!RunWorker(reflector, reflector.workers[static_cast<std::size_t>(w)], stop, halt))
          allWell = false;
      });
      ++started;
    } catch (const std::system_error&) {
      halt = true;
      allWell = false;
      break;
    }
  }
  if (!halt.load() && !RunWorker(reflector, reflector.workers[0], stop, halt)) allWell = false;
  for (int w = 1; w <= started; ++w) threads[w].join();

  ReflectorCounters& total = reflector.counters;
  total = ReflectorCounters{};
  for (int w = 0; w < reflector.workerCount; ++w) {
    const ReflectorCounters& counters = reflector.workers[static_cast<std::size_t>(w)].counters;
    total.received += counters.received;
    total.receiveErrors += counters.receiveErrors;
    total.sendErrors += counters.sendErrors;
    total.rateLimited += counters.rateLimited;
    total.truncated += counters.truncated;
    for (int v = 0; v < ReflectorVerdictCount; ++v) total.verdicts[v] += counters.verdicts[v];
  }
  return allWell.load();
}

void CloseReflector(Reflector& reflector) {
  for (int w = 0; w < reflector.workerCount; ++w) {
    for (SocketHandle& socket : reflector.workers[static_cast<std::size_t>(w)].sockets) {
      CloseSocket(socket);
      socket = NoSocket;
    }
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
