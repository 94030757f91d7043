// The serializer and the deserializer of both formats: golden datagrams, the
// acceptance rules with what each leaves in the record, round trips, a
// truncation sweep and the serializer's clamps.
#include "message/codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "../support/both_wires.h"
#include "golden_vectors.h"
#include "message/binding_request.h"
#include "message_test_util.h"

namespace natprobe {
namespace {

// The primary template has no body, so a wire format without its own specialization fails to
// compile instead of running with wrong constants.
template <class Wire>
struct Golden;

template <>
struct Golden<ClassicWire> {
  static Bytes Request() {
    return {std::begin(golden::Test2RequestClassic), std::end(golden::Test2RequestClassic)};
  }
  static Bytes FullResponse() {
    return {std::begin(golden::FullResponseClassic), std::end(golden::FullResponseClassic)};
  }
  static constexpr std::uint16_t ResponseType = 0x0101;
  // Change-port 0x02 and change-IP 0x04 together; the classic flags field is 32 bits wide.
  static constexpr std::uint32_t BothChangeFlags = 0x00000006;
};

template <>
struct Golden<ExtendedWire> {
  static Bytes Request() {
    return {std::begin(golden::Test2RequestExtended), std::end(golden::Test2RequestExtended)};
  }
  static Bytes FullResponse() {
    return {std::begin(golden::FullResponseExtended), std::end(golden::FullResponseExtended)};
  }
  // The classic number 0x0101 with 0xFF in the top byte, which is how the extended format numbers
  // its messages and its listed attributes.
  static constexpr std::uint32_t ResponseType = 0xFF000101;
  // Change-port 0x0020 and change-IP 0x0040 together, in a field of 16 bits, half the classic
  // width.
  static constexpr std::uint16_t BothChangeFlags = 0x0060;
};

// TruncationSweep expects exactly this many accepted prefixes, so it must change together with the
// attributes in the golden response and in FullResponseRecord.
constexpr std::size_t FullResponseAttributeCount = 15;

template <class Wire>
MessageRecord<Wire> ZeroRecord() {
  MessageRecord<Wire> record;
  // Clearing by memset sets every byte, padding included, so records start out identical whatever
  // the stack held.
  std::memset(&record, 0, sizeof record);
  return record;
}

// What FullResponse must decode to.
template <class Wire>
MessageRecord<Wire> FullResponseRecord() {
  MessageRecord<Wire> r = ZeroRecord<Wire>();
  r.type = Golden<Wire>::ResponseType;
  // The length field counts what follows the header. In the classic format the attributes add up
  // to 184 bytes (0x00B8), so the datagram has 204.
  r.length =
      static_cast<typename Wire::Word>(Golden<Wire>::FullResponse().size() - Wire::HeaderSize);
  std::memcpy(r.transactionId, TestTransactionId, TransactionIdSize);
  // Ports and addresses are given in host order: 0xCB007107 is 203.0.113.7.
  r.mappedAddress = {1, Address(3478, 0xCB007107)};
  r.responseAddress = {1, Address(5000, 0xC0A80102)};
  r.changeRequest = {1, Golden<Wire>::BothChangeFlags};
  r.sourceAddress = {1, Address(3478, 0xC6336401)};
  r.changedAddress = {1, Address(3479, 0xC6336402)};
  r.username.present = 1;
  SetText(r.username.value, "user");
  r.password.present = 1;
  SetText(r.password.value, "p4ssw0rd");
  r.messageIntegrity.present = 1;
  for (std::uint8_t i = 0; i < IntegrityValueSize; ++i) r.messageIntegrity.value.bytes[i] = i;
  r.errorCode.present = 1;
  // Class and number are stored apart: 4 and 20 stand for error 420.
  r.errorCode.value.errorClass = 4;
  r.errorCode.value.number = 20;
  // The reason is copied without a terminator; reasonLength says how much of the area is in use,
  // and the rest stays zero from ZeroRecord.
  std::memcpy(r.errorCode.value.reason, "Unknown!", 8);
  r.errorCode.value.reasonLength = 8;
  r.unknownAttributes.present = 1;
  r.unknownAttributes.value.types[0] = 0x000C;
  r.unknownAttributes.value.types[1] = 0x001F;
  r.unknownAttributes.value.count = 2;
  r.reflectedFrom = {1, Address(50000, 0x0A000005)};
  // The record keeps port and address as the datagram carries them; the decoder does not undo the
  // XOR. The third argument is the reserved byte, which is kept too.
  r.xorMappedAddress = {1, Address(0x2C84, 0xEA005240, 0xA5)};
  r.xorOnly = 1;
  r.server.present = 1;
  SetText(r.server.value, "natprobe 1.0");
  r.auxiliaryAddress = {1, Address(4000, 0xC6336403)};
  return r;
}

template <class Wire>
int Decode(const Bytes& datagram, MessageRecord<Wire>& record) {
  // Clearing first makes the result of a refused decode comparable: whatever is not zero
  // afterwards was stored by the decoder before it gave up.
  record = ZeroRecord<Wire>();
  return DeserializeMessage<Wire>(datagram.data(), static_cast<std::uint32_t>(datagram.size()),
                                  record);
}

// With the default empty password no placeholder is added, so a MESSAGE-INTEGRITY in the output
// can only come from the record.
template <class Wire>
Bytes Encode(const MessageRecord<Wire>& record, std::string_view password = "") {
  TextValue<Wire> pw;
  SetText(pw, password);
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeMessage<Wire>(record, out, pw);
  return Bytes(out, out + size);
}

// decode, encode, decode gives the same record, apart from the message length
// (the encoder drops what the decoder skipped); encoding again changes nothing.
template <class Wire>
void ExpectRoundTrip(const Bytes& datagram) {
  MessageRecord<Wire> first;
  // A failed ASSERT here leaves only this helper; the calling test goes on with its next case.
  ASSERT_EQ(1, Decode(datagram, first));
  const Bytes encoded = Encode(first);
  MessageRecord<Wire> second;
  ASSERT_EQ(1, Decode(encoded, second));
  // The second record's length describes the encoded bytes, which can be fewer than the original:
  // an XOR-ONLY that arrived with a 3-byte value is written back without one.
  EXPECT_EQ(encoded.size() - Wire::HeaderSize, second.length);
  // The lengths may differ for that reason, so the field is made equal before the records are
  // compared.
  second.length = first.length;
  EXPECT_EQ(first, second);
  // The length just overwritten has no influence here, because the serializer works out the field
  // from what it writes.
  EXPECT_EQ(encoded, Encode(second));
}

template <class Wire>
class CodecTest : public ::testing::Test {};
// Each TYPED_TEST below runs once with ClassicWire and once with ExtendedWire as TypeParam.
TYPED_TEST_SUITE(CodecTest, natprobe::testing::BothWires, natprobe::testing::WireNames);

TYPED_TEST(CodecTest, FullResponseDecodesEveryAttributeAndEncodesBackToTheSameBytes) {
  using Wire = TypeParam;
  MessageRecord<Wire> record;
  ASSERT_EQ(1, Decode(Golden<Wire>::FullResponse(), record));
  EXPECT_EQ(FullResponseRecord<Wire>(), record);
  // The bytes are made from the hand-built record rather than the decoded one, so a decoder error
  // cannot cancel out a matching encoder error. Equality also fixes the order in which the
  // serializer writes attributes.
  EXPECT_EQ(Golden<Wire>::FullResponse(), Encode(FullResponseRecord<Wire>()));
}

TYPED_TEST(CodecTest, Test2RequestSerializesToTheGoldenBytes) {
  using Wire = TypeParam;
  MessageRecord<Wire> request;
  const TextValue<Wire> noUser{};
  MakeBindingRequest<Wire>(request, noUser, false, true, 2);
  // The builder draws a random ID, so the golden one replaces it before the comparison. That
  // overwrites all sixteen bytes, including byte 0 with the test number, so the number is not
  // checked here.
  std::memcpy(request.transactionId, golden::RequestTransactionId, TransactionIdSize);
  EXPECT_EQ(Golden<Wire>::Request(), Encode(request));
}

// ---------------------------------------------------------------------------
// Value rules: the same in both formats, so one table framed in each.

template <class Wire>
struct ValueRule {
  const char* name;
  std::vector<RawAttribute> attributes;
  // The value that DeserializeMessage must return: 1 for accepted, 0 for refused.
  int accepted;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It applies to
  // refused datagrams too, since what a failed decode leaves behind is part of the rule.
  void (*expect)(MessageRecord<Wire>&);  // sets what the record holds beyond the header
};

template <class Wire>
std::vector<ValueRule<Wire>> ValueRules() {
  using R = MessageRecord<Wire>;
  using namespace attribute;
  // The bytes are reserved, family 1, port 0x0D96 (3478) and the address 203.0.113.7.
  const Bytes mapped = {0x00, 0x01, 0x0D, 0x96, 0xCB, 0x00, 0x71, 0x07};
  const Bytes sourceOk = {0x00, 0x01, 0x0D, 0x96, 0xC6, 0x33, 0x64, 0x01};
  // The reserved byte is 7 rather than 0, so that storing it before the family is refused shows up
  // in the record.
  const Bytes family2 = {0x07, 0x02, 0x0D, 0x96, 0xCB, 0x00, 0x71, 0x07};
  return {
      {"address: reserved byte carried, port and address in host order",
       {{XorMappedAddress, {0xA5, 0x01, 0x2C, 0x84, 0xEA, 0x00, 0x52, 0x40}}},
       1,
       [](R& r) {
         r.xorMappedAddress = {1, Address(0x2C84, 0xEA005240, 0xA5)};
       }},
      {"address: family 2 fails, present with reserved and family only",
       {{MappedAddress, family2}},
       0,
       [](R& r) {
         // The decoder marks the attribute, stores the reserved byte and the family, and then
         // refuses; port and address stay zero although the datagram holds them.
         r.mappedAddress.present = 1;
         r.mappedAddress.value.reserved = 7;
         r.mappedAddress.value.family = 2;
       }},
      {"address above 0x7FFF is validated too: XOR-MAPPED-ADDRESS family 2 fails",
       {{XorMappedAddress, family2}},
       0,
       [](R& r) {
         // Being above 0x7FFF lets a type be skipped only when the decoder does not know it.
         // XOR-MAPPED-ADDRESS is known, so its bad family fails the whole datagram.
         r.xorMappedAddress.present = 1;
         r.xorMappedAddress.value.reserved = 7;
         r.xorMappedAddress.value.family = 2;
       }},
      {"address: 12 bytes fail, present with the value all zero",
       {{MappedAddress, Concat(mapped, {0, 0, 0, 0})}},
       0,
       [](R& r) { r.mappedAddress.present = 1; }},
      {"text: 8 bytes stored, zero byte after",
       {{Username, Text("abcdefgh")}},
       1,
       [](R& r) {
         r.username.present = 1;
         SetText(r.username.value, "abcdefgh");
       }},
      {"text: 5 bytes fail, present and empty",
       {{Password, Text("abcde")}},
       0,
       [](R& r) { r.password.present = 1; }},
      {"text: 252 bytes, the longest multiple of four, stored",
       {{Server, Pattern(252)}},
       1,
       [](R& r) {
         // 252 is 63 times 4. The next multiple, 256, is refused in the case below, and lengths
         // that are not multiples of four are refused whatever their size.
         r.server.present = 1;
         SetText(r.server.value, Pattern(252));
       }},
      {"text: 256 bytes fail", {{Username, Pattern(256)}}, 0, [](R& r) { r.username.present = 1; }},
      {"SERVER of 6 bytes fails although its type is above 0x7FFF",
       {{Server, Text("abcdef")}},
       0,
       [](R& r) { r.server.present = 1; }},
      {"MESSAGE-INTEGRITY: 20 bytes carried, never verified",
       {{MessageIntegrity, Pattern(20)}},
       1,
       [](R& r) {
         r.messageIntegrity.present = 1;
         std::memcpy(r.messageIntegrity.value.bytes, Pattern(20).data(), 20);
       }},
      {"MESSAGE-INTEGRITY: 21 bytes fail",
       {{MessageIntegrity, Pattern(21)}},
       0,
       [](R& r) { r.messageIntegrity.present = 1; }},
      {"ERROR-CODE: 3 bytes fail",
       {{ErrorCode, {0x00, 0x00, 0x04}}},
       0,
       [](R& r) { r.errorCode.present = 1; }},
      {"ERROR-CODE: 4 bytes, reserved, class and number, empty reason",
       {{ErrorCode, {0x12, 0x34, 0x06, 0x00}}},
       1,
       [](R& r) {
         // The value splits into two reserved bytes, high byte first, then one byte of class and
         // one of number. Number and reasonLength are not set here because both are expected to be
         // zero.
         r.errorCode.present = 1;
         r.errorCode.value.reserved = 0x1234;
         r.errorCode.value.errorClass = 6;
       }},
      {"ERROR-CODE: a 255-byte reason, the longest taken",
       {{ErrorCode, Concat({0x00, 0x00, 0x04, 0x14}, Pattern(255))}},
       1,
       [](R& r) {
         // The value is 4 + 255 = 259 bytes long, so the reason is not bound to the
         // multiple-of-four rule that texts follow.
         r.errorCode.present = 1;
         r.errorCode.value.errorClass = 4;
         r.errorCode.value.number = 20;
         std::memcpy(r.errorCode.value.reason, Pattern(255).data(), 255);
         r.errorCode.value.reasonLength = 255;
       }},
      {"ERROR-CODE: a 256-byte reason fails, present with the value all zero",
       {{ErrorCode, Concat({0x00, 0x00, 0x04, 0x14}, Pattern(256))}},
       0,
       [](R& r) { r.errorCode.present = 1; }},
      {"UNKNOWN-ATTRIBUTES: 0 bytes, count 0",
       {{UnknownAttributes, {}}},
       1,
       [](R& r) { r.unknownAttributes.present = 1; }},
      {"UNKNOWN-ATTRIBUTES: one entry per four bytes, read from the start",
       {{UnknownAttributes, {0x00, 0x0C, 0x00, 0x0D, 0x00, 0x0E, 0x00, 0x0F}}},
       1,
       [](R& r) {
         // The count is the length divided by four, 8 / 4 = 2, while entries are read two bytes
         // apart from the start. That gives 0x000C and 0x000D; the last four bytes are not stored.
         r.unknownAttributes.present = 1;
         r.unknownAttributes.value.types[0] = 0x000C;
         r.unknownAttributes.value.types[1] = 0x000D;
         r.unknownAttributes.value.count = 2;
       }},
      {"UNKNOWN-ATTRIBUTES: 32 bytes fill all eight entries",
       {{UnknownAttributes, Sequence(32)}},
       1,
       [](R& r) {
         r.unknownAttributes.present = 1;
         // Sequence(32) holds the bytes 0 to 31, and entry i takes bytes 2i and 2i + 1, so entry 3
         // is 0x0607. The eight entries use the first 16 bytes, though 32 are needed to reach a
         // count of eight.
         for (std::uint16_t i = 0; i < 8; ++i) {
           r.unknownAttributes.value.types[i] =
               static_cast<std::uint16_t>((2 * i) << 8 | (2 * i + 1));
         }
         r.unknownAttributes.value.count = 8;
       }},
      {"UNKNOWN-ATTRIBUTES: 36 bytes, nine entries, fail",
       {{UnknownAttributes, Sequence(36)}},
       0,
       [](R& r) { r.unknownAttributes.present = 1; }},
      {"UNKNOWN-ATTRIBUTES: 6 bytes fail",
       {{UnknownAttributes, Sequence(6)}},
       0,
       [](R& r) { r.unknownAttributes.present = 1; }},
      {"XOR-ONLY: flag set, a value of any length skipped",
       {{XorOnly, {1, 2, 3}}, {MappedAddress, mapped}},
       1,
       [](R& r) {
         // The 3-byte value leaves no trace but the flag, and the mapped address after it proves
         // that the skip ended in the right place.
         r.xorOnly = 1;
         r.mappedAddress = {1, Address(3478, 0xCB007107)};
       }},
      {"a repeated attribute replaces the earlier one, text area and all",
       {{Username, Text("abcdefgh")}, {Username, Text("wxyz")}},
       1,
       [](R& r) {
         r.username.present = 1;
         SetText(r.username.value, "wxyz");
       }},
      {"attributes before a failure stay, none after it is read",
       {{SourceAddress, sourceOk}, {ChangedAddress, family2}, {MappedAddress, mapped}},
       0,
       [](R& r) {
         // SOURCE-ADDRESS was complete before the failure and remains; CHANGED-ADDRESS is left
         // half filled; MAPPED-ADDRESS must stay absent because decoding stops at the first
         // failure.
         r.sourceAddress = {1, Address(3478, 0xC6336401)};
         r.changedAddress.present = 1;
         r.changedAddress.value.reserved = 7;
         r.changedAddress.value.family = 2;
       }},
      {"attributes in any order",
       {{AuxiliaryAddress, sourceOk}, {Server, Text("abcd")}, {MappedAddress, mapped}},
       1,
       [](R& r) {
         r.auxiliaryAddress = {1, Address(3478, 0xC6336401)};
         r.server.present = 1;
         SetText(r.server.value, "abcd");
         r.mappedAddress = {1, Address(3478, 0xCB007107)};
       }},
  };
}

TYPED_TEST(CodecTest, ValueRulesAcceptRefuseAndLeaveTheRecordAsDocumented) {
  using Wire = TypeParam;
  for (const ValueRule<Wire>& rule : ValueRules<Wire>()) {
    SCOPED_TRACE(rule.name);
    const Bytes datagram = Frame<Wire>(rule.attributes);
    // The expected record starts as the header alone, and the rule then adds its attributes, so a
    // stray attribute in the decoded record also fails the comparison.
    MessageRecord<Wire> expected = FramedHeader<Wire>(datagram);
    rule.expect(expected);
    MessageRecord<Wire> record;
    EXPECT_EQ(rule.accepted, Decode(datagram, record));
    EXPECT_EQ(expected, record);
    // Only accepted datagrams can take the round trip, since ExpectRoundTrip demands that the
    // first decode succeeds.
    if (rule.accepted) ExpectRoundTrip<Wire>(datagram);
  }
}

// ---------------------------------------------------------------------------
// Framing rules: header sizes, attribute headers and the CHANGE-REQUEST width
// differ between the formats, so each has its own table of literal datagrams.

template <class Wire>
struct FramingCase {
  const char* name;
  Bytes datagram;
  int accepted;
  // Unlike a ValueRule, a case here has to set the header fields too, because some datagrams are
  // refused before even the header is stored.
  void (*expect)(MessageRecord<Wire>&);  // sets the whole expected record, from zero
};

Bytes Id() { return Bytes(std::begin(TestTransactionId), std::end(TestTransactionId)); }

// head (type and length, literal) + the test transaction ID + body.
Bytes Datagram(const Bytes& head, const Bytes& body = {}) {
  return Concat(Concat(head, Id()), body);
}

// The length is the one the datagram declares, which in the refused cases need not match the bytes
// present: one classic case declares 16 and carries 12.
template <class Wire>
void SetHeader(MessageRecord<Wire>& r, typename Wire::Word type, typename Wire::Word length) {
  r.type = type;
  r.length = length;
  std::memcpy(r.transactionId, TestTransactionId, TransactionIdSize);
}

template <class Wire>
void RunFramingCases(const std::vector<FramingCase<Wire>>& cases) {
  for (const FramingCase<Wire>& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord<Wire> expected = ZeroRecord<Wire>();
    c.expect(expected);
    MessageRecord<Wire> record;
    EXPECT_EQ(c.accepted, Decode(c.datagram, record));
    EXPECT_EQ(expected, record);
    if (c.accepted) ExpectRoundTrip<Wire>(c.datagram);
  }
}

TEST(ClassicCodec, FramingRules) {
  using R = ClassicMessage;
  // Two bytes of type, two of length and the 16-byte ID make the 20-byte classic header.
  const Bytes headerOnly = Datagram({0x01, 0x01, 0x00, 0x00});
  RunFramingCases<ClassicWire>({
      {"19 bytes: shorter than a header, nothing stored",
       Bytes(headerOnly.begin(), headerOnly.end() - 1), 0, [](R&) {}},
      {"20 bytes, length 0: accepted, no attribute", headerOnly, 1,
       [](R& r) { SetHeader<ClassicWire>(r, 0x0101, 0); }},
      {"one byte beyond the declared length: refused, header kept", Concat(headerOnly, {0x00}), 0,
       [](R& r) { SetHeader<ClassicWire>(r, 0x0101, 0); }},
      {"declared length beyond the datagram: refused before any attribute",
       Datagram({0x01, 0x01, 0x00, 0x10},
                {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, 0xCB, 0x00, 0x71, 0x07}),
       0, [](R& r) { SetHeader<ClassicWire>(r, 0x0101, 16); }},
      {"attribute header cut short", Datagram({0x01, 0x01, 0x00, 0x02}, {0x00, 0x01}), 0,
       [](R& r) { SetHeader<ClassicWire>(r, 0x0101, 2); }},
      {"value runs past the datagram: attribute not even marked",
       Datagram({0x01, 0x01, 0x00, 0x08}, {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96}), 0,
       [](R& r) { SetHeader<ClassicWire>(r, 0x0101, 8); }},
      {"CHANGE-REQUEST: 4 bytes, flags in host order",
       Datagram({0x00, 0x01, 0x00, 0x08}, {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06}), 1,
       [](R& r) {
         // The body is a 4-byte attribute header and 4 bytes of flags, so the declared length is
         // 8.
         SetHeader<ClassicWire>(r, 0x0001, 8);
         r.changeRequest = {1, 0x00000006};
       }},
      {"CHANGE-REQUEST: 2 bytes fail, present with value 0",
       Datagram({0x00, 0x01, 0x00, 0x06}, {0x00, 0x03, 0x00, 0x02, 0x00, 0x06}), 0,
       [](R& r) {
         // Two bytes is the width the extended format uses. The classic decoder marks the
         // attribute as present and refuses it without storing a value.
         SetHeader<ClassicWire>(r, 0x0001, 6);
         r.changeRequest.present = 1;
       }},
  });
}

TEST(ExtendedCodec, FramingRules) {
  using R = ExtendedMessage;
  // Type and length take four bytes each here, so the header is 4 + 4 + 16 = 24 bytes.
  const Bytes headerOnly = Datagram({0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
  // In the case with the huge value length, adding the 8-byte attribute header to 0xFFFFFFFC in 32
  // bits gives 4. A bounds check on such a wrapped sum would pass, so the length has to be
  // compared with the bytes that remain.
  RunFramingCases<ExtendedWire>({
      {"23 bytes: shorter than a header, nothing stored",
       Bytes(headerOnly.begin(), headerOnly.end() - 1), 0, [](R&) {}},
      {"24 bytes, length 0: accepted, no attribute", headerOnly, 1,
       [](R& r) { SetHeader<ExtendedWire>(r, 0xFF000101, 0); }},
      {"one byte beyond the declared length: refused, header kept", Concat(headerOnly, {0x00}), 0,
       [](R& r) { SetHeader<ExtendedWire>(r, 0xFF000101, 0); }},
      {"attribute header needs 8 bytes, 4 remain",
       Datagram({0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x04}, {0xFF, 0x00, 0x00, 0x01}), 0,
       [](R& r) { SetHeader<ExtendedWire>(r, 0xFF000101, 4); }},
      {"a value length near 2^32 is refused, not wrapped around",
       Datagram({0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x08},
                {0xFF, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFC}),
       0, [](R& r) { SetHeader<ExtendedWire>(r, 0xFF000101, 8); }},
      {"CHANGE-REQUEST: 2 bytes, flags in host order",
       Datagram({0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0A},
                {0xFF, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x00, 0x60}),
       1,
       [](R& r) {
         // Eight bytes of attribute header and two of flags make the declared length of 10.
         SetHeader<ExtendedWire>(r, 0xFF000001, 10);
         r.changeRequest = {1, 0x0060};
       }},
      {"CHANGE-REQUEST: 4 bytes fail, present with value 0",
       Datagram({0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C},
                {0xFF, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x60}),
       0,
       [](R& r) {
         // Four bytes is the classic width. It is refused here, so neither format accepts the
         // other's CHANGE-REQUEST.
         SetHeader<ExtendedWire>(r, 0xFF000001, 12);
         r.changeRequest.present = 1;
       }},
      {"a classic answer read as extended: its ID bytes make a length far too large",
       Bytes(std::begin(golden::FullResponseClassic), std::end(golden::FullResponseClassic)), 0,
       [](R& r) {
         // The classic type 0x0101 and length 0x00B8 are read together as one 32-bit type, and the
         // first four ID bytes become the length.
         r.type = 0x010100B8;
         r.length = 0x01234567;
         // The extended ID starts at byte 8, four bytes into the classic one, so the stored ID is
         // the last twelve bytes of the real ID followed by the first attribute's header.
         std::memcpy(r.transactionId, golden::FullResponseClassic + 8, TransactionIdSize);
       }},
  });
}

// ---------------------------------------------------------------------------
// Types the decoder does not know: fail at or below 0x7FFF, skipped above it.
// Each unknown attribute (6 bytes of value) is followed by a MAPPED-ADDRESS, so
// a skip that lands anywhere but on the next attribute shows.

bool IsListedType(std::uint32_t classicType) {
  // This repeats the decoder's own set of types in classic numbering. A type the codec learns must
  // be added here as well, or the sweeps below will expect it to be treated as unknown.
  for (std::uint32_t t : {0x0001u, 0x0002u, 0x0003u, 0x0004u, 0x0005u, 0x0006u, 0x0007u, 0x0008u,
                          0x0009u, 0x000Au, 0x000Bu, 0x8020u, 0x0021u, 0x8022u, 0x8050u}) {
    if (t == classicType) return true;
  }
  return false;
}

// With untagged set, the type goes into the datagram exactly as given; otherwise the extended
// format puts 0xFF in its top byte.
template <class Wire>
void ExpectUnknownType(std::uint32_t type, bool untagged, bool skipped) {
  const Bytes mapped = {0x00, 0x01, 0x0D, 0x96, 0xCB, 0x00, 0x71, 0x07};
  const Bytes datagram =
      Frame<Wire>({{type, Text("abcdef"), untagged}, {attribute::MappedAddress, mapped}});
  MessageRecord<Wire> record;
  const int accepted = Decode(datagram, record);
  // Both signs have to agree. A datagram accepted without its mapped address would mean that the
  // skip missed the next attribute, and a refused one that still has the address would mean that
  // decoding went on after the failure.
  if (accepted != (skipped ? 1 : 0) || record.mappedAddress.present != (skipped ? 1 : 0)) {
    ADD_FAILURE() << "type 0x" << std::hex << type << (untagged ? " untagged" : "")
                  << (skipped ? " should be skipped" : " should fail the decode");
  }
}

TEST(ClassicCodec, UnlistedTypesFailAtOrBelow0x7FFFAndAreSkippedAbove) {
  // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
    if (!IsListedType(type)) ExpectUnknownType<ClassicWire>(type, false, type > 0x7FFF);
  }
}

TEST(ExtendedCodec, UnlistedTypesCompareAsSigned32BitNumbers) {
  // Tagged numbers such as 0xFF009000 fail although the classic format skips 0x9000, since the top
  // byte makes the signed value negative and thus below 0x7FFF. Untagged, 0x0001 fails because the
  // decoder knows that attribute only as 0xFF000001, while 0x8020 is skipped as an unknown type.
  for (std::uint32_t low = 0; low <= 0xFFFF; ++low) {
    // 0xFF.... types are negative as signed numbers: every unlisted one fails.
    if (!IsListedType(low)) ExpectUnknownType<ExtendedWire>(low, false, false);
    // With the top byte clear, the classic numbering rule holds, listed numbers included.
    ExpectUnknownType<ExtendedWire>(low, true, low > 0x7FFF);
  }
  // Positive as signed numbers and above 0x7FFF, up to the largest one, so all three are skipped.
  for (std::uint32_t type : {0x00010000u, 0x00FFFFFFu, 0x7FFFFFFFu}) {
    ExpectUnknownType<ExtendedWire>(type, true, true);
  }
  // The top bit is set, so these are negative: 0x80000000 is the smallest signed value and
  // 0xFFFFFFFF is -1. An unsigned comparison would skip them instead.
  for (std::uint32_t type : {0x80000000u, 0xFE000001u, 0xFFFFFFFFu}) {
    ExpectUnknownType<ExtendedWire>(type, true, false);
  }
}

// ---------------------------------------------------------------------------

TYPED_TEST(CodecTest, GoldenDatagramsRoundTrip) {
  using Wire = TypeParam;
  ExpectRoundTrip<Wire>(Golden<Wire>::Request());
  ExpectRoundTrip<Wire>(Golden<Wire>::FullResponse());
}

// Every prefix of a valid datagram, in a buffer of exactly that size, so that
// the sanitizers see any read past the end. As it stands each prefix is refused;
// with its length field patched to fit, the decoder walks into the cut
// attribute, and only prefixes that end between attributes may be accepted.
TYPED_TEST(CodecTest, TruncationSweep) {
  using Wire = TypeParam;
  using Word = typename Wire::Word;
  struct Sweep {
    Bytes datagram;
    // Also the number of patched prefixes that must decode. The full datagram is left out of the
    // loop, so valid cuts fall after the header and after each attribute but the last: one for the
    // request, fifteen for the response.
    std::size_t attributes;
  };
  for (const Sweep& s : {Sweep{Golden<Wire>::Request(), 1},
                         Sweep{Golden<Wire>::FullResponse(), FullResponseAttributeCount}}) {
    std::size_t acceptedPrefixes = 0;
    for (std::size_t size = 0; size < s.datagram.size(); ++size) {
      SCOPED_TRACE("prefix of " + std::to_string(size) + " bytes");
      const Bytes prefix(s.datagram.begin(),
                         s.datagram.begin() + static_cast<std::ptrdiff_t>(size));
      MessageRecord<Wire> record;
      EXPECT_EQ(0, Decode(prefix, record));
      // Below a full header nothing may be stored, and the prefix is not patched.
      if (size < Wire::HeaderSize) {
        EXPECT_EQ(ZeroRecord<Wire>(), record);
        continue;
      }
      // The header is stored before the length is judged, so the ID is there although the decode
      // was refused. It starts after type and length, at byte 4 or 8.
      EXPECT_EQ(0, std::memcmp(record.transactionId, s.datagram.data() + 2 * sizeof(Word),
                               TransactionIdSize));

      Bytes patched = prefix;
      for (std::size_t i = 0; i < sizeof(Word); ++i) {
        // The new length is written high byte first. For a classic prefix of 32 bytes it is 12: i
        // = 0 shifts by 8 and writes 0x00, i = 1 shifts by 0 and writes 0x0C.
        patched[sizeof(Word) + i] =
            static_cast<std::uint8_t>((size - Wire::HeaderSize) >> (8 * (sizeof(Word) - 1 - i)));
      }
      // A refusal is fine here, as most cuts fall inside an attribute. Decode clears the record
      // first, so nothing from the unpatched attempt carries over.
      if (Decode(patched, record) == 0) continue;
      ++acceptedPrefixes;
      EXPECT_EQ(patched, Encode(record));  // a golden prefix that decodes is canonical too
    }
    // An exact count catches both a decoder that accepts a cut attribute and one that refuses a
    // clean boundary.
    EXPECT_EQ(s.attributes, acceptedPrefixes);
  }
}

// A hand-filled record: every byte 0xFF, so every attribute is present and
// every length and count is at its type's maximum, far past its area.
TYPED_TEST(CodecTest, SerializerClampsEveryLengthToItsArea) {
  using Wire = TypeParam;
  using Word = typename Wire::Word;
  MessageRecord<Wire> record;
  std::memset(&record, 0xFF, sizeof record);
  TextValue<Wire> password;
  std::memset(&password, 0xFF, sizeof password);
  // Both members are byte arrays, so guard follows out directly and a write past the datagram
  // buffer lands in it first.
  struct {
    std::uint8_t out[DatagramBufferSize];
    std::uint8_t guard[64];
  } buffer;
  // The guard pattern differs from the 0xFF that fills the record, so bytes copied too far are
  // visible.
  std::memset(&buffer, 0xA5, sizeof buffer);
  const std::size_t size = SerializeMessage<Wire>(record, buffer.out, password);
  // Reaching the largest size exactly shows that each area is written up to its limit, neither
  // beyond it nor short of it.
  EXPECT_EQ(LargestSerializedSize<Wire>, size);
  EXPECT_LE(size, DatagramBufferSize);
  EXPECT_EQ(Bytes(sizeof buffer.guard, 0xA5),
            Bytes(std::begin(buffer.guard), std::end(buffer.guard)));
  // Reads the length field back from the output, high byte first, in the width of the format.
  const Word declared = [&] {
    Word v = 0;
    for (std::size_t i = 0; i < sizeof(Word); ++i)
      v = static_cast<Word>(v << 8 | buffer.out[sizeof(Word) + i]);
    return v;
  }();
  // The record's own length field is all ones here, so a match proves that the serializer wrote
  // the real size instead of copying the field.
  EXPECT_EQ(size - Wire::HeaderSize, declared);
}

// MESSAGE-INTEGRITY goes last and at most once: a password writes the
// placeholder, otherwise a value present in the record is passed on.
TYPED_TEST(CodecTest, MessageIntegrityFromRecordOrPassword) {
  using Wire = TypeParam;
  const Bytes carried = Sequence(20);
  // The text is exactly 20 characters long, the size of a MESSAGE-INTEGRITY value, so it fills the
  // field without padding.
  const Bytes placeholder = Text("hmac-not-implemented");
  struct Case {
    const char* name;
    bool recordHasIntegrity;
    const char* password;
    const Bytes* written;  // null: no MESSAGE-INTEGRITY
  };
  const Case cases[] = {
      {"carried value, no password: passed on", true, "", &carried},
      {"password only: placeholder", false, "pw", &placeholder},
      {"both: the placeholder replaces the carried value", true, "pw", &placeholder},
      {"neither: none written", false, "", nullptr},
  };
  MessageRecord<Wire> bare = ZeroRecord<Wire>();
  bare.mappedAddress = {1, Address(3478, 0xCB007107)};
  bare.mappedAddress.value.family = 0;  // written as 1 whatever the record holds
  // The size without MESSAGE-INTEGRITY is the base from which the growth in each case is measured.
  const std::size_t bareSize = Encode(bare).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRecord<Wire> record = bare;
    if (c.recordHasIntegrity) {
      record.messageIntegrity.present = 1;
      std::memcpy(record.messageIntegrity.value.bytes, carried.data(), carried.size());
    }
    const Bytes out = Encode(record, c.password);
    MessageRecord<Wire> decoded;
    ASSERT_EQ(1, Decode(out, decoded));
    EXPECT_EQ(1, decoded.mappedAddress.value.family);
    if (!c.written) {
      EXPECT_EQ(bareSize, out.size());
      EXPECT_EQ(0, decoded.messageIntegrity.present);
      continue;
    }
    // One attribute header and a 20-byte value add 24 bytes in the classic format and 28 in the
    // extended one. A second MESSAGE-INTEGRITY, as might appear when both sources are given, would
    // make the datagram longer.
    EXPECT_EQ(bareSize + 2 * sizeof(typename Wire::Word) + IntegrityValueSize, out.size());
    // Looking at the last 20 bytes of the datagram checks the value and its place at the end
    // together.
    EXPECT_EQ(*c.written, Bytes(out.end() - IntegrityValueSize, out.end()));
    EXPECT_EQ(1, decoded.messageIntegrity.present);
  }
}

TEST(ClassicCodec, PasswordPlaceholderAndFamilyOnTheWire) {
  ClassicMessage record = ZeroRecord<ClassicWire>();
  record.type = 0x0001;
  std::memcpy(record.transactionId, TestTransactionId, TransactionIdSize);
  record.mappedAddress = {1, Address(3478, 0xCB007107)};
  record.mappedAddress.value.family = 0;
  // The declared 0x24 is 36: 12 bytes of MAPPED-ADDRESS and 24 of MESSAGE-INTEGRITY, each with its
  // 4-byte attribute header.
  const Bytes expected = Datagram({0x00, 0x01, 0x00, 0x24},  // binding request, 36 bytes follow
                                  {
                                      0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS
                                      0x00, 0x01, 0x0D, 0x96,  // family written as 1
                                      0xCB, 0x00, 0x71, 0x07,  //
                                      0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
                                      'h',  'm',  'a',  'c',   // placeholder, no digest
                                      '-',  'n',  'o',  't',   //
                                      '-',  'i',  'm',  'p',   //
                                      'l',  'e',  'm',  'e',   //
                                      'n',  't',  'e',  'd',   //
                                  });
  EXPECT_EQ(expected, Encode(record, "secret"));
}

}  // namespace
}  // namespace natprobe
