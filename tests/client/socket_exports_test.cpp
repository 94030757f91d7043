// The exports that work on the caller's own socket: one request out, one
// answer parsed, and the two together against a scripted loopback server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "natprobe.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

template <class Wire>
class CallerSocket : public ::testing::Test {};
TYPED_TEST_SUITE(CallerSocket, BothWires, WireNames);

// A socket of the caller's, closed at the end of the test.
struct OwnSocket {
  StunSocket socket = StunOpenPort(0);
  ~OwnSocket() { CloseSocket(static_cast<SocketHandle>(socket)); }
};

TYPED_TEST(CallerSocket, SendsOneRequestToTheDefaultPort) {
  using Wire = TypeParam;
  // The default port of loopback may be taken by another program; then only
  // the explicit-port half below can run.
  Responder atDefault({{Exports<Wire>::DefaultPort, Loopback}}, nullptr);
  OwnSocket own;
  ASSERT_NE(NATPROBE_NO_SOCKET, own.socket);
  if (atDefault.ok()) {
    EXPECT_EQ(0, Exports<Wire>::Send(own.socket, "127.0.0.1"));
    std::vector<Received> log;
    for (int i = 0; i < 100 && log.empty(); ++i) {
      log = atDefault.log();
      if (log.empty()) SleepMilliseconds(10);
    }
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(Exports<Wire>::RequestSize, log[0].bytes.size());
    Request request{};
    EXPECT_TRUE(ReadRequest<Wire>(log[0].bytes, request));
    EXPECT_EQ(1, request.testId());
  } else {
    std::printf("port %u of 127.0.0.1 is in use: default-port case skipped\n",
                Exports<Wire>::DefaultPort);
  }
  Responder server({{0, Loopback}}, nullptr);
  ASSERT_TRUE(server.ok());
  const std::string text = ServerText(server.endpoint(0));
  EXPECT_EQ(0, Exports<Wire>::Send(own.socket, text.c_str()));
  SleepMilliseconds(50);
  ASSERT_EQ(1u, server.log().size());
  EXPECT_EQ(Exports<Wire>::RequestSize, server.log()[0].bytes.size());
}

TYPED_TEST(CallerSocket, RefusalsAndTheZeroAddress) {
  using Wire = TypeParam;
  Responder wildcard({{0, 0}}, nullptr);  // would receive anything sent to 0.0.0.0
  ASSERT_TRUE(wildcard.ok());
  OwnSocket own;
  const std::string zero = "0.0.0.0:" + std::to_string(wildcard.endpoint(0).port);
  EXPECT_EQ(0, Exports<Wire>::Send(own.socket, zero.c_str())) << "nothing sent, still 0";
  EXPECT_EQ(-1, Exports<Wire>::Send(NATPROBE_NO_SOCKET, "127.0.0.1"));
  EXPECT_EQ(-1, Exports<Wire>::Send(own.socket, nullptr));
  EXPECT_EQ(-1, Exports<Wire>::Send(own.socket, "127.0.0.1:80"));
  SleepMilliseconds(50);
  EXPECT_TRUE(wildcard.log().empty());
}

template <class Wire>
Bytes AnswerCarrying(EndpointAddress mapped, bool mappedFirst) {
  const std::uint8_t id[TransactionIdSize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                              9, 10, 11, 12, 13, 14, 15, 16};
  MessageBuilder<Wire> answer(BindingResponseType, id);
  if (mappedFirst) answer.Attribute(attribute::MappedAddress, AddressBytes(mapped));
  answer.Attribute(attribute::SourceAddress, AddressBytes({3478, 0x7F000001}));
  answer.Attribute(attribute::ChangedAddress, AddressBytes({3479, 0x7F000002}));
  if (!mappedFirst) answer.Attribute(attribute::MappedAddress, AddressBytes(mapped));
  return answer.Finish();
}

TYPED_TEST(CallerSocket, ParseCases) {
  using Wire = TypeParam;
  const EndpointAddress mapped{54321, 0xC0000221};  // 192.0.2.33
  const Bytes first = AnswerCarrying<Wire>(mapped, true);
  const Bytes last = AnswerCarrying<Wire>(mapped, false);
  // MAPPED-ADDRESS, then an attribute of 3 bytes where 8 belong.
  Bytes broken = MessageBuilder<Wire>(BindingResponseType, first.data() + Wire::HeaderSize - 16)
                     .Attribute(attribute::MappedAddress, AddressBytes(mapped))
                     .Attribute(attribute::SourceAddress, {1, 2, 3})
                     .Finish();
  // A classic answer to one of this library's requests, read in the other format.
  const std::uint8_t id[TransactionIdSize] = {1, 0x22, 0x33, 0x44};
  const Bytes otherFormat = std::is_same_v<Wire, ClassicWire>
                                ? MessageBuilder<ExtendedWire>(BindingResponseType, id)
                                      .Attribute(attribute::MappedAddress, AddressBytes(mapped))
                                      .Finish()
                                : MessageBuilder<ClassicWire>(BindingResponseType, id)
                                      .Attribute(attribute::MappedAddress, AddressBytes(mapped))
                                      .Finish();
  const Bytes ten(10, 0x01);
  struct Case {
    const char* name;
    const Bytes* bytes;
    int count;
    int result;
    const char* address;
    int port;
  } cases[] = {
      {"MAPPED-ADDRESS first", &first, static_cast<int>(first.size()), 1, "192.0.2.33", 54321},
      {"MAPPED-ADDRESS last", &last, static_cast<int>(last.size()), 1, "192.0.2.33", 54321},
      {"decoded before a bad attribute", &broken, static_cast<int>(broken.size()), 0, "192.0.2.33",
       54321},
      {"the other format", &otherFormat, static_cast<int>(otherFormat.size()), 0, "0.0.0.0", 0},
      {"10 bytes", &ten, 10, 0, "0.0.0.0", 0},
      {"count -1", &first, -1, 0, "0.0.0.0", 0},
      {"no bytes", nullptr, 20, 0, "0.0.0.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char address[16] = "garbage";
    int port = -7;
    const char* bytes = c.bytes ? reinterpret_cast<const char*>(c.bytes->data()) : nullptr;
    EXPECT_EQ(c.result, Exports<Wire>::Parse(bytes, c.count, address, &port));
    EXPECT_STREQ(c.address, address);
    EXPECT_EQ(c.port, port);
  }
}

// A host may pass null for either output, or both: the result is the same and
// nothing is written through the null one.
TYPED_TEST(CallerSocket, ParseSkipsNullOutputs) {
  using Wire = TypeParam;
  const Bytes answer = AnswerCarrying<Wire>({54321, 0xC0000221}, true);
  const Bytes ten(10, 0x01);
  struct Case {
    const char* name;
    const Bytes* bytes;
    int result;
    const char* address;
    int port;
  } inputs[] = {
      {"an answer", &answer, 1, "192.0.2.33", 54321},
      {"10 bytes", &ten, 0, "0.0.0.0", 0},
      {"no bytes", nullptr, 0, "0.0.0.0", 0},
  };
  for (const Case& c : inputs) {
    for (const int outputs : {0, 1, 2}) {  // 0: neither, 1: address only, 2: port only
      SCOPED_TRACE(std::string(c.name) + ", outputs " + std::to_string(outputs));
      char address[16] = "untouched";
      int port = -7;
      const char* bytes = c.bytes ? reinterpret_cast<const char*>(c.bytes->data()) : nullptr;
      const int count = c.bytes ? static_cast<int>(c.bytes->size()) : 20;
      EXPECT_EQ(c.result, Exports<Wire>::Parse(bytes, count, outputs == 1 ? address : nullptr,
                                               outputs == 2 ? &port : nullptr));
      EXPECT_STREQ(outputs == 1 ? c.address : "untouched", address);
      EXPECT_EQ(outputs == 2 ? c.port : -7, port);
    }
  }
}

// The whole exchange on the caller's socket: send, receive, parse.
TYPED_TEST(CallerSocket, RoundTripThroughTheEndpointExports) {
  using Wire = TypeParam;
  Responder server(ServerBinds<Wire>(), ServerScript<Wire>(AnswerAll()));
  ASSERT_TRUE(server.ok());
  OwnSocket own;
  EndpointAddress local{};
  ASSERT_TRUE(GetBoundEndpoint(static_cast<SocketHandle>(own.socket), local));
  const std::string text = ServerText(server.endpoint(0));
  ASSERT_EQ(0, Exports<Wire>::Send(own.socket, text.c_str()));
  bool readable = false;
  const SocketHandle handle = static_cast<SocketHandle>(own.socket);
  ASSERT_EQ(1, WaitReadable(&handle, &readable, 1, 2000000));
  char buffer[2048];
  char sender[16];
  int senderPort = 0;
  const int count = StunGetMessage(own.socket, buffer, sender, &senderPort);
  ASSERT_GT(count, 0);
  EXPECT_EQ(server.endpoint(0).port, senderPort);
  char address[16];
  int port = 0;
  EXPECT_EQ(1, Exports<Wire>::Parse(buffer, count, address, &port));
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(local.port, port);
}

}  // namespace
}  // namespace natprobe::testing
