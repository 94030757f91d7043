// The errors that need a network of their own: no route, and a host that never
// answers its neighbour discovery. Each case runs in a child process that first
// moves into a new network namespace, where the only traffic is to addresses
// of that namespace (nothing can leave it). Needs root (or CAP_SYS_ADMIN and
// CAP_NET_ADMIN); skipped otherwise. Also: the exports' sockets stay option-free.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loopback.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"
#include "own_namespace.h"

namespace natprobe {
namespace {

using test::OwnedSocket;

// Runs a command of the test's own (ip, inside the child's namespace only).
bool RunCommand(const char* command) {
  const int status = std::system(command);
  if (status != 0) std::printf("'%s' failed with status %d\n", command, status);
  return status == 0;
}

bool WriteFile(const char* path, const char* text) {
  std::FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  const bool written = std::fputs(text, file) >= 0;
  return std::fclose(file) == 0 && written;
}

IpEndpoint Endpoint(const char* text, std::uint16_t port) {
  IpAddress address{};
  EXPECT_TRUE(ParseIpLiteral(text, address)) << text;
  return IpEndpoint{address, port};
}

void BringLoopbackUp() {
  const int control = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(control, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  ASSERT_EQ(0, ::ioctl(control, SIOCGIFFLAGS, &request));
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ASSERT_EQ(0, ::ioctl(control, SIOCSIFFLAGS, &request));
  ::close(control);
}

TEST(NamespaceErrors, NoRouteIsReportedBySendForBothFamilies) {
  test::RunInOwnNamespace([] {
    BringLoopbackUp();
    struct NoRouteCase {
      const char* local;
      const char* destination;  // documentation addresses, unroutable here
    };
    const NoRouteCase cases[] = {{"0.0.0.0", "192.0.2.1"}, {"::", "2001:db8::1"}};
    for (const NoRouteCase& c : cases) {
      SCOPED_TRACE(c.destination);
      OwnedSocket socket(BindUdpEndpoint(Endpoint(c.local, 0)));
      ASSERT_NE(NoSocket, socket.get());
      ASSERT_TRUE(EnableErrorReports(socket.get()));
      const IpEndpoint to = Endpoint(c.destination, 3478);
      const std::uint8_t request[] = {0, 1};
      const NetReport report = SendWithReport(socket.get(), request, sizeof request, to);
      EXPECT_EQ(NetOutcome::NetworkUnreachable, report.outcome);
      EXPECT_EQ(ENETUNREACH, report.platformError);
      EXPECT_EQ(-1, report.count);
      EXPECT_EQ(to, report.peer);
      // The send alone reports it; nothing is queued for a later receive.
      EXPECT_FALSE(test::WaitForDatagram(socket.get(), 50'000));
      // The send of the exports fails the same way, only without saying why.
      EXPECT_FALSE(SendToEndpoint(socket.get(), request, sizeof request, to));
    }
    // The exports' own IPv4 socket, without error reports: the same refusal.
    OwnedSocket legacy(BindUdpSocket(0, 0));
    ASSERT_NE(NoSocket, legacy.get());
    const std::uint8_t byte = 0;
    EXPECT_FALSE(SendToDestination(legacy.get(), &byte, 1, EndpointAddress{3478, 0xC0000201}));
  });
}

// The kernel sends the neighbour solicitations (ARP, IPv6 neighbour discovery)
// into a veth pair whose other end has no address, so nobody answers; after the
// solicitations it gives up and reports host unreachable to the sender. One
// solicitation 100 ms apart instead of three a second apart keeps it short.
TEST(NamespaceErrors, UnansweredNeighbourIsHostUnreachable) {
  test::RunInOwnNamespace([] {
    BringLoopbackUp();
    ASSERT_TRUE(RunCommand("ip link add npq0 type veth peer name npq1"));
    ASSERT_TRUE(RunCommand("ip addr add 198.51.100.1/24 dev npq0"));
    ASSERT_TRUE(RunCommand("ip -6 addr add 2001:db8:1::1/64 dev npq0 nodad"));
    ASSERT_TRUE(RunCommand("ip link set npq0 up && ip link set npq1 up"));
    for (const char* family : {"ipv4", "ipv6"}) {
      char path[128];
      std::snprintf(path, sizeof path, "/proc/sys/net/%s/neigh/npq0/mcast_solicit", family);
      ASSERT_TRUE(WriteFile(path, "1"));
      std::snprintf(path, sizeof path, "/proc/sys/net/%s/neigh/npq0/retrans_time_ms", family);
      ASSERT_TRUE(WriteFile(path, "100"));
    }
    struct HostCase {
      const char* local;
      const char* destination;  // on the veth's subnet, never answering
    };
    const HostCase cases[] = {{"198.51.100.1", "198.51.100.2"}, {"2001:db8:1::1", "2001:db8:1::2"}};
    for (const HostCase& c : cases) {
      SCOPED_TRACE(c.destination);
      OwnedSocket socket(BindUdpEndpoint(Endpoint(c.local, 0)));
      ASSERT_NE(NoSocket, socket.get());
      ASSERT_TRUE(EnableErrorReports(socket.get()));
      const IpEndpoint to = Endpoint(c.destination, 3478);
      const std::uint8_t request[] = {0, 1};
      const auto start = std::chrono::steady_clock::now();
      const NetReport sent = SendWithReport(socket.get(), request, sizeof request, to);
      ASSERT_EQ(NetOutcome::Ok, sent.outcome) << "the datagram waits for its neighbour";
      ASSERT_TRUE(test::WaitForDatagram(socket.get(), 5'000'000)) << "no report within 5 s";
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::printf("%s: host unreachable after %lld ms\n", c.destination,
                  static_cast<long long>(waited.count()));
      std::uint8_t buffer[DatagramBufferSize];
      const NetReport report = ReceiveWithReport(socket.get(), buffer);
      EXPECT_EQ(NetOutcome::HostUnreachable, report.outcome) << "error " << report.platformError;
      EXPECT_EQ(EHOSTUNREACH, report.platformError);
      EXPECT_EQ(to, report.peer);
      EXPECT_FALSE(test::WaitForDatagram(socket.get(), 50'000)) << "the error was read twice";
    }
  });
}

int SocketOption(SocketHandle socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(0, ::getsockopt(static_cast<int>(socket), level, name, &value, &length));
  return value;
}

TEST(NamespaceErrors, OnlyAnOptInSocketCarriesErrorReports) {
  OwnedSocket exported(BindUdpSocket(0, 0));
  ASSERT_NE(NoSocket, exported.get());
  EXPECT_EQ(0, SocketOption(exported.get(), IPPROTO_IP, IP_RECVERR)) << "the exports' socket";
  OwnedSocket v4(BindUdpEndpoint(IpEndpoint{MakeIpv4Address(test::Loopback), 0}));
  ASSERT_NE(NoSocket, v4.get());
  EXPECT_EQ(0, SocketOption(v4.get(), IPPROTO_IP, IP_RECVERR));
  ASSERT_TRUE(EnableErrorReports(v4.get()));
  EXPECT_EQ(1, SocketOption(v4.get(), IPPROTO_IP, IP_RECVERR));

  IpAddress loopback6{IpFamily::V6, {}};
  loopback6.bytes[15] = 1;
  OwnedSocket v6(BindUdpEndpoint(IpEndpoint{loopback6, 0}));
  if (v6.get() == NoSocket) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_EQ(1, SocketOption(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY));
  EXPECT_EQ(0, SocketOption(v6.get(), IPPROTO_IPV6, IPV6_RECVERR));
  ASSERT_TRUE(EnableErrorReports(v6.get()));
  EXPECT_EQ(1, SocketOption(v6.get(), IPPROTO_IPV6, IPV6_RECVERR));
}

}  // namespace
}  // namespace natprobe
