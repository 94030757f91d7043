// The probe's state machine driven on a fake clock and a scripted network: the
// schedule to the microsecond, the crediting of answers and the deadline, with no
// sockets and no sleeps. Also the driver itself, with a scripted engine.
#include "client/probe_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "client/nat_probe.h"
#include "client/probe_driver.h"
#include "fake_network.h"
#include "natprobe.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

// Documentation addresses only: nothing here reaches a socket.
constexpr std::uint32_t ServerAddress = 0xC6336410;       // 198.51.100.16
constexpr std::uint32_t ServerOtherAddress = 0xC6336411;  // 198.51.100.17
constexpr std::uint32_t ClientAddress = 0xC0000205;       // 192.0.2.5
constexpr EndpointAddress Server{3478, ServerAddress};
constexpr EndpointAddress ServerOtherPort{3479, ServerAddress};
constexpr EndpointAddress ServerOtherIp{3478, ServerOtherAddress};
constexpr EndpointAddress ServerDiagonal{3479, ServerOtherAddress};  // its CHANGED-ADDRESS
constexpr EndpointAddress ClientPrimary{20000, ClientAddress};
constexpr EndpointAddress ClientSecondary{20002, ClientAddress};
constexpr EndpointAddress Elsewhere{1234, 0xC0000209};  // 192.0.2.9:1234

constexpr std::uint64_t Ms = 1000;  // microseconds

// How the scripted server answers; it sits on the four endpoints above.
struct FakeServer {
  bool answer[256] = {};     // by TestId; all false: silence
  bool honourChange = true;  // false: change tests are answered from where they went
  bool withMapped = true;
  bool withChanged = true;
  EndpointAddress mappedAtDiagonal{};  // non-zero: what the changed address reports
  int copies = 1;                      // answers per request; the extra ones carry extraMapped
  EndpointAddress extraMapped{};
  Bytes trailingAttribute;  // appended after MAPPED-ADDRESS (raw, with its header)
  std::uint32_t answerType = BindingResponseType;
  bool echo = false;                         // send the request itself back instead of an answer
  EndpointAddress changed = ServerDiagonal;  // the CHANGED-ADDRESS it names
  bool mappedGiven = false;  // name mapped instead of what it saw (but from the diagonal)
  EndpointAddress mapped{};
  // Sent before the answer, from the same source.
  std::function<std::vector<Bytes>(const Request&)> before;
  // Whether to answer a request sent at this fake time (default: always).
  std::function<bool(std::uint64_t)> answerAt;
};

FakeServer AnswerEverything() {
  FakeServer server;
  for (int id : {1, 2, 3, 10}) server.answer[id] = true;
  return server;
}

template <class Wire>
FakeNetwork::Server FakeServerScript(FakeServer behaviour) {
  return [behaviour](FakeNetwork& network, const SentDatagram& sent) {
    Request request{};
    if (!ReadRequest<Wire>(sent.bytes, request) || !behaviour.answer[request.testId()]) return;
    if (behaviour.answerAt && !behaviour.answerAt(sent.at)) return;
    EndpointAddress source{};
    if (sent.destination == Server) {
      const bool ip = behaviour.honourChange && request.changeIp;
      const bool port = behaviour.honourChange && request.changePort;
      source = ip ? (port ? ServerDiagonal : ServerOtherIp) : (port ? ServerOtherPort : Server);
    } else if (sent.destination == ServerDiagonal) {
      source = ServerDiagonal;
    } else {
      return;  // not for this server
    }
    const std::uint64_t at = sent.at + 2 * FakeNetwork::Latency;
    if (behaviour.before) {
      for (const Bytes& bytes : behaviour.before(request)) {
        network.Deliver(at, sent.socket, source, bytes);
      }
    }
    for (int copy = 0; copy < behaviour.copies; ++copy) {
      EndpointAddress mapped = network.Local(sent.socket);
      if (source == ServerDiagonal && behaviour.mappedAtDiagonal.port != 0) {
        mapped = behaviour.mappedAtDiagonal;
      }
      if (copy > 0) mapped = behaviour.extraMapped;
      if (behaviour.mappedGiven && source != ServerDiagonal) mapped = behaviour.mapped;
      if (behaviour.echo) {
        network.Deliver(at, sent.socket, source, sent.bytes);
        continue;
      }
      MessageBuilder<Wire> answer(behaviour.answerType, request.transactionId);
      if (behaviour.withMapped) {
        answer.Attribute(attribute::MappedAddress, AddressBytes(mapped));
        answer.bytes.insert(answer.bytes.end(), behaviour.trailingAttribute.begin(),
                            behaviour.trailingAttribute.end());
      }
      if (behaviour.withChanged) {
        answer.Attribute(attribute::ChangedAddress, AddressBytes(behaviour.changed));
      }
      network.Deliver(at, sent.socket, source, answer.Finish());
    }
  };
}

void RecordCycle(void* context, const ProbeReport& soFar) {
  static_cast<std::vector<int>*>(context)->push_back(soFar.cycles);
}

// One probe run on the fake clock; the machine starts at fake time 0.
template <class Wire>
struct FakeRun {
  explicit FakeRun(FakeNetwork::Server script,
                   std::uint32_t deadlineMilliseconds = ProbeDeadlineMilliseconds,
                   EndpointAddress server = Server)
      : network(clock, {ClientPrimary, ClientSecondary}, std::move(script)),
        observer{RecordCycle, &cycles},
        machine(server, clock.now, deadlineMilliseconds, &observer) {
    machine.SetLocalSockets(ClientPrimary, ClientSecondary);
  }

  // mappedIsLocal stands for the bind check, which is not the machine's.
  ProbeReport Run(bool mappedIsLocal = true) {
    driven = DriveProbe(machine, clock, network);
    return machine.Decide(clock.now, mappedIsLocal);
  }

  struct LoggedRequest {
    std::uint64_t atMs;
    std::uint8_t testId;
    int socket;
    EndpointAddress destination;
    bool changeIp;
    bool changePort;
    bool operator==(const LoggedRequest&) const = default;
  };
  std::vector<LoggedRequest> Requests() const {
    std::vector<LoggedRequest> requests;
    for (const SentDatagram& sent : network.sent) {
      Request request{};
      EXPECT_TRUE(ReadRequest<Wire>(sent.bytes, request));
      requests.push_back({sent.at / Ms, request.testId(), sent.socket, sent.destination,
                          request.changeIp, request.changePort});
    }
    return requests;
  }

  FakeClock clock;
  FakeNetwork network;
  std::vector<int> cycles;
  ProbeObserver observer;
  ClassicProbeMachine<Wire> machine;
  bool driven = false;
};

template <class Wire>
class ProbeMachine : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeMachine, BothWires, WireNames);

TYPED_TEST(ProbeMachine, SilentServerGetsSevenCyclesInThreeSeconds) {
  using Wire = TypeParam;
  FakeRun<Wire> run(FakeServerScript<Wire>(FakeServer{}));
  const ProbeReport report = run.Run();

  // Cycle c starts at (c - 1) x 450 ms: three requests 100 ms apart, each
  // followed by its pause, then a 150 ms wait (the first wait is a poll).
  std::vector<typename FakeRun<Wire>::LoggedRequest> expected;
  for (std::uint64_t cycle = 0; cycle < 7; ++cycle) {
    const std::uint64_t start = cycle * 450;
    expected.push_back({start, 1, 0, Server, false, false});
    expected.push_back({start + 100, 2, 1, Server, true, false});
    expected.push_back({start + 200, 3, 1, Server, false, true});
  }
  EXPECT_EQ(expected, run.Requests());
  EXPECT_EQ((std::vector<std::uint32_t>{0, 150000, 150000, 150000, 150000, 150000, 150000}),
            run.network.waits);
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), run.cycles);
  // The last cycle's pauses end the run; its answers would never be waited for.
  EXPECT_EQ(6 * CycleWaitMilliseconds + 21 * PauseMilliseconds, report.elapsedMilliseconds);
  EXPECT_EQ(3000u, report.elapsedMilliseconds);
  EXPECT_TRUE(run.driven);
  EXPECT_EQ(NatUdpBlocked, report.natType);
  EXPECT_FALSE(report.deadlineReached);
  EXPECT_EQ(7, report.tests[ProbeTest1].requestsSent);
  EXPECT_EQ(0, report.tests[ProbeTest10].requestsSent);
  EXPECT_EQ(0, report.tests[ProbeTest11].requestsSent);

  std::set<std::string> ids;
  for (const SentDatagram& sent : run.network.sent) {
    EXPECT_EQ(Exports<Wire>::RequestSize, sent.bytes.size());
    ids.insert(std::string(sent.bytes.begin() + 2 * sizeof(typename Wire::Word),
                           sent.bytes.begin() + 2 * sizeof(typename Wire::Word) + 16));
  }
  EXPECT_EQ(21u, ids.size()) << "every request has a fresh transaction ID";
}

TYPED_TEST(ProbeMachine, PromptServerIsDoneInFourteenHundredMilliseconds) {
  using Wire = TypeParam;
  FakeRun<Wire> run(FakeServerScript<Wire>(AnswerEverything()));
  const ProbeReport report = run.Run();

  // Tests 1, 2, 3 in the first cycle; their answers are read at 300 ms (one per
  // socket and pass: test 3's answer waits for a second poll), which restarts
  // the count. Test 10 then goes out in the new first cycle, and test 11 in the
  // next, once test 10's answer has confirmed the public address; five 150 ms
  // waits with nothing left to send end the run.
  const std::vector<typename FakeRun<Wire>::LoggedRequest> expected = {
      {0, 1, 0, Server, false, false},           {100, 2, 1, Server, true, false},
      {200, 3, 1, Server, false, true},          {300, 10, 0, ServerDiagonal, false, false},
      {550, 11, 0, ClientPrimary, false, false},
  };
  EXPECT_EQ(expected, run.Requests());
  // Two waits read the answers to tests 10 and 11 and start afresh; six time out.
  std::vector<std::uint32_t> waits = {0, 150000, 0, 0, 150000, 150000, 150000};
  waits.insert(waits.end(), 5, 150000);
  EXPECT_EQ(waits, run.network.waits);
  EXPECT_EQ((std::vector<int>{1, 1, 2, 3, 4, 5, 6, 7}), run.cycles);
  EXPECT_EQ(5 * PauseMilliseconds + 6 * CycleWaitMilliseconds, report.elapsedMilliseconds);
  EXPECT_EQ(1400u, report.elapsedMilliseconds);

  EXPECT_EQ(NatOpenInternet, report.natType);
  EXPECT_EQ(ClientPrimary, report.mappedAddress);
  EXPECT_EQ(ServerDiagonal, report.changedAddress);
  EXPECT_TRUE(report.sameMapping);
  EXPECT_TRUE(report.hairpin);
  EXPECT_EQ(ServerOtherIp, report.tests[ProbeTest2].answeredFrom);
  EXPECT_EQ(ServerOtherPort, report.tests[ProbeTest3].answeredFrom);
  EXPECT_EQ(ClientPrimary, report.tests[ProbeTest11].answeredFrom);
  EXPECT_EQ(5, report.datagramsRead);
  for (const TestReport& test : report.tests) EXPECT_EQ(1, test.requestsSent);
}

TYPED_TEST(ProbeMachine, TheFirstAnswerToTest1RestartsTheCountOnce) {
  using Wire = TypeParam;
  FakeServer late = AnswerEverything();
  // Only requests of the third cycle (at 900 ms and after) are answered.
  late.answerAt = [](std::uint64_t at) { return at >= 900 * Ms; };
  FakeRun<Wire> run(FakeServerScript<Wire>(late));
  const ProbeReport report = run.Run();

  EXPECT_EQ((std::vector<int>{1, 2, 3, 1, 2, 3, 4, 5, 6, 7}), run.cycles);
  EXPECT_EQ(NatOpenInternet, report.natType);
  // Tests 2 and 3 went out in the three cycles before the answer, no more.
  EXPECT_EQ(3, report.tests[ProbeTest2].requestsSent);
  EXPECT_EQ(3, report.tests[ProbeTest1].requestsSent);
  EXPECT_EQ(1, report.tests[ProbeTest10].requestsSent);
  EXPECT_EQ(2 * 450 + 300 + 200 + 6 * 150u, report.elapsedMilliseconds);
}

TYPED_TEST(ProbeMachine, AnswersToTheLastCycleAreNeverRead) {
  using Wire = TypeParam;
  FakeServer last = AnswerEverything();
  last.answerAt = [](std::uint64_t at) { return at >= 6 * 450 * Ms; };
  FakeRun<Wire> run(FakeServerScript<Wire>(last));
  const ProbeReport report = run.Run();
  EXPECT_EQ(NatUdpBlocked, report.natType);
  EXPECT_EQ(0, report.datagramsRead) << "three answers were on their way";
  EXPECT_EQ(3000u, report.elapsedMilliseconds);
}

TYPED_TEST(ProbeMachine, AServerAtAddressZeroIsPacedButNeverSentTo) {
  using Wire = TypeParam;
  FakeRun<Wire> run(FakeServerScript<Wire>(AnswerEverything()), ProbeDeadlineMilliseconds,
                    EndpointAddress{3478, 0});
  const ProbeReport report = run.Run();
  EXPECT_TRUE(run.network.sent.empty());
  EXPECT_EQ(0, report.tests[ProbeTest1].requestsSent);
  EXPECT_EQ((EndpointAddress{3478, 0}), report.tests[ProbeTest1].destination);
  EXPECT_EQ(3000u, report.elapsedMilliseconds);
  EXPECT_EQ(NatUdpBlocked, report.natType);
}

// A datagram that looks like an answer to request but is one byte short of a header.
template <class Wire>
Bytes ShortOfHeader(const Request& request) {
  Bytes bytes = MessageBuilder<Wire>(BindingResponseType, request.transactionId).Finish();
  bytes.pop_back();
  return bytes;
}

template <class Wire>
Bytes AnswerWithId(const std::uint8_t* id, EndpointAddress mapped) {
  return MessageBuilder<Wire>(BindingResponseType, id)
      .Attribute(attribute::MappedAddress, AddressBytes(mapped))
      .Finish();
}

struct CreditCase {
  const char* name;
  FakeServer server;
  bool mappedIsLocal;
  int expected;
  void (*check)(const ProbeReport& report);
};

template <class Wire>
std::vector<CreditCase> CreditCases() {
  std::vector<CreditCase> cases;
  cases.push_back({"a translator that lets anyone in", AnswerEverything(), false, NatFullCone,
                   [](const ProbeReport& r) { EXPECT_TRUE(r.tests[ProbeTest2].answered); }});
  FakeServer restricted = AnswerEverything();
  restricted.answer[2] = false;
  cases.push_back({"change-IP unanswered behind a translator", restricted, false, NatRestrictedCone,
                   [](const ProbeReport& r) {
                     // Due in the first cycle and in all seven after the restart.
                     EXPECT_EQ(1 + ProbeCycles, r.tests[ProbeTest2].requestsSent);
                   }});
  FakeServer portRestricted = restricted;
  portRestricted.answer[3] = false;
  cases.push_back({"both change tests unanswered", portRestricted, false, NatPortRestrictedCone,
                   [](const ProbeReport& r) { EXPECT_TRUE(r.sameMapping); }});
  FakeServer symmetric = portRestricted;
  symmetric.mappedAtDiagonal = Elsewhere;
  cases.push_back({"the changed address sees another mapping", symmetric, false, NatSymmetric,
                   [](const ProbeReport& r) {
                     EXPECT_FALSE(r.sameMapping);
                     EXPECT_EQ(Elsewhere, r.tests[ProbeTest10].mapped);
                   }});
  cases.push_back({"no translator, change-IP unanswered", restricted, true, NatSymmetricFirewall,
                   [](const ProbeReport& r) { EXPECT_TRUE(r.tests[ProbeTest3].answered); }});
  FakeServer noChanged = symmetric;
  noChanged.withChanged = false;
  cases.push_back({"no CHANGED-ADDRESS: test 10 is never due", noChanged, false,
                   NatPortRestrictedCone, [](const ProbeReport& r) {
                     EXPECT_EQ((EndpointAddress{0, 0}), r.changedAddress);
                     EXPECT_EQ(0, r.tests[ProbeTest10].requestsSent);
                     EXPECT_EQ((EndpointAddress{0, 0}), r.tests[ProbeTest10].destination);
                     EXPECT_TRUE(r.sameMapping);
                   }});
  FakeServer twice = AnswerEverything();
  twice.copies = 2;
  twice.extraMapped = Elsewhere;
  cases.push_back(
      {"second answers change nothing", twice, true, NatOpenInternet, [](const ProbeReport& r) {
         EXPECT_EQ(ClientPrimary, r.mappedAddress);
         EXPECT_TRUE(r.sameMapping);
       }});
  FakeServer strays = AnswerEverything();
  strays.before = [](const Request& request) {
    std::uint8_t testSeven[TransactionIdSize];
    std::copy(request.transactionId, request.transactionId + TransactionIdSize, testSeven);
    testSeven[0] = 7;
    std::uint8_t forged[TransactionIdSize];
    std::copy(request.transactionId, request.transactionId + TransactionIdSize, forged);
    forged[TransactionIdSize - 1] ^= 0x5A;
    return std::vector<Bytes>{ShortOfHeader<Wire>(request),
                              AnswerWithId<Wire>(testSeven, Elsewhere),
                              AnswerWithId<Wire>(forged, Elsewhere)};
  };
  cases.push_back({"short, TestId 7 and forged datagrams are ignored", strays, true,
                   NatOpenInternet, [](const ProbeReport& r) {
                     EXPECT_EQ(ClientPrimary, r.mappedAddress);
                     EXPECT_TRUE(r.sameMapping);
                     // One forged datagram before each of the four server answers.
                     for (int test : {ProbeTest1, ProbeTest10, ProbeTest2, ProbeTest3}) {
                       EXPECT_EQ(1, r.tests[test].unmatched) << test;
                     }
                     EXPECT_EQ(4 * 4 + 1, r.datagramsRead);
                   }});
  FakeServer undecodable = AnswerEverything();
  // A must-understand type this format does not know: the decode fails after
  // MAPPED-ADDRESS, before CHANGED-ADDRESS.
  MessageBuilder<Wire> unknown(BindingResponseType, Request{}.transactionId);
  unknown.Attribute(0x0010, {0, 0, 0, 0});
  undecodable.trailingAttribute.assign(unknown.bytes.begin() + Wire::HeaderSize,
                                       unknown.bytes.end());
  cases.push_back({"an answer that fails after MAPPED-ADDRESS still counts", undecodable, true,
                   NatOpenInternet, [](const ProbeReport& r) {
                     EXPECT_EQ(ClientPrimary, r.mappedAddress);
                     EXPECT_EQ((EndpointAddress{0, 0}), r.changedAddress);
                     EXPECT_TRUE(r.tests[ProbeTest2].answered);
                   }});
  FakeServer ignoresChange = AnswerEverything();
  ignoresChange.honourChange = false;
  cases.push_back({"change tests answered from the server's own address", ignoresChange, false,
                   NatPortRestrictedCone, [](const ProbeReport& r) {
                     EXPECT_TRUE(r.changeIgnored);
                     EXPECT_FALSE(r.tests[ProbeTest2].answered);
                     EXPECT_FALSE(r.tests[ProbeTest3].answered);
                     // Eight requests each; the answers to the last cycle's are never read.
                     EXPECT_EQ(ProbeCycles, r.tests[ProbeTest2].wrongSource);
                     EXPECT_EQ(ProbeCycles, r.tests[ProbeTest3].wrongSource);
                   }});
  return cases;
}

TYPED_TEST(ProbeMachine, CreditsOnlyAnswersToItsOwnRequestsFromTheRightSource) {
  using Wire = TypeParam;
  for (const CreditCase& c : CreditCases<Wire>()) {
    SCOPED_TRACE(c.name);
    FakeRun<Wire> run(FakeServerScript<Wire>(c.server));
    const ProbeReport report = run.Run(c.mappedIsLocal);
    EXPECT_EQ(c.expected, report.natType);
    EXPECT_TRUE(report.tests[ProbeTest1].answered);
    EXPECT_FALSE(report.deadlineReached);
    c.check(report);
  }
}

struct LieCase {
  const char* name;
  FakeServer server;
  int expected;
  // The destinations the run may send to, beyond the server itself.
  std::vector<EndpointAddress> alsoSentTo;
  void (*check)(const ProbeReport& report);
};

template <class Wire>
std::vector<LieCase> LieCases() {
  constexpr EndpointAddress DnsStub{53, 0x7F000035};        // 127.0.0.53:53
  constexpr EndpointAddress Multicast{5353, 0xE00000FB};    // 224.0.0.251:5353
  constexpr EndpointAddress Discard{9, 0};                  // 0.0.0.0:9
  constexpr EndpointAddress ThirdParty{40000, 0xC000024D};  // 192.0.2.77:40000
  std::vector<LieCase> cases;
  FakeServer error = AnswerEverything();
  error.answerType = 0x0111;
  cases.push_back(
      {"an error response to every request", error, NatUdpBlocked, {}, [](const ProbeReport& r) {
         EXPECT_GT(r.errorAnswers, 0);
         EXPECT_FALSE(r.tests[ProbeTest2].answered);
       }});
  FakeServer echo = AnswerEverything();
  echo.echo = true;
  cases.push_back({"an echo of every request", echo, NatUdpBlocked, {}, [](const ProbeReport& r) {
                     EXPECT_GT(r.echoedRequests, 0);
                   }});
  FakeServer noMapped = AnswerEverything();
  noMapped.withMapped = false;
  cases.push_back({"no MAPPED-ADDRESS", noMapped, NatUdpBlocked, {}, [](const ProbeReport& r) {
                     EXPECT_GT(r.unusableAnswers, 0);
                   }});
  FakeServer zeroMapped = AnswerEverything();
  zeroMapped.mappedGiven = true;
  cases.push_back(
      {"MAPPED-ADDRESS 0.0.0.0:0", zeroMapped, NatUdpBlocked, {}, [](const ProbeReport& r) {
         EXPECT_GT(r.unusableAnswers, 0);
       }});
  for (const EndpointAddress changed : {DnsStub, Multicast, Discard}) {
    FakeServer aimed = AnswerEverything();
    aimed.changed = changed;
    cases.push_back({"CHANGED-ADDRESS 127.0.0.53:53, 224.0.0.251:5353 or 0.0.0.0:9",
                     aimed,
                     NatFullCone,
                     {},
                     [](const ProbeReport& r) {
                       EXPECT_EQ(0, r.tests[ProbeTest10].requestsSent);
                       EXPECT_EQ(0, r.tests[ProbeTest11].requestsSent);
                     }});
  }
  FakeServer forged = AnswerEverything();
  forged.mappedGiven = true;
  forged.mapped = ThirdParty;
  cases.push_back({"a MAPPED-ADDRESS that the other address contradicts",
                   forged,
                   NatFullCone,
                   {ServerDiagonal},
                   [](const ProbeReport& r) {
                     EXPECT_FALSE(r.sameMapping);
                     EXPECT_EQ(0, r.tests[ProbeTest11].requestsSent);
                   }});
  FakeServer stub = AnswerEverything();
  stub.mappedGiven = true;
  stub.mapped = DnsStub;
  stub.mappedAtDiagonal = DnsStub;
  cases.push_back({"both addresses name the host's DNS stub as its public endpoint",
                   stub,
                   NatFullCone,
                   {ServerDiagonal},
                   [](const ProbeReport& r) {
                     EXPECT_TRUE(r.sameMapping);
                     EXPECT_EQ(0, r.tests[ProbeTest11].requestsSent);
                   }});
  return cases;
}

// A server's answers decide neither where this host sends nor, when they are
// not binding answers with an address, what it finds.
TYPED_TEST(ProbeMachine, ALyingServerNeitherSteersNorFoolsTheProbe) {
  using Wire = TypeParam;
  for (const LieCase& c : LieCases<Wire>()) {
    SCOPED_TRACE(c.name);
    FakeRun<Wire> run(FakeServerScript<Wire>(c.server));
    const ProbeReport report = run.Run(false);
    EXPECT_EQ(c.expected, report.natType);
    EXPECT_FALSE(report.deadlineReached);
    for (const SentDatagram& sent : run.network.sent) {
      const bool allowed = sent.destination == Server ||
                           std::find(c.alsoSentTo.begin(), c.alsoSentTo.end(), sent.destination) !=
                               c.alsoSentTo.end();
      EXPECT_TRUE(allowed) << "sent to " << sent.destination.address << ":"
                           << sent.destination.port;
    }
    c.check(report);
  }
}

TYPED_TEST(ProbeMachine, AnswersOnTheOtherSocketCountAlike) {
  using Wire = TypeParam;
  // Every answer comes to the socket that did not send the request.
  FakeNetwork::Server crossed = [](FakeNetwork& network, const SentDatagram& sent) {
    Request request{};
    if (!ReadRequest<Wire>(sent.bytes, request) || request.testId() != 1) return;
    network.Deliver(sent.at + Ms, 1 - sent.socket, Server,
                    AnswerWithId<Wire>(request.transactionId, ClientPrimary));
  };
  FakeRun<Wire> run(crossed);
  const ProbeReport report = run.Run();
  EXPECT_TRUE(report.tests[ProbeTest1].answered);
  EXPECT_EQ(ClientPrimary, report.mappedAddress);
}

struct StrayCase {
  const char* name;
  int socket;              // where the strays arrive
  std::uint64_t interval;  // microseconds between two of them
  bool answerId;           // an answer's ID (forged in its last byte) rather than junk
};

const StrayCase StrayCases[] = {
    {"twenty junk datagrams a second on the primary socket", 0, 50 * Ms, false},
    {"forged answers every millisecond on the primary socket", 0, Ms, true},
    {"forged answers every millisecond on the secondary socket", 1, Ms, true},
    {"junk every 100 microseconds on the secondary socket", 1, 100, false},
};

// Strays from a third address keep the schedule of a prompt server: they end
// no cycle's wait for good and take no read from an answer.
TYPED_TEST(ProbeMachine, StrayDatagramsNeitherStallNorFlipTheResult) {
  using Wire = TypeParam;
  for (const StrayCase& c : StrayCases) {
    SCOPED_TRACE(c.name);
    FakeNetwork::Server script = FakeServerScript<Wire>(AnswerEverything());
    bool flooding = false;
    FakeRun<Wire> run([&](FakeNetwork& network, const SentDatagram& sent) {
      script(network, sent);
      if (flooding) return;
      flooding = true;
      Bytes stray = {0xDE, 0xAD, 0xBE, 0xEF};
      if (c.answerId) {
        Request request{};
        ReadRequest<Wire>(sent.bytes, request);
        std::uint8_t forged[TransactionIdSize];
        std::copy(request.transactionId, request.transactionId + TransactionIdSize, forged);
        forged[TransactionIdSize - 1] ^= 0x5A;
        stray = AnswerWithId<Wire>(forged, Elsewhere);
      }
      network.Flood(sent.at + Ms, c.interval, c.socket, Elsewhere, stray);
    });
    const ProbeReport report = run.Run();

    EXPECT_FALSE(report.deadlineReached);
    EXPECT_EQ(NatOpenInternet, report.natType);
    EXPECT_EQ(1400u, report.elapsedMilliseconds);
    EXPECT_GT(report.strayDatagrams, 20);
    for (const TestReport& test : report.tests) EXPECT_TRUE(test.answered) << int{test.testId};
  }
}

TYPED_TEST(ProbeMachine, TheDeadlineStopsACycleBetweenTwoRequests) {
  using Wire = TypeParam;
  FakeRun<Wire> run(FakeServerScript<Wire>(FakeServer{}), 150);
  const ProbeReport report = run.Run();
  // Test 1 at 0 ms, test 2 at 100 ms; at 200 ms the deadline has passed.
  ASSERT_EQ(2u, run.network.sent.size());
  EXPECT_EQ(0, report.tests[ProbeTest3].requestsSent);
  EXPECT_TRUE(report.deadlineReached);
  EXPECT_TRUE(run.cycles.empty()) << "an interrupted cycle is not reported";
  EXPECT_EQ(200u, report.elapsedMilliseconds);
}

TYPED_TEST(ProbeMachine, TheLastWaitIsCutShortAtTheDeadline) {
  using Wire = TypeParam;
  FakeRun<Wire> run(FakeServerScript<Wire>(FakeServer{}), 800);
  const ProbeReport report = run.Run();
  // The second cycle ends at 750 ms, 50 ms before the deadline.
  EXPECT_EQ((std::vector<std::uint32_t>{0, 150000, 50000}), run.network.waits);
  EXPECT_EQ(6u, run.network.sent.size());
  EXPECT_EQ(2, report.cycles);
  EXPECT_TRUE(report.deadlineReached);
  EXPECT_EQ(800u, report.elapsedMilliseconds);
}

TYPED_TEST(ProbeMachine, AFailedReceiveIsSkippedAndAFailedWaitEndsTheRun) {
  using Wire = TypeParam;
  FakeRun<Wire> skipped([](FakeNetwork& network, const SentDatagram& sent) {
    Request request{};
    if (!ReadRequest<Wire>(sent.bytes, request) || request.testId() != 1) return;
    // A queued error, then the answer.
    network.Deliver(sent.at + Ms, 0, Server, {}, true);
    // Mapped elsewhere, so that no hairpin answer comes back to be read.
    network.Deliver(sent.at + Ms, 0, Server, AnswerWithId<Wire>(request.transactionId, Elsewhere));
  });
  const ProbeReport report = skipped.Run();
  EXPECT_TRUE(report.tests[ProbeTest1].answered);
  EXPECT_EQ(1, report.datagramsRead) << "the failed receive is not a datagram";

  FakeRun<Wire> failing(FakeServerScript<Wire>(FakeServer{}));
  failing.network.failWaits = true;
  EXPECT_FALSE(DriveProbe(failing.machine, failing.clock, failing.network));
  EXPECT_EQ(NatProbeFailure, failing.machine.Fail(failing.clock.now).natType);
}

// The driver with an engine of its own: any engine that meets ProbeEngine runs
// on the same clock and transport, and is told about each action in order.
struct ScriptedEngine {
  using Endpoint = EndpointAddress;
  std::vector<ProbeAction<Endpoint>> script;
  std::size_t next = 0;
  std::vector<std::string> events;
  std::uint8_t datagram[4] = {1, 2, 3, 4};

  ProbeAction<Endpoint> NextAction(std::uint64_t now) {
    events.push_back("next@" + std::to_string(now));
    if (next == script.size()) return ProbeAction<Endpoint>::Done();
    return script[next++];
  }
  void OnSent(std::uint64_t, bool accepted) { events.push_back(accepted ? "sent" : "not sent"); }
  void OnWaitTimedOut(std::uint64_t now) { events.push_back("timeout@" + std::to_string(now)); }
  void OnDatagram(std::uint64_t now, int socket, const Endpoint&, const std::uint8_t*,
                  std::size_t length) {
    events.push_back("datagram@" + std::to_string(now) + " socket " + std::to_string(socket) + " " +
                     std::to_string(length));
  }
};
static_assert(ProbeEngine<ScriptedEngine>);

TEST(ProbeDriver, CarriesOutAnEnginesActionsInOrder) {
  FakeClock clock;
  FakeNetwork network(clock, {ClientPrimary, ClientSecondary, ClientSecondary}, nullptr);
  network.Deliver(60, 2, Server, {9, 9});
  network.Deliver(60, 0, Server, {8});
  network.Deliver(65, 0, Server, {7, 7, 7});
  ScriptedEngine engine;
  engine.script = {
      ProbeAction<EndpointAddress>::Send(1, Server, engine.datagram, 4),
      ProbeAction<EndpointAddress>::Send(0, EndpointAddress{3478, 0}, engine.datagram, 4),
      ProbeAction<EndpointAddress>::Sleep(50),
      ProbeAction<EndpointAddress>::Wait(5),
      ProbeAction<EndpointAddress>::Wait(100),
      ProbeAction<EndpointAddress>::Wait(100),
  };
  EXPECT_TRUE(DriveProbe(engine, clock, network));
  const std::vector<std::string> expected = {
      "next@0",
      "sent",
      "next@0",
      "not sent",
      "next@0",
      "next@50",
      "timeout@55",
      "next@55",
      // Both readable sockets, lowest index first, one datagram each.
      "datagram@60 socket 0 1",
      "datagram@60 socket 2 2",
      "next@60",
      "datagram@65 socket 0 3",
      "next@65",
  };
  EXPECT_EQ(expected, engine.events);
  ASSERT_EQ(1u, network.sent.size());
  EXPECT_EQ(1, network.sent[0].socket);
}

}  // namespace
}  // namespace natprobe::testing
