// The socket layer on real loopback sockets: bind, send and receive rules and
// the readiness wait.
#include "net/socket_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "loopback.h"

namespace natprobe {
namespace {

using test::Loopback;
using test::OwnedSocket;

class SocketLayer : public ::testing::Test {
 protected:
  void SetUp() override { EnsureSocketLayer(); }
};

// Open descriptors of this process where the system shows them (Linux), else -1.
// Under Wine /proc/self/fd is visible too, but lists Wine's own descriptors.
long OpenDescriptorCount() {
#if !defined(__linux__)
  return -1;
#endif
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return -1;
  long count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count;
}

TEST_F(SocketLayer, BindsTheWildcardForZeroAndForTheByteSwappedLoopback) {
  struct BindCase {
    const char* name;
    std::uint32_t address;
    std::uint32_t bound;
  };
  const BindCase cases[] = {
      {"0 is the wildcard", 0, 0},
      {"0x0100007F is the wildcard too", 0x0100007F, 0},
      {"0x7F000001 is 127.0.0.1", Loopback, Loopback},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedSocket socket(BindUdpSocket(0, c.address));
    ASSERT_NE(NoSocket, socket.get());
    const EndpointAddress local = socket.local();
    EXPECT_EQ(c.bound, local.address);
    EXPECT_NE(0, local.port) << "port 0 asks the system for one";
  }
}

TEST_F(SocketLayer, FailedBindReturnsNoSocketAndLeavesNothingOpen) {
  OwnedSocket first(BindUdpSocket(0, 0));
  ASSERT_NE(NoSocket, first.get());
  const std::uint16_t taken = first.local().port;
  const long before = OpenDescriptorCount();
  EXPECT_EQ(NoSocket, BindUdpSocket(taken, 0)) << "port in use";
  EXPECT_EQ(NoSocket, BindUdpSocket(taken, Loopback)) << "port in use on the wildcard";
  if (before >= 0) {
    EXPECT_EQ(before, OpenDescriptorCount()) << "a failed bind leaked its socket";
  }
}

TEST_F(SocketLayer, SendFollowsTheDestinationRules) {
  OwnedSocket receiver(test::BindLoopback());
  OwnedSocket sender(test::BindLoopback());
  ASSERT_NE(NoSocket, receiver.get());
  ASSERT_NE(NoSocket, sender.get());
  const EndpointAddress to = receiver.local();
  const std::uint8_t refused[] = {'n', 'o'};
  const std::uint8_t sent[] = {'y', 'e', 's'};

  struct SendCase {
    const char* name;
    SocketHandle socket;
    EndpointAddress destination;
  };
  // None of these may put anything on the wire. Address 0 with the receiver's port
  // would reach it on Linux (0.0.0.0 means this host), so it shows a leak.
  const SendCase refusedCases[] = {
      {"no socket", NoSocket, to},
      {"port 0 only", sender.get(), {0, Loopback}},
      {"address 0 only", sender.get(), {to.port, 0}},
      {"both 0 on a socket nobody connected", sender.get(), {0, 0}},
  };
  for (const SendCase& c : refusedCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SendToDestination(c.socket, refused, sizeof refused, c.destination));
  }
  ASSERT_TRUE(SendToDestination(sender.get(), sent, sizeof sent, to));

  ASSERT_TRUE(test::WaitForDatagram(receiver.get()));
  std::uint8_t buffer[DatagramBufferSize];
  EndpointAddress from{};
  ASSERT_EQ(3, ReceiveDatagram(receiver.get(), buffer, from));
  EXPECT_EQ(0, std::memcmp(buffer, sent, sizeof sent)) << "a refused datagram went out first";
  EXPECT_EQ(sender.local(), from);
  EXPECT_FALSE(test::WaitForDatagram(receiver.get(), 50'000)) << "a refused datagram went out";
}

TEST_F(SocketLayer, ReceiveTerminatesTheDataOnlyWhenThereIsRoom) {
  OwnedSocket receiver(test::BindLoopback());
  OwnedSocket sender(test::BindLoopback());
  ASSERT_NE(NoSocket, receiver.get());
  ASSERT_NE(NoSocket, sender.get());
  struct ReceiveCase {
    std::size_t size;
    bool terminated;
  };
  const ReceiveCase cases[] = {{0, false}, {1, true}, {2046, true}, {2047, false}, {2048, false}};
  for (const ReceiveCase& c : cases) {
    SCOPED_TRACE(c.size);
    const auto payload = test::Payload(c.size);
    ASSERT_TRUE(SendToDestination(sender.get(), payload.data(), c.size, receiver.local()) ||
                c.size == 0)
        << "an empty datagram has no positive count, so only it may report false";
    ASSERT_TRUE(test::WaitForDatagram(receiver.get()));
    std::uint8_t buffer[DatagramBufferSize];
    std::memset(buffer, 0xAA, sizeof buffer);
    EndpointAddress from{};
    ASSERT_EQ(static_cast<int>(c.size), ReceiveDatagram(receiver.get(), buffer, from));
    EXPECT_EQ(sender.local(), from);
    EXPECT_EQ(0, std::memcmp(buffer, payload.data(), c.size));
    if (c.size < DatagramBufferSize) {
      EXPECT_EQ(c.terminated ? 0x00 : 0xAA, buffer[c.size]);
    }
  }
}

// A datagram longer than the buffer arrives cut to it, and its first bytes can
// read as a whole message: every receive path drops it (consumed, never handed
// on as if whole), and the datagram after it arrives whole.
TEST_F(SocketLayer, DatagramsLongerThanTheBufferAreDroppedOnEveryReceivePath) {
  OwnedSocket receiver(test::BindLoopback());
  OwnedSocket sender(test::BindLoopback());
  ASSERT_NE(NoSocket, receiver.get());
  ASSERT_NE(NoSocket, sender.get());
  enum class Path { Datagram, Endpoint, Report, Batch };
  struct CutCase {
    const char* name;
    Path path;
    std::size_t size;
    bool cut;
  };
  const CutCase cases[] = {
      {"ReceiveDatagram: exactly the buffer", Path::Datagram, DatagramBufferSize, false},
      {"ReceiveDatagram: one byte more", Path::Datagram, DatagramBufferSize + 1, true},
      {"ReceiveDatagram: the largest IPv4 datagram", Path::Datagram, 65507, true},
      {"ReceiveFromEndpoint: exactly the buffer", Path::Endpoint, DatagramBufferSize, false},
      {"ReceiveFromEndpoint: 3000 bytes", Path::Endpoint, 3000, true},
      {"ReceiveWithReport: exactly the buffer", Path::Report, DatagramBufferSize, false},
      {"ReceiveWithReport: 3000 bytes", Path::Report, 3000, true},
      {"ReceiveWithReport: the largest IPv4 datagram", Path::Report, 65507, true},
      {"ReceiveDatagramBatch: exactly the buffer", Path::Batch, DatagramBufferSize, false},
      {"ReceiveDatagramBatch: one byte more", Path::Batch, DatagramBufferSize + 1, true},
      {"ReceiveDatagramBatch: the largest IPv4 datagram", Path::Batch, 65507, true},
  };
  const std::uint8_t after[] = {'n', 'e', 'x', 't'};
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = test::Payload(c.size);
    ASSERT_TRUE(SendToDestination(sender.get(), payload.data(), c.size, receiver.local()));
    ASSERT_TRUE(SendToDestination(sender.get(), after, sizeof after, receiver.local()));
    ASSERT_TRUE(test::WaitForDatagram(receiver.get()));
    std::uint8_t buffer[DatagramBufferSize];
    const int whole = c.cut ? -1 : static_cast<int>(c.size);
    if (c.path == Path::Datagram) {
      EndpointAddress from{};
      EXPECT_EQ(whole, ReceiveDatagram(receiver.get(), buffer, from));
    } else if (c.path == Path::Endpoint) {
      IpEndpoint from{};
      EXPECT_EQ(whole, ReceiveFromEndpoint(receiver.get(), buffer, from));
    } else if (c.path == Path::Report) {
      const NetReport report = ReceiveWithReport(receiver.get(), buffer);
      EXPECT_EQ(c.cut ? NetOutcome::Truncated : NetOutcome::Ok, report.outcome);
      EXPECT_EQ(whole, report.count);
    } else {
      DatagramSlot slot{buffer, 0, {}};
      ASSERT_EQ(1, ReceiveDatagramBatch(receiver.get(), &slot, 1));
      EXPECT_EQ(c.cut, slot.truncated);
      EXPECT_EQ(c.cut ? DatagramBufferSize : c.size, slot.length);
      EXPECT_EQ(FromEndpointAddress(sender.local()), slot.peer);
    }
    EXPECT_EQ(0, std::memcmp(buffer, payload.data(), DatagramBufferSize)) << "the first bytes";
    // The datagram behind it is untouched.
    ASSERT_TRUE(test::WaitForDatagram(receiver.get()));
    EndpointAddress from{};
    ASSERT_EQ(static_cast<int>(sizeof after), ReceiveDatagram(receiver.get(), buffer, from));
    EXPECT_EQ(0, std::memcmp(buffer, after, sizeof after));
  }
}

TEST_F(SocketLayer, WaitReportsWhichSocketIsReadable) {
  OwnedSocket first(test::BindLoopback());
  OwnedSocket second(test::BindLoopback());
  ASSERT_NE(NoSocket, first.get());
  ASSERT_NE(NoSocket, second.get());
  const SocketHandle both[] = {first.get(), second.get()};
  bool readable[2] = {true, true};
  EXPECT_EQ(0, WaitReadable(both, readable, 2, 20'000)) << "nothing sent yet";

  const std::uint8_t byte = 1;
  ASSERT_TRUE(SendToDestination(first.get(), &byte, 1, second.local()));
  ASSERT_EQ(1, WaitReadable(both, readable, 2, test::WaitMicroseconds));
  EXPECT_FALSE(readable[0]);
  EXPECT_TRUE(readable[1]);

  // A handle that is no longer a socket fails the wait itself (the probe turns
  // that into its failure result) instead of passing for a time-out.
  SocketHandle closed = test::BindLoopback();
  ASSERT_NE(NoSocket, closed);
  CloseSocket(closed);
  EXPECT_EQ(-1, WaitReadable(&closed, readable, 1, 20'000));
}

}  // namespace
}  // namespace natprobe
