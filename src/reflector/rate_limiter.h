// The reflector's per-source rate limit: a token bucket per IPv4 address and per
// IPv6 /64, kept in a table of fixed size that is allocated once. Any answer goes
// to whatever source a request claims, so a spoofed flood would turn the reflector
// into an amplifier aimed at that source; the bucket caps what one victim (one
// address, or one /64, which a single host usually owns whole) can be sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/ip_endpoint.h"

namespace natprobe {

// The default: 50 requests a second per source, in bursts of up to 100. One NAT
// probe sends at most 10 requests a second (each is followed by a 100 ms pause)
// and at most 46 in all, so five hosts behind one public address can probe at
// the same time without losing a request.
// Toward one victim the limit lets through 50 answers a second, a few kB/s:
// nothing worth spoofing requests for.
inline constexpr std::uint32_t DefaultRateLimitPerSecond = 50;
inline constexpr std::uint32_t DefaultRateLimitBurst = 100;

// 65536 slots of 16 bytes: 1 MiB. A bucket that has been left alone for
// burst / rate seconds (2 s by default) is full again and can be forgotten
// without loss, so the table keeps up with about 30,000 new sources a second
// before it forgets a bucket that is still in use.
inline constexpr std::uint32_t DefaultRateLimiterSlots = 65536;
inline constexpr std::uint32_t MaxRateLimiterSlots = 1u << 24;      // 256 MiB
inline constexpr std::uint32_t MaxRateLimitPerSecond = 1000000000;  // one token a nanosecond

struct RateLimitConfig {
  std::uint32_t ratePerSecond = DefaultRateLimitPerSecond;  // 0: no limit at all
  std::uint32_t burst = DefaultRateLimitBurst;              // at least 1 when limited
  // Rounded up to a power of two, at least one set of four.
  std::uint32_t slotCount = DefaultRateLimiterSlots;
};

// Reads the text of --rate-limit: "off", "RATE" (the burst is then twice the
// rate) or "RATE:BURST", decimal, RATE 1..MaxRateLimitPerSecond, BURST 1..2^31.
// Sets only the rate and the burst of config; false on anything else.
bool ParseRateLimit(const char* text, RateLimitConfig& config);

// The secret of the table's keyed hash. Draw it from a secure random source at
// start: an attacker who cannot compute where a source lands cannot aim a crowd
// of sources at the slots of one victim to push it out of the table.
struct RateLimiterKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

// Draws a key from the operating system's secure random source. False when that
// source failed: then start no limiter with a guessable key, refuse to run.
bool DrawRateLimiterKey(RateLimiterKey& key);

// The clock Allow() expects: monotonic nanoseconds (std::chrono::steady_clock).
std::uint64_t MonotonicNanosecondsNow();

// SipHash-2-4 of length bytes (the hash the table is keyed with).
std::uint64_t SipHash24(const std::uint8_t* bytes, std::size_t length, RateLimiterKey key);

// One table for every worker thread, so that the limit holds per source however
// the kernel spreads a source's ports over the workers (SO_REUSEPORT hashes the
// source address and port: one address sending from many ports would otherwise
// reach every worker's bucket). Allow() may be called from any number of threads
// at once: each bucket is one atomic word that a check moves forward with a
// compare-and-swap, so two checks of one source never spend the same token.
// Allow() touches one cache line of the table and neither allocates, locks nor
// makes a system call.
class RateLimiter {
 public:
  // Slots are grouped in sets of this many; a source may live only in the set
  // its hash names, and one set fills exactly one 64-byte cache line.
  static constexpr std::uint32_t SetSize = 4;

  // Allocates the whole table (unless the limit is off). The config must have
  // passed ParseRateLimit's bounds; anything larger is clamped to them.
  RateLimiter(const RateLimitConfig& config, RateLimiterKey key);

  // True when a datagram from source at nowNs (monotonic nanoseconds, below
  // 2^62; the caller's clock) may be answered: its bucket had a token, which
  // is now spent. A source not in the table gets a full bucket in a slot of its
  // set: an empty one, or else the one whose bucket is the closest to full (the
  // stalest), so that a source which keeps sending is the last to be forgotten.
  // IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) count as their IPv4 address.
  // Always true when the limit is off. Threads calling it at once may pass
  // clocks a little apart (each worker reads its own): a bucket never moves
  // back. Where two threads meet a source that is not in the table at the same
  // instant, or a check races the takeover of its slot, a token or two may go
  // to the wrong bucket; the table is never left inconsistent.
  bool Allow(const IpAddress& source, std::uint64_t nowNs);

  // The same, counting an eviction of a bucket that was not yet full into the
  // caller's own evictions rather than into ActiveEvictions(): each worker
  // keeps its count on a cache line of its own, since one counter written by
  // every worker would cost more than the check.
  bool Allow(const IpAddress& source, std::uint64_t nowNs, std::uint64_t& evictions);

  bool Enabled() const { return sets_ != nullptr; }
  std::uint32_t SlotCount() const { return setCount_ * SetSize; }
  std::size_t TableBytes() const;       // the table's memory, fixed at construction
  std::uint32_t OccupiedSlots() const;  // a scan of the table: for tests and reports
  // Slots taken over while their bucket was not yet full, by the Allow that
  // counts here: each such eviction forgets a debt, so a steady count says the
  // table is too small for the traffic.
  std::uint64_t ActiveEvictions() const { return activeEvictions_.load(std::memory_order_relaxed); }

 private:
  // The stamp is the slot's state and its claim: a check spends a token, and a
  // new source takes the slot over, by replacing the stamp it read; only the
  // thread that took a slot over writes its key.
  struct Slot {
    std::atomic<std::uint64_t> key;  // the IPv4 address, or the IPv6 /64 prefix
    // (fullAtNs << 1) | 1 for IPv6: when the bucket will be full again. 0: empty.
    std::atomic<std::uint64_t> stamp;
  };
  static_assert(sizeof(Slot) == 16, "four slots to a cache line");
  struct alignas(64) Set {
    Slot slots[SetSize];
  };

  bool Check(const IpAddress& source, std::uint64_t nowNs, bool& evicted);

  std::unique_ptr<Set[]> sets_;
  std::uint32_t setCount_ = 0;
  std::uint64_t intervalNs_ = 0;   // the time that earns one token
  std::uint64_t toleranceNs_ = 0;  // (burst - 1) intervals: how far the debt may run
  RateLimiterKey key_;
  std::atomic<std::uint64_t> activeEvictions_{0};
};

}  // namespace natprobe
