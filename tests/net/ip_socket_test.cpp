// The socket layer on IpEndpoint, both families on loopback (127.0.0.1, ::1):
// bind, send, receive, read-back, the families kept apart, the wait limit and
// the lookup of localhost by family.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "loopback.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

using test::OwnedSocket;

IpAddress Ipv6Loopback() {
  IpAddress address{IpFamily::V6, {}};
  address.bytes[15] = 1;
  return address;
}

const IpAddress V4Loopback = MakeIpv4Address(test::Loopback);
const IpAddress V6Any{IpFamily::V6, {}};
const IpAddress V4Any = MakeIpv4Address(0);

std::string Text(const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  return text;
}

IpEndpoint Bound(SocketHandle socket) {
  IpEndpoint local{};
  EXPECT_TRUE(GetBoundIpEndpoint(socket, local));
  return local;
}

class IpSocket : public ::testing::Test {
 protected:
  void SetUp() override { EnsureSocketLayer(); }

  // Skips the test where the system has no IPv6 loopback (a kernel or a Wine
  // without it, a container with IPv6 off).
  void RequireIpv6() {
    OwnedSocket probe(BindUdpEndpoint(IpEndpoint{Ipv6Loopback(), 0}));
    if (probe.get() == NoSocket) GTEST_SKIP() << "this system cannot bind a UDP socket to [::1]";
  }
};

// One datagram each way between two sockets of family on address: the sender
// seen by the receiver is the sender's own bound endpoint.
void ExchangeOn(const IpAddress& address) {
  OwnedSocket a(BindUdpEndpoint(IpEndpoint{address, 0}));
  OwnedSocket b(BindUdpEndpoint(IpEndpoint{address, 0}));
  ASSERT_NE(NoSocket, a.get());
  ASSERT_NE(NoSocket, b.get());
  const IpEndpoint aLocal = Bound(a.get());
  const IpEndpoint bLocal = Bound(b.get());
  EXPECT_EQ(address, aLocal.address);
  EXPECT_NE(0, aLocal.port);
  const auto payload = test::Payload(300);
  ASSERT_TRUE(SendToEndpoint(a.get(), payload.data(), payload.size(), bLocal));
  ASSERT_TRUE(test::WaitForDatagram(b.get()));
  std::uint8_t buffer[DatagramBufferSize];
  std::memset(buffer, 0xAA, sizeof buffer);
  IpEndpoint from{};
  ASSERT_EQ(300, ReceiveFromEndpoint(b.get(), buffer, from));
  EXPECT_EQ(0, std::memcmp(buffer, payload.data(), payload.size()));
  EXPECT_EQ(0, buffer[300]) << "the same zero byte as ReceiveDatagram";
  EXPECT_EQ(Text(aLocal), Text(from));

  ASSERT_TRUE(SendToEndpoint(b.get(), payload.data(), 1, aLocal));
  ASSERT_TRUE(test::WaitForDatagram(a.get()));
  ASSERT_EQ(1, ReceiveFromEndpoint(a.get(), buffer, from));
  EXPECT_EQ(Text(bLocal), Text(from));
}

TEST_F(IpSocket, ExchangesDatagramsOverIpv4) { ExchangeOn(V4Loopback); }

TEST_F(IpSocket, ExchangesDatagramsOverIpv6) {
  RequireIpv6();
  ExchangeOn(Ipv6Loopback());
}

TEST_F(IpSocket, BindsTheWildcardOfEachFamilyAndNoExportQuirk) {
  RequireIpv6();
  OwnedSocket v6(BindUdpEndpoint(IpEndpoint{V6Any, 0}));
  ASSERT_NE(NoSocket, v6.get());
  const IpEndpoint v6Local = Bound(v6.get());
  EXPECT_EQ(V6Any, v6Local.address);
  EXPECT_NE(0, v6Local.port);
  // The wildcard socket takes IPv6 datagrams to ::1.
  OwnedSocket sender(BindUdpEndpoint(IpEndpoint{Ipv6Loopback(), 0}));
  ASSERT_NE(NoSocket, sender.get());
  const std::uint8_t byte = 7;
  ASSERT_TRUE(SendToEndpoint(sender.get(), &byte, 1, IpEndpoint{Ipv6Loopback(), v6Local.port}));
  ASSERT_TRUE(test::WaitForDatagram(v6.get()));

  // 0x0100007F is the wildcard only for the exports' BindUdpSocket; here it is
  // the address 1.0.0.127, which this host does not have: Linux refuses it.
  // Wine binds any IPv4 address it is given as the wildcard underneath, but
  // still reports the address asked for, never the wildcard.
  OwnedSocket swapped(BindUdpEndpoint(IpEndpoint{MakeIpv4Address(0x0100007F), 0}));
#if defined(_WIN32)
  if (swapped.get() != NoSocket) {
    EXPECT_NE(V4Any, Bound(swapped.get()).address);
  }
#else
  EXPECT_EQ(NoSocket, swapped.get());
#endif
  OwnedSocket v4(BindUdpEndpoint(IpEndpoint{V4Any, 0}));
  ASSERT_NE(NoSocket, v4.get());
  EXPECT_EQ(V4Any, Bound(v4.get()).address);
  EXPECT_EQ(NoSocket, BindUdpEndpoint(IpEndpoint{})) << "family None binds nothing";
}

TEST_F(IpSocket, KeepsTheFamiliesApart) {
  RequireIpv6();
  // An IPv4 and an IPv6 wildcard socket share one port: without IPV6_V6ONLY the
  // second bind would fail on Linux, since [::] would take IPv4 as well.
  OwnedSocket v6(BindUdpEndpoint(IpEndpoint{V6Any, 0}));
  ASSERT_NE(NoSocket, v6.get());
  const std::uint16_t port = Bound(v6.get()).port;
  OwnedSocket v4(BindUdpEndpoint(IpEndpoint{V4Any, port}));
  ASSERT_NE(NoSocket, v4.get()) << "[::]:" << port << " also holds 0.0.0.0:" << port;

  // IPv4 to the shared port reaches only the IPv4 socket, and no IPv4-mapped
  // sender ever shows up on the IPv6 one.
  OwnedSocket sender4(BindUdpEndpoint(IpEndpoint{V4Loopback, 0}));
  ASSERT_NE(NoSocket, sender4.get());
  const std::uint8_t four = 4;
  ASSERT_TRUE(SendToEndpoint(sender4.get(), &four, 1, IpEndpoint{V4Loopback, port}));
  ASSERT_TRUE(test::WaitForDatagram(v4.get()));
  EXPECT_FALSE(test::WaitForDatagram(v6.get(), 100'000)) << "an IPv4 datagram reached [::]";
  std::uint8_t buffer[DatagramBufferSize];
  IpEndpoint from{};
  ASSERT_EQ(1, ReceiveFromEndpoint(v4.get(), buffer, from));
  EXPECT_EQ(IpFamily::V4, from.address.family);

  // Nor can an IPv6 socket send to an IPv4 endpoint, or the other way round.
  EXPECT_FALSE(SendToEndpoint(v6.get(), &four, 1, IpEndpoint{V4Loopback, port}));
  EXPECT_FALSE(SendToEndpoint(v4.get(), &four, 1, IpEndpoint{Ipv6Loopback(), port}));
  EXPECT_FALSE(test::WaitForDatagram(v6.get(), 50'000));

  // The exports' IPv4 view of an IPv6 socket: no endpoint, and a sender of 0.
  EndpointAddress legacy{1, 1};
  EXPECT_FALSE(GetBoundEndpoint(v6.get(), legacy));
  OwnedSocket sender6(BindUdpEndpoint(IpEndpoint{Ipv6Loopback(), 0}));
  ASSERT_NE(NoSocket, sender6.get());
  ASSERT_TRUE(SendToEndpoint(sender6.get(), &four, 1, IpEndpoint{Ipv6Loopback(), port}));
  ASSERT_TRUE(test::WaitForDatagram(v6.get()));
  ASSERT_EQ(1, ReceiveDatagram(v6.get(), buffer, legacy));
  EXPECT_EQ((EndpointAddress{0, 0}), legacy);
}

TEST_F(IpSocket, RefusesWhatCannotBeSent) {
  OwnedSocket socket(BindUdpEndpoint(IpEndpoint{V4Loopback, 0}));
  ASSERT_NE(NoSocket, socket.get());
  const std::uint8_t byte = 1;
  EXPECT_FALSE(SendToEndpoint(NoSocket, &byte, 1, IpEndpoint{V4Loopback, 3478}));
  EXPECT_FALSE(SendToEndpoint(socket.get(), &byte, 1, IpEndpoint{V4Loopback, 0}));
  EXPECT_FALSE(SendToEndpoint(socket.get(), &byte, 1, IpEndpoint{}));
}

TEST_F(IpSocket, WaitTakesUpToTheDocumentedNumberOfSockets) {
  std::vector<SocketHandle> sockets;
  for (int i = 0; i <= MaxWaitSockets; ++i) {
    sockets.push_back(BindUdpEndpoint(IpEndpoint{V4Loopback, 0}));
    ASSERT_NE(NoSocket, sockets.back());
  }
  bool readable[MaxWaitSockets + 1] = {};
  const std::uint8_t byte = 1;
  const SocketHandle last = sockets[MaxWaitSockets - 1];
  EXPECT_TRUE(SendToEndpoint(sockets[0], &byte, 1, Bound(last)));
  EXPECT_EQ(1, WaitReadable(sockets.data(), readable, MaxWaitSockets, test::WaitMicroseconds));
  EXPECT_TRUE(readable[MaxWaitSockets - 1]);
  EXPECT_EQ(-1, WaitReadable(sockets.data(), readable, MaxWaitSockets + 1, 1000));
  EXPECT_EQ(-1, WaitReadable(sockets.data(), readable, 0, 1000));
  for (const SocketHandle socket : sockets) CloseSocket(socket);
}

TEST_F(IpSocket, LooksLocalhostUpByFamily) {
  // localhost comes from the hosts file; no other name is looked up here.
  IpAddress found[8] = {};
  ASSERT_GE(LookUpHostAddresses("localhost", LookupFamily::V4Only, found, 8), 1);
  for (const IpAddress& address : found) {
    if (address.family == IpFamily::None) break;
    EXPECT_EQ(IpFamily::V4, address.family);
  }
  EXPECT_EQ(V4Loopback, found[0]);

  IpAddress v6[8] = {};
  const int v6Count = LookUpHostAddresses("localhost", LookupFamily::V6Only, v6, 8);
  for (int i = 0; i < v6Count; ++i) EXPECT_EQ(IpFamily::V6, v6[i].family);

  IpAddress both[8] = {};
  const int bothCount = LookUpHostAddresses("localhost", LookupFamily::Both, both, 8);
  ASSERT_GE(bothCount, 1);
  bool sawV4 = false;
  for (int i = 0; i < bothCount; ++i) {
    sawV4 = sawV4 || both[i] == V4Loopback;
    for (int j = 0; j < i; ++j) EXPECT_NE(both[i], both[j]) << "each address once";
  }
  EXPECT_TRUE(sawV4);
  if (v6Count == 0) {
    std::cout << "note: this system's hosts file gives localhost no IPv6 address\n";
  } else {
    bool sawV6 = false;
    for (int i = 0; i < bothCount; ++i) sawV6 = sawV6 || both[i] == v6[0];
    EXPECT_TRUE(sawV6);
    EXPECT_EQ(Ipv6Loopback(), v6[0]);
  }

  // The capacity bounds what is written, and the IPv4-only lookup of the
  // exports agrees with the first IPv4 address.
  IpAddress one[2] = {};
  EXPECT_EQ(1, LookUpHostAddresses("localhost", LookupFamily::Both, one, 1));
  EXPECT_EQ(IpFamily::None, one[1].family);
  EXPECT_EQ(0, LookUpHostAddresses("localhost", LookupFamily::Both, one, 0));
  std::uint32_t legacy = 0;
  ASSERT_TRUE(LookUpHostName("localhost", legacy));
  EXPECT_EQ(test::Loopback, legacy);
}

}  // namespace
}  // namespace natprobe
