// What the host knows of its own network: the route-table line, and the calls
// on this host (loopback is the one address every host has). The namespace
// test checks the routes and addresses of a network the test makes itself.
#include "net/local_network.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "net/ip_text.h"
#include "net/local_network_parts.h"

namespace natprobe {
namespace {

IpAddress Address(const char* text) {
  IpAddress address{};
  EXPECT_TRUE(ParseIpLiteral(text, address)) << text;
  return address;
}

TEST(RouteTableLine, ReadsOnlyADefaultRouteThatIsUpAndHasAGateway) {
  if constexpr (std::endian::native != std::endian::little) {
    GTEST_SKIP() << "the lines below are those of a little-endian kernel";
  }
  struct LineCase {
    const char* name;
    const char* line;
    bool isDefault;
    const char* gateway;
    std::uint32_t metric;
  };
  const LineCase cases[] = {
      {"a default route", "eth0\t00000000\t0102000A\t0003\t0\t0\t100\t00000000\t0\t0\t0", true,
       "10.0.2.1", 100},
      {"lower-case digits, blanks, metric 0", "wlan0 00000000 fe01a8c0 0003 0 0 0 00000000 0 0 0",
       true, "192.168.1.254", 0},
      {"the header", "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU", false,
       nullptr, 0},
      {"a route to a network", "eth0\t0002000A\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0",
       false, nullptr, 0},
      {"a network route through a gateway",
       "eth0\t0000A8C0\t0102000A\t0003\t0\t0\t100\t0000FFFF\t0\t0\t0", false, nullptr, 0},
      {"a default route without RTF_GATEWAY",
       "tun0\t00000000\t0102000A\t0001\t0\t0\t50\t00000000\t0\t0\t0", false, nullptr, 0},
      {"a default route that is down",
       "eth0\t00000000\t0102000A\t0002\t0\t0\t100\t00000000\t0\t0\t0", false, nullptr, 0},
      {"a default route to 0.0.0.0", "eth0\t00000000\t00000000\t0003\t0\t0\t100\t00000000\t0\t0\t0",
       false, nullptr, 0},
      {"a field missing", "eth0\t00000000\t0102000A\t0003\t0\t0\t100", false, nullptr, 0},
      {"a digit that is none", "eth0\t00000000\t0102G00A\t0003\t0\t0\t100\t00000000", false,
       nullptr, 0},
      {"a number past 32 bits", "eth0\t00000000\t10102000A\t0003\t0\t0\t100\t00000000", false,
       nullptr, 0},
      {"an empty line", "", false, nullptr, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultRoute route{};
    ASSERT_EQ(c.isDefault, ParseDefaultRouteLine(c.line, std::strlen(c.line), route));
    if (!c.isDefault) continue;
    EXPECT_EQ(Address(c.gateway), route.gateway);
    EXPECT_EQ(c.metric, route.metric);
  }
}

TEST(LocalAddressRule, LeavesOutLoopbackLinkLocalOtherFamiliesAndRepeats) {
  const IpAddress kept[] = {Address("192.0.2.2")};
  struct RuleCase {
    IpFamily wanted;
    const char* address;
    bool keep;
  };
  const RuleCase cases[] = {
      {IpFamily::None, "198.51.100.7", true}, {IpFamily::V4, "10.0.0.2", true},
      {IpFamily::V6, "10.0.0.2", false},      {IpFamily::V6, "2001:db8::2", true},
      {IpFamily::V4, "2001:db8::2", false},   {IpFamily::None, "127.0.0.1", false},
      {IpFamily::None, "127.1.2.3", false},   {IpFamily::None, "::1", false},
      {IpFamily::None, "169.254.3.4", false}, {IpFamily::None, "fe80::1", false},
      {IpFamily::None, "0.0.0.0", false},     {IpFamily::None, "::", false},
      {IpFamily::None, "192.0.2.2", false},  // already kept
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.keep, KeepLocalAddress(c.wanted, Address(c.address), kept, 1));
  }
  EXPECT_FALSE(KeepLocalAddress(IpFamily::None, IpAddress{}, kept, 1));
}

TEST(LocalNetwork, TheSourceTowardLoopbackIsLoopback) {
  IpAddress source{};
  ASSERT_TRUE(FindSourceAddressToward(IpEndpoint{Address("127.0.0.1"), 3478}, source));
  EXPECT_EQ(Address("127.0.0.1"), source);
  ASSERT_TRUE(FindSourceAddressToward(IpEndpoint{Address("127.0.0.1"), 0}, source))
      << "port 0 is no obstacle: nothing is sent";
  EXPECT_EQ(Address("127.0.0.1"), source);
  EXPECT_FALSE(FindSourceAddressToward(IpEndpoint{}, source));
}

TEST(LocalNetwork, TheListLeavesLoopbackOutAndKeepsToTheFamilyAndCapacity) {
  IpAddress all[16] = {};
  const int count = ListLocalAddresses(IpFamily::None, all, 16);
  ASSERT_GE(count, 0);
  ASSERT_LE(count, 16);
  for (int i = 0; i < count; ++i) {
    EXPECT_NE(IpFamily::None, all[i].family);
    EXPECT_NE(127, all[i].family == IpFamily::V4 ? all[i].bytes[0] : 0) << "loopback listed";
    EXPECT_FALSE(all[i] == Address("::1")) << "loopback listed";
  }
  IpAddress v4[16] = {};
  const int v4Count = ListLocalAddresses(IpFamily::V4, v4, 16);
  for (int i = 0; i < v4Count; ++i) EXPECT_EQ(IpFamily::V4, v4[i].family);
  EXPECT_LE(v4Count, count);
  IpAddress one[1] = {};
  EXPECT_LE(ListLocalAddresses(IpFamily::None, one, 1), 1);
  EXPECT_EQ(0, ListLocalAddresses(IpFamily::None, one, 0));
  EXPECT_EQ(0, ListLocalAddresses(IpFamily::None, nullptr, 4));
}

}  // namespace
}  // namespace natprobe
