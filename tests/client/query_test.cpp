// The mapped-address query through its exports, against a scripted loopback server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/mapped_query.h"
#include "natprobe.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

template <class Wire>
class MappedQuery : public ::testing::Test {};
TYPED_TEST_SUITE(MappedQuery, BothWires, WireNames);

constexpr EndpointAddress Reported{45678, 0xC6336407};  // 198.51.100.7:45678, only as text

template <class Wire>
Responder::Script Answering(Bytes trailing = {}, bool forgedFirst = false) {
  return [trailing, forgedFirst](Responder& responder, const Received& received) {
    Request request{};
    if (!ReadRequest<Wire>(received.bytes, request)) return;
    if (forgedFirst) {
      std::uint8_t forged[TransactionIdSize];
      std::memcpy(forged, request.transactionId, TransactionIdSize);
      forged[5] ^= 1;
      responder.Send(0, received.from,
                     MessageBuilder<Wire>(BindingResponseType, forged)
                         .Attribute(attribute::MappedAddress, AddressBytes({1111, 0x01020304}))
                         .Finish());
    }
    MessageBuilder<Wire> answer(BindingResponseType, request.transactionId);
    answer.Attribute(attribute::MappedAddress, AddressBytes(Reported));
    answer.bytes.insert(answer.bytes.end(), trailing.begin(), trailing.end());
    responder.Send(0, received.from, answer.Finish());
  };
}

std::string ServerText(const Responder& server) {
  return natprobe::testing::ServerText(server.endpoint(0));
}

// The query from a local port of the export's own choice, which it draws from
// 16384-32767. On a busy machine another program may hold the port drawn; the
// export then fails before it sends anything, as it must. Such a draw is not
// what these tests are about, so it is tried again (a failure that sent
// requests is returned at once).
template <class Wire>
int QueryFromDrawnPort(const Responder& server, const char* local, const char* serverText,
                       int serverPort, char* address, int* port) {
  int result = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::size_t before = server.log().size();
    result = Exports<Wire>::Query(local, 0, serverText, serverPort, address, port);
    if (result == 0 || server.log().size() != before) break;
  }
  return result;
}

TYPED_TEST(MappedQuery, ReportsTheMappedAddressOfTheAnswer) {
  using Wire = TypeParam;
  Responder server({{0, Loopback}}, Answering<Wire>());
  ASSERT_TRUE(server.ok());
  char address[16] = "untouched";
  int port = -7;
  EXPECT_EQ(0, QueryFromDrawnPort<Wire>(server, "", ServerText(server).c_str(), 0, address, &port));
  EXPECT_STREQ("198.51.100.7", address);
  EXPECT_EQ(45678, port);
  // Three requests from one random port, each a plain binding request with TestId 1.
  const auto log = server.log();
  ASSERT_EQ(3u, log.size());
  for (const Received& received : log) {
    Request request{};
    ASSERT_TRUE(ReadRequest<Wire>(received.bytes, request));
    EXPECT_EQ(Exports<Wire>::RequestSize, request.size);
    EXPECT_EQ(1, request.testId());
    EXPECT_FALSE(request.changeIp || request.changePort);
    EXPECT_EQ(log[0].from.port, received.from.port);
  }
  EXPECT_GE(log[0].from.port, 16384);
  EXPECT_LE(log[0].from.port, 32767);
}

TYPED_TEST(MappedQuery, ServerPortAndOutputs) {
  using Wire = TypeParam;
  Responder server({{0, Loopback}}, Answering<Wire>());
  ASSERT_TRUE(server.ok());
  const int serverPort = server.endpoint(0).port;
  struct Case {
    const char* name;
    std::string serverText;
    int serverPortArgument;
  } cases[] = {
      {"port from the text", ServerText(server), 0},
      {"argument wins over the text", "127.0.0.1:5000", serverPort},
      {"low 16 bits of the argument", "127.0.0.1", serverPort + 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char address[16] = "";
    int port = 0;
    EXPECT_EQ(0, QueryFromDrawnPort<Wire>(server, "127.0.0.1", c.serverText.c_str(),
                                          c.serverPortArgument, address, &port));
    EXPECT_STREQ("198.51.100.7", address);
    EXPECT_EQ(45678, port);
  }
  // Null outputs: the query still runs and reports its result.
  const std::size_t before = server.log().size();
  EXPECT_EQ(0,
            QueryFromDrawnPort<Wire>(server, "", ServerText(server).c_str(), 0, nullptr, nullptr));
  EXPECT_EQ(before + 3, server.log().size());
}

TYPED_TEST(MappedQuery, AnswerShapes) {
  using Wire = TypeParam;
  // MAPPED-ADDRESS followed by an attribute that fails the decode: still reported.
  MessageBuilder<Wire> bad(BindingResponseType, Request{}.transactionId);
  bad.Attribute(attribute::ChangedAddress, {0, 1, 2});  // an address form of 3 bytes
  const Bytes trailing(bad.bytes.begin() + Wire::HeaderSize, bad.bytes.end());
  {
    Responder server({{0, Loopback}}, Answering<Wire>(trailing));
    ASSERT_TRUE(server.ok());
    int port = 0;
    EXPECT_EQ(0, Exports<Wire>::Query("", 0, ServerText(server).c_str(), 0, nullptr, &port));
    EXPECT_EQ(45678, port);
  }
  // A forged answer (right TestId, wrong ID) arrives first and is passed over.
  {
    Responder server({{0, Loopback}}, Answering<Wire>({}, true));
    ASSERT_TRUE(server.ok());
    char address[16] = "";
    EXPECT_EQ(0, Exports<Wire>::Query("", 0, ServerText(server).c_str(), 0, address, nullptr));
    EXPECT_STREQ("198.51.100.7", address);
  }
  // An answer without MAPPED-ADDRESS tells nothing: failure, outputs untouched.
  {
    Responder server({{0, Loopback}}, [](Responder& r, const Received& received) {
      Request request{};
      if (ReadRequest<Wire>(received.bytes, request)) {
        r.Send(0, received.from,
               MessageBuilder<Wire>(BindingResponseType, request.transactionId).Finish());
      }
    });
    ASSERT_TRUE(server.ok());
    int port = -7;
    EXPECT_EQ(-1, Exports<Wire>::Query("", 0, ServerText(server).c_str(), 0, nullptr, &port));
    EXPECT_EQ(-7, port);
  }
}

// Silence: with local port 0 the query fails and writes nothing; with a fixed
// local port it succeeds and reports that local endpoint, as hosts rely on.
TYPED_TEST(MappedQuery, Silence) {
  using Wire = TypeParam;
  Responder server({{0, Loopback}}, nullptr);
  ASSERT_TRUE(server.ok());
  {
    char address[16] = "untouched";
    int port = -7;
    EXPECT_EQ(-1, QueryFromDrawnPort<Wire>(server, "127.0.0.1", ServerText(server).c_str(), 0,
                                           address, &port));
    EXPECT_STREQ("untouched", address);
    EXPECT_EQ(-7, port);
  }
  ASSERT_EQ(3u, server.AwaitLog(3).size());
  // The fixed port was free a moment before the call. Another process may take
  // it in between, and then the call still succeeds (that is the contract) but
  // sends nothing, so the check is made again with a newly drawn port.
  std::vector<Received> log;
  for (int attempt = 0; attempt < 3 && log.size() < 6; ++attempt) {
    const SocketHandle probe = BindUdpSocket(0, Loopback);
    EndpointAddress fixed{};
    ASSERT_TRUE(GetBoundEndpoint(probe, fixed));
    CloseSocket(probe);
    const std::size_t before = server.log().size();
    char address[16] = "untouched";
    int port = -7;
    EXPECT_EQ(0,
              Exports<Wire>::Query("", fixed.port, ServerText(server).c_str(), 0, address, &port));
    EXPECT_STREQ("0.0.0.0", address);
    EXPECT_EQ(fixed.port, port);
    log = server.AwaitLog(before + 3, std::chrono::seconds(5));
    if (log.size() > before) {
      ASSERT_EQ(before + 3, log.size());
      EXPECT_EQ(fixed.port, log[before].from.port);
    }
  }
  EXPECT_EQ(6u, log.size());
}

TYPED_TEST(MappedQuery, RefusedArgumentsSendNothing) {
  using Wire = TypeParam;
  Responder server({{0, Loopback}}, Answering<Wire>());
  ASSERT_TRUE(server.ok());
  const std::string good = ServerText(server);
  const int serverPort = server.endpoint(0).port;
  struct Case {
    const char* name;
    const char* local;
    const char* serverText;
    int serverPortArgument;
  } cases[] = {
      {"local port part below 1024", "127.0.0.1:80", good.c_str(), 0},
      {"server port part below 1024 despite the argument", "", "127.0.0.1:80", serverPort},
      {"null local address", nullptr, good.c_str(), 0},
      {"null server", "", nullptr, serverPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = -7;
    EXPECT_EQ(-1,
              Exports<Wire>::Query(c.local, 0, c.serverText, c.serverPortArgument, nullptr, &port));
    EXPECT_EQ(-7, port);
  }
  EXPECT_TRUE(server.log().empty());
}

}  // namespace
}  // namespace natprobe::testing
