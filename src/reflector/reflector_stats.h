// The reflector's statistics: what each worker answered and dropped, by wire
// format, address family and reason. Each worker counts into its own record with
// no lock; a reporter on another thread takes snapshots, merges them and formats
// one line of text or JSON.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/ip_endpoint.h"
#include "reflector/log_line.h"
#include "reflector/rendezvous_table.h"

namespace natprobe {

enum class StatsFormat { Classic, Extended, Modern };
inline constexpr int StatsFormatCount = 3;

enum class StatsFamily { V4, V6 };
inline constexpr int StatsFamilyCount = 2;

// Why a datagram got no answer.
enum class DropReason {
  Malformed,     // did not decode in the format its first bytes name
  NotRequest,    // decoded, but is not a binding request
  CannotChange,  // asks for a change this server cannot make
  BadSource,     // the sender's address or port cannot be answered
  RateLimited,   // its source had used up its bucket
  SendFailed,    // the answer was built but the platform did not take it
  Truncated,     // longer than the receive buffer: only its first bytes arrived
};
inline constexpr int DropReasonCount = 7;

// The family a source is counted under: IPv4-mapped IPv6 addresses are IPv4.
StatsFamily StatsFamilyOf(const IpAddress& source);

// The counters as one record of a given cell type: plain numbers in a snapshot,
// single-writer atomics in a worker.
template <class Cell>
struct StatsCells {
  Cell received;          // datagrams read
  Cell receiveErrors;     // receives that failed
  Cell limiterEvictions;  // the worker's RateLimiter::ActiveEvictions
  Cell answered[StatsFormatCount][StatsFamilyCount];
  Cell dropped[StatsFormatCount][StatsFamilyCount][DropReasonCount];
  // TCP connections (their messages count above, as datagrams do).
  Cell tcpAccepted;         // taken and served
  Cell tcpRefused;          // closed at once: over the limit in all or per source
  Cell tcpOpen;             // open now
  Cell tcpIdleClosed;       // closed after the idle time-out
  Cell tcpSlowClosed;       // closed with a message begun and not finished in time
  Cell tcpMalformedClosed;  // closed for a message that is not STUN or too large
};

// A snapshot: plain numbers, copied, merged and formatted freely.
using ReflectorStats = StatsCells<std::uint64_t>;

// Adds every counter of from to into: the totals of several workers.
void MergeStats(ReflectorStats& into, const ReflectorStats& from);

std::uint64_t TotalAnswered(const ReflectorStats& stats);
std::uint64_t TotalDropped(const ReflectorStats& stats);

// One counter that only its own worker thread increments and that any thread may
// read. The increment is a plain load and store (no locked instruction), which
// is exact with a single writer; the atomic keeps the reader's view whole.
class StatsCell {
 public:
  void Add(std::uint64_t count = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
  }
  void Set(std::uint64_t value) { value_.store(value, std::memory_order_relaxed); }
  std::uint64_t Load() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A worker's own counters, on cache lines of their own so that workers never
// slow each other down. Counted by its worker only; Snapshot from any thread.
class alignas(64) WorkerStats {
 public:
  void CountReceived() { cells_.received.Add(); }
  void CountReceiveError() { cells_.receiveErrors.Add(); }
  void CountAnswered(StatsFormat format, const IpAddress& source) {
    cells_.answered[static_cast<int>(format)][static_cast<int>(StatsFamilyOf(source))].Add();
  }
  void CountDropped(StatsFormat format, const IpAddress& source, DropReason reason) {
    cells_
        .dropped[static_cast<int>(format)][static_cast<int>(StatsFamilyOf(source))]
                [static_cast<int>(reason)]
        .Add();
  }
  void SetLimiterEvictions(std::uint64_t evictions) { cells_.limiterEvictions.Set(evictions); }
  StatsCell& TcpAccepted() { return cells_.tcpAccepted; }
  StatsCell& TcpRefused() { return cells_.tcpRefused; }
  StatsCell& TcpOpen() { return cells_.tcpOpen; }
  StatsCell& TcpIdleClosed() { return cells_.tcpIdleClosed; }
  StatsCell& TcpSlowClosed() { return cells_.tcpSlowClosed; }
  StatsCell& TcpMalformedClosed() { return cells_.tcpMalformedClosed; }

  // Each counter is read whole; counters taken while the worker runs may be
  // a few datagrams apart from each other.
  ReflectorStats Snapshot() const;

 private:
  StatsCells<StatsCell> cells_;
};

// Where a report stands in time: how long the reflector has served, and the
// totals of the report before this one with the time since it, from which the
// line gives the rates of that period (the whole uptime for the first line).
struct StatsPeriod {
  std::uint64_t uptimeMilliseconds = 0;
  std::uint64_t periodMilliseconds = 0;  // since the previous report (0: no rates)
  ReflectorStats previous{};             // the totals then (zeros before the first)
};

// The statistics as one log line (time passed in, as for FormatLogLine).
// Text: "<time> stats: received N, answered N (classic N, extended N, modern N;
// ipv4 N, ipv6 N), dropped N (classic ...; ipv4 ...; rate-limited N, malformed N,
// not-request N, cannot-change N, bad-source N, send-failed N, truncated N),
// receive errors N, limiter evictions N; tcp accepted N, refused N, open N,
// idle-closed N, slow-closed N, malformed-closed N; uptime N s; last N s: received R/s,
// answered R/s, dropped R/s". JSON: {"time", "level": "info", "event": "stats",
// "received", "answered": {"total", "classic", "extended", "modern", "ipv4",
// "ipv6"}, "dropped": {the same, then "rateLimited", "malformed", "notRequest",
// "cannotChange", "badSource", "sendFailed", "truncated"}, "receiveErrors",
// "limiterEvictions", "tcp": {"accepted", "refused", "open", "idleClosed",
// "slowClosed", "malformedClosed"}, "uptimeSeconds", "periodSeconds", "rates": {"received",
// "answered", "dropped"}}. Counters are totals since the start; seconds are
// whole (rounded down), rates per second with one decimal. With rendezvous
// (the table's counters, when the method is on) the tcp part is followed by
// "; rendezvous opened N, answered N, slot-taken N, quota N, full N, dropped N"
// (JSON: "rendezvous": {"opened", "answered", "slotTaken", "quota", "full",
// "dropped"}); without, the line is as above. Returns the length, newline
// included.
std::size_t FormatStatsLine(LogFormat format, std::int64_t unixMilliseconds,
                            const ReflectorStats& stats, const StatsPeriod& period,
                            char (&line)[LogLineSize],
                            const RendezvousCounters* rendezvous = nullptr);

}  // namespace natprobe
