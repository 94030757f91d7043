// The discovery library allocates nothing on the heap: this binary replaces
// malloc and operator new and counts what the calling thread allocates during
// a session's calls and during the blocking calls (the servers' threads are
// not counted). Linux only, and not under a sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../support/heap_counter.h"
#include "message/modern_codec.h"
#include "natprobe_discovery.h"
#include "reflector/reflector.h"
#include "reflector_fixture.h"
#include "responder.h"

namespace {
thread_local volatile bool counting = false;
thread_local volatile long allocations = 0;
}  // namespace

void natprobe::testing::OnHeapAllocation() {
  if (counting) allocations = allocations + 1;
}

namespace natprobe::testing {
namespace {

template <class F>
long AllocationsDuring(F&& call) {
  allocations = 0;
  counting = true;
  call();
  counting = false;
  return allocations;
}

natprobe_endpoint Loopback4(std::uint16_t port) {
  natprobe_endpoint endpoint{};
  endpoint.family = NATPROBE_FAMILY_IPV4;
  endpoint.address[0] = 127;
  endpoint.address[3] = 1;
  endpoint.port = port;
  return endpoint;
}

// Without this the tests below could pass by counting nothing.
int* volatile allocationSink = nullptr;
TEST(DiscoveryAllocation, CounterSeesAllocations) {
  EXPECT_GE(AllocationsDuring([] {
              allocationSink = new int(1);
              delete allocationSink;
            }),
            1);
}

TEST(DiscoveryAllocation, SessionCallsAllocateNothing) {
  natprobe_config config;
  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  config.server = Loopback4(3478);
  config.socket_count = 2;
  config.sockets[0] = Loopback4(40000);
  config.sockets[1] = Loopback4(40002);
  std::vector<unsigned char> memory(natprobe_session_size(NATPROBE_JOB_BEHAVIOR));
  natprobe_session* session = nullptr;
  natprobe_action action{};
  action.struct_size = sizeof action;
  natprobe_behavior_result result;
  natprobe_behavior_result_init(&result);
  std::uint8_t answer[DatagramBufferSize];
  std::size_t length = 0;
  EXPECT_EQ(0, AllocationsDuring([&] {
              natprobe_session_init(memory.data(), memory.size(), &config, 0, &session);
              natprobe_session_poll(session, 0, &action);
            }));
  ASSERT_EQ(action.kind, static_cast<std::uint32_t>(NATPROBE_ACTION_SEND));
  ModernMessage request{};
  ASSERT_EQ(DeserializeModernMessage(action.bytes, action.length, request),
            ModernDecodeResult::Accepted);
  ModernMessage reply{};
  reply.type = ModernBindingSuccessType;
  std::memcpy(reply.transactionId, request.transactionId, ModernTransactionIdSize);
  reply.xorMappedAddress = {1, IpEndpoint{MakeIpv4Address(0x7F000001), 40000}};
  length = SerializeModernMessage(reply, answer, sizeof answer);
  const natprobe_endpoint from = config.server;
  EXPECT_EQ(0, AllocationsDuring([&] {
              natprobe_session_poll(session, 10, &action);
              natprobe_session_receive(session, 20, 0, &from, answer, length);
              natprobe_session_poll(session, 30, &action);
              natprobe_session_cancel(session, 40);
              natprobe_session_behavior_result(session, &result);
            }));
  EXPECT_EQ(result.tests[NATPROBE_TEST_MAPPING_1].state, NATPROBE_TEST_ANSWERED);
}

TEST(DiscoveryAllocation, BlockingCallsAllocateNothing) {
  Reflector reflector;
  const TestReflector opened = OpenTestReflector(reflector);
  ASSERT_TRUE(opened.opened) << opened.note;
  std::atomic<bool> stop{false};
  std::thread serving([&] { RunReflector(reflector, stop); });
  natprobe_config config;
  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  config.server = Loopback4(ReflectorListeningPort(reflector, 0));
  config.lifetime_max_ms = 1000;
  natprobe_behavior_result behavior;
  natprobe_behavior_result_init(&behavior);
  natprobe_mapped_result mapped;
  natprobe_mapped_result_init(&mapped);
  int discovered = -1;
  int queried = -1;
  EXPECT_EQ(0, AllocationsDuring([&] {
              discovered = natprobe_behavior_discover(&config, nullptr, &behavior);
              config.job = NATPROBE_JOB_MAPPED;
              queried = natprobe_mapped_query(&config, nullptr, &mapped);
            }));
  EXPECT_EQ(discovered, NATPROBE_OK);
  EXPECT_EQ(behavior.lifetime.measured, 1u);
  EXPECT_EQ(queried, NATPROBE_OK);
  stop.store(true);
  serving.join();
  CloseReflector(reflector);
}

}  // namespace
}  // namespace natprobe::testing
