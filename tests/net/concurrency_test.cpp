// Several host threads entering the library at once, in a process where nothing
// has started the socket layer or seeded the generator yet: the once-only flags
// and the generator must hold up (ThreadSanitizer checks the races), and every
// thread must still get valid results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "natprobe.h"
#include "net/endpoint.h"
#include "net/resolver.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

TEST(Concurrency, FirstCallsFromManyThreadsAtOnce) {
  constexpr int Threads = 8;
  constexpr int Rounds = 200;
  std::atomic<int> waiting{Threads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&] {
      // Start together, so that the first EnsureSocketLayer and SeedOnce overlap.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      EnsureSocketLayer();
      for (int i = 0; i < Rounds; ++i) {
        const int port = StunRandomPort();
        if (port < 16384 || port > 32767) failures.fetch_add(1);
        EndpointAddress server{};
        if (ResolveServerSpec("127.0.0.1:3478", 4000, server) != 1 ||
            !(server == EndpointAddress{3478, 0x7F000001}))
          failures.fetch_add(1);
        char text[DottedAddressSize];
        FormatDottedAddress(0xC0A80001u + static_cast<std::uint32_t>(i % 200), text);
        if (std::strncmp(text, "192.168.", 8) != 0) failures.fetch_add(1);
      }
      // getaddrinfo from every thread at once (localhost only: /etc/hosts).
      EndpointAddress local{};
      if (ResolveServerSpec("localhost", 4000, local) != 1 || local.address != 0x7F000001)
        failures.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace natprobe
