// The reflector over TCP: the answers a stream message gets (the pure handler),
// then the listeners on loopback: the framing (several messages in one write,
// one message in several), what closes a connection (garbage, a message too
// large, a partial message held open, idling), the connection limits, the rate
// limit shared with UDP, and UDP served as before beside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "message/modern_codec.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"
#include "reflector_fixture.h"

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Primary = 0x7F000001;    // 127.0.0.1
constexpr std::uint32_t Alternate = 0x7F000002;  // 127.0.0.2
// Only a failure waits this long.
constexpr auto Patience = std::chrono::seconds(5);

Bytes Encode(const ModernMessage& record) {
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(record, out, sizeof out);
  return Bytes(out, out + size);
}

Bytes Request(std::uint8_t tag, ModernRequestOptions options = {}) {
  std::uint8_t id[ModernTransactionIdSize] = {'t', 'c', 'p', '-', 'r', 'e',
                                              'q', 'u', 'e', 's', 't', tag};
  ModernMessage request;
  MakeModernBindingRequest(request, id, options);
  return Encode(request);
}

ModernMessage Decode(const Bytes& bytes) {
  ModernMessage message;
  EXPECT_EQ(ModernDecodeResult::Accepted,
            DeserializeModernMessage(bytes.data(), bytes.size(), message));
  return message;
}

IpAddress Loopback6() {
  IpAddress address{IpFamily::V6, {}};
  address.bytes[15] = 1;
  return address;
}

// ---- The handler -------------------------------------------------------------

ReflectorLayout Layout(bool withAlternate) {
  ReflectorLayout layout{1, withAlternate, {{3478, Primary}, {3479, Primary}}, false};
  if (withAlternate) {
    layout.endpoints[2] = {3478, Alternate};
    layout.endpoints[3] = {3479, Alternate};
  }
  return layout;
}

TEST(ReflectorTcpHandler, AnswersOnTheConnectionAndRefusesWhatItCannotCarry) {
  ModernRequestOptions changeIp;
  changeIp.changeIp = true;
  ModernRequestOptions changePort;
  changePort.changePort = true;
  ModernRequestOptions both = changeIp;
  both.changePort = true;
  ModernRequestOptions responsePort;
  responsePort.responsePortPresent = true;
  responsePort.responsePort = 5000;
  ModernRequestOptions unfingerprinted;
  unfingerprinted.fingerprint = false;
  struct Case {
    const char* name;
    ModernRequestOptions options;
    bool withAlternate;
    ReflectorVerdict verdict;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"plain", {}, true, ReflectorAnswered, 0},
      {"no fingerprint", unfingerprinted, true, ReflectorAnswered, 0},
      {"change-IP", changeIp, true, ReflectorRefused, 400},
      {"change-port", changePort, true, ReflectorRefused, 400},
      {"both changes", both, true, ReflectorRefused, 400},
      // Not the datagram's 420: over TCP no change can be made at all.
      {"change-IP, no alternate", changeIp, false, ReflectorRefused, 400},
      {"RESPONSE-PORT", responsePort, true, ReflectorRefused, 400},
  };
  const IpEndpoint client{MakeIpv4Address(Primary), 40000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReflectorLayout layout = Layout(c.withAlternate);
    const Bytes request = Request(1, c.options);
    std::uint8_t response[DatagramBufferSize];
    const ReflectorReply reply =
        HandleReflectorStreamMessage(layout, 1, client, request.data(), request.size(), response);
    ASSERT_EQ(c.verdict, reply.verdict);
    EXPECT_EQ(1, reply.answeringSocket);
    EXPECT_EQ(client, reply.destination);
    const ModernMessage answer = Decode(Bytes(response, response + reply.length));
    if (c.code != 0) {
      EXPECT_EQ(ModernBindingErrorType, answer.type);
      EXPECT_EQ(c.code, answer.errorCode.value.code);
      continue;
    }
    EXPECT_EQ(ModernBindingSuccessType, answer.type);
    EXPECT_EQ(client, answer.xorMappedAddress.value);
    EXPECT_EQ(layout.SocketEndpoint(1), answer.responseOrigin.value);
    EXPECT_EQ(layout.SocketEndpoint(2), answer.otherAddress.value);  // the diagonal
  }
}

TEST(ReflectorTcpHandler, OnlyTheModernFormatTravelsOverTcp) {
  const ReflectorLayout layout = Layout(true);
  const IpEndpoint client{MakeIpv4Address(Primary), 40000};
  // A classic binding request: a 20-byte header without the cookie.
  Bytes classic(20, 0);
  classic[1] = 0x01;
  Bytes extended = classic;
  extended[0] = 0xFF;
  for (const Bytes& message : {classic, extended}) {
    std::uint8_t response[DatagramBufferSize];
    const ReflectorReply reply =
        HandleReflectorStreamMessage(layout, 0, client, message.data(), message.size(), response);
    EXPECT_EQ(ReflectorMalformed, reply.verdict);
    EXPECT_EQ(0u, reply.length);
  }
}

// ---- On loopback --------------------------------------------------------------

// A reflector with TCP on a free port pair of 127.0.0.1 (and 127.0.0.2 where the
// platform allows), ::1 beside it where there is one, run on a thread.
class TcpReflector : public ::testing::Test {
 protected:
  void Open(ReflectorTcpConfig tcp, RateLimitConfig rateLimit = NoRateLimit, int threads = 1) {
    TestReflector probe = OpenTestReflector(reflector_);
    CloseReflector(reflector_);
    ASSERT_TRUE(probe.opened) << probe.note;
    withAlternate_ = probe.withAlternate;
    ReflectorConfig config;
    config.alternateAddress = withAlternate_ ? Alternate : 0;
    config.ports[0] = 0;
    config.portCount = 1;
    config.threads = threads;
    config.rateLimit = rateLimit;
    tcp.enabled = true;
    config.tcp = tcp;
    const SocketHandle probe6 = BindUdpEndpoint(IpEndpoint{Loopback6(), 0});
    has6_ = probe6 != NoSocket;
    CloseSocket(probe6);
    if (!has6_) {
      // Only a cross build (Wine) may lack ::1; natively it is required.
      ASSERT_EQ(nullptr, std::getenv("NATPROBE_REQUIRE_ALTERNATE")) << "cannot bind [::1]";
    } else {
      config.primary6 = Loopback6();
    }
    ASSERT_TRUE(OpenReflector(reflector_, config)) << reflector_.error;
    thread_ = std::thread([this] { RunReflector(reflector_, stop_); });
  }

  void TearDown() override {
    for (const SocketHandle socket : clients_) CloseSocket(socket);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector_);
  }

  IpEndpoint Server4() const {
    return IpEndpoint{MakeIpv4Address(Primary), ReflectorListeningPort(reflector_, 0)};
  }
  IpEndpoint Server6() const {
    return IpEndpoint{Loopback6(), ReflectorListeningPort6(reflector_, 0)};
  }

  // A connection, closed at the end of the test.
  SocketHandle Connect(const IpEndpoint& server, const IpEndpoint* local = nullptr) {
    const SocketHandle socket = ConnectTcpEndpoint(server, local);
    EXPECT_NE(NoSocket, socket);
    if (socket != NoSocket) clients_.push_back(socket);
    return socket;
  }

  static bool SendAll(SocketHandle socket, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const long count = SendStream(socket, bytes.data() + sent, bytes.size() - sent);
      if (count <= 0) return false;
      sent += static_cast<std::size_t>(count);
    }
    return true;
  }

  // Reads until count whole messages came, the stream ended, or the patience
  // ran out; closed says whether it ended.
  static std::vector<Bytes> ReadMessages(SocketHandle socket, std::size_t count, bool& closed,
                                         std::chrono::milliseconds wait = Patience) {
    std::vector<Bytes> messages;
    Bytes held;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (messages.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      bool readable = false;
      if (WaitReadable(&socket, &readable, 1, static_cast<std::uint32_t>(left.count())) != 1) break;
      std::uint8_t buffer[4096];
      const long got = ReceiveStream(socket, buffer, sizeof buffer);
      if (got <= 0) {
        closed = true;
        break;
      }
      held.insert(held.end(), buffer, buffer + got);
      while (held.size() >= 20) {
        const std::size_t length = 20 + (std::size_t{held[2]} << 8 | held[3]);
        if (held.size() < length) break;
        messages.emplace_back(held.begin(), held.begin() + static_cast<long>(length));
        held.erase(held.begin(), held.begin() + static_cast<long>(length));
      }
    }
    return messages;
  }

  // Whether the server closes the connection within wait (nothing else arriving).
  static bool ClosedWithin(SocketHandle socket, std::chrono::milliseconds wait = Patience) {
    bool closed = false;
    const std::vector<Bytes> messages = ReadMessages(socket, 1, closed, wait);
    return closed && messages.empty();
  }

  // Waits for the statistics to say what the test expects (the server counts
  // after it acts, so a client can see the act first).
  bool StatsReach(const std::function<bool(const ReflectorStats&)>& reached) const {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (!reached(ReflectorStatsSnapshot(reflector_))) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  void ExpectAnswers(SocketHandle socket, const std::vector<std::uint8_t>& tags,
                     const IpEndpoint& server) {
    bool closed = false;
    const std::vector<Bytes> answers = ReadMessages(socket, tags.size(), closed);
    ASSERT_EQ(tags.size(), answers.size());
    IpEndpoint local{};
    ASSERT_TRUE(GetBoundIpEndpoint(socket, local));
    for (std::size_t k = 0; k < tags.size(); ++k) {
      const ModernMessage answer = Decode(answers[k]);
      EXPECT_EQ(ModernBindingSuccessType, answer.type);
      EXPECT_EQ(tags[k], answer.transactionId[ModernTransactionIdSize - 1]);  // in order
      EXPECT_EQ(local, answer.xorMappedAddress.value);  // the connection's own source
      EXPECT_EQ(server, answer.responseOrigin.value);
    }
  }

  Reflector reflector_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool withAlternate_ = false;
  bool has6_ = false;
  std::vector<SocketHandle> clients_;
};

TEST_F(TcpReflector, AnswersBackToBackMessagesAndSplitOnesOnBothFamilies) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  std::vector<IpEndpoint> servers = {Server4()};
  if (has6_) servers.push_back(Server6());
  for (const IpEndpoint& server : servers) {
    SCOPED_TRACE(server.address.family == IpFamily::V6 ? "IPv6" : "IPv4");
    const SocketHandle socket = Connect(server);
    ASSERT_NE(NoSocket, socket);
    // Three messages in one write.
    Bytes three = Request(1);
    for (const int tag : {2, 3}) {
      const Bytes next = Request(static_cast<std::uint8_t>(tag));
      three.insert(three.end(), next.begin(), next.end());
    }
    ASSERT_TRUE(SendAll(socket, three));
    ExpectAnswers(socket, {1, 2, 3}, server);
    // One message in three writes: a piece of the header, the rest of it and
    // part of the body, the end; then the same connection goes on serving.
    const Bytes split = Request(4);
    ASSERT_GT(split.size(), 24u);
    ASSERT_TRUE(SendAll(socket, Bytes(split.begin(), split.begin() + 3)));
    ASSERT_TRUE(SendAll(socket, Bytes(split.begin() + 3, split.begin() + 24)));
    ASSERT_TRUE(SendAll(socket, Bytes(split.begin() + 24, split.end())));
    ExpectAnswers(socket, {4}, server);
  }
  EXPECT_TRUE(StatsReach([&](const ReflectorStats& s) {
    return s.tcpAccepted == servers.size() && s.tcpOpen == servers.size();
  }));
}

TEST_F(TcpReflector, RefusesChangesAndResponsePortWithAnErrorOnTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  const SocketHandle socket = Connect(Server4());
  ASSERT_NE(NoSocket, socket);
  ModernRequestOptions change;
  change.changeIp = change.changePort = true;
  ASSERT_TRUE(SendAll(socket, Request(1, change)));
  bool closed = false;
  const std::vector<Bytes> answers = ReadMessages(socket, 1, closed);
  ASSERT_EQ(1u, answers.size());
  const ModernMessage answer = Decode(answers[0]);
  EXPECT_EQ(ModernBindingErrorType, answer.type);
  EXPECT_EQ(400, answer.errorCode.value.code);
  // The connection stays usable.
  ASSERT_TRUE(SendAll(socket, Request(2)));
  ExpectAnswers(socket, {2}, Server4());
}

TEST_F(TcpReflector, ClosesWhatIsNoStunAndWhatIsTooLarge) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  Bytes oversized = Request(1);
  oversized[2] = 0x10;  // a body of 4096 bytes: more than any datagram buffer
  oversized[3] = 0x00;
  Bytes unaligned = Request(1);
  unaligned[3] = static_cast<std::uint8_t>(unaligned[3] + 1);
  Bytes badFingerprint = Request(1);
  badFingerprint.back() ^= 0xFF;
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"not STUN", Bytes(http.begin(), http.end())},
      {"no cookie", Bytes{0x00, 0x01, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}},
      {"too large", Bytes(oversized.begin(), oversized.begin() + 20)},
      {"length not a multiple of 4", Bytes(unaligned.begin(), unaligned.begin() + 20)},
      {"bad fingerprint", badFingerprint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketHandle socket = Connect(Server4());
    ASSERT_NE(NoSocket, socket);
    // A good request first: what follows it closes the connection after its answer.
    ASSERT_TRUE(SendAll(socket, Request(9)));
    ExpectAnswers(socket, {9}, Server4());
    ASSERT_TRUE(SendAll(socket, c.bytes));
    EXPECT_TRUE(ClosedWithin(socket));
  }
  const std::uint64_t count = sizeof cases / sizeof cases[0];
  EXPECT_TRUE(StatsReach(
      [&](const ReflectorStats& s) { return s.tcpMalformedClosed == count && s.tcpOpen == 0; }));
}

TEST_F(TcpReflector, ClosesAPartialMessageHeldOpenAndAnIdleConnection) {
  ReflectorTcpConfig tcp;
  tcp.messageMilliseconds = 200;
  tcp.idleMilliseconds = 400;
  ASSERT_NO_FATAL_FAILURE(Open(tcp));
  const Bytes request = Request(1);
  const SocketHandle slow = Connect(Server4());
  const SocketHandle idle = Connect(Server4());
  ASSERT_NE(NoSocket, slow);
  ASSERT_NE(NoSocket, idle);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(SendAll(slow, Bytes(request.begin(), request.begin() + 10)));
  EXPECT_TRUE(ClosedWithin(slow));
  // Neither closed before its time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(ClosedWithin(idle));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(StatsReach([](const ReflectorStats& s) {
    return s.tcpSlowClosed == 1 && s.tcpIdleClosed == 1 && s.tcpOpen == 0;
  }));
}

TEST_F(TcpReflector, RefusesConnectionsBeyondTheLimitsInAllAndPerSource) {
  ReflectorTcpConfig tcp;
  tcp.maxConnections = 3;
  tcp.maxPerSource = 2;
  ASSERT_NO_FATAL_FAILURE(Open(tcp));
  const SocketHandle first = Connect(Server4());
  const SocketHandle second = Connect(Server4());
  ASSERT_NE(NoSocket, first);
  ASSERT_NE(NoSocket, second);
  // Accepted in order: served, then the third from the same source is closed.
  for (const SocketHandle socket : {first, second}) {
    ASSERT_TRUE(SendAll(socket, Request(1)));
    ExpectAnswers(socket, {1}, Server4());
  }
  const SocketHandle third = Connect(Server4());
  ASSERT_NE(NoSocket, third);
  EXPECT_TRUE(ClosedWithin(third));
  EXPECT_TRUE(StatsReach([](const ReflectorStats& s) { return s.tcpRefused == 1; }));
  if (!withAlternate_) GTEST_SKIP() << "no second loopback source here";
  // Other sources: one more fits in all, the next does not.
  const IpEndpoint other{MakeIpv4Address(0x7F000003), 0};
  const IpEndpoint another{MakeIpv4Address(0x7F000004), 0};
  const SocketHandle fourth = Connect(Server4(), &other);
  ASSERT_NE(NoSocket, fourth);
  ASSERT_TRUE(SendAll(fourth, Request(4)));
  ExpectAnswers(fourth, {4}, Server4());
  const SocketHandle fifth = Connect(Server4(), &another);
  ASSERT_NE(NoSocket, fifth);
  EXPECT_TRUE(ClosedWithin(fifth));
  EXPECT_TRUE(StatsReach([](const ReflectorStats& s) {
    return s.tcpRefused == 2 && s.tcpAccepted == 3 && s.tcpOpen == 3;
  }));
}

// The source's bucket is the one its UDP requests spend, with one worker or
// several (where each source is steered to the worker holding its bucket).
TEST_F(TcpReflector, TheRateLimitHoldsAcrossUdpAndTcp) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    if (thread_.joinable()) TearDown();
    stop_ = false;
    clients_.clear();
    RateLimitConfig limit{.ratePerSecond = 1, .burst = 3, .slotCount = DefaultRateLimiterSlots};
    ASSERT_NO_FATAL_FAILURE(Open({}, limit, threads));
    // One token over UDP ...
    const SocketHandle udp = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(Primary), 0});
    ASSERT_NE(NoSocket, udp);
    const Bytes request = Request(7);
    ASSERT_TRUE(SendToEndpoint(udp, request.data(), request.size(), Server4()));
    bool readable = false;
    EXPECT_EQ(1, WaitReadable(&udp, &readable, 1, 5000000));
    CloseSocket(udp);
    // ... leaves two for TCP: four requests in one write get two answers.
    const SocketHandle socket = Connect(Server4());
    ASSERT_NE(NoSocket, socket);
    Bytes four;
    for (const int tag : {1, 2, 3, 4}) {
      const Bytes next = Request(static_cast<std::uint8_t>(tag));
      four.insert(four.end(), next.begin(), next.end());
    }
    ASSERT_TRUE(SendAll(socket, four));
    ExpectAnswers(socket, {1, 2}, Server4());
    EXPECT_TRUE(StatsReach([](const ReflectorStats& s) {
      return s.dropped[static_cast<int>(StatsFormat::Modern)][0]
                      [static_cast<int>(DropReason::RateLimited)] == 2;
    }));
    // Withheld answers do not close the connection.
    bool closed = true;
    EXPECT_TRUE(ReadMessages(socket, 1, closed, std::chrono::milliseconds(100)).empty());
    EXPECT_FALSE(closed);
  }
}

TEST_F(TcpReflector, UdpIsServedAsBeforeBesideIt) {
  ASSERT_NO_FATAL_FAILURE(Open({}));
  const SocketHandle udp = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(Primary), 0});
  ASSERT_NE(NoSocket, udp);
  IpEndpoint local{};
  ASSERT_TRUE(GetBoundIpEndpoint(udp, local));
  // A change over UDP still answers from the other port.
  ModernRequestOptions changePort;
  changePort.changePort = true;
  const Bytes request = Request(5, changePort);
  ASSERT_TRUE(SendToEndpoint(udp, request.data(), request.size(), Server4()));
  bool readable = false;
  ASSERT_EQ(1, WaitReadable(&udp, &readable, 1, 5000000));
  std::uint8_t buffer[DatagramBufferSize];
  IpEndpoint from{};
  const int count = ReceiveFromEndpoint(udp, buffer, from);
  CloseSocket(udp);
  ASSERT_GT(count, 0);
  EXPECT_EQ(Server4().port + 1, from.port);
  const ModernMessage answer = Decode(Bytes(buffer, buffer + count));
  EXPECT_EQ(ModernBindingSuccessType, answer.type);
  EXPECT_EQ(local, answer.xorMappedAddress.value);
}

}  // namespace
}  // namespace natprobe
