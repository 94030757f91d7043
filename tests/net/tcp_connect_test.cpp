// The connect that does not block (StartTcpConnect, AwaitTcpConnect), the
// wait for a writable stream and the multicast options, on loopback only:
// a connection made and used, a refused one, what cannot be asked at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "loopback.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

const IpAddress V4Loopback = MakeIpv4Address(test::Loopback);

IpEndpoint Bound(SocketHandle socket) {
  IpEndpoint local{};
  EXPECT_TRUE(GetBoundIpEndpoint(socket, local));
  return local;
}

// Waits in slices of 20 ms, as the check's callers do, until the connect ends
// or about 5 s pass.
ConnectOutcome AwaitInSlices(SocketHandle socket) {
  ConnectOutcome outcome = ConnectOutcome::InProgress;
  for (int slice = 0; slice < 250 && outcome == ConnectOutcome::InProgress; ++slice) {
    outcome = AwaitTcpConnect(socket, 20000);
  }
  return outcome;
}

// A listener's port, the listener closed again: nothing listens there now.
std::uint16_t ClosedPort() {
  UniqueSocket listener(ListenTcpEndpoint(IpEndpoint{V4Loopback, 0}, 1));
  EXPECT_NE(NoSocket, listener.get());
  return Bound(listener.get()).port;
}

class TcpConnect : public ::testing::Test {
 protected:
  void SetUp() override { EnsureSocketLayer(); }
};

TEST_F(TcpConnect, ConnectsFromTheLocalEndpointAskedAndCarriesBytes) {
  UniqueSocket listener(ListenTcpEndpoint(IpEndpoint{V4Loopback, 0}, 4));
  ASSERT_NE(NoSocket, listener.get());
  const IpEndpoint server = Bound(listener.get());
  const IpEndpoint local{V4Loopback, 0};
  ConnectOutcome started = ConnectOutcome::Failed;
  UniqueSocket client(StartTcpConnect(server, &local, started));
  ASSERT_NE(NoSocket, client.get());
  ASSERT_TRUE(started == ConnectOutcome::InProgress || started == ConnectOutcome::Connected);
  ASSERT_EQ(ConnectOutcome::Connected, AwaitInSlices(client.get()));
  EXPECT_EQ(ConnectOutcome::Connected, AwaitTcpConnect(client.get(), 0)) << "asked again";
  EXPECT_EQ(1, WaitWritable(client.get(), 1000000));

  ASSERT_TRUE(test::WaitForDatagram(listener.get())) << "the connection is waiting";
  IpEndpoint peer{};
  AcceptOutcome accepted = AcceptOutcome::Failed;
  UniqueSocket connection(AcceptTcpConnection(listener.get(), peer, accepted));
  ASSERT_EQ(AcceptOutcome::Accepted, accepted);
  EXPECT_EQ(Bound(client.get()).port, peer.port);
  EXPECT_EQ(V4Loopback, peer.address);

  const std::uint8_t request[] = {'G', 'E', 'T', ' ', '/'};
  ASSERT_EQ(5, SendStream(client.get(), request, sizeof request));
  ASSERT_TRUE(test::WaitForDatagram(connection.get()));
  std::uint8_t received[16] = {};
  ASSERT_EQ(5, ReceiveStream(connection.get(), received, sizeof received));
  EXPECT_EQ(0, std::memcmp(request, received, sizeof request));
  EXPECT_EQ(StreamWouldBlock, ReceiveStream(client.get(), received, sizeof received))
      << "the client's socket does not block";
}

TEST_F(TcpConnect, ReportsARefusedConnect) {
  const IpEndpoint nobody{V4Loopback, ClosedPort()};
  ConnectOutcome outcome = ConnectOutcome::Connected;
  UniqueSocket client(StartTcpConnect(nobody, nullptr, outcome));
  if (client.get() != NoSocket) outcome = AwaitInSlices(client.get());
  EXPECT_EQ(ConnectOutcome::Refused, outcome);
  if (client.get() != NoSocket) {
    EXPECT_NE(ConnectOutcome::Connected, AwaitTcpConnect(client.get(), 0))
        << "a failure read once stays a failure";
  }
}

TEST_F(TcpConnect, RefusesWhatCannotBeConnected) {
  struct Case {
    const char* name;
    IpEndpoint remote;
    bool withLocal;
    IpEndpoint local;
  };
  IpAddress v6Loopback{IpFamily::V6, {}};
  v6Loopback.bytes[15] = 1;
  const Case cases[] = {
      {"no family", IpEndpoint{}, false, {}},
      {"port 0", IpEndpoint{V4Loopback, 0}, false, {}},
      {"a local endpoint of the other family", IpEndpoint{V4Loopback, 9}, true,
       IpEndpoint{v6Loopback, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectOutcome outcome = ConnectOutcome::Connected;
    EXPECT_EQ(NoSocket, StartTcpConnect(c.remote, c.withLocal ? &c.local : nullptr, outcome));
    EXPECT_EQ(ConnectOutcome::Failed, outcome);
  }
  EXPECT_EQ(ConnectOutcome::Failed, AwaitTcpConnect(NoSocket, 0));
  EXPECT_EQ(-1, WaitWritable(NoSocket, 0));
}

TEST_F(TcpConnect, SetsTheMulticastInterfaceAndHopsOnlyWhereTheyFit) {
  UniqueSocket socket(BindUdpEndpoint(IpEndpoint{V4Loopback, 0}));
  ASSERT_NE(NoSocket, socket.get());
  EXPECT_TRUE(SetMulticastInterfaceV4(socket.get(), V4Loopback, 2));
  EXPECT_TRUE(SetMulticastInterfaceV4(socket.get(), V4Loopback, 255));
  IpAddress v6{IpFamily::V6, {}};
  v6.bytes[15] = 1;
  EXPECT_FALSE(SetMulticastInterfaceV4(socket.get(), v6, 2));
  EXPECT_FALSE(SetMulticastInterfaceV4(socket.get(), V4Loopback, 0));
  EXPECT_FALSE(SetMulticastInterfaceV4(socket.get(), V4Loopback, 256));
  EXPECT_FALSE(SetMulticastInterfaceV4(NoSocket, V4Loopback, 2));
}

}  // namespace
}  // namespace natprobe
