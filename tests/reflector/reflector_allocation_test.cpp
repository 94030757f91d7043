// The reflector's loop allocates nothing per datagram, verbose log included. This
// binary replaces malloc and operator new and counts what the reflector's thread
// allocates once it is warm (the first datagrams may set up stdio's buffer).
// Linux only, and not under a sanitizer, which brings its own allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "../support/heap_counter.h"
#include "message/codec.h"
#include "message/message.h"
#include "message/modern_codec.h"
#include "net/socket_layer.h"
#include "reflector/reflector.h"

namespace {
thread_local bool onReflectorThread = false;
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
}  // namespace

void natprobe::testing::OnHeapAllocation() {
  if (onReflectorThread && armed.load(std::memory_order_relaxed)) ++allocations;
}

namespace natprobe {
namespace {

constexpr std::uint32_t Loopback = 0x7F000001;

// Sends a mixed batch (answered requests in the three formats, a change, a
// padded modern request, a refused one, garbage) and waits for the answers;
// returns how many came back.
int SendBatch(SocketHandle client, EndpointAddress server, int rounds) {
  ClassicMessage classic{};
  classic.type = BindingRequestType;
  classic.transactionId[0] = 1;
  classic.changeRequest = {1, ClassicWire::ChangePort};
  ExtendedMessage extended{};
  extended.type = ExtendedWire::Type(BindingRequestType);
  extended.transactionId[0] = 2;
  std::uint8_t classicBytes[DatagramBufferSize];
  std::uint8_t extendedBytes[DatagramBufferSize];
  const std::size_t classicLength = SerializeMessage<ClassicWire>(classic, classicBytes, {});
  const std::size_t extendedLength = SerializeMessage<ExtendedWire>(extended, extendedBytes, {});
  const std::uint8_t garbage[] = {0x00, 0x01, 0x00, 0x04, 0x42};
  const std::uint8_t id[ModernTransactionIdSize] = {3};
  ModernRequestOptions options;
  options.paddingPresent = true;
  options.paddingLength = 200;
  ModernMessage modern;
  MakeModernBindingRequest(modern, id, options);
  std::uint8_t modernBytes[DatagramBufferSize];
  const std::size_t modernLength = SerializeModernMessage(modern, modernBytes, sizeof modernBytes);
  options = {};
  options.responsePortPresent = true;
  options.responsePort = 1;  // refused with a 400
  MakeModernBindingRequest(modern, id, options);
  std::uint8_t refusedBytes[DatagramBufferSize];
  const std::size_t refusedLength =
      SerializeModernMessage(modern, refusedBytes, sizeof refusedBytes);
  int answers = 0;
  for (int i = 0; i < rounds; ++i) {
    SendToDestination(client, classicBytes, classicLength, server);
    SendToDestination(client, extendedBytes, extendedLength, server);
    SendToDestination(client, garbage, sizeof garbage, server);
    SendToDestination(client, modernBytes, modernLength, server);
    SendToDestination(client, refusedBytes, refusedLength, server);
    for (int expected = 0; expected < 4; ++expected) {
      bool readable = false;
      if (WaitReadable(&client, &readable, 1, 2000000) != 1) break;
      std::uint8_t buffer[DatagramBufferSize];
      EndpointAddress from{};
      if (ReceiveDatagram(client, buffer, from) > 0) ++answers;
    }
  }
  return answers;
}

TEST(ReflectorAllocation, NothingPerDatagramOnceWarm) {
  std::FILE* log = std::fopen("/dev/null", "w");
  ASSERT_NE(nullptr, log);
  Reflector reflector;
  ReflectorConfig config;
  config.ports[0] = 0;
  config.portCount = 1;
  config.verbose = log;
  ASSERT_TRUE(OpenReflector(reflector, config)) << reflector.error;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    onReflectorThread = true;
    RunReflector(reflector, stop);
  });
  const SocketHandle client = BindUdpSocket(0, Loopback);
  ASSERT_NE(NoSocket, client);
  const EndpointAddress target{ReflectorListeningPort(reflector, 0), Loopback};

  EXPECT_EQ(8, SendBatch(client, target, 2));  // warm-up
  armed = true;
  EXPECT_EQ(800, SendBatch(client, target, 200));
  armed = false;

  stop = true;
  server.join();
  CloseSocket(client);
  CloseReflector(reflector);
  std::fclose(log);
  EXPECT_EQ(0, allocations.load());
}

}  // namespace
}  // namespace natprobe
