// The hop-limited probe: how addresses are classed, and the probe against a
// binding server of the test's own on loopback (one hop: the first request
// reaches it). Time exceeded from a real router is hop_namespace_test's.
#include "check/hop_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "binding_answer.h"
#include "net/ip_text.h"
#include "responder.h"

namespace natprobe {
namespace {

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A literal that
// does not parse marks the test as failed, and the test runs on with whatever the address then
// holds.
IpAddress Address(const char* text) {
  IpAddress address{};
  EXPECT_TRUE(ParseIpLiteral(text, address)) << text;
  return address;
}

TEST(ClassifyAddress, NamesEachRangeByItsEdges) {
  struct KindCase {
    const char* address;
    AddressKind kind;
  };
  const KindCase cases[] = {
      {"10.0.0.0", AddressKind::Private},
      {"10.255.255.255", AddressKind::Private},
      {"9.255.255.255", AddressKind::Public},
      {"11.0.0.0", AddressKind::Public},
      {"172.16.0.0", AddressKind::Private},
      {"172.31.255.255", AddressKind::Private},
      {"172.15.255.255", AddressKind::Public},
      {"172.32.0.0", AddressKind::Public},
      {"192.168.0.1", AddressKind::Private},
      {"192.168.255.255", AddressKind::Private},
      {"192.167.255.255", AddressKind::Public},
      {"192.169.0.0", AddressKind::Public},
      {"100.64.0.0", AddressKind::Shared},
      {"100.64.0.1", AddressKind::Shared},
      {"100.127.255.255", AddressKind::Shared},
      {"100.63.255.255", AddressKind::Public},
      {"100.128.0.0", AddressKind::Public},
      {"127.0.0.1", AddressKind::Loopback},
      {"127.255.255.254", AddressKind::Loopback},
      {"169.254.0.1", AddressKind::LinkLocal},
      {"169.253.255.255", AddressKind::Public},
      {"169.255.0.0", AddressKind::Public},
      {"0.0.0.0", AddressKind::Other},
      {"224.0.0.1", AddressKind::Other},
      {"239.255.255.250", AddressKind::Other},
      {"255.255.255.255", AddressKind::Other},
      {"8.8.8.8", AddressKind::Public},
      {"198.51.100.10", AddressKind::Public},  // the documentation ranges stand for public ones
      {"fc00::1", AddressKind::Private},
      {"fdff:ffff::1", AddressKind::Private},
      {"fbff::1", AddressKind::Public},
      {"fe00::1", AddressKind::Public},
      {"fe80::1", AddressKind::LinkLocal},
      {"febf:ffff::1", AddressKind::LinkLocal},
      {"fec0::1", AddressKind::Public},
      {"::1", AddressKind::Loopback},
      {"::", AddressKind::Other},
      {"::2", AddressKind::Public},
      {"ff02::1", AddressKind::Other},
      {"::ffff:10.1.2.3", AddressKind::Private},
      {"::ffff:100.64.0.1", AddressKind::Shared},
      {"2001:db8::1", AddressKind::Public},
      {"2606:4700::1111", AddressKind::Public},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.kind, ClassifyAddress(Address(c.address)));
  }
  // An address that was never filled in must not pass for a public one.
  EXPECT_EQ(AddressKind::Other, ClassifyAddress(IpAddress{}));
}

TEST(ClassifyAddress, EachKindHasAKeyOfItsOwn) {
  std::set<std::string> keys;
  for (const AddressKind kind : {AddressKind::Public, AddressKind::Private, AddressKind::Shared,
                                 AddressKind::Loopback, AddressKind::LinkLocal, AddressKind::Other})
    keys.insert(AddressKindKey(kind));
  // The set drops duplicates, so six entries mean that no two kinds share a key. The list above is
  // written by hand: a new kind has to be added there, and the count raised with it.
  EXPECT_EQ(6u, keys.size());
  EXPECT_STREQ("shared", AddressKindKey(AddressKind::Shared));
  EXPECT_STREQ("private", AddressKindKey(AddressKind::Private));
}

// A binding server on 127.0.0.1 that answers every modern binding request as
// told; with fromOtherPort, from a second socket (a stranger to the probe).
struct LoopbackServer {
  // Opens two loopback sockets on port 0, so the system picks free ports. The probe is only told
  // about the first; an answer sent from the second comes from the right address but the wrong
  // port. The handler captures its settings by value, so it does not depend on the constructor's
  // arguments outliving the call.
  explicit LoopbackServer(test::AnswerKind kind, bool fromOtherPort = false)
      : responder({{0, testing::Loopback}, {0, testing::Loopback}},
                  [kind, fromOtherPort](testing::Responder& self, const testing::Received& in) {
                    if (!test::IsModernBindingRequest(in.bytes.data(), in.bytes.size())) return;
                    self.Send(
                        fromOtherPort ? 1 : 0, in.from,
                        test::BindingAnswer(in.bytes.data(), kind, FromEndpointAddress(in.from)));
                  }) {}
  // The port is known only once the responder has bound its socket, so it is asked for here
  // instead of being fixed.
  IpEndpoint endpoint() const { return FromEndpointAddress(responder.endpoint(0)); }
  testing::Responder responder;
};

TEST(ProbeHops, ReachesALoopbackServerAtTheFirstHop) {
  LoopbackServer server(test::AnswerKind::Success);
  ASSERT_TRUE(server.responder.ok());
  StopFlag stop;
  const HopProbeResult result = ProbeHops(server.endpoint(), MaxProbedHops, 3000, stop);
  // Whether reports can be had depends on the platform, so the result is compared with what the
  // socket layer says. Reaching the server is expected either way.
  EXPECT_EQ(TimeExceededReportsSupported(), result.supported);
  EXPECT_TRUE(result.reachedServer) << result.detail;
  EXPECT_EQ(1, result.serverHop);
  EXPECT_EQ(1, result.count) << "the hops past the server are not recorded";
  EXPECT_EQ(1, result.hops[0].hopLimit);
  EXPECT_FALSE(result.hops[0].reported);
  EXPECT_NE(nullptr, std::strstr(result.detail, "answered at hop 1")) << result.detail;
  // Every limit went out at once, each a transaction of its own (the
  // responder's thread may still be reading them: a bounded wait).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::set<std::string> ids;
  while (ids.size() < static_cast<std::size_t>(MaxProbedHops) &&
         std::chrono::steady_clock::now() < deadline) {
    // The log grows while it is being read, so the ids are collected afresh on each pass. Bytes 8
    // to 19 of a STUN message are its transaction id; requests sharing one would collapse into a
    // single entry and the set would never reach MaxProbedHops.
    ids.clear();
    for (const testing::Received& in : server.responder.log())
      ids.insert(std::string(in.bytes.begin() + 8, in.bytes.begin() + 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop also ends at its deadline, so this is the line that decides.
  EXPECT_EQ(static_cast<std::size_t>(MaxProbedHops), ids.size());
}

// Answers that do not count: each leaves the server unreached, within the budget.
TEST(ProbeHops, CountsOnlyTheServersSuccessForItsOwnRequest) {
  struct AnswerCase {
    const char* name;
    test::AnswerKind kind;
    bool fromOtherPort;
    int count;  // records: an error answer still shows where the server is
  };
  // In the first two cases nothing can be tied to the server, so a record remains for every limit.
  // The error response comes from the server's own port for the probe's own request, so it cuts
  // the records to 1, yet it still does not count as reaching it.
  const AnswerCase cases[] = {
      {"a success for another transaction", test::AnswerKind::OtherId, false, MaxProbedHops},
      {"a success from another port", test::AnswerKind::Success, true, MaxProbedHops},
      {"an error response", test::AnswerKind::Error, false, 1},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.kind, c.fromOtherPort);
    ASSERT_TRUE(server.responder.ok());
    StopFlag stop;
    const auto start = std::chrono::steady_clock::now();
    // Answers that don't count leave the probe waiting, so a budget of 250 ms keeps the cases
    // short. The limit of 5 s checked below is twenty times that, which leaves room for a slow
    // machine.
    const HopProbeResult result = ProbeHops(server.endpoint(), MaxProbedHops, 250, stop);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.reachedServer) << result.detail;
    EXPECT_EQ(0, result.serverHop);
    EXPECT_EQ(c.count, result.count) << result.detail;
    for (int i = 0; i < result.count; ++i) EXPECT_FALSE(result.hops[i].reported);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the budget bounds the probe";
  }
}

TEST(ProbeHops, ARaisedStopEndsItAtOnce) {
  LoopbackServer server(test::AnswerKind::OtherId);  // never a counted answer
  ASSERT_TRUE(server.responder.ok());
  StopFlag stop;
  // Raised before the probe starts, so the stop has to be noticed without any answer arriving.
  // With a budget of 60000 ms, a probe that ignored it would hold the test for a minute, and its
  // detail would not say "stopped".
  stop.Raise();
  const HopProbeResult result = ProbeHops(server.endpoint(), 3, 60000, stop);
  EXPECT_FALSE(result.reachedServer);
  // All three limits asked for are still recorded, unlike the refused probe below, which records
  // none.
  EXPECT_EQ(3, result.count);
  EXPECT_NE(nullptr, std::strstr(result.detail, "stopped")) << result.detail;
}

TEST(ProbeHops, RefusesNoServer) {
  StopFlag stop;
  // An endpoint with neither address nor port must be turned down with a reason in detail, and
  // without any hop records.
  const HopProbeResult result = ProbeHops(IpEndpoint{}, 3, 1000, stop);
  EXPECT_FALSE(result.reachedServer);
  EXPECT_EQ(0, result.count);
  EXPECT_STRNE("", result.detail);
}

}  // namespace
}  // namespace natprobe
