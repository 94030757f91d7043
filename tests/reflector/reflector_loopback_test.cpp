// The reflector's sockets and loop on loopback: it binds what it says it binds,
// answers from the socket each change names, never answers toward anyone but the
// sender, keeps answering after a flood of garbage, and reports bind failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "message/codec.h"
#include "message/message.h"
#include "message/modern_codec.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"
#include "reflector_fixture.h"

namespace natprobe {
namespace {

constexpr std::uint32_t Primary = 0x7F000001;              // 127.0.0.1
constexpr std::uint32_t Alternate = 0x7F000002;            // 127.0.0.2
constexpr std::uint32_t AnswerWaitMicroseconds = 2000000;  // only a failure waits this long
constexpr std::uint32_t SilenceMicroseconds = 300000;

struct Datagram {
  std::vector<std::uint8_t> bytes;
  EndpointAddress from;
};

// One datagram within timeout, or an empty one when none came.
Datagram ReceiveWithin(SocketHandle socket, std::uint32_t timeoutMicroseconds) {
  bool readable = false;
  if (WaitReadable(&socket, &readable, 1, timeoutMicroseconds) != 1) return {};
  std::uint8_t buffer[DatagramBufferSize];
  EndpointAddress from{};
  const int count = ReceiveDatagram(socket, buffer, from);
  if (count <= 0) return {};
  return {std::vector<std::uint8_t>(buffer, buffer + count), from};
}

template <class Wire>
std::vector<std::uint8_t> EncodeRequest(std::uint8_t tag, bool changeIp, bool changePort,
                                        const AddressValue* responseAddress = nullptr) {
  MessageRecord<Wire> request{};
  request.type = Wire::Type(BindingRequestType);
  request.transactionId[0] = tag;
  request.transactionId[15] = 0x5A;
  request.changeRequest.present = 1;
  request.changeRequest.value = static_cast<typename Wire::ChangeFlags>(
      (changeIp ? Wire::ChangeIp : 0) | (changePort ? Wire::ChangePort : 0));
  if (responseAddress != nullptr) request.responseAddress = {1, *responseAddress};
  std::uint8_t out[DatagramBufferSize];
  const TextValue<Wire> noPassword{};
  const std::size_t size = SerializeMessage<Wire>(request, out, noPassword);
  return std::vector<std::uint8_t>(out, out + size);
}

bool Send(SocketHandle socket, const std::vector<std::uint8_t>& bytes, EndpointAddress to) {
  return SendToDestination(socket, bytes.data(), bytes.size(), to);
}

// A reflector on a free port pair of 127.0.0.1 and (where the platform allows it,
// see reflector_fixture.h) 127.0.0.2, served on a thread.
class RunningReflector : public ::testing::Test {
 protected:
  void SetUp() override {
    opened_ = OpenTestReflector(reflector_);
    ASSERT_TRUE(opened_.opened) << opened_.note;
    port_ = ReflectorListeningPort(reflector_, 0);
    thread_ = std::thread([this] { ranCleanly_ = RunReflector(reflector_, stop_); });
    client_ = BindUdpSocket(0, Primary);
    ASSERT_NE(NoSocket, client_);
    ASSERT_TRUE(GetBoundEndpoint(client_, clientEndpoint_));
  }

  void TearDown() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (opened_.opened) {
      EXPECT_TRUE(ranCleanly_);
    }
    CloseReflector(reflector_);
    CloseSocket(client_);
  }

  EndpointAddress At(std::uint32_t address, int portSide) const {
    return {static_cast<std::uint16_t>(port_ + portSide), address};
  }

  // The one answer to a request, checked against the request's own tag and the
  // socket it should come from.
  template <class Wire>
  void ExpectAnswer(std::uint8_t tag, EndpointAddress expectedFrom) {
    const Datagram answer = ReceiveWithin(client_, AnswerWaitMicroseconds);
    ASSERT_FALSE(answer.bytes.empty()) << "no answer";
    EXPECT_EQ(expectedFrom, answer.from);
    MessageRecord<Wire> record{};
    ASSERT_EQ(1, DeserializeMessage<Wire>(answer.bytes.data(),
                                          static_cast<std::uint32_t>(answer.bytes.size()), record));
    EXPECT_EQ(Wire::Type(BindingResponseType), record.type);
    EXPECT_EQ(tag, record.transactionId[0]);
    EXPECT_EQ(clientEndpoint_, record.mappedAddress.value.endpoint);
    EXPECT_EQ(expectedFrom, record.sourceAddress.value.endpoint);
  }

  // Without an alternate address, change-IP must get silence and the cases sent
  // to the alternate address cannot be sent at all.
  template <class Wire>
  void CheckEveryChange() {
    struct Case {
      EndpointAddress to;
      bool changeIp;
      bool changePort;
      EndpointAddress from;
    };
    const Case cases[] = {
        {At(Primary, 0), false, false, At(Primary, 0)},
        {At(Primary, 0), true, false, At(Alternate, 0)},
        {At(Primary, 0), false, true, At(Primary, 1)},
        {At(Primary, 0), true, true, At(Alternate, 1)},
        {At(Primary, 1), false, true, At(Primary, 0)},
        {At(Alternate, 1), false, false, At(Alternate, 1)},
        {At(Alternate, 1), true, false, At(Primary, 1)},
    };
    std::uint8_t tag = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(tag));
      if (!opened_.withAlternate && c.to.address == Alternate) continue;
      ASSERT_TRUE(Send(client_, EncodeRequest<Wire>(tag, c.changeIp, c.changePort), c.to));
      if (opened_.withAlternate || !c.changeIp) {
        ExpectAnswer<Wire>(tag, c.from);
      } else {
        EXPECT_TRUE(ReceiveWithin(client_, SilenceMicroseconds).bytes.empty())
            << "answered a change-IP without an alternate address";
      }
      ++tag;
    }
  }

  Reflector reflector_;
  TestReflector opened_;
  std::atomic<bool> stop_{false};
  bool ranCleanly_ = false;
  std::thread thread_;
  std::uint16_t port_ = 0;
  SocketHandle client_ = NoSocket;
  EndpointAddress clientEndpoint_{};
};

TEST_F(RunningReflector, BindsAFreePairOnBothAddresses) {
  ASSERT_NE(0, port_);
  EXPECT_EQ(At(Primary, 0), reflector_.layout.endpoints[0]);
  EXPECT_EQ(At(Primary, 1), reflector_.layout.endpoints[1]);
  if (!opened_.withAlternate) {
    EXPECT_EQ(2, reflector_.layout.SocketCount());
    GTEST_SKIP() << "no alternate address here: " << opened_.note;
  }
  ASSERT_EQ(4, reflector_.layout.SocketCount());
  EXPECT_EQ(At(Alternate, 0), reflector_.layout.endpoints[2]);
  EXPECT_EQ(At(Alternate, 1), reflector_.layout.endpoints[3]);
}

TEST_F(RunningReflector, AnswersEachChangeFromItsSocketInBothFormats) {
  {
    SCOPED_TRACE("classic");
    CheckEveryChange<ClassicWire>();
  }
  {
    SCOPED_TRACE("extended");
    CheckEveryChange<ExtendedWire>();
  }
}

TEST_F(RunningReflector, SendsNothingTowardAResponseAddress) {
  const SocketHandle bystander = BindUdpSocket(0, Primary);
  ASSERT_NE(NoSocket, bystander);
  EndpointAddress bystanderEndpoint{};
  ASSERT_TRUE(GetBoundEndpoint(bystander, bystanderEndpoint));
  const AddressValue target{0, FamilyIpv4, bystanderEndpoint};
  ASSERT_TRUE(Send(client_, EncodeRequest<ClassicWire>(7, false, false, &target), At(Primary, 0)));
  ExpectAnswer<ClassicWire>(7, At(Primary, 0));
  EXPECT_TRUE(ReceiveWithin(bystander, SilenceMicroseconds).bytes.empty());
  CloseSocket(bystander);
}

TEST_F(RunningReflector, StillAnswersAfterAFloodOfGarbage) {
  // Every prefix of a real request, answers aimed at it, oversized datagrams and
  // seeded random bytes, to every socket: none of it may be answered, and
  // the request that follows must be.
  std::vector<std::vector<std::uint8_t>> garbage;
  const std::vector<std::uint8_t> classic = EncodeRequest<ClassicWire>(9, true, true);
  const std::vector<std::uint8_t> extended = EncodeRequest<ExtendedWire>(9, true, true);
  for (const auto* whole : {&classic, &extended}) {
    for (std::size_t length = 1; length < whole->size(); ++length) {
      garbage.emplace_back(whole->begin(), whole->begin() + static_cast<std::ptrdiff_t>(length));
    }
    std::vector<std::uint8_t> answer = *whole;
    answer[whole == &classic ? 0 : 2] = 0x01;  // binding response type
    garbage.push_back(answer);
  }
  garbage.emplace_back(DatagramBufferSize, std::uint8_t{0xFF});
  garbage.emplace_back(3 * DatagramBufferSize, std::uint8_t{0x00});
  std::mt19937 random(20261222);
  while (garbage.size() < 2000) {
    std::vector<std::uint8_t> bytes(1 + random() % 600);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    garbage.push_back(bytes);
  }
  const auto socketCount = static_cast<std::size_t>(reflector_.layout.SocketCount());
  for (std::size_t i = 0; i < garbage.size(); ++i) {
    // Loopback drops what overflows a receive queue, which is fine; a short
    // breath every few rounds keeps most of the flood arriving even when the
    // reflector runs slowly (sanitizers, a loaded machine).
    Send(client_, garbage[i], reflector_.layout.endpoints[i % socketCount]);
    if (i % (8 * socketCount) == 8 * socketCount - 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The flood may still fill the reflector's receive queues, so the real request
  // is repeated a bounded number of times until one answer comes back.
  const std::vector<std::uint8_t> request = EncodeRequest<ClassicWire>(42, false, false);
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    ASSERT_TRUE(Send(client_, request, At(Primary, 0)));
    for (Datagram d = ReceiveWithin(client_, 200000); !d.bytes.empty();
         d = ReceiveWithin(client_, 200000)) {
      ClassicMessage record{};
      ASSERT_EQ(1, DeserializeMessage<ClassicWire>(
                       d.bytes.data(), static_cast<std::uint32_t>(d.bytes.size()), record))
          << "an answer to garbage";
      ASSERT_EQ(42, record.transactionId[0]) << "an answer to garbage";
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
  stop_.store(true);
  thread_.join();
  const ReflectorCounters& counters = reflector_.counters;
  // Most of the flood reached the reflector, not just the request.
  EXPECT_GT(counters.received, garbage.size() / 4);
  EXPECT_GE(counters.verdicts[ReflectorAnswered], 1u);
  EXPECT_LE(counters.verdicts[ReflectorAnswered], 20u);
  EXPECT_EQ(0u, counters.sendErrors);
}

// A binding request of exactly DatagramBufferSize bytes, its room taken by an
// attribute the receiver may skip (0xC001: not comprehension-required in
// either format), then tail more bytes: with a tail only the request arrives
// of a datagram that was longer, the case the reflector must not answer.
std::vector<std::uint8_t> BufferSizedRequest(bool modern, std::uint8_t tag, std::size_t tail) {
  constexpr std::size_t Body = DatagramBufferSize - 20;  // after the header
  constexpr std::size_t Skipped = Body - 4;              // the attribute's value
  std::vector<std::uint8_t> bytes = {
      0x00, 0x01, Body >> 8, Body & 0xFF,  // binding request, 2028 bytes follow
      0x21, 0x12, 0xA4,      0x42,         // the magic cookie (modern), or ID bytes
  };
  if (!modern) bytes[4] = 0x00;  // classic: no cookie, these are ID bytes
  for (int i = 0; i < 12; ++i) bytes.push_back(static_cast<std::uint8_t>(tag + i));
  const std::uint8_t skipped[] = {0xC0, 0x01, Skipped >> 8, Skipped & 0xFF};
  bytes.insert(bytes.end(), skipped, skipped + sizeof skipped);
  bytes.resize(DatagramBufferSize + tail, 0x00);
  return bytes;
}

TEST_F(RunningReflector, DropsADatagramLongerThanItsBufferThoughItsStartIsARequest) {
  struct CutCase {
    const char* name;
    bool modern;
    std::size_t tail;  // bytes beyond the buffer
    bool answered;
  };
  const CutCase cases[] = {
      {"classic, exactly the buffer", false, 0, true},
      {"classic, 3000 bytes", false, 3000 - DatagramBufferSize, false},
      {"modern, exactly the buffer", true, 0, true},
      {"modern, one byte more", true, 1, false},
      {"modern, the largest IPv4 datagram", true, 65507 - DatagramBufferSize, false},
  };
  std::uint64_t cut = 0;
  std::uint8_t tag = 0x40;
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t big = tag;
    ASSERT_TRUE(Send(client_, BufferSizedRequest(c.modern, big, c.tail), At(Primary, 0)));
    // A small request behind it: its answer says that the first was handled.
    const std::vector<std::uint8_t> marker = EncodeRequest<ClassicWire>(++tag, false, false);
    ASSERT_TRUE(Send(client_, marker, At(Primary, 0)));
    Datagram first = ReceiveWithin(client_, AnswerWaitMicroseconds);
    ASSERT_GT(first.bytes.size(), 8u) << "no answer at all";
    if (c.answered) {
      // Byte 8 starts the transaction ID's part that both formats repeat.
      EXPECT_EQ(big, first.bytes[8]) << "the whole request got no answer";
      first = ReceiveWithin(client_, AnswerWaitMicroseconds);
      ASSERT_FALSE(first.bytes.empty()) << "no answer to the marker";
    } else {
      ++cut;
    }
    ClassicMessage record{};
    ASSERT_EQ(1, DeserializeMessage<ClassicWire>(
                     first.bytes.data(), static_cast<std::uint32_t>(first.bytes.size()), record))
        << "the cut datagram was answered";
    EXPECT_EQ(tag, record.transactionId[0]);
    ++tag;
  }
  const ReflectorStats stats = ReflectorStatsSnapshot(reflector_);
  std::uint64_t counted = 0;
  for (const auto& format : stats.dropped) {
    for (const auto& family : format) counted += family[static_cast<int>(DropReason::Truncated)];
  }
  EXPECT_EQ(cut, counted);
  stop_.store(true);
  thread_.join();
  EXPECT_EQ(cut, reflector_.counters.truncated);
}

std::vector<std::uint8_t> EncodeModernRequest(std::uint8_t tag,
                                              const ModernRequestOptions& options) {
  std::uint8_t id[ModernTransactionIdSize] = {tag, 0x5A};
  ModernMessage request;
  MakeModernBindingRequest(request, id, options);
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(request, out, sizeof out);
  return std::vector<std::uint8_t>(out, out + size);
}

TEST_F(RunningReflector, AnswersModernRequestsFromTheChangedSocketAndToTheResponsePort) {
  // A second socket of the client's host: RESPONSE-PORT names its port.
  const SocketHandle other = BindUdpSocket(0, Primary);
  ASSERT_NE(NoSocket, other);
  EndpointAddress otherEndpoint{};
  ASSERT_TRUE(GetBoundEndpoint(other, otherEndpoint));
  const IpEndpoint client = FromEndpointAddress(clientEndpoint_);
  struct Case {
    bool changeIp;
    bool changePort;
    bool toOtherPort;
    EndpointAddress from;
  };
  const Case cases[] = {
      {false, false, false, At(Primary, 0)}, {false, true, false, At(Primary, 1)},
      {true, true, false, At(Alternate, 1)}, {false, false, true, At(Primary, 0)},
      {true, false, true, At(Alternate, 0)},
  };
  std::uint8_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(tag));
    ModernRequestOptions options;
    options.changeIp = c.changeIp;
    options.changePort = c.changePort;
    options.responsePortPresent = c.toOtherPort;
    options.responsePort = otherEndpoint.port;
    ASSERT_TRUE(Send(client_, EncodeModernRequest(tag, options), At(Primary, 0)));
    const SocketHandle receiver = c.toOtherPort ? other : client_;
    const SocketHandle bystander = c.toOtherPort ? client_ : other;
    if (c.changeIp && !opened_.withAlternate) {
      // 420 from the receiving socket, to the request's own port.
      const Datagram refusal = ReceiveWithin(client_, AnswerWaitMicroseconds);
      ASSERT_FALSE(refusal.bytes.empty());
      EXPECT_EQ(At(Primary, 0), refusal.from);
      ModernMessage record;
      ASSERT_EQ(ModernDecodeResult::Accepted,
                DeserializeModernMessage(refusal.bytes.data(), refusal.bytes.size(), record));
      EXPECT_EQ(ModernBindingErrorType, record.type);
      EXPECT_EQ(420, record.errorCode.value.code);
      ++tag;
      continue;
    }
    const Datagram answer = ReceiveWithin(receiver, AnswerWaitMicroseconds);
    ASSERT_FALSE(answer.bytes.empty()) << "no answer";
    EXPECT_EQ(c.from, answer.from);
    ModernMessage record;
    ASSERT_EQ(ModernDecodeResult::Accepted,
              DeserializeModernMessage(answer.bytes.data(), answer.bytes.size(), record));
    EXPECT_EQ(ModernBindingSuccessType, record.type);
    EXPECT_EQ(tag, record.transactionId[0]);
    EXPECT_EQ(1, record.fingerprint);
    EXPECT_EQ(client, record.xorMappedAddress.value);  // the request's source, whatever the port
    EXPECT_EQ(FromEndpointAddress(c.from), record.responseOrigin.value);
    EXPECT_EQ(opened_.withAlternate ? 1 : 0, record.otherAddress.present);
    EXPECT_TRUE(ReceiveWithin(bystander, SilenceMicroseconds / 3).bytes.empty());
    ++tag;
  }
  CloseSocket(other);
}

// ::1 with the IPv4 defaults beside it: the IPv6 sockets answer the modern
// format only, with family 2 addresses, from the socket the change names.
TEST(ReflectorIPv6, ServesTheModernFormatOnLoopbackBesideIPv4) {
  IpAddress loopback6{IpFamily::V6, {}};
  loopback6.bytes[15] = 1;
  const SocketHandle client = BindUdpEndpoint(IpEndpoint{loopback6, 0});
  if (client == NoSocket) {
    // Only a cross build (Wine) may lack ::1; natively it is required.
    ASSERT_EQ(nullptr, std::getenv("NATPROBE_REQUIRE_ALTERNATE")) << "cannot bind [::1]";
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  IpEndpoint clientEndpoint{};
  ASSERT_TRUE(GetBoundIpEndpoint(client, clientEndpoint));

  Reflector reflector;
  TestReflector opened = OpenTestReflector(reflector);  // for the platform's alternate rule
  CloseReflector(reflector);
  ASSERT_TRUE(opened.opened) << opened.note;
  ReflectorConfig config;
  config.alternateAddress = opened.withAlternate ? Alternate : 0;
  config.primary6 = loopback6;
  config.ports[0] = 0;
  config.portCount = 1;
  ASSERT_TRUE(OpenReflector(reflector, config)) << reflector.error;
  const int v4 = opened.withAlternate ? 4 : 2;
  ASSERT_EQ(v4 + 2, reflector.layout.SocketCount());
  const std::uint16_t port = ReflectorListeningPort6(reflector, 0);
  ASSERT_NE(0, port);
  EXPECT_EQ((IpEndpoint{loopback6, port}), reflector.layout.SocketEndpoint(v4));
  std::atomic<bool> stop{false};
  std::thread thread([&] { RunReflector(reflector, stop); });

  const IpEndpoint server{loopback6, port};
  const auto exchange = [&](const std::vector<std::uint8_t>& request, IpEndpoint& from) {
    std::vector<std::uint8_t> answer;
    if (!SendToEndpoint(client, request.data(), request.size(), server)) return answer;
    bool readable = false;
    const std::uint32_t wait = from.port == 0 ? SilenceMicroseconds : AnswerWaitMicroseconds;
    if (WaitReadable(&client, &readable, 1, wait) != 1) return answer;
    std::uint8_t buffer[DatagramBufferSize];
    const int count = ReceiveFromEndpoint(client, buffer, from);
    if (count > 0) answer.assign(buffer, buffer + count);
    return answer;
  };
  struct Case {
    bool changeIp;
    bool changePort;
    std::uint16_t fromPort;
    std::uint16_t code;  // 0: a success response
  };
  const Case cases[] = {
      {false, false, port, 0},
      {false, true, static_cast<std::uint16_t>(port + 1), 0},
      {true, false, port, 420},  // no IPv6 alternate: refused, from the receiving socket
  };
  std::uint8_t tag = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(tag));
    ModernRequestOptions options;
    options.changeIp = c.changeIp;
    options.changePort = c.changePort;
    IpEndpoint from{{IpFamily::V6, {}}, 1};  // port 1: wait as for an answer
    const std::vector<std::uint8_t> answer = exchange(EncodeModernRequest(tag, options), from);
    ASSERT_FALSE(answer.empty()) << "no answer";
    EXPECT_EQ((IpEndpoint{loopback6, c.fromPort}), from);
    ModernMessage record;
    ASSERT_EQ(ModernDecodeResult::Accepted,
              DeserializeModernMessage(answer.data(), answer.size(), record));
    EXPECT_EQ(tag, record.transactionId[0]);
    if (c.code == 0) {
      EXPECT_EQ(ModernBindingSuccessType, record.type);
      EXPECT_EQ(clientEndpoint, record.xorMappedAddress.value);
      EXPECT_EQ(from, record.responseOrigin.value);
    } else {
      EXPECT_EQ(ModernBindingErrorType, record.type);
      EXPECT_EQ(c.code, record.errorCode.value.code);
    }
    ++tag;
  }
  // A classic request cannot be answered over IPv6: silence.
  IpEndpoint none{};
  EXPECT_TRUE(exchange(EncodeRequest<ClassicWire>(9, false, false), none).empty());

  stop.store(true);
  thread.join();
  EXPECT_EQ(1u, reflector.counters.verdicts[ReflectorNoIpv6Form]);
  CloseReflector(reflector);
  CloseSocket(client);
}

struct OpenFailure {
  const char* name;
  ReflectorConfig config;
  const char* expectedText;
};

TEST(ReflectorOpen, RefusesConfigurationsItCannotServe) {
  ReflectorConfig noPrimary;
  noPrimary.primaryAddress = 0;
  ReflectorConfig sameAddresses;
  sameAddresses.alternateAddress = Primary;
  ReflectorConfig threePorts;
  threePorts.ports[0] = 0;
  threePorts.ports[1] = 0;
  threePorts.ports[2] = 0;
  threePorts.portCount = 3;
  ReflectorConfig lastPort;
  lastPort.ports[0] = 65535;
  lastPort.portCount = 1;
  ReflectorConfig notHere;  // TEST-NET-1: never an address of this machine
  notHere.alternateAddress = 0xC0000201;
  notHere.ports[0] = 0;
  notHere.portCount = 1;
  ReflectorConfig alternate6Alone;
  alternate6Alone.alternate6 = {IpFamily::V6,
                                {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  ReflectorConfig wildcard6;
  wildcard6.primary6 = {IpFamily::V6, {}};
  ReflectorConfig same6 = alternate6Alone;
  same6.primary6 = same6.alternate6;
  ReflectorConfig noThreads;
  noThreads.threads = 0;
  ReflectorConfig tooManyThreads;
  tooManyThreads.threads = MaxReflectorThreads + 1;
  ReflectorConfig advertisedAlone;
  advertisedAlone.alternateAddress = 0;
  advertisedAlone.advertiseAlternate = 0xC6336401;  // 198.51.100.1
  ReflectorConfig advertisedSame;
  advertisedSame.advertisePrimary = 0xC6336401;
  advertisedSame.advertiseAlternate = 0xC6336401;
  const OpenFailure cases[] = {
      {"primary 0", noPrimary, "primary"},
      {"an IPv6 alternate without an IPv6 primary", alternate6Alone, "IPv6 primary"},
      {"the IPv6 primary ::", wildcard6, "not ::"},
      {"IPv6 alternate equals IPv6 primary", same6, "differ"},
      {"alternate equals primary", sameAddresses, "differ"},
      {"three ports with an alternate", threePorts, "ports"},
      {"port 65535 has no P + 1", lastPort, "65535"},
      {"alternate address not on this machine", notHere, "192.0.2.1:"},
      {"no threads", noThreads, "worker threads"},
      {"too many threads", tooManyThreads, "worker threads"},
      {"an advertised alternate without an alternate", advertisedAlone, "advertised"},
      {"the advertised alternate is the advertised primary", advertisedSame, "differ"},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Reflector reflector;
    EXPECT_FALSE(OpenReflector(reflector, c.config));
    EXPECT_NE(nullptr, std::strstr(reflector.error, c.expectedText)) << reflector.error;
    for (int w = 0; w < reflector.workerCount; ++w) {
      for (const SocketHandle socket : reflector.workers[static_cast<std::size_t>(w)].sockets)
        EXPECT_EQ(NoSocket, socket);
    }
    CloseReflector(reflector);
  }
}

TEST(ReflectorOpen, ReportsATakenPortAndLeavesNothingBound) {
  // Take the last socket of the group (the alternate address's P + 1, or the
  // primary's without one), so that the sockets before it bind first; afterwards
  // all of them must be free again.
  Reflector scratch;
  const TestReflector platform = OpenTestReflector(scratch);
  CloseReflector(scratch);
  ASSERT_TRUE(platform.opened) << platform.note;
  const std::uint32_t lastAddress = platform.withAlternate ? Alternate : Primary;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const SocketHandle blocker = BindUdpSocket(0, lastAddress);
    ASSERT_NE(NoSocket, blocker);
    EndpointAddress taken{};
    ASSERT_TRUE(GetBoundEndpoint(blocker, taken));
    ReflectorConfig config;
    config.alternateAddress = platform.withAlternate ? Alternate : 0;
    config.ports[0] = static_cast<std::uint16_t>(taken.port - 1);
    config.portCount = 1;
    Reflector reflector;
    const bool opened = OpenReflector(reflector, config);
    CloseReflector(reflector);
    CloseSocket(blocker);
    ASSERT_FALSE(opened);
    char dotted[DottedAddressSize];
    FormatDottedAddress(lastAddress, dotted);
    const std::string expected =
        std::string(dotted) + ":" + std::to_string(taken.port) + ": the port is in use";
    // Another program may hold one of the other ports; then try elsewhere.
    if (std::string(reflector.error).find(expected) == std::string::npos) continue;
    std::vector<EndpointAddress> freed = {{config.ports[0], Primary}};
    if (platform.withAlternate) {
      freed.push_back({taken.port, Primary});
      freed.push_back({config.ports[0], Alternate});
    }
    for (const EndpointAddress endpoint : freed) {
      const SocketHandle again = BindUdpSocket(endpoint.port, endpoint.address);
      EXPECT_NE(NoSocket, again) << "left bound: port " << endpoint.port;
      CloseSocket(again);
    }
    return;
  }
  FAIL() << "never saw the taken port reported";
}

}  // namespace
}  // namespace natprobe
