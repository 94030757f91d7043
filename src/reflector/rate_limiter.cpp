#include "reflector/rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/socket_layer.h"

namespace natprobe {
namespace {

constexpr std::uint64_t NanosecondsPerSecond = 1000000000;
constexpr std::uint32_t MaxRateLimitBurst = 1u << 31;

// ::ffff:0:0/96, the prefix of an IPv4 address seen through an IPv6 socket.
constexpr std::uint8_t Ipv4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

struct SourceKey {
  std::uint64_t value;  // the IPv4 address, or the first 8 bytes of the IPv6 address
  std::uint64_t isV6;   // 1 for an IPv6 /64
};

std::uint64_t LoadBigEndian64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | bytes[i];
  return value;
}

// An address without a family has nowhere to be answered; all of them share the
// bucket of 0.0.0.0, which no real source has.
SourceKey KeyOf(const IpAddress& source) {
  if (source.family == IpFamily::V6 &&
      std::memcmp(source.bytes, Ipv4MappedPrefix, sizeof Ipv4MappedPrefix) != 0) {
    return SourceKey{LoadBigEndian64(source.bytes), 1};
  }
  if (source.family == IpFamily::V6) {
    return SourceKey{static_cast<std::uint64_t>(source.bytes[12]) << 24 |
                         static_cast<std::uint64_t>(source.bytes[13]) << 16 |
                         static_cast<std::uint64_t>(source.bytes[14]) << 8 | source.bytes[15],
                     0};
  }
  return SourceKey{Ipv4HostOrder(source), 0};
}

std::uint64_t RotateLeft(std::uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void Round() {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  }
  void Compress(std::uint64_t word) {
    v3 ^= word;
    Round();
    Round();
    v0 ^= word;
  }
};

std::uint64_t LoadLittleEndian64(const std::uint8_t* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

bool ParseDecimal(const char* begin, const char* end, std::uint64_t max, std::uint64_t& value) {
  if (begin == end) return false;
  value = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > max) return false;
  }
  return true;
}

}  // namespace

std::uint64_t SipHash24(const std::uint8_t* bytes, std::size_t length, RateLimiterKey key) {
  SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
             key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const std::size_t whole = length - length % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.Compress(LoadLittleEndian64(bytes + i, 8));
  s.Compress(static_cast<std::uint64_t>(length & 0xFF) << 56 |
             LoadLittleEndian64(bytes + whole, length % 8));
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool DrawRateLimiterKey(RateLimiterKey& key) {
  std::uint64_t words[2] = {0, 0};
  if (!FillSecureRandom(words, sizeof words)) return false;
  key = RateLimiterKey{words[0], words[1]};
  return true;
}

std::uint64_t MonotonicNanosecondsNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool ParseRateLimit(const char* text, RateLimitConfig& config) {
  if (text == nullptr) return false;
  if (std::strcmp(text, "off") == 0) {
    config.ratePerSecond = 0;
    return true;
  }
  const char* end = text + std::strlen(text);
  const char* colon = std::strchr(text, ':');
  std::uint64_t rate = 0;
  if (!ParseDecimal(text, colon != nullptr ? colon : end, MaxRateLimitPerSecond, rate) ||
      rate == 0) {
    return false;
  }
  std::uint64_t burst = 2 * rate;
  if (colon != nullptr && (!ParseDecimal(colon + 1, end, MaxRateLimitBurst, burst) || burst == 0)) {
    return false;
  }
  config.ratePerSecond = static_cast<std::uint32_t>(rate);
  config.burst = static_cast<std::uint32_t>(burst);
  return true;
}

RateLimiter::RateLimiter(const RateLimitConfig& config, RateLimiterKey key) : key_(key) {
  if (config.ratePerSecond == 0) return;
  const std::uint64_t rate = std::min(config.ratePerSecond, MaxRateLimitPerSecond);
  const std::uint64_t burst = std::clamp<std::uint64_t>(config.burst, 1, MaxRateLimitBurst);
  intervalNs_ = NanosecondsPerSecond / rate;
  toleranceNs_ = (burst - 1) * intervalNs_;
  const std::uint32_t wanted = std::clamp(config.slotCount, SetSize, MaxRateLimiterSlots);
  setCount_ = 1;
  while (setCount_ * SetSize < wanted) setCount_ *= 2;
  // Value-initialised: every slot starts empty (stamp 0). The only allocation
  // the limiter ever makes.
  sets_ = std::make_unique<Set[]>(setCount_);
}

std::size_t RateLimiter::TableBytes() const {
  return Enabled() ? static_cast<std::size_t>(setCount_) * sizeof(Set) : 0;
}

std::uint32_t RateLimiter::OccupiedSlots() const {
  std::uint32_t occupied = 0;
  for (std::uint32_t i = 0; i < setCount_; ++i) {
    for (const Slot& slot : sets_[i].slots) {
      occupied += slot.stamp.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    }
  }
  return occupied;
}

// The bucket is kept as the one instant at which it will be full again
// (fullAt): at time now it holds burst - (fullAt - now) / interval tokens, or is
// full when fullAt is past. Spending a token moves fullAt one interval later;
// the bucket is empty when fullAt - now exceeds (burst - 1) intervals. This is
// the token bucket in integers, with no division per datagram, and fullAt is
// also the eviction order: the smallest fullAt is the bucket closest to full.
//
// Workers share the table, so each step is a compare-and-swap on the slot's
// stamp: a check that loses the race to another reads the new stamp and decides
// again. Every atomic is relaxed: each word is consistent on its own, and no
// other memory is published through them.
bool RateLimiter::Allow(const IpAddress& source, std::uint64_t nowNs) {
  bool evicted = false;
  const bool allowed = Check(source, nowNs, evicted);
  if (evicted) activeEvictions_.fetch_add(1, std::memory_order_relaxed);
  return allowed;
}

bool RateLimiter::Allow(const IpAddress& source, std::uint64_t nowNs, std::uint64_t& evictions) {
  bool evicted = false;
  const bool allowed = Check(source, nowNs, evicted);
  if (evicted) ++evictions;
  return allowed;
}

bool RateLimiter::Check(const IpAddress& source, std::uint64_t nowNs, bool& evicted) {
  if (!Enabled()) return true;
  const SourceKey key = KeyOf(source);
  std::uint8_t hashed[9];
  for (int i = 0; i < 8; ++i) hashed[i] = static_cast<std::uint8_t>(key.value >> (8 * i));
  hashed[8] = static_cast<std::uint8_t>(key.isV6);
  Set& set = sets_[SipHash24(hashed, sizeof hashed, key_) & (setCount_ - 1)];

  // A lost race sends the check round again; after a few it lets the datagram
  // through rather than spin while other threads churn the set.
  constexpr int Attempts = 4;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    Slot* stalest = nullptr;
    std::uint64_t stalestStamp = 0;
    bool lost = false;
    for (Slot& slot : set.slots) {
      std::uint64_t stamp = slot.stamp.load(std::memory_order_relaxed);
      if (stamp != 0 && (stamp & 1) == key.isV6 &&
          slot.key.load(std::memory_order_relaxed) == key.value) {
        for (;;) {
          const std::uint64_t fullAt = std::max(stamp >> 1, nowNs);
          if (fullAt - nowNs > toleranceNs_) return false;
          const std::uint64_t spent = (fullAt + intervalNs_) << 1 | key.isV6;
          if (slot.stamp.compare_exchange_weak(stamp, spent, std::memory_order_relaxed)) {
            return true;
          }
          // Taken over by another source meanwhile: look for this one again.
          if (stamp == 0 || (stamp & 1) != key.isV6) break;
        }
        lost = true;
        break;
      }
      if (stalest == nullptr || stamp >> 1 < stalestStamp >> 1) {
        stalest = &slot;
        stalestStamp = stamp;
      }
    }
    if (lost) continue;
    const std::uint64_t fresh = (nowNs + intervalNs_) << 1 | key.isV6;
    if (stalest->stamp.compare_exchange_strong(stalestStamp, fresh, std::memory_order_relaxed)) {
      stalest->key.store(key.value, std::memory_order_relaxed);
      evicted = stalestStamp >> 1 > nowNs;
      return true;
    }
    // Another thread changed the slot first (perhaps taking it for this very
    // source): look again.
  }
  return true;
}

}  // namespace natprobe
