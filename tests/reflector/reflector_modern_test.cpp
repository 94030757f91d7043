// The reflector's handler for modern (RFC 8489 / RFC 5780) requests: which
// socket answers and toward which port, what the answer says, which requests
// get an error response and which get nothing, and the size bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "message/codec.h"
#include "message/message.h"
#include "message/modern_codec.h"
#include "reflector/reflector.h"

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Primary = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t Alternate = 0x7F000002;  // 127.0.0.2
constexpr EndpointAddress Client{40000, 0x7F000001};
constexpr std::uint8_t RequestId[ModernTransactionIdSize] = {'m', 'o', 'd', 'e', 'r', 'n',
                                                             '-', 'a', 'n', 's', 'w', 'r'};

ReflectorLayout TwoPortLayout() {
  return ReflectorLayout{2,
                         true,
                         {{3478, Primary},
                          {3479, Primary},
                          {3478, Alternate},
                          {3479, Alternate},
                          {4000, Primary},
                          {4001, Primary},
                          {4000, Alternate},
                          {4001, Alternate}},
                         false};
}

ReflectorLayout WithoutAlternateLayout() {
  return ReflectorLayout{1, false, {{3478, Primary}, {3479, Primary}}, false};
}

IpEndpoint V4(EndpointAddress endpoint) { return FromEndpointAddress(endpoint); }

Bytes Encode(const ModernMessage& record) {
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(record, out, sizeof out);
  return Bytes(out, out + size);
}

ModernMessage Request(ModernRequestOptions options = {}) {
  ModernMessage request;
  MakeModernBindingRequest(request, RequestId, options);
  return request;
}

ModernRequestOptions Changes(bool changeIp, bool changePort) {
  ModernRequestOptions options;
  options.changeIp = changeIp;
  options.changePort = changePort;
  return options;
}

struct Handled {
  ReflectorReply reply;
  Bytes bytes;
  ModernMessage answer;
};

Handled Handle(const ReflectorLayout& layout, int socket, const Bytes& datagram,
               EndpointAddress sender = Client) {
  std::uint8_t response[DatagramBufferSize];
  const Bytes exact(datagram);  // exact size, so that AddressSanitizer sees any over-read
  Handled handled{};
  handled.reply =
      HandleReflectorDatagram(layout, socket, sender, exact.data(), exact.size(), response);
  handled.bytes.assign(response, response + handled.reply.length);
  if (handled.reply.length > 0) {
    EXPECT_EQ(ModernDecodeResult::Accepted,
              DeserializeModernMessage(handled.bytes.data(), handled.bytes.size(), handled.answer));
  }
  return handled;
}

std::string Text(const ModernText& text) { return std::string(text.text, text.length); }

struct ChangeCase {
  const char* name;
  int receiving;
  bool changeIp;
  bool changePort;
  EndpointAddress answeredFrom;  // the answering socket, also RESPONSE-ORIGIN
  EndpointAddress other;         // OTHER-ADDRESS: the receiving socket's diagonal
};

const ChangeCase ChangeCases[] = {
    {"no change", 0, false, false, {3478, Primary}, {3479, Alternate}},
    {"change-IP", 0, true, false, {3478, Alternate}, {3479, Alternate}},
    {"change-port", 0, false, true, {3479, Primary}, {3479, Alternate}},
    {"both", 0, true, true, {3479, Alternate}, {3479, Alternate}},
    {"at the diagonal, both", 3, true, true, {3478, Primary}, {3478, Primary}},
    {"second port group, change-IP", 4, true, false, {4000, Alternate}, {4001, Alternate}},
};

TEST(ReflectorModern, AnswersFromTheSocketTheChangeNamesWithEveryAddress) {
  const ReflectorLayout layout = TwoPortLayout();
  for (const ChangeCase& c : ChangeCases) {
    SCOPED_TRACE(c.name);
    const Handled handled =
        Handle(layout, c.receiving, Encode(Request(Changes(c.changeIp, c.changePort))));
    ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
    EXPECT_EQ(MessageFormat::Modern, handled.reply.format);
    EXPECT_FALSE(handled.reply.extended);
    EXPECT_EQ(c.changeIp, handled.reply.changeIp);
    EXPECT_EQ(c.changePort, handled.reply.changePort);
    ASSERT_GE(handled.reply.answeringSocket, 0);
    EXPECT_EQ(c.answeredFrom, layout.endpoints[handled.reply.answeringSocket]);
    EXPECT_EQ(V4(Client), handled.reply.destination);

    const ModernMessage& answer = handled.answer;
    EXPECT_EQ(ModernBindingSuccessType, answer.type);
    EXPECT_EQ(0, std::memcmp(RequestId, answer.transactionId, ModernTransactionIdSize));
    EXPECT_EQ((Attribute<IpEndpoint>{1, V4(Client)}), answer.xorMappedAddress);
    EXPECT_EQ((Attribute<IpEndpoint>{1, V4(Client)}), answer.mappedAddress);
    EXPECT_EQ((Attribute<IpEndpoint>{1, V4(c.answeredFrom)}), answer.responseOrigin);
    EXPECT_EQ((Attribute<IpEndpoint>{1, V4(c.other)}), answer.otherAddress);
    EXPECT_EQ(ReflectorSoftware, Text(answer.software.value));
    EXPECT_EQ(1, answer.fingerprint);  // the request carried one
    EXPECT_EQ(0, answer.errorCode.present);
    EXPECT_EQ(0, answer.sourceAddress.present);
    EXPECT_EQ(0, answer.changedAddress.present);
    EXPECT_EQ(0, answer.padding.present);
  }
}

// Behind a 1:1 NAT: RESPONSE-ORIGIN and OTHER-ADDRESS name the public address of
// the side they stand for, with the port bound; the answer still leaves from the
// private socket, and MAPPED-ADDRESS stays the sender.
TEST(ReflectorModern, NamesTheAdvertisedAddressesWhereItNamesItsOwn) {
  constexpr std::uint32_t PublicPrimary = 0xC6336401;    // 198.51.100.1
  constexpr std::uint32_t PublicAlternate = 0xC6336402;  // 198.51.100.2
  ReflectorLayout layout = TwoPortLayout();
  for (int i = 0; i < layout.SocketCount(); ++i) {
    const bool alternateSide = (i % SocketsPerPortWithAlternate) / 2 == 1;
    layout.advertised[i] =
        V4({layout.endpoints[i].port, alternateSide ? PublicAlternate : PublicPrimary});
  }
  for (const ChangeCase& c : ChangeCases) {
    SCOPED_TRACE(c.name);
    const Handled handled =
        Handle(layout, c.receiving, Encode(Request(Changes(c.changeIp, c.changePort))));
    ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
    EXPECT_EQ(c.answeredFrom, layout.endpoints[handled.reply.answeringSocket]);
    const auto publicOf = [](EndpointAddress endpoint) {
      return V4({endpoint.port, endpoint.address == Primary ? PublicPrimary : PublicAlternate});
    };
    EXPECT_EQ((Attribute<IpEndpoint>{1, publicOf(c.answeredFrom)}), handled.answer.responseOrigin);
    EXPECT_EQ((Attribute<IpEndpoint>{1, publicOf(c.other)}), handled.answer.otherAddress);
    EXPECT_EQ((Attribute<IpEndpoint>{1, V4(Client)}), handled.answer.xorMappedAddress);
  }
  // The classic format names the same endpoints in SOURCE-ADDRESS and CHANGED-ADDRESS.
  MessageRecord<ClassicWire> request{};
  request.type = ClassicWire::Type(BindingRequestType);
  std::uint8_t bytes[DatagramBufferSize];
  const TextValue<ClassicWire> noPassword{};
  const Bytes classic(bytes, bytes + SerializeMessage<ClassicWire>(request, bytes, noPassword));
  std::uint8_t response[DatagramBufferSize];
  const ReflectorReply reply =
      HandleReflectorDatagram(layout, 0, Client, classic.data(), classic.size(), response);
  ASSERT_EQ(ReflectorAnswered, reply.verdict);
  MessageRecord<ClassicWire> answer{};
  ASSERT_EQ(1, DeserializeMessage<ClassicWire>(response, static_cast<std::uint32_t>(reply.length),
                                               answer));
  EXPECT_EQ((EndpointAddress{3478, PublicPrimary}), answer.sourceAddress.value.endpoint);
  EXPECT_EQ((EndpointAddress{3479, PublicAlternate}), answer.changedAddress.value.endpoint);
  EXPECT_EQ(Client, answer.mappedAddress.value.endpoint);
}

TEST(ReflectorModern, FingerprintAndSoftwareOnlyWhenAskedFor) {
  ModernRequestOptions options;
  options.fingerprint = false;
  ReflectorLayout layout = TwoPortLayout();
  layout.noSoftware = true;
  const Handled handled = Handle(layout, 0, Encode(Request(options)));
  ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
  EXPECT_EQ(0, handled.answer.fingerprint);
  EXPECT_EQ(0, handled.answer.software.present);
  // Without FINGERPRINT the last attribute is OTHER-ADDRESS.
  ASSERT_GE(handled.bytes.size(), 12u);
  EXPECT_EQ(0x80, handled.bytes[handled.bytes.size() - 12]);
  EXPECT_EQ(0x2C, handled.bytes[handled.bytes.size() - 11]);
}

TEST(ReflectorModern, WithoutAlternateNoOtherAddressAndChangePortStillWorks) {
  const Handled handled =
      Handle(WithoutAlternateLayout(), 0, Encode(Request(Changes(false, true))));
  ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
  EXPECT_EQ(1, handled.reply.answeringSocket);
  EXPECT_EQ((Attribute<IpEndpoint>{1, V4({3479, Primary})}), handled.answer.responseOrigin);
  EXPECT_EQ(0, handled.answer.otherAddress.present);
}

TEST(ReflectorModern, ResponsePortChangesThePortOfTheSenderNeverTheAddress) {
  for (const std::uint16_t port :
       {std::uint16_t{1024}, std::uint16_t{40001}, std::uint16_t{65535}}) {
    SCOPED_TRACE(port);
    ModernRequestOptions options = Changes(true, false);
    options.responsePortPresent = true;
    options.responsePort = port;
    const Handled handled = Handle(TwoPortLayout(), 0, Encode(Request(options)));
    ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
    EXPECT_EQ(2, handled.reply.answeringSocket);  // the change is still honoured
    EXPECT_EQ((IpEndpoint{V4(Client).address, port}), handled.reply.destination);
    // The mapped address is where the request came from, not where the answer goes.
    EXPECT_EQ(V4(Client), handled.answer.xorMappedAddress.value);
  }
}

// Requests that get an error response: always from the receiving socket,
// always toward the sender's own port.
struct RefusalCase {
  const char* name;
  Bytes request;
  bool withAlternate;
  std::uint16_t code;
  std::vector<std::uint16_t> unknown;  // UNKNOWN-ATTRIBUTES of a 420
};

std::vector<RefusalCase> RefusalCases() {
  const auto withResponsePort = [](std::uint16_t port, bool padding) {
    ModernRequestOptions options;
    options.responsePortPresent = true;
    options.responsePort = port;
    options.paddingPresent = padding;
    options.paddingLength = 8;
    return Encode(Request(options));
  };
  // A request with hand-written attributes after the builder's: FINGERPRINT
  // recomputed over the whole.
  const auto withAttributes = [](const Bytes& attributes) {
    ModernMessage plain = Request();
    plain.fingerprint = 0;
    Bytes bytes = Encode(plain);
    bytes.insert(bytes.end(), attributes.begin(), attributes.end());
    const std::size_t length = bytes.size() - ModernHeaderSize + 8;
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    const std::uint32_t crc = Crc32(bytes.data(), bytes.size()) ^ FingerprintXor;
    bytes.insert(bytes.end(),
                 {0x80, 0x28, 0x00, 0x04, static_cast<std::uint8_t>(crc >> 24),
                  static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                  static_cast<std::uint8_t>(crc)});
    return bytes;
  };
  // PRIORITY (0x0024) and 0x7F00 are comprehension-required and unknown; 0x8029 is optional.
  const Bytes unknownAttribute = withAttributes({0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4,  //
                                                 0x80, 0x29, 0x00, 0x04, 1, 2, 3, 4,  //
                                                 0x7F, 0x00, 0x00, 0x00});
  // CHANGE-REQUEST of 2 bytes: framed correctly, the value breaks its rule.
  const Bytes shortChange = withAttributes({0x00, 0x03, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00});
  return {
      {"unknown comprehension-required attributes", unknownAttribute, true, 420, {0x0024, 0x7F00}},
      {"change-IP without an alternate address",
       Encode(Request(Changes(true, false))),
       false,
       420,
       {modern::ChangeRequest}},
      {"change-IP and change-port without an alternate address",
       Encode(Request(Changes(true, true))),
       false,
       420,
       {modern::ChangeRequest}},
      {"a CHANGE-REQUEST of two bytes", shortChange, true, 400, {}},
      {"RESPONSE-PORT with PADDING", withResponsePort(40001, true), true, 400, {}},
      {"RESPONSE-PORT 0", withResponsePort(0, false), true, 400, {}},
      {"RESPONSE-PORT 1023", withResponsePort(1023, false), true, 400, {}},
  };
}

TEST(ReflectorModern, ErrorResponsesComeFromTheReceivingSocketToTheSender) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    const ReflectorLayout layout = c.withAlternate ? TwoPortLayout() : WithoutAlternateLayout();
    const Handled handled = Handle(layout, 1, c.request);
    ASSERT_EQ(ReflectorRefused, handled.reply.verdict);
    EXPECT_EQ(c.code, handled.reply.errorCode);
    EXPECT_EQ(1, handled.reply.answeringSocket);
    EXPECT_EQ(V4(Client), handled.reply.destination);
    const ModernMessage& answer = handled.answer;
    EXPECT_EQ(ModernBindingErrorType, answer.type);
    EXPECT_EQ(0, std::memcmp(RequestId, answer.transactionId, ModernTransactionIdSize));
    ASSERT_EQ(1, answer.errorCode.present);
    EXPECT_EQ(c.code, answer.errorCode.value.code);
    EXPECT_EQ(c.code == 420 ? "Unknown Attribute" : "Bad Request",
              Text(answer.errorCode.value.reason));
    EXPECT_EQ(c.unknown.empty() ? 0 : 1, answer.unknownAttributes.present);
    EXPECT_EQ(c.unknown, std::vector<std::uint16_t>(answer.unknownAttributes.value.types,
                                                    answer.unknownAttributes.value.types +
                                                        answer.unknownAttributes.value.count));
    EXPECT_EQ(1, answer.fingerprint);
    EXPECT_EQ(1, answer.software.present);
    EXPECT_EQ(0, answer.xorMappedAddress.present);
    EXPECT_LE(handled.bytes.size(), ReflectorAnswerBound);
  }
}

TEST(ReflectorModern, NoAnswerToWhatIsNotAnIntactBindingRequest) {
  Bytes badFingerprint = Encode(Request());
  badFingerprint.back() ^= 1;
  Bytes damaged = Encode(Request());
  damaged[10] ^= 1;  // a byte of the transaction ID: the FINGERPRINT no longer fits
  ModernMessage indication = Request();
  indication.type = ModernBindingIndicationType;
  ModernMessage success = Request();
  success.type = ModernBindingSuccessType;
  ModernMessage error = Request();
  error.type = ModernBindingErrorType;
  ModernMessage otherMethod = Request();
  otherMethod.type = ModernMessageType(0x003, ModernClass::Request);
  // A response with a broken value must not get a 400 either.
  ModernMessage plainSuccess = success;
  plainSuccess.fingerprint = 0;
  Bytes brokenResponse = Encode(plainSuccess);
  brokenResponse.insert(brokenResponse.end(), {0x00, 0x03, 0x00, 0x00});
  brokenResponse[3] = static_cast<std::uint8_t>(brokenResponse.size() - ModernHeaderSize);
  const struct {
    const char* name;
    Bytes datagram;
    ReflectorVerdict verdict;
  } cases[] = {
      {"wrong FINGERPRINT", badFingerprint, ReflectorMalformed},
      {"a changed byte", damaged, ReflectorMalformed},
      {"indication", Encode(indication), ReflectorNotRequest},
      {"success response", Encode(success), ReflectorNotRequest},
      {"error response", Encode(error), ReflectorNotRequest},
      {"another method", Encode(otherMethod), ReflectorNotRequest},
      {"a response with a broken attribute", brokenResponse, ReflectorNotRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handled handled = Handle(TwoPortLayout(), 0, c.datagram);
    EXPECT_EQ(c.verdict, handled.reply.verdict);
    EXPECT_EQ(0u, handled.reply.length);
    EXPECT_EQ(-1, handled.reply.answeringSocket);
  }
  // Every prefix of a request: nothing. From 8 bytes on they are read as
  // modern (the cookie is there), shorter ones as classic; none is answered.
  const Bytes whole = Encode(Request(Changes(true, true)));
  for (std::size_t size = 1; size < whole.size(); ++size) {
    SCOPED_TRACE(size);
    const Handled handled =
        Handle(TwoPortLayout(), 0,
               Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_EQ(ReflectorMalformed, handled.reply.verdict);
    EXPECT_EQ(0u, handled.reply.length);
  }
}

TEST(ReflectorModern, PaddedAnswersNeverOutgrowTheRequest) {
  for (std::uint16_t padding = 0; padding <= 2000;
       padding = static_cast<std::uint16_t>(padding + 4)) {
    ModernRequestOptions options;
    options.paddingPresent = true;
    options.paddingLength = padding;
    const Bytes request = Encode(Request(options));
    if (request.size() > DatagramBufferSize) break;  // a receive never yields more
    SCOPED_TRACE(request.size());
    const Handled handled = Handle(TwoPortLayout(), 0, request);
    ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
    ASSERT_EQ(1, handled.answer.padding.present);
    EXPECT_LE(handled.bytes.size(), ReflectorAnswerLimit(request.size()));
    // Large padded requests get answers exactly as long as themselves.
    if (request.size() >= ReflectorAnswerBound) {
      EXPECT_EQ(request.size(), handled.bytes.size());
    }
  }
}

TEST(ReflectorModern, GoldenAnswer) {
  // A bare binding request with FINGERPRINT from 127.0.0.1:40000 to 127.0.0.1:3478.
  const Bytes request = {
      0x00, 0x01, 0x00, 0x08,  // binding request, 8 bytes follow
      0x21, 0x12, 0xA4, 0x42,  // magic cookie
      0x6D, 0x6F, 0x64, 0x65,  // transaction ID "modern-answr"
      0x72, 0x6E, 0x2D, 0x61,  //
      0x6E, 0x73, 0x77, 0x72,  //
      0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
      0x70, 0x24, 0xD6, 0x57,  //
  };
  const Bytes expected = {
      0x01, 0x01, 0x00, 0x50,  // success response, 80 bytes follow
      0x21, 0x12, 0xA4, 0x42,  // magic cookie
      0x6D, 0x6F, 0x64, 0x65,  // the request's transaction ID
      0x72, 0x6E, 0x2D, 0x61,  //
      0x6E, 0x73, 0x77, 0x72,  //
      0x80, 0x22, 0x00, 0x12,  // SOFTWARE, 18 bytes
      0x6E, 0x61, 0x74, 0x70,  // "natprobe-reflector"
      0x72, 0x6F, 0x62, 0x65,  //
      0x2D, 0x72, 0x65, 0x66,  //
      0x6C, 0x65, 0x63, 0x74,  //
      0x6F, 0x72, 0x00, 0x00,  // and 2 bytes of padding
      0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS
      0x00, 0x01, 0xBD, 0x52,  // IPv4, port 40000 ^ 0x2112
      0x5E, 0x12, 0xA4, 0x43,  // 127.0.0.1 ^ cookie
      0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS
      0x00, 0x01, 0x9C, 0x40,  // IPv4, port 40000
      0x7F, 0x00, 0x00, 0x01,  // 127.0.0.1
      0x80, 0x2B, 0x00, 0x08,  // RESPONSE-ORIGIN
      0x00, 0x01, 0x0D, 0x96,  // IPv4, port 3478
      0x7F, 0x00, 0x00, 0x01,  // 127.0.0.1
      0x80, 0x2C, 0x00, 0x08,  // OTHER-ADDRESS
      0x00, 0x01, 0x0D, 0x97,  // IPv4, port 3479
      0x7F, 0x00, 0x00, 0x02,  // 127.0.0.2
      0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
      0x1D, 0x3B, 0xC6, 0xB3,  //
  };
  const Handled handled = Handle(TwoPortLayout(), 0, request);
  EXPECT_EQ(expected, handled.bytes);
}

// ---------------------------------------------------------------------------
// IPv6

IpEndpoint V6(std::uint16_t last, std::uint16_t port) {
  IpEndpoint endpoint{{IpFamily::V6, {0x20, 0x01, 0x0D, 0xB8}}, port};  // 2001:db8::last
  endpoint.address.bytes[14] = static_cast<std::uint8_t>(last >> 8);
  endpoint.address.bytes[15] = static_cast<std::uint8_t>(last);
  return endpoint;
}

const IpEndpoint Client6 = V6(0x99, 40000);

// IPv4 as in TwoPortLayout's first group, then IPv6 on 2001:db8::1 and
// 2001:db8::2: sockets 0..3 are IPv4, 4..7 IPv6.
ReflectorLayout DualLayout() {
  ReflectorLayout layout{
      1, true, {{3478, Primary}, {3479, Primary}, {3478, Alternate}, {3479, Alternate}}};
  layout.portCount6 = 1;
  layout.hasAlternate6 = true;
  layout.endpoints6[0] = V6(1, 3478);
  layout.endpoints6[1] = V6(1, 3479);
  layout.endpoints6[2] = V6(2, 3478);
  layout.endpoints6[3] = V6(2, 3479);
  return layout;
}

Handled Handle6(const ReflectorLayout& layout, int socket, const Bytes& datagram,
                const IpEndpoint& sender = Client6) {
  std::uint8_t response[DatagramBufferSize];
  const Bytes exact(datagram);
  Handled handled{};
  handled.reply =
      HandleReflectorDatagram(layout, socket, sender, exact.data(), exact.size(), response);
  handled.bytes.assign(response, response + handled.reply.length);
  if (handled.reply.length > 0) {
    EXPECT_EQ(ModernDecodeResult::Accepted,
              DeserializeModernMessage(handled.bytes.data(), handled.bytes.size(), handled.answer));
  }
  return handled;
}

TEST(ReflectorModern, DualLayoutNumbersIPv4ThenIPv6) {
  const ReflectorLayout layout = DualLayout();
  EXPECT_EQ(4, layout.SocketCount4());
  EXPECT_EQ(8, layout.SocketCount());
  EXPECT_EQ(5, layout.SocketIndex(IpFamily::V6, 0, 0, 1));
  EXPECT_EQ(V4({3479, Alternate}), layout.SocketEndpoint(3));
  EXPECT_EQ(V6(2, 3478), layout.SocketEndpoint(6));
}

TEST(ReflectorModern, IPv6AnswersCarryFamilyTwoAddressesFromTheChangedSocket) {
  const ReflectorLayout layout = DualLayout();
  const struct {
    const char* name;
    int receiving;
    bool changeIp;
    bool changePort;
    int answering;
    IpEndpoint other;
  } cases[] = {
      {"no change", 4, false, false, 4, V6(2, 3479)},
      {"change-IP", 4, true, false, 6, V6(2, 3479)},
      {"change-port", 4, false, true, 5, V6(2, 3479)},
      {"both, at the diagonal", 7, true, true, 4, V6(1, 3478)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handled handled =
        Handle6(layout, c.receiving, Encode(Request(Changes(c.changeIp, c.changePort))));
    ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
    EXPECT_EQ(c.answering, handled.reply.answeringSocket);
    EXPECT_EQ(Client6, handled.reply.destination);
    EXPECT_EQ((Attribute<IpEndpoint>{1, Client6}), handled.answer.xorMappedAddress);
    EXPECT_EQ((Attribute<IpEndpoint>{1, Client6}), handled.answer.mappedAddress);
    EXPECT_EQ((Attribute<IpEndpoint>{1, layout.SocketEndpoint(c.answering)}),
              handled.answer.responseOrigin);
    EXPECT_EQ((Attribute<IpEndpoint>{1, c.other}), handled.answer.otherAddress);
    // On the wire, after SOFTWARE (24 bytes): XOR-MAPPED-ADDRESS of 20 bytes, family 2.
    const std::size_t at = ModernHeaderSize + 24;
    ASSERT_GT(handled.bytes.size(), at + 5);
    EXPECT_EQ((Bytes{0x00, 0x20, 0x00, 0x14, 0x00, 0x02}),
              Bytes(handled.bytes.begin() + at, handled.bytes.begin() + at + 6));
  }
  // The IPv4 sockets of the same layout still answer IPv4 in their own family.
  const Handled v4 = Handle(layout, 0, Encode(Request(Changes(true, false))));
  ASSERT_EQ(ReflectorAnswered, v4.reply.verdict);
  EXPECT_EQ(2, v4.reply.answeringSocket);
  EXPECT_EQ((Attribute<IpEndpoint>{1, V4({3479, Alternate})}), v4.answer.otherAddress);
}

TEST(ReflectorModern, IPv6WithoutAlternateRefusesChangeIpOnly) {
  ReflectorLayout layout = DualLayout();
  layout.hasAlternate6 = false;  // 4, 5: 2001:db8::1 ports 3478, 3479
  const Handled changeIp = Handle6(layout, 4, Encode(Request(Changes(true, false))));
  EXPECT_EQ(ReflectorRefused, changeIp.reply.verdict);
  EXPECT_EQ(420, changeIp.reply.errorCode);
  const Handled changePort = Handle6(layout, 4, Encode(Request(Changes(false, true))));
  ASSERT_EQ(ReflectorAnswered, changePort.reply.verdict);
  EXPECT_EQ(5, changePort.reply.answeringSocket);
  EXPECT_EQ(0, changePort.answer.otherAddress.present);
}

TEST(ReflectorModern, NoAnswerAcrossFamiliesOrInFormatsWithoutIPv6) {
  const ReflectorLayout layout = DualLayout();
  const Bytes modern = Encode(Request());
  // A classic binding request, 20 bytes, no attributes.
  const Bytes classic = {0x00, 0x01, 0x00, 0x00, 1,  2,  3,  4,  5,  6,
                         7,    8,    9,    10,   11, 12, 13, 14, 15, 16};
  const Bytes extended = {0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 1,  2,  3,  4,
                          5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16};
  IpEndpoint unspecified = Client6;
  std::memset(unspecified.address.bytes, 0, sizeof unspecified.address.bytes);
  const struct {
    const char* name;
    int socket;
    Bytes datagram;
    IpEndpoint sender;
    ReflectorVerdict verdict;
  } cases[] = {
      {"classic over IPv6", 4, classic, Client6, ReflectorNoIpv6Form},
      {"extended over IPv6", 4, extended, Client6, ReflectorNoIpv6Form},
      {"an IPv4 sender on an IPv6 socket", 4, modern, V4(Client), ReflectorBadSource},
      {"an IPv6 sender on an IPv4 socket", 0, modern, Client6, ReflectorBadSource},
      {"the sender ::", 4, modern, unspecified, ReflectorBadSource},
      {"port 0", 4, modern, IpEndpoint{Client6.address, 0}, ReflectorBadSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handled handled = Handle6(layout, c.socket, c.datagram, c.sender);
    EXPECT_EQ(c.verdict, handled.reply.verdict);
    EXPECT_EQ(0u, handled.reply.length);
  }
}

}  // namespace
}  // namespace natprobe
