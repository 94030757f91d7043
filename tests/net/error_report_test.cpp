// Errors the platform reports on an unconnected UDP socket, on loopback: a
// datagram to a closed port comes back as port unreachable, with the port it
// went to where the platform names it, and is consumed by the receive.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "loopback.h"
#include "net/socket_layer.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace natprobe {
namespace {

using test::OwnedSocket;

// Under Wine (as seen with Debian 12's) nothing arrives on an unconnected UDP
// socket after an ICMP port unreachable: the Linux socket underneath reports
// none, where Windows itself fails the next receive with WSAECONNRESET.
bool RunningUnderWine() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

IpAddress Ipv6Loopback() {
  IpAddress address{IpFamily::V6, {}};
  address.bytes[15] = 1;
  return address;
}

// A port on address where nothing listens: bound by a socket that is then
// closed, so no other test of this process holds it.
IpEndpoint ClosedPort(const IpAddress& address) {
  OwnedSocket socket(BindUdpEndpoint(IpEndpoint{address, 0}));
  IpEndpoint local{};
  EXPECT_TRUE(GetBoundIpEndpoint(socket.get(), local));
  return local;
}

void ExpectPortUnreachable(const IpAddress& address) {
  OwnedSocket socket(BindUdpEndpoint(IpEndpoint{address, 0}));
  ASSERT_NE(NoSocket, socket.get());
  ASSERT_TRUE(EnableErrorReports(socket.get()));
  const IpEndpoint closed = ClosedPort(address);
  ASSERT_NE(0, closed.port);
  const std::uint8_t request[] = {1, 2, 3, 4};
  const NetReport sent = SendWithReport(socket.get(), request, sizeof request, closed);
  ASSERT_EQ(NetOutcome::Ok, sent.outcome) << "error " << sent.platformError;
  EXPECT_EQ(4, sent.count);
  EXPECT_EQ(closed, sent.peer);

  if (!test::WaitForDatagram(socket.get())) {
    if (RunningUnderWine())
      GTEST_SKIP() << "Wine passes no ICMP port unreachable on to an unconnected UDP socket";
    FAIL() << "no report of the closed port";
  }
  std::uint8_t buffer[DatagramBufferSize];
  const NetReport report = ReceiveWithReport(socket.get(), buffer);
  EXPECT_EQ(NetOutcome::PortUnreachable, report.outcome) << "error " << report.platformError;
  EXPECT_EQ(-1, report.count);
  EXPECT_NE(0, report.platformError);
  // Linux names the destination from its error queue; Windows may leave it
  // out, but whatever is named must be that destination.
  if (report.peer.address.family != IpFamily::None) {
    EXPECT_EQ(closed, report.peer);
  }
#if defined(__linux__)
  EXPECT_EQ(closed, report.peer) << "the error queue names the destination";
#endif

  // The report was consumed: nothing is left to wake the next wait, and a real
  // datagram behind it still arrives as one.
  EXPECT_FALSE(test::WaitForDatagram(socket.get(), 50'000)) << "the error was read twice";
  IpEndpoint self{};
  ASSERT_TRUE(GetBoundIpEndpoint(socket.get(), self));
  const NetReport toSelf = SendWithReport(socket.get(), request, 3, self);
  ASSERT_EQ(NetOutcome::Ok, toSelf.outcome);
  ASSERT_TRUE(test::WaitForDatagram(socket.get()));
  const NetReport datagram = ReceiveWithReport(socket.get(), buffer);
  EXPECT_EQ(NetOutcome::Ok, datagram.outcome);
  EXPECT_EQ(3, datagram.count);
  EXPECT_EQ(self, datagram.peer);
  EXPECT_EQ(0, datagram.platformError);
  EXPECT_EQ(0, std::memcmp(buffer, request, 3));
}

TEST(ErrorReports, ClosedPortOnIpv4Loopback) {
  EnsureSocketLayer();
  ExpectPortUnreachable(MakeIpv4Address(test::Loopback));
}

TEST(ErrorReports, ClosedPortOnIpv6Loopback) {
  EnsureSocketLayer();
  OwnedSocket probe(BindUdpEndpoint(IpEndpoint{Ipv6Loopback(), 0}));
  if (probe.get() == NoSocket) GTEST_SKIP() << "this system cannot bind a UDP socket to [::1]";
  ExpectPortUnreachable(Ipv6Loopback());
}

TEST(ErrorReports, EnableRefusesNoSocket) { EXPECT_FALSE(EnableErrorReports(NoSocket)); }

}  // namespace
}  // namespace natprobe
