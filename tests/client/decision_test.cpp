// The decision alone: every combination of its five inputs, written out.
#include <gtest/gtest.h>

#include "client/nat_probe.h"
#include "natprobe.h"

namespace natprobe {
namespace {

struct DecisionCase {
  bool test1, test2, test3, local, sameMapping;
  int expected;
};

constexpr bool Y = true;
constexpr bool N = false;

// Columns: test 1, test 2, test 3 answered; mapped address local; same mapping.
constexpr DecisionCase DecisionCases[] = {
    // Test 1 unanswered: nothing else matters.
    {N, N, N, N, N, NatUdpBlocked},
    {N, N, N, N, Y, NatUdpBlocked},
    {N, N, N, Y, N, NatUdpBlocked},
    {N, N, N, Y, Y, NatUdpBlocked},
    {N, N, Y, N, N, NatUdpBlocked},
    {N, N, Y, N, Y, NatUdpBlocked},
    {N, N, Y, Y, N, NatUdpBlocked},
    {N, N, Y, Y, Y, NatUdpBlocked},
    {N, Y, N, N, N, NatUdpBlocked},
    {N, Y, N, N, Y, NatUdpBlocked},
    {N, Y, N, Y, N, NatUdpBlocked},
    {N, Y, N, Y, Y, NatUdpBlocked},
    {N, Y, Y, N, N, NatUdpBlocked},
    {N, Y, Y, N, Y, NatUdpBlocked},
    {N, Y, Y, Y, N, NatUdpBlocked},
    {N, Y, Y, Y, Y, NatUdpBlocked},
    // No translator: only test 2 matters.
    {Y, N, N, Y, N, NatSymmetricFirewall},
    {Y, N, N, Y, Y, NatSymmetricFirewall},
    {Y, N, Y, Y, N, NatSymmetricFirewall},
    {Y, N, Y, Y, Y, NatSymmetricFirewall},
    {Y, Y, N, Y, N, NatOpenInternet},
    {Y, Y, N, Y, Y, NatOpenInternet},
    {Y, Y, Y, Y, N, NatOpenInternet},
    {Y, Y, Y, Y, Y, NatOpenInternet},
    // Behind a translator, test 2 answered: full cone whatever the mapping.
    {Y, Y, N, N, N, NatFullCone},
    {Y, Y, N, N, Y, NatFullCone},
    {Y, Y, Y, N, N, NatFullCone},
    {Y, Y, Y, N, Y, NatFullCone},
    // Behind a translator, test 2 unanswered.
    {Y, N, N, N, N, NatSymmetric},
    {Y, N, Y, N, N, NatSymmetric},
    {Y, N, N, N, Y, NatPortRestrictedCone},
    {Y, N, Y, N, Y, NatRestrictedCone},
};

TEST(DecideNatType, EveryCombination) {
  for (const DecisionCase& c : DecisionCases) {
    SCOPED_TRACE(::testing::Message()
                 << "test1=" << c.test1 << " test2=" << c.test2 << " test3=" << c.test3
                 << " local=" << c.local << " same=" << c.sameMapping);
    EXPECT_EQ(c.expected, DecideNatType(c.test1, c.test2, c.test3, c.local, c.sameMapping));
  }
}

}  // namespace
}  // namespace natprobe
