// The modern codec: RFC 5769's samples byte for byte, our own golden
// datagrams, the acceptance rules as a table with the record each leaves, the
// truncation sweep, the serializer's bounds, the message-type bits and the
// format detection shared by the tools.
#include "message/modern_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "golden_vectors.h"
#include "message/message_format.h"
#include "message_test_util.h"
#include "modern_vectors.h"

namespace natprobe {

// gtest prints records through this when an expectation fails.
void PrintTo(const ModernMessage& r, std::ostream* out);

namespace {

// The transaction ID of every framed test datagram.
constexpr std::uint8_t TestModernId[ModernTransactionIdSize] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65,
                                                                0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB};

template <std::size_t N>
Bytes Of(const std::uint8_t (&bytes)[N]) {
  return Bytes(bytes, bytes + N);
}

struct ModernAttr {
  std::uint16_t type;
  Bytes value;
};

// A modern message of the given type holding attributes in order, each padded
// with padByte, and a correct FINGERPRINT at the end when asked for. The
// golden datagrams pin the layout byte by byte; this frames the rule rows.
Bytes ModernFrame(std::uint16_t type, const std::vector<ModernAttr>& attributes,
                  bool fingerprint = false, std::uint8_t padByte = 0) {
  Bytes body;
  for (const ModernAttr& a : attributes) {
    PutBig(body, a.type, 2);
    PutBig(body, a.value.size(), 2);
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4 != 0) body.push_back(padByte);
  }
  Bytes out;
  PutBig(out, type, 2);
  PutBig(out, body.size() + (fingerprint ? 8 : 0), 2);
  PutBig(out, MagicCookie, 4);
  out.insert(out.end(), std::begin(TestModernId), std::end(TestModernId));
  out.insert(out.end(), body.begin(), body.end());
  if (fingerprint) {
    const std::uint32_t crc = Crc32(out.data(), out.size()) ^ FingerprintXor;
    PutBig(out, modern::Fingerprint, 2);
    PutBig(out, 4, 2);
    PutBig(out, crc, 4);
  }
  return out;
}

Bytes Response(const std::vector<ModernAttr>& attributes, bool fingerprint = false) {
  return ModernFrame(ModernBindingSuccessType, attributes, fingerprint);
}

ModernDecodeResult Decode(const Bytes& datagram, ModernMessage& record) {
  // An exact-size copy, so that the sanitizers see any read past the end.
  const Bytes exact(datagram);
  return DeserializeModernMessage(exact.data(), exact.size(), record);
}

Bytes Encode(const ModernMessage& record, std::uint8_t padByte = 0) {
  std::uint8_t out[4096];
  ModernSerializeOptions options;
  options.padByte = padByte;
  const std::size_t size = SerializeModernMessage(record, out, sizeof out, options);
  return Bytes(out, out + size);
}

ModernMessage ZeroModern() {
  ModernMessage record;
  std::memset(&record, 0, sizeof record);
  return record;
}

// The record the decoder leaves for a framed datagram before any attribute.
ModernMessage FramedModernHeader(const Bytes& datagram) {
  ModernMessage record = ZeroModern();
  record.type = static_cast<std::uint16_t>(datagram[0] << 8 | datagram[1]);
  record.length = static_cast<std::uint16_t>(datagram.size() - ModernHeaderSize);
  std::memcpy(record.transactionId, TestModernId, ModernTransactionIdSize);
  return record;
}

void SetModernText(ModernText& value, std::string_view text) {
  std::memset(&value, 0, sizeof value);
  std::memcpy(value.text, text.data(), text.size());
  value.length = static_cast<std::uint16_t>(text.size());
}

std::string TextOf(const ModernText& value) { return std::string(value.text, value.length); }

IpEndpoint Ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return IpEndpoint{
      MakeIpv4Address(static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
                      static_cast<std::uint32_t>(c) << 8 | d),
      port};
}

IpEndpoint Ip6(std::initializer_list<std::uint16_t> groups, std::uint16_t port) {
  IpEndpoint endpoint{{IpFamily::V6, {}}, port};
  std::size_t i = 0;
  for (std::uint16_t group : groups) {
    endpoint.address.bytes[i++] = static_cast<std::uint8_t>(group >> 8);
    endpoint.address.bytes[i++] = static_cast<std::uint8_t>(group);
  }
  return endpoint;
}

OpaqueDigest Digest(const Bytes& bytes) {
  OpaqueDigest digest{};
  std::memcpy(digest.bytes, bytes.data(), bytes.size());
  digest.length = static_cast<std::uint8_t>(bytes.size());
  return digest;
}

// decode, encode, decode gives the same record, apart from the length and the
// list of unknown types (the encoder drops what the decoder skipped); encoding
// again changes nothing.
void ExpectRoundTrip(const Bytes& datagram) {
  ModernMessage first;
  ASSERT_EQ(ModernDecodeResult::Accepted, Decode(datagram, first));
  const Bytes encoded = Encode(first);
  ModernMessage second;
  ASSERT_EQ(ModernDecodeResult::Accepted, Decode(encoded, second));
  EXPECT_EQ(encoded.size() - ModernHeaderSize, second.length);
  EXPECT_EQ(0, second.unknownRequired.count);
  second.length = first.length;
  second.unknownRequired = first.unknownRequired;
  EXPECT_EQ(first, second);
  EXPECT_EQ(encoded, Encode(second));
}

// ---------------------------------------------------------------------------
// RFC 5769

TEST(ModernCodecTest, Rfc5769RequestDecodesWithItsFingerprintAndReportsPriorityAsUnknown) {
  ModernMessage record;
  ASSERT_EQ(ModernDecodeResult::Accepted, Decode(Of(golden::Rfc5769Request), record));
  EXPECT_EQ(ModernBindingRequestType, record.type);
  EXPECT_EQ(ModernClass::Request, ModernClassOf(record.type));
  EXPECT_EQ(1, record.fingerprint);
  ASSERT_TRUE(record.software.present);
  EXPECT_EQ("STUN test client", TextOf(record.software.value));
  ASSERT_TRUE(record.username.present);
  EXPECT_EQ("evtj:h6vY", TextOf(record.username.value));
  ASSERT_TRUE(record.messageIntegrity.present);
  EXPECT_EQ(20, record.messageIntegrity.value.length);
  EXPECT_EQ(0x9A, record.messageIntegrity.value.bytes[0]);
  EXPECT_EQ(0xA2, record.messageIntegrity.value.bytes[19]);
  // PRIORITY is comprehension-required and unknown here; ICE-CONTROLLED is optional.
  ASSERT_EQ(1, record.unknownRequired.count);
  EXPECT_EQ(0x0024, record.unknownRequired.types[0]);
}

struct SampleResponse {
  const char* name;
  Bytes datagram;
  IpEndpoint mapped;
};

std::vector<SampleResponse> SampleResponses() {
  return {
      {"IPv4", Of(golden::Rfc5769Ipv4Response), Ip4(192, 0, 2, 1, 32853)},
      {"IPv6", Of(golden::Rfc5769Ipv6Response),
       Ip6({0x2001, 0x0DB8, 0x1234, 0x5678, 0x0011, 0x2233, 0x4455, 0x6677}, 32853)},
  };
}

TEST(ModernCodecTest, Rfc5769ResponsesDecodeAndOurEncoderReproducesThemByteForByte) {
  for (const SampleResponse& sample : SampleResponses()) {
    SCOPED_TRACE(sample.name);
    ModernMessage record;
    ASSERT_EQ(ModernDecodeResult::Accepted, Decode(sample.datagram, record));
    EXPECT_EQ(ModernClass::SuccessResponse, ModernClassOf(record.type));
    EXPECT_EQ(BindingMethod, ModernMethodOf(record.type));
    EXPECT_EQ(1, record.fingerprint);
    ASSERT_TRUE(record.xorMappedAddress.present);
    EXPECT_EQ(sample.mapped, record.xorMappedAddress.value);
    EXPECT_EQ("test vector", TextOf(record.software.value));
    EXPECT_TRUE(record.messageIntegrity.present);
    EXPECT_EQ(0, record.unknownRequired.count);

    // The samples pad SOFTWARE with a space; with the same pad byte our
    // encoder writes the same bytes, its own FINGERPRINT included.
    EXPECT_EQ(sample.datagram, Encode(record, 0x20));

    // Built from scratch rather than from the decoded record.
    ModernMessage built = ZeroModern();
    built.type = ModernBindingSuccessType;
    std::memcpy(built.transactionId, sample.datagram.data() + 8, ModernTransactionIdSize);
    built.software.present = 1;
    SetModernText(built.software.value, "test vector");
    built.xorMappedAddress = {1, sample.mapped};
    built.messageIntegrity = {1, record.messageIntegrity.value};
    built.fingerprint = 1;
    EXPECT_EQ(sample.datagram, Encode(built, 0x20));
  }
}

TEST(ModernCodecTest, AChangedByteAnywhereBeforeTheFingerprintFailsIt) {
  for (const Bytes& sample : {Of(golden::Rfc5769Request), Of(golden::Rfc5769Ipv4Response),
                              Of(golden::Rfc5769Ipv6Response)}) {
    // The attribute length bytes: changing one may change the framing instead.
    std::vector<bool> lengthByte(sample.size(), false);
    for (std::size_t at = ModernHeaderSize; at + 4 <= sample.size();) {
      lengthByte[at + 2] = lengthByte[at + 3] = true;
      at += 4 + ((static_cast<std::size_t>(sample[at + 2] << 8 | sample[at + 3]) + 3) & ~3u);
    }
    // Bytes 0..3 (type, length) and 4..7 (the cookie) are the framing; every
    // other byte ahead of FINGERPRINT is covered by its CRC.
    for (std::size_t i = 8; i + 8 < sample.size(); ++i) {
      SCOPED_TRACE(i);
      Bytes changed = sample;
      changed[i] ^= 0x01;
      ModernMessage record;
      const ModernDecodeResult result = Decode(changed, record);
      if (lengthByte[i] && result == ModernDecodeResult::NotModern) continue;
      EXPECT_EQ(ModernDecodeResult::BadFingerprint, result);
      EXPECT_EQ(0, record.fingerprint);
    }
  }
}

TEST(ModernCodecTest, Crc32GivesTheStandardCheckValue) {
  const std::string_view check = "123456789";
  EXPECT_EQ(0xCBF43926u, Crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()));
  EXPECT_EQ(0u, Crc32(nullptr, 0));
}

// ---------------------------------------------------------------------------
// Our own golden datagrams

ModernMessage FullModernResponseRecord() {
  const Bytes datagram = Of(golden::FullModernResponse);
  ModernMessage r = ZeroModern();
  r.type = ModernBindingErrorType;
  r.length = static_cast<std::uint16_t>(datagram.size() - ModernHeaderSize);
  for (std::uint8_t i = 0; i < ModernTransactionIdSize; ++i) {
    r.transactionId[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  r.software.present = 1;
  SetModernText(r.software.value, "natprobe");
  r.username.present = 1;
  SetModernText(r.username.value, "user:x");
  r.errorCode.present = 1;
  r.errorCode.value.code = 420;
  SetModernText(r.errorCode.value.reason, "Unknown Attribute");
  r.unknownAttributes.present = 1;
  r.unknownAttributes.value = {{0x0024, 0x7FFF, 0x0002}, 3};
  r.xorMappedAddress = {1, Ip6({0x2001, 0x0DB8, 0, 0, 0, 0, 0, 1}, 40000)};
  r.mappedAddress = {1, Ip4(203, 0, 113, 7, 40000)};
  r.responseOrigin = {1, Ip4(198, 51, 100, 10, 3478)};
  r.otherAddress = {1, Ip6({0x2001, 0x0DB8, 0, 0, 0, 0, 0, 2}, 3479)};
  r.sourceAddress = {1, Ip4(198, 51, 100, 10, 3478)};
  r.changedAddress = {1, Ip4(198, 51, 100, 11, 3479)};
  r.changeRequest = {1, ModernChangeIp | ModernChangePort};
  r.responsePort = {1, 40001};
  r.padding = {1, 5};
  r.messageIntegrity = {1, Digest(Sequence(20))};
  Bytes sha(32);
  for (std::size_t i = 0; i < sha.size(); ++i) sha[i] = static_cast<std::uint8_t>(0x20 + i);
  r.messageIntegritySha256 = {1, Digest(sha)};
  r.fingerprint = 1;
  return r;
}

TEST(ModernCodecTest, FullResponseDecodesEveryAttributeAndEncodesBackToTheSameBytes) {
  ModernMessage record;
  ASSERT_EQ(ModernDecodeResult::Accepted, Decode(Of(golden::FullModernResponse), record));
  EXPECT_EQ(FullModernResponseRecord(), record);
  EXPECT_EQ(Of(golden::FullModernResponse), Encode(FullModernResponseRecord()));
}

TEST(ModernCodecTest, TheRequestBuilderTakesTheCallersTransactionIdAndSerializesToTheGolden) {
  const std::uint8_t id[ModernTransactionIdSize] = {'N', 'a', 't', 'P', 'r', 'o',
                                                    'b', 'e', '-', '0', '1', '2'};
  ModernRequestOptions options;
  options.changePort = true;
  options.responsePortPresent = true;
  options.responsePort = 40000;
  options.software = "natprobe 1.1";
  options.softwareLength = 12;
  ModernMessage request;
  std::memset(&request, 0xEE, sizeof request);  // the builder must not leave any of this
  MakeModernBindingRequest(request, id, options);
  EXPECT_EQ(Of(golden::ModernRequest), Encode(request));

  ModernMessage decoded;
  ASSERT_EQ(ModernDecodeResult::Accepted, Decode(Of(golden::ModernRequest), decoded));
  decoded.length = 0;
  EXPECT_EQ(request, decoded);
}

TEST(ModernCodecTest, TheRequestBuilderLeavesOutWhatWasNotAskedFor) {
  ModernRequestOptions options;
  options.fingerprint = false;
  ModernMessage request;
  MakeModernBindingRequest(request, TestModernId, options);
  const Bytes bare = Encode(request);
  EXPECT_EQ(ModernFrame(ModernBindingRequestType, {}), bare);

  options.changeIp = true;
  options.paddingPresent = true;
  options.paddingLength = 1200;
  MakeModernBindingRequest(request, TestModernId, options);
  EXPECT_EQ(ModernFrame(ModernBindingRequestType,
                        {{modern::ChangeRequest, {0, 0, 0, 4}}, {modern::Padding, Bytes(1200)}}),
            Encode(request));
}

std::vector<std::pair<const char*, Bytes>> GoldenModernDatagrams() {
  return {
      {"RFC 5769 request", Of(golden::Rfc5769Request)},
      {"RFC 5769 IPv4 response", Of(golden::Rfc5769Ipv4Response)},
      {"RFC 5769 IPv6 response", Of(golden::Rfc5769Ipv6Response)},
      {"full response", Of(golden::FullModernResponse)},
      {"request", Of(golden::ModernRequest)},
  };
}

TEST(ModernCodecTest, EveryGoldenDatagramRoundTrips) {
  for (const auto& [name, datagram] : GoldenModernDatagrams()) {
    SCOPED_TRACE(name);
    ExpectRoundTrip(datagram);
  }
}

// Every proper prefix, in a buffer of exactly its size: the declared length no
// longer matches, so none is read past its end or accepted.
TEST(ModernCodecTest, TruncationSweepRefusesEveryPrefix) {
  for (const auto& [name, datagram] : GoldenModernDatagrams()) {
    for (std::size_t size = 0; size < datagram.size(); ++size) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(size) + " bytes");
      const Bytes prefix(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(size));
      ModernMessage record;
      EXPECT_EQ(ModernDecodeResult::NotModern,
                DeserializeModernMessage(prefix.data(), prefix.size(), record));
    }
  }
}

// ---------------------------------------------------------------------------
// The acceptance rules: one row each, with the whole record it leaves.

struct ModernRule {
  const char* name;
  Bytes datagram;
  ModernDecodeResult result;
  std::function<void(ModernMessage&)> expect;  // beyond the framed header; null: not compared
};

Bytes Repeat(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

std::vector<ModernRule> ModernRules() {
  using M = ModernMessage;
  using R = ModernDecodeResult;
  using namespace modern;
  const Bytes v4 = {0x00, 0x01, 0x9C, 0x40, 0xCB, 0x00, 0x71, 0x07};  // 203.0.113.7:40000
  const Bytes v6 = Concat({0x00, 0x02, 0x9C, 0x40}, Concat({0x20, 0x01, 0x0D, 0xB8}, Bytes(12)));
  const Bytes mi = Sequence(20);
  Bytes wrongCookie = Response({});
  wrongCookie[7] = 0x43;
  Bytes topBits = Response({});
  topBits[0] = 0x41;
  Bytes lengthNotFour = Response({{Software, Text("abcd")}});
  lengthNotFour[3] = 6;  // 6 of the 8 attribute bytes
  lengthNotFour.resize(lengthNotFour.size() - 2);
  Bytes trailing = Response({});
  trailing.insert(trailing.end(), {0, 0, 0, 0});  // four bytes the header does not count
  Bytes pastEnd = Response({{Software, Text("abcd")}});
  pastEnd[ModernHeaderSize + 3] = 8;  // SOFTWARE claims 8 bytes, 4 are there
  Bytes badFingerprint = Response({{Software, Text("abcd")}}, true);
  badFingerprint.back() ^= 0x80;
  Bytes manyUnknown;
  {
    std::vector<ModernAttr> unknowns;
    for (std::uint16_t t = 0x0040; t < 0x0040 + 20; ++t) unknowns.push_back({t, {}});
    manyUnknown = Response(unknowns);
  }
  Bytes errorReserved = Concat({0xFF, 0xFF, 0xFC, 0x14}, Text("x"));  // reserved bits all set

  return {
      // Framing: none of these is a modern message.
      {"a header alone is an empty message", Response({}), R::Accepted, [](M&) {}},
      {"the top two bits of the type set", topBits, R::NotModern, nullptr},
      {"no magic cookie", wrongCookie, R::NotModern, nullptr},
      {"a length that is not a multiple of 4", lengthNotFour, R::NotModern, nullptr},
      {"bytes the length does not count", trailing, R::NotModern, nullptr},
      {"an attribute running past the end", pastEnd, R::NotModern, nullptr},

      // Classes: the decoder takes all four; the caller looks at the class.
      {"an indication", ModernFrame(ModernBindingIndicationType, {}), R::Accepted, [](M&) {}},
      {"another method", ModernFrame(ModernMessageType(0x003, ModernClass::Request), {}),
       R::Accepted, [](M&) {}},

      // Addresses.
      {"MAPPED-ADDRESS IPv4, reserved byte ignored",
       Response({{MappedAddress, Concat({0x7F}, Bytes(v4.begin() + 1, v4.end()))}}), R::Accepted,
       [](M& r) {
         r.mappedAddress = {1, Ip4(203, 0, 113, 7, 40000)};
       }},
      {"MAPPED-ADDRESS IPv6 is not XORed", Response({{MappedAddress, v6}}), R::Accepted,
       [](M& r) {
         r.mappedAddress = {1, Ip6({0x2001, 0x0DB8}, 40000)};
       }},
      {"XOR-MAPPED-ADDRESS IPv4: port ^ 0x2112, address ^ cookie",
       Response({{XorMappedAddress, {0x00, 0x01, 0xBD, 0x52, 0xEA, 0x12, 0xD5, 0x45}}}),
       R::Accepted,
       [](M& r) {
         r.xorMappedAddress = {1, Ip4(203, 0, 113, 7, 40000)};
       }},
      {"family 3 is refused", Response({{OtherAddress, {0x00, 0x03, 0x9C, 0x40, 1, 2, 3, 4}}}),
       R::BadAttribute, [](M& r) { r.otherAddress.present = 1; }},
      {"IPv4 with 20 bytes is refused",
       Response({{ResponseOrigin, Concat({0x00, 0x01, 0x9C, 0x40}, Bytes(16))}}), R::BadAttribute,
       [](M& r) { r.responseOrigin.present = 1; }},
      {"IPv6 with 8 bytes is refused", Response({{SourceAddress, {0, 2, 0x9C, 0x40, 1, 2, 3, 4}}}),
       R::BadAttribute, [](M& r) { r.sourceAddress.present = 1; }},
      {"an address of 3 bytes is refused", Response({{ChangedAddress, {0, 1, 0x9C}}}),
       R::BadAttribute, [](M& r) { r.changedAddress.present = 1; }},
      {"a repeated attribute: the first counts, the second is not even checked",
       Response({{MappedAddress, v4}, {MappedAddress, {0, 9}}}), R::Accepted,
       [](M& r) {
         r.mappedAddress = {1, Ip4(203, 0, 113, 7, 40000)};
       }},

      // Unknown types.
      {"comprehension-required unknowns are listed once each, in order",
       Response({{0x0024, {1, 2, 3, 4}}, {0x7FFF, {}}, {0x0024, {}}, {0x0002, v4}}), R::Accepted,
       [](M& r) {
         r.unknownRequired = {{0x0024, 0x7FFF, 0x0002}, 3};
       }},
      {"comprehension-optional unknowns are skipped",
       Response({{0x8029, Sequence(8)}, {0xFFFF, {}}}), R::Accepted, [](M&) {}},
      {"more unknowns than the list holds: the first sixteen are kept", manyUnknown, R::Accepted,
       [](M& r) {
         for (std::uint16_t i = 0; i < MaxModernUnknownTypes; ++i) {
           r.unknownRequired.types[i] = static_cast<std::uint16_t>(0x0040 + i);
         }
         r.unknownRequired.count = MaxModernUnknownTypes;
       }},

      // The integrity attributes and what follows them.
      {"after MESSAGE-INTEGRITY other attributes are ignored, unknowns too",
       Response({{MessageIntegrity, mi}, {Software, Text("late")}, {0x0024, {}}}), R::Accepted,
       [mi](M& r) {
         r.messageIntegrity = {1, Digest(mi)};
       }},
      {"MESSAGE-INTEGRITY-SHA256 after MESSAGE-INTEGRITY is read",
       Response({{MessageIntegrity, mi}, {MessageIntegritySha256, Sequence(16)}}), R::Accepted,
       [mi](M& r) {
         r.messageIntegrity = {1, Digest(mi)};
         r.messageIntegritySha256 = {1, Digest(Sequence(16))};
       }},
      {"MESSAGE-INTEGRITY after MESSAGE-INTEGRITY-SHA256 is ignored",
       Response({{MessageIntegritySha256, Sequence(32)}, {MessageIntegrity, mi}}), R::Accepted,
       [](M& r) {
         r.messageIntegritySha256 = {1, Digest(Sequence(32))};
       }},
      {"FINGERPRINT after MESSAGE-INTEGRITY is read",
       Response({{Software, Text("abcd")}, {MessageIntegrity, mi}}, true), R::Accepted,
       [mi](M& r) {
         r.software.present = 1;
         SetModernText(r.software.value, "abcd");
         r.messageIntegrity = {1, Digest(mi)};
         r.fingerprint = 1;
       }},
      {"MESSAGE-INTEGRITY of 32 bytes is refused", Response({{MessageIntegrity, Sequence(32)}}),
       R::BadAttribute, [](M& r) { r.messageIntegrity.present = 1; }},
      {"MESSAGE-INTEGRITY-SHA256 of 12 bytes is refused",
       Response({{MessageIntegritySha256, Sequence(12)}}), R::BadAttribute,
       [](M& r) { r.messageIntegritySha256.present = 1; }},
      {"MESSAGE-INTEGRITY-SHA256 of 18 bytes is refused",
       Response({{MessageIntegritySha256, Sequence(18)}}), R::BadAttribute,
       [](M& r) { r.messageIntegritySha256.present = 1; }},

      // FINGERPRINT.
      {"a wrong FINGERPRINT: refused before any value is read", badFingerprint, R::BadFingerprint,
       [](M&) {}},
      {"anything after FINGERPRINT is refused",
       Response({{Fingerprint, {0, 0, 0, 0}}, {Software, Text("abcd")}}), R::BadAttribute, nullptr},
      {"FINGERPRINT of 8 bytes is refused", Response({{Fingerprint, Bytes(8)}}), R::BadAttribute,
       [](M&) {}},

      // ERROR-CODE and UNKNOWN-ATTRIBUTES.
      {"ERROR-CODE: the reserved bits are ignored",
       ModernFrame(ModernBindingErrorType, {{ErrorCode, errorReserved}}), R::Accepted,
       [](M& r) {
         r.errorCode.present = 1;
         r.errorCode.value.code = 420;
         SetModernText(r.errorCode.value.reason, "x");
       }},
      {"ERROR-CODE class 7 is refused",
       ModernFrame(ModernBindingErrorType, {{ErrorCode, {0, 0, 7, 0}}}), R::BadAttribute,
       [](M& r) { r.errorCode.present = 1; }},
      {"ERROR-CODE class 2 is refused",
       ModernFrame(ModernBindingErrorType, {{ErrorCode, {0, 0, 2, 0}}}), R::BadAttribute,
       [](M& r) { r.errorCode.present = 1; }},
      {"ERROR-CODE number 100 is refused",
       ModernFrame(ModernBindingErrorType, {{ErrorCode, {0, 0, 4, 100}}}), R::BadAttribute,
       [](M& r) { r.errorCode.present = 1; }},
      {"ERROR-CODE of 3 bytes is refused",
       ModernFrame(ModernBindingErrorType, {{ErrorCode, {0, 4, 20}}}), R::BadAttribute,
       [](M& r) { r.errorCode.present = 1; }},
      {"UNKNOWN-ATTRIBUTES: one entry and its padding",
       ModernFrame(ModernBindingErrorType, {{UnknownAttributes, {0x00, 0x24}}}), R::Accepted,
       [](M& r) {
         r.unknownAttributes = {1, {{0x0024}, 1}};
       }},
      {"UNKNOWN-ATTRIBUTES of an odd length is refused",
       ModernFrame(ModernBindingErrorType, {{UnknownAttributes, {0x00, 0x24, 0x00}}}),
       R::BadAttribute, [](M& r) { r.unknownAttributes.present = 1; }},
      {"UNKNOWN-ATTRIBUTES with 17 entries is refused",
       ModernFrame(ModernBindingErrorType, {{UnknownAttributes, Bytes(34)}}), R::BadAttribute,
       [](M& r) { r.unknownAttributes.present = 1; }},

      // The RFC 5780 request attributes.
      {"CHANGE-REQUEST keeps bits it does not name",
       Response({{ChangeRequest, {0x80, 0, 0, 0x06}}}), R::Accepted,
       [](M& r) {
         r.changeRequest = {1, 0x80000006};
       }},
      {"CHANGE-REQUEST of 2 bytes is refused", Response({{ChangeRequest, {0, 6}}}), R::BadAttribute,
       [](M& r) { r.changeRequest.present = 1; }},
      {"RESPONSE-PORT: the port, then two ignored bytes",
       Response({{ResponsePort, {0x9C, 0x41, 0xAB, 0xCD}}}), R::Accepted,
       [](M& r) {
         r.responsePort = {1, 40001};
       }},
      {"RESPONSE-PORT of 2 bytes is refused", Response({{ResponsePort, {0x9C, 0x41}}}),
       R::BadAttribute, [](M& r) { r.responsePort.present = 1; }},
      {"PADDING of any length, its bytes ignored", Response({{Padding, Repeat(1001, 0xA5)}}),
       R::Accepted,
       [](M& r) {
         r.padding = {1, 1001};
       }},
      {"PADDING of no bytes", Response({{Padding, {}}}), R::Accepted,
       [](M& r) {
         r.padding = {1, 0};
       }},

      // Texts.
      {"SOFTWARE of 763 bytes, padded with anything",
       ModernFrame(ModernBindingSuccessType, {{Software, Pattern(763)}}, false, 0xEE), R::Accepted,
       [](M& r) {
         r.software.present = 1;
         const Bytes text = Pattern(763);
         SetModernText(r.software.value,
                       std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
       }},
      {"SOFTWARE of 764 bytes is refused", Response({{Software, Pattern(764)}}), R::BadAttribute,
       [](M& r) { r.software.present = 1; }},
      {"USERNAME of no bytes", Response({{Username, {}}}), R::Accepted,
       [](M& r) { r.username.present = 1; }},
  };
}

TEST(ModernCodecTest, AcceptanceRules) {
  for (const ModernRule& rule : ModernRules()) {
    SCOPED_TRACE(rule.name);
    ModernMessage record;
    EXPECT_EQ(rule.result, Decode(rule.datagram, record));
    if (rule.expect) {
      ModernMessage expected = FramedModernHeader(rule.datagram);
      rule.expect(expected);
      EXPECT_EQ(expected, record);
    }
    if (rule.result == ModernDecodeResult::Accepted) ExpectRoundTrip(rule.datagram);
  }
}

// ---------------------------------------------------------------------------
// The serializer

TEST(ModernCodecTest, SerializerStaysWithinItsCapacityAndReportsWhenItDoesNotFit) {
  const ModernMessage record = FullModernResponseRecord();
  const Bytes full = Encode(record);
  for (std::size_t capacity = 0; capacity <= full.size(); ++capacity) {
    SCOPED_TRACE(capacity);
    Bytes out(capacity + 16, 0x5A);
    const std::size_t size = SerializeModernMessage(record, out.data(), capacity);
    EXPECT_EQ(capacity == full.size() ? full.size() : 0, size);
    for (std::size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(0x5A, out[i]);
  }
}

TEST(ModernCodecTest, SerializerClampsHandFilledValuesToWhatTheDecoderTakes) {
  ModernMessage record;
  std::memset(&record, 0, sizeof record);
  record.type = 0xFFFF;  // written with the top two bits cleared
  record.software.present = 1;
  record.software.value.length = 0xFFFF;
  record.errorCode.present = 1;
  record.errorCode.value.code = 9999;  // no class to write it with: 400
  record.unknownAttributes.present = 1;
  record.unknownAttributes.value.count = 0xFFFF;
  record.mappedAddress.present = 1;  // family None: written as IPv4
  record.messageIntegritySha256.present = 1;
  record.messageIntegritySha256.value.length = 0xFF;
  record.fingerprint = 1;
  const Bytes out = Encode(record);
  ASSERT_LE(out.size(), LargestUnpaddedModernSize);
  ModernMessage decoded;
  ASSERT_EQ(ModernDecodeResult::Accepted, Decode(out, decoded));
  EXPECT_EQ(0x3FFF, decoded.type);
  EXPECT_EQ(MaxModernTextLength, decoded.software.value.length);
  EXPECT_EQ(400, decoded.errorCode.value.code);
  EXPECT_EQ(MaxModernUnknownTypes, decoded.unknownAttributes.value.count);
  EXPECT_EQ(IpFamily::V4, decoded.mappedAddress.value.address.family);
  EXPECT_EQ(MaxIntegrityLength, decoded.messageIntegritySha256.value.length);
  EXPECT_EQ(1, decoded.fingerprint);
}

// ---------------------------------------------------------------------------
// Message types and format detection

TEST(ModernCodecTest, MessageTypeBitsInterleaveClassAndMethod) {
  EXPECT_EQ(0x0001, ModernBindingRequestType);
  EXPECT_EQ(0x0011, ModernBindingIndicationType);
  EXPECT_EQ(0x0101, ModernBindingSuccessType);
  EXPECT_EQ(0x0111, ModernBindingErrorType);
  EXPECT_EQ(0x3FFF, ModernMessageType(0x0FFF, ModernClass::ErrorResponse));
  EXPECT_EQ(0x3EEF, ModernMessageType(0x0FFF, ModernClass::Request));
  for (std::uint16_t method = 0; method < 0x1000; ++method) {
    for (int c = 0; c < 4; ++c) {
      const auto messageClass = static_cast<ModernClass>(c);
      const std::uint16_t type = ModernMessageType(method, messageClass);
      ASSERT_EQ(0, type & 0xC000);
      ASSERT_EQ(method, ModernMethodOf(type));
      ASSERT_EQ(messageClass, ModernClassOf(type));
    }
  }
}

TEST(ModernCodecTest, DetectMessageFormatTellsTheThreeFormatsApart) {
  const Bytes cookieLate = {0x00, 0x01, 0x00, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  const Bytes request = Of(golden::ModernRequest);
  Bytes cookieTopBits = request;
  cookieTopBits[0] = 0x80;
  const struct {
    const char* name;
    Bytes datagram;
    MessageFormat format;
  } cases[] = {
      {"classic request", Of(golden::Test2RequestClassic), MessageFormat::Classic},
      {"classic response", Of(golden::FullResponseClassic), MessageFormat::Classic},
      {"extended request", Of(golden::Test2RequestExtended), MessageFormat::Extended},
      {"extended response", Of(golden::FullResponseExtended), MessageFormat::Extended},
      {"modern request", request, MessageFormat::Modern},
      {"RFC 5769 response", Of(golden::Rfc5769Ipv6Response), MessageFormat::Modern},
      {"modern header alone", Response({}), MessageFormat::Modern},
      {"the cookie one byte late", cookieLate, MessageFormat::Classic},
      {"the cookie behind a type with its top bit set", cookieTopBits, MessageFormat::Classic},
      {"the lead byte 0xFF alone", {0xFF}, MessageFormat::Extended},
      {"seven bytes of a modern header", Bytes(request.begin(), request.begin() + 7),
       MessageFormat::Classic},
      {"eight bytes of a modern header", Bytes(request.begin(), request.begin() + 8),
       MessageFormat::Modern},
      {"nothing", {}, MessageFormat::Classic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes exact(c.datagram);
    EXPECT_EQ(c.format, DetectMessageFormat(exact.data(), exact.size()));
  }
}

}  // namespace

void PrintTo(const ModernMessage& r, std::ostream* out) {
  std::ostream& os = *out;
  const auto endpoint = [&os](const char* name, const Attribute<IpEndpoint>& a) {
    if (!a.present) return;
    os << " " << name << "{fam " << int(a.value.address.family) << " port " << a.value.port
       << " addr";
    for (std::size_t i = 0; i < IpAddressLength(a.value.address.family); ++i) {
      os << " " << int(a.value.address.bytes[i]);
    }
    os << "}";
  };
  const auto text = [&os](const char* name, const Attribute<ModernText>& a) {
    if (a.present) os << " " << name << "{" << a.value.length << " \"" << TextOf(a.value) << "\"}";
  };
  os << "{type 0x" << std::hex << r.type << std::dec << " length " << r.length;
  text("SOFTWARE", r.software);
  text("USERNAME", r.username);
  if (r.errorCode.present) {
    os << " ERROR{" << r.errorCode.value.code << " \"" << TextOf(r.errorCode.value.reason) << "\"}";
  }
  if (r.unknownAttributes.present)
    os << " UNKNOWN-ATTRIBUTES{" << r.unknownAttributes.value.count << "}";
  endpoint("XOR-MAPPED", r.xorMappedAddress);
  endpoint("MAPPED", r.mappedAddress);
  endpoint("RESPONSE-ORIGIN", r.responseOrigin);
  endpoint("OTHER", r.otherAddress);
  endpoint("SOURCE", r.sourceAddress);
  endpoint("CHANGED", r.changedAddress);
  if (r.changeRequest.present) os << " CHANGE{" << r.changeRequest.value << "}";
  if (r.responsePort.present) os << " RESPONSE-PORT{" << r.responsePort.value << "}";
  if (r.padding.present) os << " PADDING{" << r.padding.value << "}";
  if (r.messageIntegrity.present) os << " MI{" << int(r.messageIntegrity.value.length) << "}";
  if (r.messageIntegritySha256.present) {
    os << " MI-SHA256{" << int(r.messageIntegritySha256.value.length) << "}";
  }
  if (r.fingerprint) os << " FINGERPRINT";
  os << " unknown{";
  for (std::size_t i = 0; i < r.unknownRequired.count && i < MaxModernUnknownTypes; ++i) {
    os << std::hex << r.unknownRequired.types[i] << std::dec << ",";
  }
  os << "}}";
}

}  // namespace natprobe
