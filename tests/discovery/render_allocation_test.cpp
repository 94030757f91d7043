// The reports are written into the caller's buffer and nowhere else: this
// binary replaces malloc and operator new and counts what the calling thread
// allocates while each report call runs. Linux only, and not under a
// sanitizer, which brings its own allocator.
#include <gtest/gtest.h>

#include <cstring>

#include "../support/heap_counter.h"
#include "natprobe.h"
#include "natprobe_discovery.h"

namespace {
// Volatile: the compiler takes malloc for a builtin that touches no program
// state, and would otherwise drop the stores around a call to it.
thread_local volatile bool counting = false;
thread_local volatile long allocations = 0;
}  // namespace

void natprobe::testing::OnHeapAllocation() {
  if (counting) allocations = allocations + 1;
}

namespace {

natprobe_endpoint V4(std::uint8_t last, std::uint16_t port) {
  natprobe_endpoint endpoint{};
  endpoint.family = NATPROBE_FAMILY_IPV4;
  endpoint.address[0] = 198;
  endpoint.address[1] = 51;
  endpoint.address[2] = 100;
  endpoint.address[3] = last;
  endpoint.port = port;
  return endpoint;
}

char buffer[64 * 1024];

template <class Result>
long AllocationsWriting(int (*write)(const Result*, char*, size_t, size_t*), const Result& result) {
  size_t written = 0;
  allocations = 0;
  counting = true;
  const int tooSmall = write(&result, buffer, 16, &written);
  const int status = write(&result, buffer, sizeof buffer, &written);
  counting = false;
  EXPECT_EQ(tooSmall, NATPROBE_E_BUFFER_TOO_SMALL);
  EXPECT_EQ(status, NATPROBE_OK);
  EXPECT_GT(written, 100u);
  return allocations;
}

TEST(RenderAllocation, NoReportAllocates) {
  natprobe_mapped_result mapped{};
  natprobe_mapped_result_init(&mapped);
  mapped.end = NATPROBE_END_ERROR_RESPONSE;
  mapped.server = V4(16, 3478);
  mapped.local = V4(2, 40000);
  mapped.answered_from = mapped.server;
  mapped.error_code = 420;
  std::memset(mapped.error_reason, 0xFF, NATPROBE_MAX_TEXT - 1);  // none of it UTF-8
  mapped.error_reason_length = NATPROBE_MAX_TEXT - 1;
  const char software[] =
      "\x1b[2J\xe2\x80\xae"
      "a\0bc";
  std::memcpy(mapped.software, software, sizeof software);
  mapped.software_length = sizeof software - 1;
  mapped.unknown_attribute_count = 2;
  EXPECT_EQ(AllocationsWriting(natprobe_mapped_json, mapped), 0);
  EXPECT_EQ(AllocationsWriting(natprobe_mapped_text, mapped), 0);

  natprobe_behavior_result behavior{};
  natprobe_behavior_result_init(&behavior);
  behavior.server = V4(16, 3478);
  behavior.other_address = V4(17, 3479);
  behavior.other_address_from = NATPROBE_OTHER_FROM_OTHER_ADDRESS;
  for (natprobe_test_record& test : behavior.tests) {
    test.state = NATPROBE_TEST_ANSWERED;
    test.destination = behavior.server;
    test.answered_from = behavior.server;
    test.mapped = V4(1, 40000);
    test.round_trip_us = 12345;
  }
  behavior.tests[NATPROBE_TEST_FILTERING_2].state = NATPROBE_TEST_UNSUPPORTED;
  behavior.tests[NATPROBE_TEST_FILTERING_2].server_limit = NATPROBE_LIMIT_CHANGE_IGNORED;
  behavior.udp_answered = 1;
  behavior.round_trip_us = 12345;
  behavior.public_endpoint_count = 1;
  behavior.public_endpoints[0] = V4(1, 40000);
  behavior.classic_type = NatPortRestrictedCone;
  behavior.lifetime_asked = 1;
  behavior.lifetime.measured = 1;
  behavior.lifetime.alive_ms = 20000;
  behavior.lifetime.dead_ms = 40000;
  behavior.stray_datagrams = 3;
  EXPECT_EQ(AllocationsWriting(natprobe_behavior_json, behavior), 0);
  EXPECT_EQ(AllocationsWriting(natprobe_behavior_text, behavior), 0);

  // Without this the test could pass by counting nothing.
  counting = true;
  char* volatile sink = new char[8];
  counting = false;
  delete[] sink;
  EXPECT_GE(allocations, 1);
}

}  // namespace
