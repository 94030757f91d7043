// Several probes and queries at once on different threads of one process: each
// must see only its own answers. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "natprobe.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

template <class Wire>
struct Server {
  Responder responder{ServerBinds<Wire>(), ServerScript<Wire>(AnswerAll())};
};

TEST(Concurrency, ProbesAndQueriesAtOnce) {
  // One server per format, shared by every thread of that format.
  Server<ClassicWire> classic;
  Server<ExtendedWire> extended;
  ASSERT_TRUE(classic.responder.ok() && extended.responder.ok());
  constexpr int PerKind = 3;
  std::vector<ProbeReport> probes(2 * PerKind);
  std::vector<QueryReport> queries(2 * PerKind);
  std::vector<int> exportResults(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < PerKind; ++i) {
    threads.emplace_back([&, i] {
      probes[static_cast<std::size_t>(i)] =
          RunNatProbe<ClassicWire>(classic.responder.endpoint(0), nullptr);
    });
    threads.emplace_back([&, i] {
      probes[static_cast<std::size_t>(PerKind + i)] =
          RunNatProbe<ExtendedWire>(extended.responder.endpoint(0), nullptr);
    });
    threads.emplace_back([&, i] {
      queries[static_cast<std::size_t>(i)] =
          RunMappedQuery<ClassicWire>(classic.responder.endpoint(0), {0, Loopback});
    });
    threads.emplace_back([&, i] {
      queries[static_cast<std::size_t>(PerKind + i)] =
          RunMappedQuery<ExtendedWire>(extended.responder.endpoint(0), {0, Loopback});
    });
  }
  const std::string classicText = ServerText(classic.responder.endpoint(0));
  const std::string extendedText = ServerText(extended.responder.endpoint(0));
  threads.emplace_back([&] { exportResults[0] = StunProbeForNATTypeV1(classicText.c_str()); });
  threads.emplace_back([&] { exportResults[1] = StunProbeForNATType(extendedText.c_str()); });
  for (std::thread& thread : threads) thread.join();

  for (const ProbeReport& report : probes) {
    EXPECT_EQ(NatOpenInternet, report.natType);
    // Each run's mapping is its own primary socket, and its hairpin came back to it.
    EXPECT_EQ(report.primaryLocal.port, report.mappedAddress.port);
    EXPECT_TRUE(report.hairpin);
    EXPECT_TRUE(report.sameMapping);
    for (const TestReport& test : report.tests) EXPECT_EQ(0, test.unmatched);
  }
  for (const QueryReport& report : queries) {
    EXPECT_TRUE(report.answered);
    EXPECT_EQ(report.local.port, report.mapped.port);
  }
  EXPECT_EQ(NatOpenInternet, exportResults[0]);
  EXPECT_EQ(NatOpenInternet, exportResults[1]);
}

}  // namespace
}  // namespace natprobe::testing
