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

#include "message/codec.h"
#include "message/message.h"
#include "net/socket_layer.h"
#include "reflector.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void* __libc_memalign(std::size_t, std::size_t);
extern "C" void __libc_free(void*);

namespace {
thread_local bool onReflectorThread = false;
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
void Count() {
  if (onReflectorThread && armed.load(std::memory_order_relaxed)) ++allocations;
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  Count();
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}
void free(void* pointer) { __libc_free(pointer); }
}

void* operator new(std::size_t size) {
  Count();
  if (void* p = __libc_malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }

namespace natprobe {
namespace {

constexpr std::uint32_t Loopback = 0x7F000001;

// Sends a mixed batch (answered requests in both formats, a change, garbage) and
// waits for the answers; returns how many came back.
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
  int answers = 0;
  for (int i = 0; i < rounds; ++i) {
    SendToDestination(client, classicBytes, classicLength, server);
    SendToDestination(client, extendedBytes, extendedLength, server);
    SendToDestination(client, garbage, sizeof garbage, server);
    for (int expected = 0; expected < 2; ++expected) {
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

  EXPECT_EQ(4, SendBatch(client, target, 2));  // warm-up
  armed = true;
  EXPECT_EQ(400, SendBatch(client, target, 200));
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
