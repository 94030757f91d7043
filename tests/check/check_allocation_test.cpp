// The verdict and the check's reports are written into fixed arrays and the
// caller's buffer and nowhere else: this binary replaces malloc and operator
// new and counts what the calling thread allocates while they run. Linux only,
// and not under a sanitizer, which brings its own allocator.
#include <gtest/gtest.h>

#include "../support/heap_counter.h"
#include "check/check_report.h"
#include "check/check_verdict.h"
#include "check_fixture.h"

namespace {
// Volatile: the compiler takes malloc for a builtin that touches no program
// state, and would otherwise drop the stores around a call to it.
thread_local volatile bool counting = false;
thread_local volatile long allocations = 0;
}  // namespace

void natprobe::testing::OnHeapAllocation() {
  if (counting) allocations = allocations + 1;
}

namespace natprobe {
namespace {

using namespace check_test;

char buffer[CheckReportBytes];

TEST(CheckAllocation, NeitherTheVerdictNorTheReportsAllocate) {
  CheckFacts facts = HomeRouter();
  Grant(facts, MappingProtocol::NatPmp, V4(100, 64, 0, 2));
  Prove(facts, MappingProtocol::NatPmp, ProofEnd::NotReached);
  SetSecondHop(facts, V4(100, 64, 0, 1), AddressKind::Shared);
  TryTcp(facts, TcpProbeEnd::Answered);
  allocations = 0;
  counting = true;
  const CheckVerdict verdict = DecideVerdict(facts);
  const std::size_t tooSmall = WriteCheckJson(facts, verdict, buffer, 16);
  const std::size_t json = WriteCheckJson(facts, verdict, buffer, sizeof buffer);
  const std::size_t text = WriteCheckText(facts, verdict, buffer, sizeof buffer);
  counting = false;
  EXPECT_GT(tooSmall, 16u);
  EXPECT_LT(json, sizeof buffer);
  EXPECT_LT(text, sizeof buffer);
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace natprobe
