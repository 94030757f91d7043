// The host's own network, read back from a network the test makes: a child
// process in a new network namespace with two veth pairs, two default routes
// of different metrics and an address of each kind. Nothing is sent. Needs
// root (or CAP_SYS_ADMIN and CAP_NET_ADMIN); skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/ip_text.h"
#include "net/local_network.h"
#include "own_namespace.h"

namespace natprobe {
namespace {

IpAddress Address(const char* text) {
  IpAddress address{};
  EXPECT_TRUE(ParseIpLiteral(text, address)) << text;
  return address;
}

bool RunCommand(const char* command) {
  const int status = std::system(command);
  if (status != 0) std::printf("'%s' failed with status %d\n", command, status);
  return status == 0;
}

TEST(LocalNetworkNamespace, ReadsTheRoutesAndAddressesOfItsOwnNetwork) {
  test::RunInOwnNamespace([] {
    IpAddress gateway{};
    EXPECT_FALSE(FindDefaultGatewayV4(gateway)) << "a new namespace has no default route";
    IpAddress none[4] = {};
    EXPECT_EQ(0, ListLocalAddresses(IpFamily::None, none, 4)) << "nothing but loopback";

    ASSERT_TRUE(
        RunCommand("printf '%s\\n' 'link set lo up' 'link add npl0 type veth peer name npl2' "
                   "'link add npl1 type veth peer name npl3' "
                   "'addr add 10.20.0.2/24 dev npl0' 'addr add 100.64.7.2/24 dev npl1' "
                   "'addr add 169.254.9.9/16 dev npl1' 'addr add fd00:20::2/64 dev npl0 nodad' "
                   "'link set npl0 up' 'link set npl1 up' 'link set npl2 up' 'link set npl3 up' "
                   "'route add default via 100.64.7.1 metric 200' "
                   "'route add default via 10.20.0.1 metric 100' "
                   "'route add 198.51.100.0/24 via 100.64.7.1' | ip -batch -"));
    ASSERT_TRUE(FindDefaultGatewayV4(gateway));
    EXPECT_EQ(Address("10.20.0.1"), gateway) << "the route of the lowest metric";

    IpAddress source{};
    ASSERT_TRUE(FindSourceAddressToward(IpEndpoint{Address("203.0.113.5"), 3478}, source));
    EXPECT_EQ(Address("10.20.0.2"), source) << "by the default route";
    ASSERT_TRUE(FindSourceAddressToward(IpEndpoint{Address("198.51.100.10"), 3478}, source));
    EXPECT_EQ(Address("100.64.7.2"), source) << "by the more specific route";
    EXPECT_FALSE(FindSourceAddressToward(IpEndpoint{Address("2001:db8::1"), 3478}, source))
        << "no IPv6 route but the link's";

    // The link-local addresses (169.254/16 and each link's fe80::) stay out.
    IpAddress listed[8] = {};
    const int count = ListLocalAddresses(IpFamily::None, listed, 8);
    ASSERT_EQ(3, count);
    const IpAddress expected[] = {Address("10.20.0.2"), Address("100.64.7.2"),
                                  Address("fd00:20::2")};
    for (const IpAddress& address : expected) {
      bool found = false;
      for (int i = 0; i < count; ++i) found = found || listed[i] == address;
      char text[IpAddressTextSize];
      FormatIpAddress(address, text);
      EXPECT_TRUE(found) << text;
    }
    IpAddress v6[8] = {};
    ASSERT_EQ(1, ListLocalAddresses(IpFamily::V6, v6, 8));
    EXPECT_EQ(Address("fd00:20::2"), v6[0]);
    EXPECT_EQ(2, ListLocalAddresses(IpFamily::V4, v6, 8));
    EXPECT_EQ(1, ListLocalAddresses(IpFamily::V4, v6, 1)) << "at most capacity";
  });
}

}  // namespace
}  // namespace natprobe
