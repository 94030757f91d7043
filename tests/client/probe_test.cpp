// The probe loop on real loopback sockets against a scripted server. Every
// mapped address reported here is a loopback address, so test 11 stays on this
// host; the translator cases live in probe_namespace_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "client/nat_probe.h"
#include "natprobe.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

// The fixture is empty: it only carries the wire format as its type parameter, so each TYPED_TEST
// below runs once per type in BothWires and picks its codec through TypeParam.
template <class Wire>
class ProbeLoop : public ::testing::Test {};
TYPED_TEST_SUITE(ProbeLoop, BothWires, WireNames);

// One decoded request from the responder's log: the index of the server socket it arrived on and
// the endpoint it came from, which tells the probe's primary socket from its secondary one.
struct LoggedRequest {
  int socket;
  EndpointAddress from;
  Request request;
};

// Decodes the responder's log again and keeps the requests with this TestId in log order.
// Datagrams that ReadRequest rejects are skipped without a failure, so a caller that must rule out
// stray traffic also has to compare its counts with log().size().
template <class Wire>
std::vector<LoggedRequest> RequestsWithTestId(const Responder& responder, std::uint8_t testId) {
  std::vector<LoggedRequest> found;
  for (const Received& received : responder.log()) {
    LoggedRequest entry{received.socket, received.from, {}};
    if (ReadRequest<Wire>(received.bytes, entry.request) && entry.request.testId() == testId) {
      found.push_back(entry);
    }
  }
  return found;
}

// Observer callback. The context is the vector whose address the test put in ProbeObserver, so
// that vector must outlive the RunNatProbe call. Each call appends the cycle count reached so far.
void RecordCycle(void* context, const ProbeReport& soFar) {
  static_cast<std::vector<int>*>(context)->push_back(soFar.cycles);
}

TYPED_TEST(ProbeLoop, SilentServerGetsSevenCyclesOfTests123) {
  using Wire = TypeParam;
  Responder server(ServerBinds<Wire>(), ServerScript<Wire>(ServerBehaviour{}));
  ASSERT_TRUE(server.ok());
  std::vector<int> cycles;
  const ProbeObserver observer{RecordCycle, &cycles};

  const ProbeReport report = RunNatProbe<Wire>(server.endpoint(0), &observer);

  EXPECT_EQ(NatUdpBlocked, report.natType);
  // Comparing the whole vector shows that the observer ran once per cycle and in order; a skipped
  // or repeated call would change it.
  EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), cycles);
  // A zero wait and six of 150 ms, each followed by three paced requests.
  EXPECT_GE(report.elapsedMilliseconds, 6 * CycleWaitMilliseconds + 21 * PauseMilliseconds);
  EXPECT_FALSE(report.deadlineReached);

  const auto test1 = RequestsWithTestId<Wire>(server, 1);
  const auto test2 = RequestsWithTestId<Wire>(server, 2);
  const auto test3 = RequestsWithTestId<Wire>(server, 3);
  EXPECT_EQ(7u, test1.size());
  EXPECT_EQ(7u, test2.size());
  EXPECT_EQ(7u, test3.size());
  // Seven cycles of three tests make 21. Together with the three counts above, this leaves no room
  // for a request with another TestId or a datagram that did not decode.
  EXPECT_EQ(21u, server.log().size()) << "tests 10 and 11 are never due without an answer";
  EXPECT_EQ(7, report.tests[ProbeTest1].requestsSent);

  // The change bits, the sizes and the sockets on the wire; every ID is fresh.
  std::set<std::string> ids;
  // The IDs of all three tests go into one set, so an ID shared between two different tests would
  // also bring the size below 21.
  for (const auto* list : {&test1, &test2, &test3}) {
    for (const LoggedRequest& r : *list) {
      EXPECT_EQ(0, r.socket);
      EXPECT_EQ(Exports<Wire>::RequestSize, r.request.size);
      EXPECT_EQ(Loopback, r.from.address);
      // Built from a pointer range and not as a C string, because an ID may contain zero bytes
      // that would cut it short.
      ids.insert(std::string(r.request.transactionId, r.request.transactionId + 16));
    }
  }
  EXPECT_EQ(21u, ids.size());
  for (const LoggedRequest& r : test1) {
    EXPECT_FALSE(r.request.changeIp || r.request.changePort);
    EXPECT_EQ(report.primaryLocal.port, r.from.port);
  }
  for (const LoggedRequest& r : test2) {
    EXPECT_TRUE(r.request.changeIp && !r.request.changePort);
    EXPECT_EQ(report.secondaryLocal.port, r.from.port);
  }
  for (const LoggedRequest& r : test3) {
    EXPECT_TRUE(!r.request.changeIp && r.request.changePort);
    EXPECT_EQ(report.secondaryLocal.port, r.from.port);
  }
  // The two local ports form a pair two apart. With the primary in 16386 to 32769, as checked
  // below, the secondary lies in 16388 to 32771.
  EXPECT_EQ(report.primaryLocal.port + 2, report.secondaryLocal.port);
  EXPECT_GE(report.primaryLocal.port, 16384 + 2);
  EXPECT_LE(report.primaryLocal.port, 32767 + 2);
}

// A datagram that looks like an answer to request but is one byte short of a header.
template <class Wire>
Bytes ShortOfHeader(const Request& request) {
  // With no attribute added, the finished message is the bare header, so removing one byte leaves
  // it one short. The type and the ID are right, which leaves the length as the only reason to
  // reject it.
  Bytes bytes = MessageBuilder<Wire>(BindingResponseType, request.transactionId).Finish();
  bytes.pop_back();
  return bytes;
}

// Builds a well-formed answer whose only attribute is MAPPED-ADDRESS. The caller chooses the ID,
// so the result can match no request the probe has sent and still decode.
template <class Wire>
Bytes AnswerWithId(const std::uint8_t* id, EndpointAddress mapped) {
  return MessageBuilder<Wire>(BindingResponseType, id)
      .Attribute(attribute::MappedAddress, AddressBytes(mapped))
      .Finish();
}

// The mapping carried by answers that must not count. If the probe took one, the checks of
// mappedAddress against Loopback and the primary port, or the check of sameMapping, would fail.
constexpr EndpointAddress Elsewhere{1234, 0x7F000009};  // 127.0.0.9:1234

// One row of the outcome table. check is a plain function pointer, so its lambdas cannot capture
// anything and work only from the report and the server. It runs after the expectations that all
// rows share.
struct OutcomeCase {
  const char* name;
  ServerBehaviour behaviour;
  int expected;
  void (*check)(const ProbeReport& report, const Responder& server);
  // Where the server's sockets sit when not ServerBinds().
  std::vector<EndpointAddress> binds = {};
};

// A template and not a constant table, because some rows build datagrams or read the log in the
// format of Wire.
template <class Wire>
std::vector<OutcomeCase> OutcomeCases() {
  std::vector<OutcomeCase> cases;
  cases.push_back({"answers everything", AnswerAll(), NatOpenInternet,
                   [](const ProbeReport& r, const Responder& server) {
                     EXPECT_EQ(server.endpoint(2), r.changedAddress);
                     EXPECT_TRUE(r.tests[ProbeTest10].answered);
                     EXPECT_EQ(server.endpoint(2), r.tests[ProbeTest10].destination);
                     EXPECT_TRUE(r.sameMapping);
                     // Test 11 went to the mapped address, our own primary socket.
                     EXPECT_EQ(r.mappedAddress, r.tests[ProbeTest11].destination);
                     EXPECT_TRUE(r.hairpin);
                     // Each change test is checked only for what its change bit asks for: test 2
                     // for the other address, test 3 for the other port.
                     EXPECT_EQ(server.endpoint(2).address,
                               r.tests[ProbeTest2].answeredFrom.address);
                     EXPECT_EQ(server.endpoint(1).port, r.tests[ProbeTest3].answeredFrom.port);
                     EXPECT_FALSE(r.changeIgnored);
                   }});
  ServerBehaviour noChangeIp = AnswerAll();
  // The index is the TestId, so only test 2 goes unanswered while test 3 still gets its answer.
  noChangeIp.answer[2] = false;
  cases.push_back({"change-IP never answered", noChangeIp, NatSymmetricFirewall,
                   [](const ProbeReport& r, const Responder&) {
                     EXPECT_FALSE(r.tests[ProbeTest2].answered);
                     EXPECT_TRUE(r.tests[ProbeTest3].answered);
                     // Sent in every cycle before test 1's answer and in all seven after it.
                     EXPECT_GE(r.tests[ProbeTest2].requestsSent, 1 + ProbeCycles);
                     EXPECT_LE(r.tests[ProbeTest2].requestsSent, MaxRequestsPerTest);
                   }});
  ServerBehaviour noMapped = AnswerAll();
  noMapped.withMapped = false;
  cases.push_back({"no MAPPED-ADDRESS: not an answer", noMapped, NatUdpBlocked,
                   [](const ProbeReport& r, const Responder&) {
                     EXPECT_FALSE(r.mappedIsLocal) << "0.0.0.0 is no address of this host";
                     // Answers did arrive and were counted as unusable. This sets the case apart
                     // from a silent server, which also ends in NatUdpBlocked.
                     EXPECT_GT(r.unusableAnswers, 0);
                     EXPECT_EQ(0, r.tests[ProbeTest10].requestsSent);
                     EXPECT_EQ(0, r.tests[ProbeTest11].requestsSent);
                   }});
  ServerBehaviour noChanged = AnswerAll();
  noChanged.withChanged = false;
  cases.push_back({"no CHANGED-ADDRESS", noChanged, NatOpenInternet,
                   [](const ProbeReport& r, const Responder& server) {
                     // Without the attribute the field stays zero, so test 10 has no destination
                     // and is not sent. The outcome must still be NatOpenInternet, with
                     // sameMapping true.
                     EXPECT_EQ((EndpointAddress{0, 0}), r.changedAddress);
                     EXPECT_EQ(0, r.tests[ProbeTest10].requestsSent);
                     EXPECT_TRUE(RequestsWithTestId<Wire>(server, 10).empty());
                     EXPECT_TRUE(r.sameMapping);
                   }});
  ServerBehaviour twice = AnswerAll();
  twice.copies = 2;
  // The repeated answer reports Elsewhere as the mapping, so a probe that let a later answer
  // overwrite the first would show it in mappedAddress or sameMapping.
  twice.extraMapped = Elsewhere;
  cases.push_back({"second answers change nothing", twice, NatOpenInternet,
                   [](const ProbeReport& r, const Responder&) {
                     EXPECT_EQ(r.primaryLocal.port, r.mappedAddress.port);
                     EXPECT_EQ(Loopback, r.mappedAddress.address);
                     EXPECT_TRUE(r.sameMapping) << "the second test-10 answer saw another mapping";
                   }});
  ServerBehaviour strays = AnswerAll();
  strays.before = [](const Request& request) {
    std::uint8_t testSeven[TransactionIdSize];
    std::copy(request.transactionId, request.transactionId + TransactionIdSize, testSeven);
    // The first byte of the transaction ID holds the TestId, and 7 is none of the probe's tests
    // (1, 2, 3, 10 and 11).
    testSeven[0] = 7;
    // Right TestId, wrong ID: what any host that can reach the port could send.
    std::uint8_t forged[TransactionIdSize];
    std::copy(request.transactionId, request.transactionId + TransactionIdSize, forged);
    // XOR with a nonzero value is sure to change the last byte, while the first byte keeps its
    // TestId. The probe therefore counts the datagram as unmatched under the test it claims to
    // answer, as the checks for tests 1 and 10 below expect.
    forged[TransactionIdSize - 1] ^= 0x5A;
    return std::vector<Bytes>{ShortOfHeader<Wire>(request),
                              AnswerWithId<Wire>(testSeven, Elsewhere),
                              AnswerWithId<Wire>(forged, Elsewhere)};
  };
  cases.push_back({"short, TestId 7 and forged datagrams ignored", strays, NatOpenInternet,
                   [](const ProbeReport& r, const Responder&) {
                     EXPECT_EQ(r.primaryLocal.port, r.mappedAddress.port);
                     EXPECT_EQ(Loopback, r.mappedAddress.address);
                     EXPECT_TRUE(r.sameMapping);
                     EXPECT_GE(r.tests[ProbeTest1].unmatched, 1);
                     EXPECT_GE(r.tests[ProbeTest10].unmatched, 1);
                   }});
  ServerBehaviour undecodable = AnswerAll();
  // A must-understand type this format does not know: the decode fails after
  // MAPPED-ADDRESS, before CHANGED-ADDRESS.
  MessageBuilder<Wire> unknown(BindingResponseType, Request{}.transactionId);
  // The builder serves only to encode this one attribute in the format of Wire. The all-zero ID
  // given to it does not matter, because the header is cut off in the next statement.
  unknown.Attribute(0x0010, {0, 0, 0, 0});
  undecodable.trailingAttribute.assign(unknown.bytes.begin() + Wire::HeaderSize,
                                       unknown.bytes.end());
  cases.push_back({"an answer that fails after MAPPED-ADDRESS still counts", undecodable,
                   NatOpenInternet, [](const ProbeReport& r, const Responder&) {
                     EXPECT_EQ(r.primaryLocal.port, r.mappedAddress.port);
                     // CHANGED-ADDRESS comes after the point of failure and stays zero, but the
                     // mapping read before it is kept and test 1 counts as answered.
                     EXPECT_EQ((EndpointAddress{0, 0}), r.changedAddress);
                     EXPECT_TRUE(r.tests[ProbeTest2].answered);
                   }});
  ServerBehaviour ignoresChange = AnswerAll();
  // The server replies to tests 2 and 3 from the socket that got the request. The probe must count
  // such replies under wrongSource and set changeIgnored instead of marking the tests answered, so
  // the NAT type is the same as when change-IP gets no reply.
  ignoresChange.honourChange = false;
  cases.push_back({"change tests answered from the server's own address",
                   ignoresChange,
                   NatSymmetricFirewall,
                   [](const ProbeReport& r, const Responder&) {
                     EXPECT_TRUE(r.changeIgnored);
                     EXPECT_FALSE(r.tests[ProbeTest2].answered);
                     EXPECT_FALSE(r.tests[ProbeTest3].answered);
                     EXPECT_GE(r.tests[ProbeTest2].wrongSource, 1);
                     EXPECT_GE(r.tests[ProbeTest3].wrongSource, 1);
                   },
                   // On 127.0.0.1, so that its own address is its source under Wine too.
                   {{0, Loopback}, {0, Loopback}, {0, LoopbackOther}}});
  return cases;
}

TYPED_TEST(ProbeLoop, OutcomesAgainstScriptedServers) {
  using Wire = TypeParam;
  for (const OutcomeCase& c : OutcomeCases<Wire>()) {
    SCOPED_TRACE(c.name);
    // Each row gets a new responder, so its log and sockets carry nothing over from the row
    // before.
    Responder server(c.binds.empty() ? ServerBinds<Wire>() : c.binds,
                     ServerScript<Wire>(c.behaviour));
    // A fatal failure here leaves the whole test, so the remaining rows do not run either.
    ASSERT_TRUE(server.ok());
    const ProbeReport report = RunNatProbe<Wire>(server.endpoint(0), nullptr);
    EXPECT_EQ(c.expected, report.natType);
    // Every row except the blocked one must have an answer to test 1. On loopback there is no
    // translator, so the mapped address must then be one of this host's own.
    const bool answered = c.expected != NatUdpBlocked;
    EXPECT_EQ(answered, report.tests[ProbeTest1].answered);
    EXPECT_EQ(answered, report.mappedIsLocal);
    EXPECT_FALSE(report.deadlineReached);
    c.check(report, server);
  }
}

TEST(ProbeExports, RefusedServerTexts) {
  // Refused before any socket is opened or anything is sent.
  EXPECT_EQ(-1, StunProbeForNATTypeV1(nullptr));
  EXPECT_EQ(-1, StunProbeForNATType(nullptr));
  EXPECT_EQ(-1, StunProbeForNATTypeV1("127.0.0.1:80"));
  EXPECT_EQ(-1, StunProbeForNATType("127.0.0.1:65535"));
}

// One flood: where it comes from, which probe socket it hits and what it carries. The target is
// chosen by TestId because test 1 leaves from the primary socket and test 2 from the secondary
// one.
struct FloodCase {
  const char* name;
  int socket;           // the responder's socket it comes from
  std::uint8_t testId;  // it goes to the socket that sent this test's request
  bool forgedAnswer;    // an answer with a forged ID rather than junk
};

const FloodCase FloodCases[] = {
    {"forged answers from the server's address to the primary socket", 0, 1, true},
    {"junk from a third address to the primary socket", 3, 1, false},
    {"junk from a third address to the secondary socket", 3, 2, false},
};

// A datagram a millisecond that answers nothing: the probe keeps the schedule
// of a prompt server instead of running into its deadline.
TYPED_TEST(ProbeLoop, AFloodNeitherStallsNorFlipsTheProbe) {
  using Wire = TypeParam;
  for (const FloodCase& c : FloodCases) {
    SCOPED_TRACE(c.name);
    auto script = ServerScript<Wire>(AnswerAll());
    std::vector<EndpointAddress> binds = ServerBinds<Wire>();
    // Appended after the server's own sockets, this becomes index 3, the number that FloodCases
    // and the handler below use for the third address.
    binds.push_back({0, 0x7F000003});  // 127.0.0.3
    // The handler takes its own copy of script but holds c by reference, which works because the
    // server is destroyed at the end of each pass, before c.
    Responder server(binds, [&c, script](Responder& r, const Received& received) {
      Request request{};
      if (received.socket == 3 || !ReadRequest<Wire>(received.bytes, request)) return;
      // The scripted answer is sent before the flood starts, so the flood competes with the rest
      // of the probe and does not replace the real answer.
      script(r, received);
      if (request.testId() != c.testId) return;
      // The first byte is 1 and the rest are zero: the TestId of test 1 with an ID that is not the
      // one in the request.
      std::uint8_t forged[TransactionIdSize] = {1};
      r.Flood(c.socket, received.from,
              c.forgedAnswer ? AnswerWithId<Wire>(forged, Elsewhere) : Bytes{0xDE, 0xAD});
    });
    ASSERT_TRUE(server.ok());
    // Far below the default, far above the 1.4 s of a prompt server.
    constexpr std::uint32_t Deadline = 8000;

    const ProbeReport report = RunNatProbe<Wire>(server.endpoint(0), nullptr, Deadline);

    EXPECT_FALSE(report.deadlineReached);
    // Shows that the flood really reached the probe; without it the other expectations could hold
    // simply because nothing arrived. At one datagram a millisecond, 100 take about a tenth of a
    // second.
    EXPECT_GT(report.strayDatagrams, 100);
    EXPECT_EQ(NatOpenInternet, report.natType);
    EXPECT_LT(report.elapsedMilliseconds, Deadline);
  }
}

}  // namespace
}  // namespace natprobe::testing
