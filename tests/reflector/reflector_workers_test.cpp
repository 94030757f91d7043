// The reflector with several workers, on loopback: every worker's sockets
// answer, and with any worker the change bits pick the right endpoint; the rate
// limit withholds one source's flood while another source is still served; the
// advertised addresses of a 1:1 NAT are what the answers name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "message/codec.h"
#include "message/message.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"

namespace natprobe {
namespace {

constexpr std::uint32_t Primary = 0x7F000001;          // 127.0.0.1
constexpr std::uint32_t Alternate = 0x7F000002;        // 127.0.0.2
constexpr std::uint32_t OtherSource = 0x7F000003;      // 127.0.0.3
constexpr std::uint32_t PublicPrimary = 0xC6336401;    // 198.51.100.1
constexpr std::uint32_t PublicAlternate = 0xC6336402;  // 198.51.100.2
constexpr std::uint32_t AnswerWaitMicroseconds = 2000000;
constexpr std::uint32_t SilenceMicroseconds = 300000;

std::vector<std::uint8_t> ClassicRequest(std::uint8_t tag, std::uint8_t index, bool changeIp,
                                         bool changePort) {
  MessageRecord<ClassicWire> request{};
  request.type = ClassicWire::Type(BindingRequestType);
  request.transactionId[0] = tag;
  request.transactionId[1] = index;
  request.changeRequest.present = 1;
  request.changeRequest.value = static_cast<ClassicWire::ChangeFlags>(
      (changeIp ? ClassicWire::ChangeIp : 0) | (changePort ? ClassicWire::ChangePort : 0));
  std::uint8_t out[DatagramBufferSize];
  const TextValue<ClassicWire> noPassword{};
  const std::size_t size = SerializeMessage<ClassicWire>(request, out, noPassword);
  return std::vector<std::uint8_t>(out, out + size);
}

struct Answer {
  bool arrived = false;
  EndpointAddress from{};
  MessageRecord<ClassicWire> record{};
};

Answer ReceiveAnswer(SocketHandle socket, std::uint32_t timeoutMicroseconds) {
  Answer answer;
  bool readable = false;
  if (WaitReadable(&socket, &readable, 1, timeoutMicroseconds) != 1) return answer;
  std::uint8_t buffer[DatagramBufferSize];
  const int count = ReceiveDatagram(socket, buffer, answer.from);
  if (count <= 0) return answer;
  answer.arrived = DeserializeMessage<ClassicWire>(buffer, static_cast<std::uint32_t>(count),
                                                   answer.record) == 1;
  return answer;
}

// Answers until none has come for SilenceMicroseconds.
int DrainAnswers(SocketHandle socket) {
  int answers = 0;
  while (ReceiveAnswer(socket, SilenceMicroseconds).arrived) ++answers;
  return answers;
}

// An open reflector served on a thread for the test's lifetime.
class Served {
 public:
  explicit Served(const ReflectorConfig& config) {
    opened_ = OpenReflector(reflector, config);
    if (opened_) thread_ = std::thread([this] { ranCleanly_ = RunReflector(reflector, stop_); });
  }
  ~Served() { Stop(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  bool Opened() const { return opened_; }
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector);
    return ranCleanly_;
  }
  EndpointAddress At(std::uint32_t address, int portSide) const {
    return {static_cast<std::uint16_t>(ReflectorListeningPort(reflector, 0) + portSide), address};
  }

  Reflector reflector;

 private:
  bool opened_ = false;
  bool ranCleanly_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Under Wine 127.0.0.2 cannot be bound beside 127.0.0.1 (see reflector_fixture.h):
// the tests that need an alternate address skip there, and only there.
#define OPEN_OR_SKIP(served)                                                          \
  do {                                                                                \
    if (!(served).Opened() && std::getenv("NATPROBE_REQUIRE_ALTERNATE") == nullptr) { \
      GTEST_SKIP() << "no alternate address here: " << (served).reflector.error;      \
    }                                                                                 \
    ASSERT_TRUE((served).Opened()) << (served).reflector.error;                       \
  } while (false)

ReflectorConfig OnePortConfig() {
  ReflectorConfig config;
  config.ports[0] = 0;
  config.portCount = 1;
  return config;
}

// Many client sockets (the kernel spreads their ports over the workers) each ask
// every change of every endpoint: every answer comes from the endpoint the bits
// name and says so, and every worker has served its share.
TEST(ReflectorWorkers, EveryWorkerAnswersAndChangesGoToTheRightSocket) {
  constexpr int Workers = 4;
  constexpr int Clients = 48;
  ReflectorConfig config = OnePortConfig();
  config.threads = Workers;
  Served served(config);
  OPEN_OR_SKIP(served);
  // Where ports cannot be shared (Windows) one worker serves: the same answers.
  const int expectedWorkers = SharedBindSupported() ? Workers : 1;
  ASSERT_EQ(expectedWorkers, ReflectorWorkerCount(served.reflector));

  struct Target {
    EndpointAddress to;
    bool changeIp;
    bool changePort;
    EndpointAddress from;
  };
  const Target targets[] = {
      {served.At(Primary, 0), false, false, served.At(Primary, 0)},
      {served.At(Primary, 0), true, true, served.At(Alternate, 1)},
      {served.At(Primary, 1), false, true, served.At(Primary, 0)},
      {served.At(Primary, 1), true, false, served.At(Alternate, 1)},
      {served.At(Alternate, 0), false, true, served.At(Alternate, 1)},
      {served.At(Alternate, 0), true, false, served.At(Primary, 0)},
      {served.At(Alternate, 1), false, false, served.At(Alternate, 1)},
      {served.At(Alternate, 1), true, true, served.At(Primary, 0)},
  };
  constexpr int TargetCount = sizeof targets / sizeof targets[0];
  std::vector<SocketHandle> clients;
  for (int c = 0; c < Clients; ++c) {
    const SocketHandle client = BindUdpSocket(0, Primary);
    ASSERT_NE(NoSocket, client);
    clients.push_back(client);
  }
  int wrong = 0;
  int missing = 0;
  for (int c = 0; c < Clients; ++c) {
    EndpointAddress self{};
    ASSERT_TRUE(GetBoundEndpoint(clients[static_cast<std::size_t>(c)], self));
    for (int t = 0; t < TargetCount; ++t) {
      const Target& target = targets[t];
      const auto request =
          ClassicRequest(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(t),
                         target.changeIp, target.changePort);
      ASSERT_TRUE(SendToDestination(clients[static_cast<std::size_t>(c)], request.data(),
                                    request.size(), target.to));
      const Answer answer =
          ReceiveAnswer(clients[static_cast<std::size_t>(c)], AnswerWaitMicroseconds);
      if (!answer.arrived) {
        ++missing;
        continue;
      }
      // The diagonal of the receiving endpoint, whichever worker answered.
      const EndpointAddress diagonal{
          static_cast<std::uint16_t>(target.to.port == served.At(Primary, 0).port
                                         ? served.At(Primary, 1).port
                                         : served.At(Primary, 0).port),
          target.to.address == Primary ? Alternate : Primary};
      const MessageRecord<ClassicWire>& record = answer.record;
      if (!(answer.from == target.from) || record.transactionId[0] != c ||
          record.transactionId[1] != t || !(record.sourceAddress.value.endpoint == target.from) ||
          !(record.changedAddress.value.endpoint == diagonal) ||
          !(record.mappedAddress.value.endpoint == self)) {
        ++wrong;
        ADD_FAILURE() << "client " << c << " target " << t << ": answer from port "
                      << answer.from.port << ", expected " << target.from.port;
      }
    }
  }
  for (const SocketHandle client : clients) CloseSocket(client);
  EXPECT_EQ(0, missing);
  EXPECT_EQ(0, wrong);

  // A worker counts an answer after the send returns, which can be after the
  // client has read it: the counters are read once the workers have stopped.
  EXPECT_TRUE(served.Stop());
  const ReflectorStats total = ReflectorStatsSnapshot(served.reflector);
  EXPECT_EQ(static_cast<std::uint64_t>(Clients * TargetCount), TotalAnswered(total));
  for (int w = 0; w < ReflectorWorkerCount(served.reflector); ++w) {
    // 48 senders per endpoint over 4 workers: a worker left out by the
    // kernel's hash on every endpoint would be a one in 10^23 event.
    const ReflectorStats own =
        served.reflector.workers[static_cast<std::size_t>(w)].stats.Snapshot();
    EXPECT_GT(own.received, 0u) << "worker " << w << " got nothing";
    EXPECT_EQ(own.received, TotalAnswered(own)) << "worker " << w;
  }
  EXPECT_EQ(static_cast<std::uint64_t>(Clients * TargetCount),
            served.reflector.counters.verdicts[ReflectorAnswered]);
}

// Several reflectors cannot share a port by accident: a second one with workers
// of its own is refused the endpoints the first one holds.
TEST(ReflectorWorkers, ASecondReflectorDoesNotJoinTheFirstOnesPort) {
  ReflectorConfig config = OnePortConfig();
  config.threads = 2;
  Served first(config);
  OPEN_OR_SKIP(first);
  config.ports[0] = ReflectorListeningPort(first.reflector, 0);
  Reflector second;
  EXPECT_FALSE(OpenReflector(second, config));
  EXPECT_NE(std::string::npos, std::string(second.error).find("cannot bind UDP 127.0.0.1:"))
      << second.error;
  CloseReflector(second);
}

// Source A floods, source B asks now and then: A gets about its burst, B gets
// every answer, and what A was refused is counted.
TEST(ReflectorWorkers, RateLimitWithholdsAFloodAndServesAnotherSource) {
  constexpr std::uint32_t Rate = 10;
  constexpr std::uint32_t Burst = 20;
  constexpr int Flood = 300;
  constexpr int Polite = 10;
  ReflectorConfig config = OnePortConfig();
  config.rateLimit = RateLimitConfig{Rate, Burst, 1024};
  config.alternateAddress = 0;  // one address is all this needs
  Served served(config);
  ASSERT_TRUE(served.Opened()) << served.reflector.error;

  const SocketHandle flooder = BindUdpSocket(0, Primary);
  const SocketHandle polite = BindUdpSocket(0, OtherSource);
  ASSERT_NE(NoSocket, flooder);
  ASSERT_NE(NoSocket, polite);
  const EndpointAddress server = served.At(Primary, 0);
  // Wine binds a specific address as the wildcard and sends from 127.0.0.1:
  // then the two sources would be one.
  const auto probe = ClassicRequest(1, 0, false, false);
  ASSERT_TRUE(SendToDestination(polite, probe.data(), probe.size(), server));
  const Answer first = ReceiveAnswer(polite, AnswerWaitMicroseconds);
  ASSERT_TRUE(first.arrived);
  if (first.record.mappedAddress.value.endpoint.address != OtherSource) {
    if (std::getenv("NATPROBE_REQUIRE_ALTERNATE") != nullptr) {
      FAIL() << "the socket bound to 127.0.0.3 does not send from it";
    }
    CloseSocket(flooder);
    CloseSocket(polite);
    GTEST_SKIP() << "this platform does not send from 127.0.0.3";
  }

  const auto start = std::chrono::steady_clock::now();
  const auto request = ClassicRequest(2, 0, false, false);
  int polites = 0;
  for (int i = 0; i < Flood; ++i) {
    ASSERT_TRUE(SendToDestination(flooder, request.data(), request.size(), server));
    if (i % (Flood / Polite) == 0) {
      ASSERT_TRUE(SendToDestination(polite, request.data(), request.size(), server));
      ++polites;
      // A pause now and then, so that the reflector's receive queue never
      // overflows: this is about the limiter, not about lost datagrams.
      SleepMilliseconds(2);
    }
  }
  const double floodSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int floodAnswers = DrainAnswers(flooder);
  const int politeAnswers = DrainAnswers(polite);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(polites, politeAnswers);
  // The burst, plus what the rate earns while the flood and the drain last.
  EXPECT_GE(floodAnswers, static_cast<int>(Burst));
  EXPECT_LE(floodAnswers, static_cast<int>(Burst + Rate * seconds + 1))
      << "flood sent in " << floodSeconds << " s";
  EXPECT_TRUE(served.Stop());
  const ReflectorCounters& counters = served.reflector.counters;
  // Every request was answerable: what did not come back was withheld (the
  // probe and the polite ones included in the answers).
  EXPECT_EQ(counters.verdicts[ReflectorAnswered] -
                static_cast<std::uint64_t>(floodAnswers + politeAnswers + 1),
            counters.rateLimited);
  EXPECT_GE(counters.rateLimited, static_cast<std::uint64_t>(Flood / 2));
  const ReflectorStats stats = ReflectorStatsSnapshot(served.reflector);
  EXPECT_EQ(counters.rateLimited,
            stats.dropped[static_cast<int>(StatsFormat::Classic)][static_cast<int>(StatsFamily::V4)]
                         [static_cast<int>(DropReason::RateLimited)]);
  CloseSocket(flooder);
  CloseSocket(polite);
}

// One address sending from many ports: the limit holds for the address as a
// whole, not once per worker its ports reach. Where sources are steered all
// the ports reach one worker (and its own table); elsewhere the kernel hands
// them to several, which share one table.
TEST(ReflectorWorkers, RateLimitHoldsPerSourceAcrossWorkers) {
  constexpr int Workers = 4;
  constexpr int Ports = 16;
  constexpr int RequestsPerPort = 16;
  constexpr std::uint32_t Rate = 1;
  constexpr std::uint32_t Burst = 20;
  ReflectorConfig config = OnePortConfig();
  config.threads = Workers;
  config.alternateAddress = 0;
  config.rateLimit = RateLimitConfig{Rate, Burst, 1024};
  Served served(config);
  ASSERT_TRUE(served.Opened()) << served.reflector.error;
  if (ReflectorWorkerCount(served.reflector) < 2) {
    GTEST_SKIP() << "one worker serves here: no ports to spread";
  }
  SocketHandle clients[Ports];
  for (SocketHandle& client : clients) {
    client = BindUdpSocket(0, Primary);
    ASSERT_NE(NoSocket, client);
  }
  const auto start = std::chrono::steady_clock::now();
  const auto request = ClassicRequest(4, 0, false, false);
  for (int round = 0; round < RequestsPerPort; ++round) {
    for (const SocketHandle client : clients) {
      ASSERT_TRUE(SendToDestination(client, request.data(), request.size(), served.At(Primary, 0)));
    }
  }
  // Every answer, from any of the ports, until none has come for a while.
  int answers = 0;
  bool readable[Ports] = {};
  for (int guard = 0; guard < Ports * RequestsPerPort; ++guard) {
    if (WaitReadable(clients, readable, Ports, SilenceMicroseconds) <= 0) break;
    for (int i = 0; i < Ports; ++i) {
      if (!readable[i]) continue;
      std::uint8_t buffer[DatagramBufferSize];
      EndpointAddress from{};
      if (ReceiveDatagram(clients[i], buffer, from) > 0) ++answers;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(served.Stop());
  int reached = 0;
  for (int w = 0; w < ReflectorWorkerCount(served.reflector); ++w) {
    reached += served.reflector.workers[static_cast<std::size_t>(w)].counters.received > 0 ? 1 : 0;
  }
  if (served.reflector.steered) {
    ASSERT_EQ(1, reached) << "one source's ports reached several workers";
  } else {
    ASSERT_GE(reached, 2) << "the ports did not spread over the workers";
  }
  EXPECT_GE(answers, static_cast<int>(Burst));
  // The burst and what the rate earns meanwhile, plus one token per worker
  // for two of them meeting the new source at the same instant.
  EXPECT_LE(answers, static_cast<int>(Burst + Rate * seconds) + Workers)
      << "the requests reached " << reached << " workers";
  EXPECT_EQ(static_cast<std::uint64_t>(Ports * RequestsPerPort - answers),
            served.reflector.counters.rateLimited);
  for (const SocketHandle client : clients) CloseSocket(client);
}

// With a rate limit each source address is steered to one worker, whichever
// port it sends from: the worker whose index is the address modulo the worker
// count (IPv6: its /64's two halves folded, so ::1 goes to worker 0), on every
// endpoint, since each endpoint's sockets are bound in worker order. Counted
// by what each worker received, once the reflector has read every datagram.
TEST(ReflectorWorkers, RateLimitSteersEachSourceToOneWorker) {
  constexpr int Workers = 4;
  constexpr int PortsPerSource = 6;
  ReflectorConfig config = OnePortConfig();
  config.threads = Workers;
  config.rateLimit = RateLimitConfig{MaxRateLimitPerSecond, 1u << 30, 1024};
  IpAddress loopback6{IpFamily::V6, {}};
  loopback6.bytes[15] = 1;
  const SocketHandle probe6 = BindUdpEndpoint(IpEndpoint{loopback6, 0});
  const bool haveIpv6 = probe6 != NoSocket;
  CloseSocket(probe6);
  if (haveIpv6) config.primary6 = loopback6;
  Served served(config);
  OPEN_OR_SKIP(served);
  if (!served.reflector.steered) {
    // Only Linux steers (and a build that runs natively there must).
    ASSERT_TRUE(!SharedBindSupported() || std::getenv("NATPROBE_REQUIRE_ALTERNATE") == nullptr)
        << "the sources were not steered";
    GTEST_SKIP() << "sources are not steered here";
  }
  ASSERT_EQ(Workers, ReflectorWorkerCount(served.reflector));

  struct Source {
    IpAddress address;
    int requestsPerPort;  // a different count each, to tell the sources apart
    int worker;
  };
  std::vector<Source> sources = {
      {MakeIpv4Address(Primary), 1, 1},      // 0x7F000001 % 4
      {MakeIpv4Address(OtherSource), 2, 3},  // 0x7F000003 % 4
      {MakeIpv4Address(0x7F000004), 4, 0},   // 127.0.0.4
      {MakeIpv4Address(0x7F000006), 8, 2},   // 127.0.0.6
      {MakeIpv4Address(0x7F00000A), 16, 2},  // 127.0.0.10, beside 127.0.0.6
  };
  if (haveIpv6) sources.push_back({loopback6, 32, 0});
  std::uint64_t expected[Workers] = {};
  std::uint64_t sent = 0;
  std::vector<SocketHandle> clients;
  const auto request = ClassicRequest(5, 0, false, false);
  for (const Source& source : sources) {
    const bool v6 = source.address.family == IpFamily::V6;
    // A classic request is not answered over IPv6, but it is received all the same.
    const IpEndpoint server{v6 ? loopback6 : MakeIpv4Address(Primary),
                            v6 ? ReflectorListeningPort6(served.reflector, 0)
                               : ReflectorListeningPort(served.reflector, 0)};
    for (int p = 0; p < PortsPerSource; ++p) {
      const SocketHandle client = BindUdpEndpoint(IpEndpoint{source.address, 0});
      ASSERT_NE(NoSocket, client);
      clients.push_back(client);
      for (int r = 0; r < source.requestsPerPort; ++r) {
        ASSERT_TRUE(SendToEndpoint(client, request.data(), request.size(), server));
        ++sent;
      }
      expected[source.worker] += static_cast<std::uint64_t>(source.requestsPerPort);
    }
  }
  // Readiness: every datagram read (bounded: 10 s at most).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReflectorStatsSnapshot(served.reflector).received < sent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(served.Stop());
  for (int w = 0; w < Workers; ++w) {
    EXPECT_EQ(expected[w], served.reflector.workers[static_cast<std::size_t>(w)].counters.received)
        << "worker " << w;
  }
  for (const SocketHandle client : clients) CloseSocket(client);
}

// Behind a 1:1 NAT: the answers name the public addresses with the ports bound,
// and still come from the private ones.
TEST(ReflectorWorkers, AnswersNameTheAdvertisedAddresses) {
  ReflectorConfig config = OnePortConfig();
  config.threads = 2;
  config.advertisePrimary = PublicPrimary;
  config.advertiseAlternate = PublicAlternate;
  Served served(config);
  OPEN_OR_SKIP(served);
  const SocketHandle client = BindUdpSocket(0, Primary);
  ASSERT_NE(NoSocket, client);
  const auto request = ClassicRequest(3, 0, true, false);
  ASSERT_TRUE(SendToDestination(client, request.data(), request.size(), served.At(Primary, 0)));
  const Answer answer = ReceiveAnswer(client, AnswerWaitMicroseconds);
  ASSERT_TRUE(answer.arrived);
  EXPECT_EQ(served.At(Alternate, 0), answer.from);
  const EndpointAddress publicAlternate{served.At(Alternate, 0).port, PublicAlternate};
  const EndpointAddress publicDiagonal{served.At(Alternate, 1).port, PublicAlternate};
  EXPECT_EQ(publicAlternate, answer.record.sourceAddress.value.endpoint);
  EXPECT_EQ(publicDiagonal, answer.record.changedAddress.value.endpoint);
  CloseSocket(client);
}

}  // namespace
}  // namespace natprobe
