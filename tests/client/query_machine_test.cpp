// The exports' mapped-address query as an engine on the fake clock: its
// schedule to the microsecond (three requests, each followed by the pause and a
// 5 ms sleep, then one wait of 3.001 s), which datagram ends it, and that
// neither loss nor strays move that wait. The bytes it sends are checked
// against real sockets in query_test.cpp and tests/abi.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "client/mapped_query.h"
#include "client/probe_driver.h"
#include "fake_network.h"
#include "responder.h"
#include "wire_types.h"

namespace natprobe::testing {
namespace {

constexpr std::uint64_t Ms = 1000;  // microseconds

// Documentation addresses only: nothing here reaches a socket.
constexpr EndpointAddress Server{3478, 0xC6336410};     // 198.51.100.16
constexpr EndpointAddress Local{20000, 0xC0000205};     // 192.0.2.5
constexpr EndpointAddress Elsewhere{1234, 0xC0000209};  // 192.0.2.9
constexpr EndpointAddress Mapped{45678, 0xCB007101};    // 203.0.113.1

// Where the wait starts: three times the pause and the sleep.
constexpr std::uint64_t WaitStart =
    QueryRequests * (PauseMilliseconds + QuerySleepMilliseconds) * Ms;
constexpr std::uint64_t QueryEnd = WaitStart + QueryWaitMicroseconds;

template <class Wire>
Bytes Answer(const Bytes& request, EndpointAddress mapped, bool flipId = false) {
  std::uint8_t id[TransactionIdSize];
  std::memcpy(id, request.data() + (Wire::HeaderSize - TransactionIdSize), TransactionIdSize);
  if (flipId) id[9] ^= 1;
  return MessageBuilder<Wire>(BindingResponseType, id)
      .Attribute(attribute::MappedAddress, AddressBytes(mapped))
      .Finish();
}

template <class Wire>
struct FakeQuery {
  explicit FakeQuery(FakeNetwork::Server script, EndpointAddress server = Server)
      : network(clock, {Local}, std::move(script)), machine(server, Local) {}
  QueryReport Go() {
    DriveProbe(machine, clock, network);
    EXPECT_TRUE(machine.Finished());
    return machine.Report();
  }
  FakeClock clock;
  FakeNetwork network;
  QueryMachine<Wire> machine;
};

template <class Wire>
class QueryMachineTest : public ::testing::Test {};
TYPED_TEST_SUITE(QueryMachineTest, BothWires, WireNames);

TYPED_TEST(QueryMachineTest, ThreeRequestsThenOneWaitOfThreeSecondsAndAMillisecond) {
  using Wire = TypeParam;
  FakeQuery<Wire> run(nullptr);
  const QueryReport r = run.Go();
  EXPECT_FALSE(r.answered);
  EXPECT_TRUE(r.bound);
  EXPECT_EQ(r.local, Local);
  EXPECT_EQ(r.requestsSent, 3);
  ASSERT_EQ(run.network.sent.size(), 3u);
  // Arrays rather than vectors: GCC 12 at -O3 misreads std::set<std::vector>'s
  // comparison as an overread (-Wstringop-overread).
  std::set<std::array<std::uint8_t, TransactionIdSize>> ids;
  for (std::size_t i = 0; i < 3; ++i) {
    const SentDatagram& sent = run.network.sent[i];
    EXPECT_EQ(sent.at, i * (PauseMilliseconds + QuerySleepMilliseconds) * Ms);
    EXPECT_EQ(sent.destination, Server);
    Request request{};
    ASSERT_TRUE(ReadRequest<Wire>(sent.bytes, request));
    EXPECT_EQ(request.size, Exports<Wire>::RequestSize);
    EXPECT_EQ(request.testId(), 1);
    EXPECT_FALSE(request.changeIp || request.changePort);
    std::array<std::uint8_t, TransactionIdSize> id{};
    std::copy_n(request.transactionId, TransactionIdSize, id.begin());
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u) << "a transaction ID each";
  // Nothing is read before the last sleep ends; then one wait for all of it.
  EXPECT_EQ(run.network.waits, std::vector<std::uint32_t>{QueryWaitMicroseconds});
  EXPECT_EQ(run.clock.now, QueryEnd);
}

TYPED_TEST(QueryMachineTest, TheFirstDatagramWithOneOfTheIdsEndsIt) {
  using Wire = TypeParam;
  struct Case {
    const char* name;
    int lost;                     // requests the server never sees
    bool strayFirst;              // a datagram with another ID comes first
    bool failedReceive;           // a receive that fails (a queued ICMP error) comes first
    EndpointAddress from;         // where the answer comes from
    std::uint64_t answerAfterMs;  // after its request
    bool answered;
    std::uint64_t endUs;
    int ignored;
  } cases[] = {
      // Queued during the pauses, read once the wait starts.
      {"an answer to the first request", 0, false, false, Server, 1, true, WaitStart, 0},
      {"the first two lost", 2, false, false, Server, 1, true, WaitStart, 0},
      {"all three lost", 3, false, false, Server, 1, false, QueryEnd, 0},
      {"a late answer", 2, false, false, Server, 2000, true, 210 * Ms + 2000 * Ms, 0},
      {"an answer past the wait", 2, false, false, Server, 3200, false, QueryEnd, 0},
      {"another ID first", 2, true, false, Server, 1000, true, 210 * Ms + 1000 * Ms, 1},
      {"a failed receive first", 2, false, true, Server, 1000, true, 210 * Ms + 1000 * Ms, 0},
      // The exports take the answer by its ID alone, whoever sends it.
      {"from another sender", 0, false, false, Elsewhere, 1, true, WaitStart, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQuery<Wire> run([&c, index = 0](FakeNetwork& network, const SentDatagram& sent) mutable {
      if (index++ < c.lost) return;
      const std::uint64_t at = network.Now() + c.answerAfterMs * Ms;
      if (c.strayFirst)
        network.Deliver(at - 500, 0, Server, Answer<Wire>(sent.bytes, Elsewhere, true));
      if (c.failedReceive) network.Deliver(at - 500, 0, Server, {}, true);
      network.Deliver(at, 0, c.from, Answer<Wire>(sent.bytes, Mapped));
    });
    const QueryReport r = run.Go();
    EXPECT_EQ(r.answered, c.answered);
    EXPECT_EQ(run.clock.now, c.endUs);
    EXPECT_EQ(r.ignored, c.ignored);
    EXPECT_EQ(r.requestsSent, 3) << "all three go out whatever comes back";
    if (!c.answered) continue;
    EXPECT_EQ(r.mapped, Mapped);
    EXPECT_EQ(r.answeredFrom, c.from);
  }
}

TYPED_TEST(QueryMachineTest, AStreamOfStraysDoesNotStretchTheWait) {
  using Wire = TypeParam;
  FakeQuery<Wire> run(nullptr);
  run.network.Flood(1 * Ms, 1 * Ms, 0, Elsewhere, Bytes(Wire::HeaderSize, 0));
  const QueryReport r = run.Go();
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(run.clock.now, QueryEnd);
  EXPECT_GE(r.ignored, 3000);
}

TYPED_TEST(QueryMachineTest, ARefusedSendKeepsTheSchedule) {
  using Wire = TypeParam;
  FakeQuery<Wire> run(nullptr, EndpointAddress{0, Server.address});
  const QueryReport r = run.Go();
  EXPECT_EQ(r.requestsSent, 0);
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(run.clock.now, QueryEnd);
}

}  // namespace
}  // namespace natprobe::testing
