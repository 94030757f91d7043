// StunOpenPort, StunRandomPort and StunGetMessage through the public header, on
// real loopback sockets.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "loopback.h"
#include "natprobe.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

using test::OwnedSocket;

class EndpointExports : public ::testing::Test {
 protected:
  // The endpoint exports leave starting the socket layer to the host.
  void SetUp() override { EnsureSocketLayer(); }
};

SocketHandle Handle(StunSocket socket) { return static_cast<SocketHandle>(socket); }

TEST_F(EndpointExports, OpenPortBindsTheLowSixteenBitsOnTheWildcard) {
  OwnedSocket chosen(Handle(StunOpenPort(0)));
  ASSERT_NE(NoSocket, chosen.get());
  EXPECT_NE(0, chosen.local().port);
  EXPECT_EQ(0u, chosen.local().address);

  // A port that was free a moment ago, asked for with bits above the 16th set.
  std::uint16_t port = 0;
  {
    OwnedSocket probe(Handle(StunOpenPort(0)));
    port = probe.local().port;
  }
  OwnedSocket wide(Handle(StunOpenPort(0x50000 | port)));
  ASSERT_NE(NoSocket, wide.get());
  EXPECT_EQ(port, wide.local().port);

  EXPECT_EQ(NATPROBE_NO_SOCKET, StunOpenPort(port)) << "the port is in use";
}

class GetMessage : public EndpointExports {
 protected:
  void SetUp() override {
    EndpointExports::SetUp();
    ASSERT_NE(NoSocket, receiver_.get());
    ASSERT_NE(NoSocket, sender_.get());
  }
  // Sends size bytes to the receiver and waits (bounded) until they are there,
  // so that the blocking StunGetMessage cannot hang the test.
  void Deliver(std::size_t size) {
    const auto payload = test::Payload(size);
    SendToDestination(sender_.get(), payload.data(), size, receiver_.local());
    ASSERT_TRUE(test::WaitForDatagram(receiver_.get()));
  }
  OwnedSocket receiver_{test::BindLoopback()};
  OwnedSocket sender_{test::BindLoopback()};
};

TEST_F(GetMessage, ReturnsTheCountTheSenderAndATerminatingZero) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{20}, std::size_t{2046}}) {
    SCOPED_TRACE(size);
    ASSERT_NO_FATAL_FAILURE(Deliver(size));
    char buffer[DatagramBufferSize];
    std::memset(buffer, 'x', sizeof buffer);
    char addressText[16] = "untouched";
    int port = -7;
    ASSERT_EQ(static_cast<int>(size),
              StunGetMessage(static_cast<StunSocket>(receiver_.get()), buffer, addressText, &port));
    EXPECT_EQ(0, std::memcmp(buffer, test::Payload(size).data(), size));
    EXPECT_EQ('\0', buffer[size]);
    EXPECT_STREQ("127.0.0.1", addressText);
    EXPECT_EQ(sender_.local().port, port);
  }
}

TEST_F(GetMessage, FailsWithoutTouchingTheSenderOutputs) {
  // An empty datagram, the two sizes that leave no room for the zero byte, and
  // datagrams longer than the buffer, of which only the first bytes would
  // arrive: each call takes the one datagram and returns, never waiting on for
  // another (a host blocked in it is never held past one datagram).
  for (const std::size_t size : {std::size_t{0}, std::size_t{2047}, std::size_t{2048},
                                 std::size_t{2049}, std::size_t{3000}, std::size_t{65507}}) {
    SCOPED_TRACE(size);
    ASSERT_NO_FATAL_FAILURE(Deliver(size));
    char buffer[DatagramBufferSize];
    char addressText[16] = "untouched";
    int port = -7;
    EXPECT_EQ(-1,
              StunGetMessage(static_cast<StunSocket>(receiver_.get()), buffer, addressText, &port));
    EXPECT_STREQ("untouched", addressText);
    EXPECT_EQ(-7, port);
  }
  EXPECT_FALSE(test::WaitForDatagram(receiver_.get(), 20'000)) << "each call takes one datagram";
}

TEST_F(GetMessage, NullOutputsAreSkippedAndANullBufferReceivesNothing) {
  ASSERT_NO_FATAL_FAILURE(Deliver(20));
  const StunSocket socket = static_cast<StunSocket>(receiver_.get());
  char addressText[16] = "untouched";
  int port = -7;
  // No buffer: refused before the receive, so the datagram is still there.
  EXPECT_EQ(-1, StunGetMessage(socket, nullptr, addressText, &port));
  EXPECT_STREQ("untouched", addressText);
  EXPECT_EQ(-7, port);
  ASSERT_TRUE(test::WaitForDatagram(receiver_.get(), 0));

  // Each sender output alone, then neither: the count and the data still come back.
  struct Case {
    const char* name;
    bool wantAddress;
    bool wantPort;
  } cases[] = {
      {"no address text", false, true}, {"no port", true, false}, {"neither", false, false}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case reads the datagram the null-buffer call left queued.
    if (!first) {
      ASSERT_NO_FATAL_FAILURE(Deliver(20));
    }
    first = false;
    char buffer[DatagramBufferSize];
    std::memset(addressText, 0, sizeof addressText);
    port = -7;
    ASSERT_EQ(20, StunGetMessage(socket, buffer, c.wantAddress ? addressText : nullptr,
                                 c.wantPort ? &port : nullptr));
    EXPECT_EQ(0, std::memcmp(buffer, test::Payload(20).data(), 20));
    EXPECT_EQ('\0', buffer[20]);
    EXPECT_STREQ(c.wantAddress ? "127.0.0.1" : "", addressText);
    EXPECT_EQ(c.wantPort ? sender_.local().port : -7, port);
  }
}

TEST(GetMessageNoSocket, ReturnsAtOnceWithoutTouchingAnything) {
  char buffer[DatagramBufferSize];
  std::memset(buffer, 'x', sizeof buffer);
  char addressText[16] = "untouched";
  int port = -7;
  EXPECT_EQ(-1, StunGetMessage(NATPROBE_NO_SOCKET, buffer, addressText, &port));
  EXPECT_EQ('x', buffer[0]);
  EXPECT_STREQ("untouched", addressText);
  EXPECT_EQ(-7, port);
}

TEST(RandomPort, StaysInRangeAndSpreadsOverIt) {
  std::set<int> seen;
  for (int i = 0; i < 2000; ++i) {
    const int port = StunRandomPort();
    ASSERT_GE(port, 16384);
    ASSERT_LE(port, 32767);
    seen.insert(port);
  }
  // 2000 draws from 16384 values repeat about 120 times; a stuck or narrowed
  // generator repeats far more.
  EXPECT_GT(seen.size(), 1500u);
  EXPECT_LT(*seen.begin(), 16384 + 1024);
  EXPECT_GT(*seen.rbegin(), 32767 - 1024);
}

TEST(RandomPort, LeavesTheHostsRandAlone) {
  // The host's own rand() sequence must not move or be reseeded underneath it.
  std::srand(12345);
  const int expected[] = {std::rand(), std::rand(), std::rand()};
  std::srand(12345);
  const int first = std::rand();
  StunRandomPort();
  const int second = std::rand();
  StunRandomPort();
  const int third = std::rand();
  EXPECT_EQ(expected[0], first);
  EXPECT_EQ(expected[1], second);
  EXPECT_EQ(expected[2], third);
}

}  // namespace
}  // namespace natprobe
