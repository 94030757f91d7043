// The transaction ID and the binding request builder, in both formats.
#include "message/binding_request.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>

#include "../support/both_wires.h"
#include "message/codec.h"
#include "message_test_util.h"

namespace natprobe {
namespace {

using Id = std::array<std::uint8_t, TransactionIdSize>;

Id Draw() {
  std::uint8_t raw[TransactionIdSize];
  FillTransactionId(raw);
  Id id;
  std::memcpy(id.data(), raw, TransactionIdSize);
  return id;
}

// Each 4-byte group holds (a << 16) + b least significant byte first, a and b
// being 15-bit draws: the top bit of every odd byte is always clear, while the
// even bytes take every bit. A group stored most significant byte first, or
// draws of the wrong width, break one of the two.
TEST(TransactionId, GroupsOfTwo15BitDrawsLeastSignificantByteFirst) {
  std::uint8_t seenBits[TransactionIdSize] = {};
  std::set<Id> distinct;
  constexpr int Draws = 256;
  for (int i = 0; i < Draws; ++i) {
    const Id id = Draw();
    distinct.insert(id);
    for (std::size_t b = 0; b < TransactionIdSize; ++b) seenBits[b] |= id[b];
  }
  for (std::size_t b = 0; b < TransactionIdSize; ++b) {
    SCOPED_TRACE("byte " + std::to_string(b));
    EXPECT_EQ(b % 2 == 1 ? 0x7F : 0xFF, seenBits[b]);
  }
  EXPECT_EQ(static_cast<std::size_t>(Draws), distinct.size());
}

template <class Wire>
struct Flags;
template <>
struct Flags<ClassicWire> {
  static constexpr std::uint32_t Port = 0x00000002, Ip = 0x00000004;
  static constexpr std::uint16_t RequestType = 0x0001;
  static constexpr std::size_t RequestSize = 28;
};
template <>
struct Flags<ExtendedWire> {
  static constexpr std::uint16_t Port = 0x0020, Ip = 0x0040;
  static constexpr std::uint32_t RequestType = 0xFF000001;
  static constexpr std::size_t RequestSize = 34;
};

template <class Wire>
class BindingRequestTest : public ::testing::Test {};
TYPED_TEST_SUITE(BindingRequestTest, natprobe::testing::BothWires, natprobe::testing::WireNames);

TYPED_TEST(BindingRequestTest, ChangeRequestAlwaysPresentWithTheFormatsBits) {
  using Wire = TypeParam;
  using F = Flags<Wire>;
  struct Case {
    bool changePort, changeIp;
    typename Wire::ChangeFlags value;
  };
  const Case cases[] = {{false, false, 0},
                        {true, false, F::Port},
                        {false, true, F::Ip},
                        {true, true, static_cast<typename Wire::ChangeFlags>(F::Port | F::Ip)}};
  const TextValue<Wire> noUser{};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("changePort ") + (c.changePort ? "1" : "0") + " changeIp " +
                 (c.changeIp ? "1" : "0"));
    MessageRecord<Wire> request;
    MakeBindingRequest<Wire>(request, noUser, c.changePort, c.changeIp, 1);
    EXPECT_EQ(F::RequestType, request.type);
    EXPECT_EQ(0u, request.length);  // the serializer writes the real one
    EXPECT_EQ(1, request.changeRequest.present);
    EXPECT_EQ(c.value, request.changeRequest.value);
    EXPECT_EQ(0, request.username.present);
    std::uint8_t out[DatagramBufferSize];
    EXPECT_EQ(F::RequestSize, SerializeMessage<Wire>(request, out, noUser));
  }
}

TYPED_TEST(BindingRequestTest, TestIdInByteZeroUnlessZero) {
  using Wire = TypeParam;
  const TextValue<Wire> noUser{};
  std::set<std::uint8_t> byteZero;
  std::set<Id> ids;
  for (int i = 0; i < 64; ++i) {
    MessageRecord<Wire> withTest, withoutTest;
    MakeBindingRequest<Wire>(withTest, noUser, false, false, 11);
    MakeBindingRequest<Wire>(withoutTest, noUser, false, false, 0);
    EXPECT_EQ(11, TestIdOf(withTest));
    byteZero.insert(TestIdOf(withoutTest));
    Id rest{};
    std::memcpy(rest.data(), withTest.transactionId, TransactionIdSize);
    ids.insert(rest);
  }
  EXPECT_GT(byteZero.size(), 1u) << "testId 0 must leave the random byte 0";
  EXPECT_EQ(64u, ids.size()) << "bytes 1..15 stay random";
}

// The builder is handed records that held a decoded response: nothing of it may
// be left behind, and a user name, when given, is copied whole.
TYPED_TEST(BindingRequestTest, BuildsOverADecodedResponseAndCopiesTheUserName) {
  using Wire = TypeParam;
  MessageRecord<Wire> used;
  std::memset(&used, 0xEE, sizeof used);
  TextValue<Wire> user;
  SetText(user, "alice");
  MakeBindingRequest<Wire>(used, user, true, false, 3);

  MessageRecord<Wire> expected;
  std::memset(&expected, 0, sizeof expected);
  expected.type = Flags<Wire>::RequestType;
  std::memcpy(expected.transactionId, used.transactionId, TransactionIdSize);
  expected.changeRequest = {1, Flags<Wire>::Port};
  expected.username = {1, user};
  EXPECT_EQ(expected, used);
  EXPECT_EQ(3, TestIdOf(used));
}

}  // namespace
}  // namespace natprobe
