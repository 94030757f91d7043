// The per-source rate limiter, on injected time: a flood is cut to the bucket
// while other sources are served, buckets refill with time, IPv6 sources are
// grouped by /64, a crowd of distinct sources stays within the table, and
// threads sharing the table spend each token once.
#include "reflector/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <thread>
#include <vector>

#include "net/ip_endpoint.h"

namespace natprobe {
namespace {

constexpr std::uint64_t Second = 1000000000;
constexpr RateLimiterKey TestKey{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};

IpAddress V6(std::initializer_list<std::uint8_t> bytes) {
  IpAddress address{IpFamily::V6, {}};
  int i = 0;
  for (std::uint8_t b : bytes) address.bytes[i++] = b;
  return address;
}

// 2001:db8:<a>:<b>::<host>, one /64 per (a, b).
IpAddress Documentation6(std::uint8_t a, std::uint8_t b, std::uint8_t host) {
  return V6({0x20, 0x01, 0x0D, 0xB8, 0, a, 0, b, 0, 0, 0, 0, 0, 0, 0, host});
}

RateLimitConfig Config(std::uint32_t rate, std::uint32_t burst, std::uint32_t slots) {
  RateLimitConfig config;
  config.ratePerSecond = rate;
  config.burst = burst;
  config.slotCount = slots;
  return config;
}

// How many of count datagrams from source at time now the limiter lets through.
int AllowedOf(RateLimiter& limiter, const IpAddress& source, std::uint64_t now, int count) {
  int allowed = 0;
  for (int i = 0; i < count; ++i) allowed += limiter.Allow(source, now) ? 1 : 0;
  return allowed;
}

TEST(RateLimiterTest, FloodFromOneSourceIsCutToTheBurstWhileOthersAreServed) {
  RateLimiter limiter(Config(10, 20, 1024), TestKey);
  const IpAddress flooder = MakeIpv4Address(0xC0000201);  // 192.0.2.1
  const IpAddress neighbour = MakeIpv4Address(0xC0000202);
  EXPECT_EQ(20, AllowedOf(limiter, flooder, Second, 10000));
  EXPECT_EQ(20, AllowedOf(limiter, neighbour, Second, 25));
  EXPECT_FALSE(limiter.Allow(flooder, Second));
  // The same flood as IPv6 is one source per /64.
  EXPECT_EQ(20, AllowedOf(limiter, Documentation6(1, 1, 1), Second, 10000));
  EXPECT_EQ(20, AllowedOf(limiter, Documentation6(1, 2, 1), Second, 10000));
}

TEST(RateLimiterTest, BucketRefillsAtTheRateUpToTheBurst) {
  RateLimiter limiter(Config(10, 20, 1024), TestKey);  // a token every 100 ms
  const IpAddress source = MakeIpv4Address(0xC0000201);
  const std::uint64_t start = 5 * Second;
  EXPECT_EQ(20, AllowedOf(limiter, source, start, 100));
  EXPECT_EQ(0, AllowedOf(limiter, source, start + Second / 10 - 1, 100));
  EXPECT_EQ(1, AllowedOf(limiter, source, start + Second / 10, 100));
  EXPECT_EQ(5, AllowedOf(limiter, source, start + Second / 10 * 6, 100));
  // Left alone for a long time, the bucket holds the burst and no more.
  EXPECT_EQ(20, AllowedOf(limiter, source, start + 3600 * Second, 100));
  // A steady sender at the rate is never dropped: one a tick for 1000 ticks.
  const std::uint64_t steady = start + 7200 * Second;
  int allowed = 0;
  for (int tick = 0; tick < 1000; ++tick) {
    allowed += limiter.Allow(source, steady + static_cast<std::uint64_t>(tick) * Second / 10);
  }
  EXPECT_EQ(1000, allowed);
}

TEST(RateLimiterTest, SourcesAreGroupedByIpv4AddressAndIpv6Prefix) {
  struct GroupCase {
    const char* name;
    IpAddress first;
    IpAddress second;
    bool shareABucket;
  };
  const GroupCase cases[] = {
      {"two hosts in one /64", Documentation6(1, 1, 1), Documentation6(1, 1, 2), true},
      {"the last bit of the /64 differs", V6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0}),
       V6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 1}), false},
      {"the first bit differs", V6({0x20, 0x01, 0x0D, 0xB8}), V6({0xA0, 0x01, 0x0D, 0xB8}), false},
      {"neighbouring IPv4 addresses", MakeIpv4Address(0xC0000201), MakeIpv4Address(0xC0000200),
       false},
      {"IPv4-mapped IPv6 is its IPv4 address", MakeIpv4Address(0xC0000201),
       V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}), true},
      {"IPv4 against the /64 that holds its bits", MakeIpv4Address(0xC0000201),
       V6({0, 0, 0, 0, 192, 0, 2, 1}), false},
      {"IPv4 against the /64 spelt with its bits first", MakeIpv4Address(0xC0000201),
       V6({192, 0, 2, 1}), false},
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimiter limiter(Config(1, 5, 1024), TestKey);
    EXPECT_EQ(5, AllowedOf(limiter, c.first, Second, 5));
    EXPECT_EQ(c.shareABucket ? 0 : 5, AllowedOf(limiter, c.second, Second, 5));
  }
}

TEST(RateLimiterTest, CrowdOfDistinctSourcesStaysInTheTableAndTheLimitHolds) {
  RateLimiter limiter(Config(10, 20, 4096), TestKey);
  ASSERT_EQ(4096u, limiter.SlotCount());
  const std::size_t bytes = limiter.TableBytes();
  EXPECT_EQ(4096u * 16, bytes);

  // A spoofed crowd 50 times the table's size, each source new, interleaved with
  // one victim's flood; every new source is served (it has a full bucket).
  const IpAddress victim = MakeIpv4Address(0xCB007101);  // 203.0.113.1
  std::uint64_t now = Second;
  int crowdServed = 0;
  int victimServed = 0;
  const int crowd = 50 * 4096;
  for (int i = 0; i < crowd; ++i) {
    now += 1000;  // 1 µs a datagram pair: the whole run lasts 0.2 s
    crowdServed += limiter.Allow(MakeIpv4Address(0x0A000000u + static_cast<std::uint32_t>(i)), now);
    victimServed += limiter.Allow(victim, now);
  }
  EXPECT_EQ(crowd, crowdServed);
  EXPECT_LE(limiter.OccupiedSlots(), limiter.SlotCount());
  EXPECT_EQ(bytes, limiter.TableBytes());
  // The victim keeps the one slot that is in debt, so its flood stays at the
  // burst plus what 0.2 s earns (2 tokens).
  EXPECT_LE(victimServed, 22);
  EXPECT_GE(victimServed, 20);
  // Once a crowd has filled the table, a new source and the victim still get
  // what they are due.
  now += Second;
  EXPECT_EQ(20, AllowedOf(limiter, MakeIpv4Address(0xC6336401), now, 100));
  EXPECT_LE(AllowedOf(limiter, victim, now, 100), 12);
}

TEST(RateLimiterTest, EvictionTakesTheBucketClosestToFull) {
  // One set of four slots: every source competes for it.
  RateLimiter limiter(Config(10, 20, 4), TestKey);
  ASSERT_EQ(4u, limiter.SlotCount());
  const IpAddress flooder = MakeIpv4Address(0xC0000201);
  EXPECT_EQ(20, AllowedOf(limiter, flooder, Second, 30));  // 2 s of debt
  for (std::uint32_t i = 1; i <= 3; ++i) {
    EXPECT_TRUE(limiter.Allow(MakeIpv4Address(0x0A000000u + i), Second));
  }
  EXPECT_EQ(4u, limiter.OccupiedSlots());
  // Newcomers replace each other (each is 100 ms from full) and never the
  // flooder, whose bucket is the furthest from full.
  for (std::uint32_t i = 4; i < 1000; ++i) {
    EXPECT_TRUE(limiter.Allow(MakeIpv4Address(0x0A000000u + i), Second));
  }
  EXPECT_FALSE(limiter.Allow(flooder, Second));
  // Much later every bucket is full again: taking a slot then forgets nothing.
  const std::uint64_t evictionsBefore = limiter.ActiveEvictions();
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(limiter.Allow(MakeIpv4Address(0x0B000000u + i), 100 * Second));
  }
  EXPECT_EQ(evictionsBefore, limiter.ActiveEvictions());
  EXPECT_EQ(4u, limiter.OccupiedSlots());
}

// The workers share one table: threads checking one source at the same time
// never spend a token twice (ThreadSanitizer watches the table too), and a
// crowd of sources taking slots over beside them leaves it consistent.
TEST(RateLimiterTest, ThreadsSharingTheTableSpendEachTokenOnce) {
  constexpr int Threads = 8;
  constexpr int ChecksPerThread = 2000;
  constexpr std::uint32_t Burst = 500;
  RateLimiter limiter(Config(1, Burst, 64), TestKey);
  const IpAddress flooder = MakeIpv4Address(0xC0000201);
  // Meet the source first: the race to take a slot for a new source is allowed
  // its token or two, the spending of a known bucket is not. Two tokens put its
  // bucket behind any stranger's new one, so no stranger takes its slot over.
  ASSERT_TRUE(limiter.Allow(flooder, Second));
  ASSERT_TRUE(limiter.Allow(flooder, Second));
  std::atomic<int> allowed{2};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < Threads) {
      }
      int mine = 0;
      for (int i = 0; i < ChecksPerThread; ++i) {
        mine += limiter.Allow(flooder, Second) ? 1 : 0;
        // Strangers churning the small table's other slots meanwhile.
        if (t % 2 == 1)
          limiter.Allow(MakeIpv4Address(0x0A000000u + static_cast<std::uint32_t>(i)), Second);
      }
      allowed.fetch_add(mine);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The flooder's slot is the one most in debt of its set, so the strangers
  // never take it over: exactly the burst, however the checks interleave.
  EXPECT_EQ(static_cast<int>(Burst), allowed.load());
  EXPECT_LE(limiter.OccupiedSlots(), limiter.SlotCount());
}

TEST(RateLimiterTest, KeyDecidesWhereSourcesLand) {
  // A source's set is taken from the low bits of its keyed hash. Under another
  // key about half of the sources move to the other of two sets, so which
  // sources share a set cannot be known without the key.
  int differ = 0;
  for (std::uint32_t i = 0; i < 64; ++i) {
    std::uint8_t bytes[4] = {10, 0, 0, static_cast<std::uint8_t>(i)};
    const std::uint64_t a = SipHash24(bytes, sizeof bytes, RateLimiterKey{1, 2});
    const std::uint64_t b = SipHash24(bytes, sizeof bytes, RateLimiterKey{1, 3});
    differ += (a & 1) != (b & 1) ? 1 : 0;
  }
  EXPECT_GT(differ, 10);
  EXPECT_LT(differ, 54);
}

TEST(RateLimiterTest, KeysAreDrawnAfreshAndTheClockMovesOn) {
  RateLimiterKey first{0, 0};
  RateLimiterKey second{0, 0};
  ASSERT_TRUE(DrawRateLimiterKey(first));
  ASSERT_TRUE(DrawRateLimiterKey(second));
  EXPECT_FALSE(first.k0 == second.k0 && first.k1 == second.k1);
  const std::uint64_t before = MonotonicNanosecondsNow();
  EXPECT_GE(MonotonicNanosecondsNow(), before);
  EXPECT_LT(before, std::uint64_t{1} << 62);  // Allow()'s bound on the clock
}

TEST(RateLimiterTest, SipHashMatchesTheReferenceVectors) {
  // The reference implementation's vectors: key 00..0f, message 00..(n-1).
  const RateLimiterKey key{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  std::uint8_t message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<std::uint8_t>(i);
  struct Vector {
    std::size_t length;
    std::uint64_t hash;
  };
  const Vector vectors[] = {{0, 0x726FDB47DD0E0E31ull},  {1, 0x74F839C593DC67FDull},
                            {7, 0xAB0200F58B01D137ull},  {8, 0x93F5F5799A932462ull},
                            {15, 0xA129CA6149BE45E5ull}, {63, 0x958A324CEB064572ull}};
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.length);
    EXPECT_EQ(v.hash, SipHash24(message, v.length, key));
  }
}

TEST(RateLimiterTest, OffAllowsEverythingAndHoldsNoTable) {
  RateLimitConfig config;
  ASSERT_TRUE(ParseRateLimit("off", config));
  RateLimiter limiter(config, TestKey);
  EXPECT_FALSE(limiter.Enabled());
  EXPECT_EQ(0u, limiter.TableBytes());
  EXPECT_EQ(100000, AllowedOf(limiter, MakeIpv4Address(0xC0000201), Second, 100000));
}

TEST(RateLimiterTest, DefaultIsOnAndLetsFiveProbesBehindOneAddressThrough) {
  RateLimiter limiter(RateLimitConfig{}, TestKey);
  EXPECT_TRUE(limiter.Enabled());
  // The most a probe sends: 46 requests, one per 100 ms; five at once from one
  // public address lose nothing; eight do lose some.
  const IpAddress client = MakeIpv4Address(0xCB007182);
  int allowed = 0;
  for (int i = 0; i < 46; ++i) {
    const std::uint64_t now = Second + static_cast<std::uint64_t>(i) * Second / 10;
    allowed += AllowedOf(limiter, client, now, 5);
  }
  EXPECT_EQ(5 * 46, allowed);
  RateLimiter crowded(RateLimitConfig{}, TestKey);
  allowed = 0;
  for (int i = 0; i < 46; ++i) {
    const std::uint64_t now = Second + static_cast<std::uint64_t>(i) * Second / 10;
    allowed += AllowedOf(crowded, client, now, 8);
  }
  EXPECT_LT(allowed, 8 * 46);
}

TEST(RateLimiterTest, ParsesTheOptionText) {
  struct ParseCase {
    const char* text;
    bool accepted;
    std::uint32_t rate;
    std::uint32_t burst;
  };
  const ParseCase cases[] = {
      {"off", true, 0, 7},
      {"50", true, 50, 100},
      {"50:10", true, 50, 10},
      {"1:1", true, 1, 1},
      {"1000000000", true, 1000000000, 2000000000},
      {"1000000000:2147483648", true, 1000000000, 2147483648u},
      {"0", false, 9, 7},
      {"1000000001", false, 9, 7},
      {"50:0", false, 9, 7},
      {"50:2147483649", false, 9, 7},
      {"", false, 9, 7},
      {"50:", false, 9, 7},
      {":50", false, 9, 7},
      {"-5", false, 9, 7},
      {"5x", false, 9, 7},
      {"5:6:7", false, 9, 7},
      {"99999999999999999999999", false, 9, 7},
      {"Off", false, 9, 7},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    RateLimitConfig config = Config(9, 7, 64);
    EXPECT_EQ(c.accepted, ParseRateLimit(c.text, config));
    EXPECT_EQ(c.rate, config.ratePerSecond);
    EXPECT_EQ(c.burst, config.burst);
    EXPECT_EQ(64u, config.slotCount);
  }
}

TEST(RateLimiterTest, SlotCountIsRoundedUpToWholeSets) {
  struct SizeCase {
    std::uint32_t asked;
    std::uint32_t slots;
  };
  const SizeCase cases[] = {{0, 4}, {1, 4}, {4, 4}, {5, 8}, {4097, 8192}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.asked);
    RateLimiter limiter(Config(10, 20, c.asked), TestKey);
    EXPECT_EQ(c.slots, limiter.SlotCount());
    EXPECT_EQ(std::size_t{c.slots} * 16, limiter.TableBytes());
  }
}

}  // namespace
}  // namespace natprobe
