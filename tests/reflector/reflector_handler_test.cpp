// The reflector's request handler on its own: which socket answers, what the
// answer says, and which datagrams get no answer at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "../support/both_wires.h"
#include "message/codec.h"
#include "message/message.h"
#include "reflector/reflector.h"

namespace natprobe {
namespace {

// Builds requests, passes each one with a socket layout and a sender to HandleReflectorDatagram,
// and checks the verdict, the answering socket's index and the answer's bytes. The tests open no
// socket: a layout is a plain table of endpoints, so a test can name whichever one it likes as the
// receiver. The typed tests run once per wire format and go through Request, Encode and Handle,
// then decode the answer with DeserializeMessage. The plain tests at the end send hand-written
// bytes, which pins the format independently of the serializer.
constexpr std::uint32_t Primary = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t Alternate = 0x7F000002;  // 127.0.0.2
// The address equals Primary, so only port 40000, which no layout uses, tells an echoed sender
// from one of the reflector's own endpoints.
constexpr EndpointAddress Client{40000, 0x7F000001};

// Two port groups, 3478 and 4000, with an alternate address: socket index =
// group * 4 + address side * 2 + port side.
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
                          {4001, Alternate}}};
}

ReflectorLayout WithoutAlternateLayout() {
  // The port side is still the lowest index bit, so socket 0 is P and socket 1 is P + 1. Indexes 2
  // and 3, the alternate side, do not exist here.
  return ReflectorLayout{1, false, {{3478, Primary}, {3479, Primary}}};
}

// Serializes into a full-size stack buffer, then returns just the bytes written, so that size() is
// the true datagram length the handler must be given.
template <class Wire>
std::vector<std::uint8_t> Encode(const MessageRecord<Wire>& record) {
  std::uint8_t out[DatagramBufferSize];
  const TextValue<Wire> noPassword{};
  const std::size_t size = SerializeMessage<Wire>(record, out, noPassword);
  return std::vector<std::uint8_t>(out, out + size);
}

// Builds a binding request in which CHANGE-REQUEST is the one optional attribute present. It is
// present even when both flags are false, so "no change" is sent as an explicit zero; a test that
// wants the attribute gone has to clear it.
template <class Wire>
MessageRecord<Wire> Request(bool changeIp, bool changePort) {
  MessageRecord<Wire> request{};
  request.type = Wire::Type(BindingRequestType);
  // Each byte differs from its neighbours (0xA0, 0xA1, ...), so an ID that comes back shifted or
  // cut short fails the comparison.
  for (std::size_t i = 0; i < TransactionIdSize; ++i) {
    request.transactionId[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  request.changeRequest.present = 1;
  // The flag bits differ by format (change-IP is 0x04 in classic, 0x40 in extended), so they come
  // from Wire, and the result is cast back to that format's own flag type.
  request.changeRequest.value = static_cast<typename Wire::ChangeFlags>(
      (changeIp ? Wire::ChangeIp : 0) | (changePort ? Wire::ChangePort : 0));
  return request;
}

// The handler's verdict together with an owned copy of the answer, which outlives the buffer it
// was written to.
struct Handled {
  ReflectorReply reply;
  std::vector<std::uint8_t> bytes;
};

// Runs the handler once as if the given socket of the layout had received the datagram from
// sender.
Handled Handle(const ReflectorLayout& layout, int socket, EndpointAddress sender,
               const std::vector<std::uint8_t>& datagram) {
  std::uint8_t response[DatagramBufferSize];
  // An exact-size copy, so that AddressSanitizer sees any read past the datagram.
  std::vector<std::uint8_t> exact(datagram);
  const ReflectorReply reply =
      HandleReflectorDatagram(layout, socket, sender, exact.data(), exact.size(), response);
  // The response buffer starts uninitialised, so only the first reply.length bytes may be read. A
  // length of 0 gives an empty vector.
  return {reply, std::vector<std::uint8_t>(response, response + reply.length)};
}

template <class Wire>
class ReflectorHandlerTest : public ::testing::Test {};
// Instantiates every TYPED_TEST below once per format in BothWires, with the format as TypeParam.
TYPED_TEST_SUITE(ReflectorHandlerTest, natprobe::testing::BothWires, natprobe::testing::WireNames);

// The expected endpoints are spelt out instead of being computed from the index, so a mistake in
// the index arithmetic cannot hide on both sides of the comparison.
struct ChangeCase {
  const char* name;
  int receiving;  // socket index in TwoPortLayout
  bool changeIp;
  bool changePort;
  EndpointAddress answeredFrom;  // the answering socket, also SOURCE-ADDRESS
  EndpointAddress changed;       // CHANGED-ADDRESS: the receiving socket's diagonal
};

const ChangeCase ChangeCases[] = {
    {"no change", 0, false, false, {3478, Primary}, {3479, Alternate}},
    {"change-IP", 0, true, false, {3478, Alternate}, {3479, Alternate}},
    {"change-port", 0, false, true, {3479, Primary}, {3479, Alternate}},
    {"both", 0, true, true, {3479, Alternate}, {3479, Alternate}},
    // A probe's test 10 goes to the CHANGED-ADDRESS itself.
    {"at the diagonal, no change", 3, false, false, {3479, Alternate}, {3478, Primary}},
    {"at the diagonal, both", 3, true, true, {3478, Primary}, {3478, Primary}},
    {"alternate address, change-IP", 2, true, false, {3478, Primary}, {3479, Primary}},
    {"alternate port, change-port", 1, false, true, {3478, Primary}, {3478, Alternate}},
    {"second port group, change-IP", 4, true, false, {4000, Alternate}, {4001, Alternate}},
    {"second port group, both", 5, true, true, {4000, Alternate}, {4000, Alternate}},
};

TYPED_TEST(ReflectorHandlerTest, AnswersFromTheSocketTheChangeNames) {
  using Wire = TypeParam;
  const ReflectorLayout layout = TwoPortLayout();
  for (const ChangeCase& c : ChangeCases) {
    SCOPED_TRACE(c.name);
    const MessageRecord<Wire> request = Request<Wire>(c.changeIp, c.changePort);
    const Handled handled = Handle(layout, c.receiving, Client, Encode(request));
    // Fatal, because the checks below make sense only for an answered request.
    ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
    EXPECT_EQ(Wire::TypeTag != 0, handled.reply.extended);
    // A dropped datagram carries index -1, which must not reach the endpoints lookup on the next
    // line.
    ASSERT_GE(handled.reply.answeringSocket, 0);
    EXPECT_EQ(c.answeredFrom, layout.endpoints[handled.reply.answeringSocket]);

    MessageRecord<Wire> answer{};
    ASSERT_EQ(1,
              DeserializeMessage<Wire>(handled.bytes.data(),
                                       static_cast<std::uint32_t>(handled.bytes.size()), answer));
    EXPECT_EQ(Wire::Type(BindingResponseType), answer.type);
    EXPECT_EQ(0, std::memcmp(request.transactionId, answer.transactionId, TransactionIdSize));
    EXPECT_EQ(1, answer.mappedAddress.present);
    EXPECT_EQ(Client, answer.mappedAddress.value.endpoint);
    EXPECT_EQ(1, answer.sourceAddress.present);
    // SOURCE-ADDRESS has to name the socket that really answers, not the one that received the
    // request.
    EXPECT_EQ(c.answeredFrom, answer.sourceAddress.value.endpoint);
    EXPECT_EQ(1, answer.changedAddress.present);
    EXPECT_EQ(c.changed, answer.changedAddress.value.endpoint);
    // The answer must not echo the request's CHANGE-REQUEST back.
    EXPECT_EQ(0, answer.changeRequest.present);
    EXPECT_EQ(0, answer.reflectedFrom.present);
    EXPECT_EQ(0, answer.errorCode.present);
  }
}

TYPED_TEST(ReflectorHandlerTest, WithoutAlternateAnswersOnlyWhatItCanHonour) {
  using Wire = TypeParam;
  const ReflectorLayout layout = WithoutAlternateLayout();
  // Change-IP, alone or with change-port, cannot be honoured: no answer at all.
  for (const bool changePort : {false, true}) {
    SCOPED_TRACE(changePort ? "change-IP and change-port" : "change-IP");
    // From socket 0, change-IP would lead to index 2 or 3, past the two sockets of this layout.
    // The handler must refuse instead of answering from a socket that was not asked for.
    const Handled handled = Handle(layout, 0, Client, Encode(Request<Wire>(true, changePort)));
    EXPECT_EQ(ReflectorCannotChange, handled.reply.verdict);
    EXPECT_EQ(-1, handled.reply.answeringSocket);
    EXPECT_EQ(0u, handled.reply.length);
  }
  // Change-port can: answered from P + 1, and no CHANGED-ADDRESS is claimed.
  const Handled handled = Handle(layout, 0, Client, Encode(Request<Wire>(false, true)));
  ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
  EXPECT_EQ(1, handled.reply.answeringSocket);
  MessageRecord<Wire> answer{};
  ASSERT_EQ(1, DeserializeMessage<Wire>(handled.bytes.data(),
                                        static_cast<std::uint32_t>(handled.bytes.size()), answer));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((EndpointAddress{3479, Primary}), answer.sourceAddress.value.endpoint);
  // The diagonal needs a second address, so the attribute is left out rather than filled with an
  // endpoint nobody listens on.
  EXPECT_EQ(0, answer.changedAddress.present);
}

TYPED_TEST(ReflectorHandlerTest, IgnoresResponseAddressAndAnswersTheSender) {
  using Wire = TypeParam;
  MessageRecord<Wire> request = Request<Wire>(false, false);
  // Names a third endpoint, different from both the client and the reflector, so following it
  // would show in the answer.
  request.responseAddress = {1, {0, FamilyIpv4, {9, 0xC0000201}}};  // 192.0.2.1:9
  const Handled handled = Handle(TwoPortLayout(), 0, Client, Encode(request));
  ASSERT_EQ(ReflectorAnswered, handled.reply.verdict);
  MessageRecord<Wire> answer{};
  ASSERT_EQ(1, DeserializeMessage<Wire>(handled.bytes.data(),
                                        static_cast<std::uint32_t>(handled.bytes.size()), answer));
  EXPECT_EQ(Client, answer.mappedAddress.value.endpoint);
  // REFLECTED-FROM belongs to answers that were redirected by RESPONSE-ADDRESS; its absence
  // confirms that the attribute had no effect.
  EXPECT_EQ(0, answer.reflectedFrom.present);
}

TYPED_TEST(ReflectorHandlerTest, AnswersRequestsWithoutChangeRequestOrWithOptionalAttributes) {
  using Wire = TypeParam;
  MessageRecord<Wire> bare = Request<Wire>(false, false);
  // Clears the present flag too, so the attribute is missing from the datagram. The handler must
  // treat that like a request with no flags and answer from the receiving socket.
  bare.changeRequest = {};
  MessageRecord<Wire> withServer = Request<Wire>(false, false);
  withServer.server = {1, {"test", 4}};  // an attribute above 0x7FFF the handler does not use
  for (const auto& request : {bare, withServer}) {
    const Handled handled = Handle(TwoPortLayout(), 0, Client, Encode(request));
    EXPECT_EQ(ReflectorAnswered, handled.reply.verdict);
    EXPECT_EQ(0, handled.reply.answeringSocket);
  }
}

TYPED_TEST(ReflectorHandlerTest, NoAnswerToAnyTruncatedRequest) {
  using Wire = TypeParam;
  const std::vector<std::uint8_t> whole = Encode(Request<Wire>(true, true));
  // Covers every cut from the empty datagram to one byte short. A cut on an attribute boundary
  // fails as well: the first 20 bytes of the classic request are an intact header, but it still
  // announces 8 bytes that are not there.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> prefix(whole.begin(),
                                           whole.begin() + static_cast<std::ptrdiff_t>(length));
    const Handled handled = Handle(TwoPortLayout(), 0, Client, prefix);
    EXPECT_EQ(ReflectorMalformed, handled.reply.verdict);
    EXPECT_EQ(-1, handled.reply.answeringSocket);
  }
}

TYPED_TEST(ReflectorHandlerTest, NoAnswerToMessagesOtherThanBindingRequests) {
  using Wire = TypeParam;
  // Answering a response would let two reflectors answer each other forever.
  for (const std::uint32_t type : {0x0101u, 0x0111u, 0x0002u, 0x0102u, 0x0000u}) {
    SCOPED_TRACE(type);
    // Everything but the type is a valid request, so the type alone must cause the drop, and the
    // verdict must not be ReflectorMalformed.
    MessageRecord<Wire> message = Request<Wire>(false, false);
    message.type = Wire::Type(type);
    const Handled handled = Handle(TwoPortLayout(), 0, Client, Encode(message));
    EXPECT_EQ(ReflectorNotRequest, handled.reply.verdict);
    EXPECT_EQ(-1, handled.reply.answeringSocket);
  }
}

TYPED_TEST(ReflectorHandlerTest, NoAnswerTowardAZeroSender) {
  using Wire = TypeParam;
  const std::vector<std::uint8_t> request = Encode(Request<Wire>(false, false));
  // A zero port or a zero address is no destination to answer to. Each is tried alone and then
  // together, with a request that is otherwise answerable.
  for (const EndpointAddress sender :
       {EndpointAddress{0, Primary}, EndpointAddress{40000, 0}, EndpointAddress{0, 0}}) {
    const Handled handled = Handle(TwoPortLayout(), 0, sender, request);
    EXPECT_EQ(ReflectorBadSource, handled.reply.verdict);
  }
}

// Hand-written datagrams, each of which must get no answer.
struct DropCase {
  const char* name;
  std::vector<std::uint8_t> datagram;
  // Tells a datagram that fails to parse from one that parses but is not a request, so a drop for
  // the wrong reason fails the test.
  ReflectorVerdict verdict;
};

// Where a case is about an attribute or a type, its lengths add up, so that nothing else can
// explain the drop: the extended CHANGE-REQUEST announces 12 bytes, 8 of attribute header and 4 of
// value, and is wrong only because that format's value is 2 bytes wide. The 0xFF case is short
// because an extended header takes 24 bytes: 4 of type, 4 of length and 16 of transaction ID.
const std::vector<DropCase> DropCases = {
    {"length field one short",
     {0x00, 0x01, 0x00, 0x07,  // binding request, 7 bytes follow
      0x01, 0,    0,    0,    0,    0,    0,    0,   0, 0, 0, 0, 0, 0, 0, 0,  // transaction ID
      0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00},  // CHANGE-REQUEST, no flags
     ReflectorMalformed},
    {"unknown mandatory attribute 0x000C",
     {0x00, 0x01, 0x00, 0x04,  // binding request, 4 bytes follow
      0x01, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // transaction ID
      0x00, 0x0C, 0x00, 0x00},                                     // type 0x000C, empty
     ReflectorMalformed},
    {"a 0xFF first byte makes it extended, and 20 bytes are too few",
     {0xFF, 0x01, 0x00, 0x00,                                       // classic-looking header
      0x01, 0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // transaction ID
     ReflectorMalformed},
    {"extended CHANGE-REQUEST of 4 bytes",
     {0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C,  // binding request, 12 bytes follow
      0x01, 0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0,  // transaction ID
      0xFF, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04,  // CHANGE-REQUEST, 4-byte value
      0x00, 0x00, 0x00, 0x40},                         // change-IP, classic width
     ReflectorMalformed},
    {"extended binding response",
     {0xFF, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,  // binding response, empty
      0x01, 0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0},
     ReflectorNotRequest},
};

TEST(ReflectorHandler, HandWrittenDatagramsGetNoAnswer) {
  for (const DropCase& c : DropCases) {
    SCOPED_TRACE(c.name);
    const Handled handled = Handle(TwoPortLayout(), 0, Client, c.datagram);
    EXPECT_EQ(c.verdict, handled.reply.verdict);
    EXPECT_EQ(-1, handled.reply.answeringSocket);
    EXPECT_EQ(0u, handled.reply.length);
  }
}

TEST(ReflectorHandler, GoldenAnswers) {
  // Test 2 of a probe (change-IP) from 127.0.0.1:40000 to 127.0.0.1:3478.
  const std::vector<std::uint8_t> classicRequest = {
      0x00, 0x01, 0x00, 0x08,  // binding request, 8 bytes follow
      0x02, 0x11, 0x22, 0x33,  // transaction ID, byte 0 = test 2
      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
      0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x03, 0x00, 0x04,  // CHANGE-REQUEST, 4-byte value
      0x00, 0x00, 0x00, 0x04,                          // change-IP
  };
  // The length is three address attributes of 4 + 8 bytes each: 36, or 0x24.
  const std::vector<std::uint8_t> expectedClassic = {
      0x01, 0x01, 0x00, 0x24,  // binding response, 36 bytes follow
      0x02, 0x11, 0x22, 0x33,  // the request's transaction ID
      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
      0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x01, 0x00, 0x08,  // MAPPED-ADDRESS
      0x00, 0x01, 0x9C, 0x40,                          // IPv4, port 40000
      0x7F, 0x00, 0x00, 0x01,                          // 127.0.0.1
      0x00, 0x04, 0x00, 0x08,                          // SOURCE-ADDRESS
      0x00, 0x01, 0x0D, 0x96,                          // IPv4, port 3478
      0x7F, 0x00, 0x00, 0x02,                          // 127.0.0.2: the change-IP socket
      0x00, 0x05, 0x00, 0x08,                          // CHANGED-ADDRESS
      0x00, 0x01, 0x0D, 0x97,                          // IPv4, port 3479
      0x7F, 0x00, 0x00, 0x02,                          // 127.0.0.2
  };
  const Handled classic = Handle(TwoPortLayout(), 0, Client, classicRequest);
  // Comparing whole vectors also fixes the order of the attributes and rules out trailing bytes,
  // which the decoded checks above would not notice.
  EXPECT_EQ(expectedClassic, classic.bytes);

  // The attribute takes 4 + 4 + 2 = 10 bytes, and the 2-byte value is not padded.
  const std::vector<std::uint8_t> extendedRequest = {
      0xFF, 0x00, 0x00, 0x01,  // binding request
      0x00, 0x00, 0x00, 0x0A,  // 10 bytes follow
      0x02, 0x11, 0x22, 0x33,  // transaction ID, byte 0 = test 2
      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
      0xCC, 0xDD, 0xEE, 0xFF, 0xFF, 0x00, 0x00, 0x03,  // CHANGE-REQUEST
      0x00, 0x00, 0x00, 0x02,                          // 2-byte value
      0x00, 0x40,                                      // change-IP
  };
  // Attribute headers are 8 bytes here, so the same three addresses take 3 * (8 + 8) = 48 bytes,
  // or 0x30.
  const std::vector<std::uint8_t> expectedExtended = {
      0xFF, 0x00, 0x01, 0x01,  // binding response
      0x00, 0x00, 0x00, 0x30,  // 48 bytes follow
      0x02, 0x11, 0x22, 0x33,  // the request's transaction ID
      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
      0xCC, 0xDD, 0xEE, 0xFF, 0xFF, 0x00, 0x00, 0x01,  // MAPPED-ADDRESS
      0x00, 0x00, 0x00, 0x08,                          // 8-byte value
      0x00, 0x01, 0x9C, 0x40,                          // IPv4, port 40000
      0x7F, 0x00, 0x00, 0x01,                          // 127.0.0.1
      0xFF, 0x00, 0x00, 0x04,                          // SOURCE-ADDRESS
      0x00, 0x00, 0x00, 0x08,                          // 8-byte value
      0x00, 0x01, 0x0D, 0x96,                          // IPv4, port 3478
      0x7F, 0x00, 0x00, 0x02,                          // 127.0.0.2
      0xFF, 0x00, 0x00, 0x05,                          // CHANGED-ADDRESS
      0x00, 0x00, 0x00, 0x08,                          // 8-byte value
      0x00, 0x01, 0x0D, 0x97,                          // IPv4, port 3479
      0x7F, 0x00, 0x00, 0x02,                          // 127.0.0.2
  };
  const Handled extended = Handle(TwoPortLayout(), 0, Client, extendedRequest);
  EXPECT_EQ(expectedExtended, extended.bytes);
}

}  // namespace
}  // namespace natprobe
