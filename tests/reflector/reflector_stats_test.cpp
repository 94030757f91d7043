// The statistics: per-worker counting by format, family and reason, merging
// across workers, snapshots taken while a worker counts, and the report line in
// text and JSON.
#include "reflector/reflector_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "net/ip_endpoint.h"

namespace natprobe {
namespace {

constexpr std::int64_t Christmas2026 = 1798070399123;  // 2026-12-23T23:59:59.123Z

const IpAddress V4Source = MakeIpv4Address(0xC0000201);
const IpAddress V6Source{IpFamily::V6,
                         {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const IpAddress MappedSource{IpFamily::V6,
                             {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}};

std::string Report(LogFormat format, const ReflectorStats& stats, const StatsPeriod& period = {}) {
  char line[LogLineSize];
  return std::string(line, FormatStatsLine(format, Christmas2026, stats, period, line));
}

// 10.9 s up, the last line 4 s ago, when 3 datagrams had been read (none answered
// or dropped yet).
StatsPeriod FourSecondPeriod() {
  StatsPeriod period;
  period.uptimeMilliseconds = 10900;
  period.periodMilliseconds = 4000;
  period.previous.received = 3;
  return period;
}

// Two workers' worth of traffic: every format, both families, several reasons.
void CountFirstWorker(WorkerStats& w) {
  for (int i = 0; i < 7; ++i) w.CountReceived();
  w.CountAnswered(StatsFormat::Classic, V4Source);
  w.CountAnswered(StatsFormat::Classic, MappedSource);  // counted as IPv4
  w.CountAnswered(StatsFormat::Modern, V6Source);
  w.CountDropped(StatsFormat::Classic, V4Source, DropReason::RateLimited);
  w.CountDropped(StatsFormat::Extended, V6Source, DropReason::Malformed);
  w.CountDropped(StatsFormat::Modern, V6Source, DropReason::CannotChange);
  w.CountReceiveError();
  w.SetLimiterEvictions(3);
}

void CountSecondWorker(WorkerStats& w) {
  for (int i = 0; i < 6; ++i) w.CountReceived();
  w.CountAnswered(StatsFormat::Extended, V4Source);
  w.CountDropped(StatsFormat::Modern, V6Source, DropReason::Truncated);
  w.CountDropped(StatsFormat::Classic, V4Source, DropReason::RateLimited);
  w.CountDropped(StatsFormat::Classic, V6Source, DropReason::NotRequest);
  w.CountDropped(StatsFormat::Extended, V4Source, DropReason::BadSource);
  w.CountDropped(StatsFormat::Modern, V4Source, DropReason::SendFailed);
  w.SetLimiterEvictions(2);
  // TCP is counted by one worker only.
  w.TcpAccepted().Add(4);
  w.TcpRefused().Add();
  w.TcpOpen().Set(1);
  w.TcpIdleClosed().Add();
  w.TcpSlowClosed().Add();
  w.TcpMalformedClosed().Add();
}

ReflectorStats MergedWorkers() {
  WorkerStats first;
  WorkerStats second;
  CountFirstWorker(first);
  CountSecondWorker(second);
  ReflectorStats merged{};
  MergeStats(merged, first.Snapshot());
  MergeStats(merged, second.Snapshot());
  return merged;
}

TEST(ReflectorStatsTest, WorkersCountByFormatFamilyAndReasonAndMerge) {
  const ReflectorStats s = MergedWorkers();
  EXPECT_EQ(13u, s.received);
  EXPECT_EQ(1u, s.receiveErrors);
  EXPECT_EQ(5u, s.limiterEvictions);
  EXPECT_EQ(4u, TotalAnswered(s));
  EXPECT_EQ(8u, TotalDropped(s));
  EXPECT_EQ(2u, s.answered[0][0]);  // classic, IPv4 (one of them IPv4-mapped)
  EXPECT_EQ(1u, s.answered[1][0]);  // extended, IPv4
  EXPECT_EQ(1u, s.answered[2][1]);  // modern, IPv6
  EXPECT_EQ(2u, s.dropped[0][0][static_cast<int>(DropReason::RateLimited)]);
  EXPECT_EQ(1u, s.dropped[0][1][static_cast<int>(DropReason::NotRequest)]);
  EXPECT_EQ(1u, s.dropped[2][0][static_cast<int>(DropReason::SendFailed)]);
  EXPECT_EQ(1u, s.dropped[2][1][static_cast<int>(DropReason::Truncated)]);
}

TEST(ReflectorStatsTest, ReportLineInText) {
  EXPECT_EQ(
      "2026-12-23T23:59:59.123Z stats: received 13, answered 4 (classic 2, extended 1, modern 1; "
      "ipv4 3, ipv6 1), dropped 8 (classic 3, extended 2, modern 3; ipv4 4, ipv6 4; "
      "rate-limited 2, malformed 1, not-request 1, cannot-change 1, bad-source 1, "
      "send-failed 1, truncated 1), receive errors 1, limiter evictions 5; tcp accepted 4, "
      "refused 1, open 1, idle-closed 1, slow-closed 1, malformed-closed 1; uptime 10 s; "
      "last 4 s: received 2.5/s, answered 1.0/s, dropped 2.0/s\n",
      Report(LogFormat::Text, MergedWorkers(), FourSecondPeriod()));
}

TEST(ReflectorStatsTest, ReportLineInJson) {
  EXPECT_EQ(
      "{\"time\":\"2026-12-23T23:59:59.123Z\",\"level\":\"info\",\"event\":\"stats\","
      "\"received\":13,"
      "\"answered\":{\"total\":4,\"classic\":2,\"extended\":1,\"modern\":1,\"ipv4\":3,\"ipv6\":1},"
      "\"dropped\":{\"total\":8,\"classic\":3,\"extended\":2,\"modern\":3,\"ipv4\":4,\"ipv6\":4,"
      "\"rateLimited\":2,\"malformed\":1,\"notRequest\":1,\"cannotChange\":1,\"badSource\":1,"
      "\"sendFailed\":1,\"truncated\":1},"
      "\"receiveErrors\":1,\"limiterEvictions\":5,"
      "\"tcp\":{\"accepted\":4,\"refused\":1,\"open\":1,\"idleClosed\":1,\"slowClosed\":1,"
      "\"malformedClosed\":1},\"uptimeSeconds\":10,\"periodSeconds\":4,"
      "\"rates\":{\"received\":2.5,\"answered\":1.0,\"dropped\":2.0}}\n",
      Report(LogFormat::Json, MergedWorkers(), FourSecondPeriod()));
}

// With the rendezvous on, its table's counters follow the tcp part; the rest
// of the line is as without.
TEST(ReflectorStatsTest, RendezvousCountersFollowTcpWhenTheMethodIsOn) {
  RendezvousCounters rendezvous;
  rendezvous.opened = 1024;
  rendezvous.answered = 1100;
  rendezvous.refused = 7;
  rendezvous.slotTaken = 1;
  rendezvous.quota = 2;
  rendezvous.full = 4;
  rendezvous.dropped = 300;
  char line[LogLineSize];
  const ReflectorStats stats = MergedWorkers();
  const StatsPeriod period = FourSecondPeriod();
  std::string text(
      line, FormatStatsLine(LogFormat::Text, Christmas2026, stats, period, line, &rendezvous));
  const std::string rendezvousText =
      "; rendezvous opened 1024, answered 1100, slot-taken 1, quota 2, full 4, dropped 300";
  const std::string::size_type at = text.find(rendezvousText);
  ASSERT_NE(std::string::npos, at) << text;
  EXPECT_EQ(text.substr(at - 18, 18), "malformed-closed 1") << text;
  EXPECT_EQ(text.erase(at, rendezvousText.size()), Report(LogFormat::Text, stats, period));

  std::string json(
      line, FormatStatsLine(LogFormat::Json, Christmas2026, stats, period, line, &rendezvous));
  const std::string rendezvousJson =
      "\"rendezvous\":{\"opened\":1024,\"answered\":1100,\"slotTaken\":1,\"quota\":2,"
      "\"full\":4,\"dropped\":300},";
  const std::string::size_type jsonAt = json.find(rendezvousJson);
  ASSERT_NE(std::string::npos, jsonAt) << json;
  EXPECT_EQ(json.substr(jsonAt - 21, 21), "\"malformedClosed\":1},") << json;
  EXPECT_EQ(json.erase(jsonAt, rendezvousJson.size()), Report(LogFormat::Json, stats, period));
}

// The rates of one period, read from the text line: {name, received before,
// received now, period in ms, the rate it shows}.
struct RateCase {
  const char* name;
  std::uint64_t before;
  std::uint64_t now;
  std::uint64_t periodMilliseconds;
  const char* shown;
};

const RateCase RateCases[] = {
    {"one in three seconds", 10, 11, 3000, "0.3"},
    {"a period under a second", 0, 5, 250, "20.0"},
    {"no previous line yet: no period", 0, 7, 0, "0.0"},
    {"a total below the previous one counts as no growth", 9, 4, 1000, "0.0"},
    {"the largest growth in a millisecond", 0, UINT64_MAX, 1, "18446744073709551616000.0"},
};

TEST(ReflectorStatsTest, RatesCoverTheLastPeriodOnly) {
  for (const RateCase& c : RateCases) {
    SCOPED_TRACE(c.name);
    ReflectorStats stats{};
    stats.received = c.now;
    StatsPeriod period;
    period.uptimeMilliseconds = 3600999;
    period.periodMilliseconds = c.periodMilliseconds;
    period.previous.received = c.before;
    const std::string line = Report(LogFormat::Text, stats, period);
    EXPECT_NE(std::string::npos, line.find("; uptime 3600 s; last "));
    EXPECT_NE(std::string::npos, line.find(std::string(" s: received ") + c.shown + "/s,")) << line;
  }
}

TEST(ReflectorStatsTest, TheLargestReportFits) {
  // Every counter at its largest: the line must still be whole, not cut.
  ReflectorStats s{};
  s.received = s.receiveErrors = s.limiterEvictions = UINT64_MAX;
  s.tcpAccepted = s.tcpRefused = s.tcpOpen = s.tcpIdleClosed = s.tcpSlowClosed =
      s.tcpMalformedClosed = UINT64_MAX;
  for (auto& format : s.dropped) {
    for (auto& family : format) {
      for (auto& reason : family) reason = UINT64_MAX / 64;
    }
  }
  for (auto& format : s.answered) {
    for (auto& family : format) family = UINT64_MAX / 8;
  }
  StatsPeriod period;
  period.uptimeMilliseconds = period.periodMilliseconds = 1;
  RendezvousCounters rendezvous;
  rendezvous.opened = rendezvous.answered = rendezvous.slotTaken = rendezvous.quota =
      rendezvous.full = rendezvous.dropped = UINT64_MAX;
  for (LogFormat format : {LogFormat::Text, LogFormat::Json}) {
    char buffer[LogLineSize];
    const std::string line(buffer,
                           FormatStatsLine(format, Christmas2026, s, period, buffer, &rendezvous));
    EXPECT_LT(line.size(), LogLineSize);
    EXPECT_EQ('\n', line.back());
    EXPECT_NE(std::string::npos, line.find("18446744073709551615"));
    EXPECT_NE(std::string::npos, line.find("rendezvous")) << line;
  }
}

TEST(ReflectorStatsTest, SnapshotsWhileAWorkerCountsAreExactAfterward) {
  // The reporter reads while the worker counts (ThreadSanitizer watches this);
  // what it reads never goes backwards, and the last snapshot is exact.
  WorkerStats worker;
  std::atomic<bool> done{false};
  constexpr int Datagrams = 200000;
  std::thread counting([&] {
    for (int i = 0; i < Datagrams; ++i) {
      worker.CountReceived();
      worker.CountAnswered(StatsFormat::Classic, V4Source);
    }
    done.store(true);
  });
  std::uint64_t previous = 0;
  while (!done.load()) {
    const ReflectorStats s = worker.Snapshot();
    EXPECT_GE(s.received, previous);
    previous = s.received;
  }
  counting.join();
  const ReflectorStats last = worker.Snapshot();
  EXPECT_EQ(static_cast<std::uint64_t>(Datagrams), last.received);
  EXPECT_EQ(static_cast<std::uint64_t>(Datagrams), TotalAnswered(last));
}

}  // namespace
}  // namespace natprobe
