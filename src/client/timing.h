// When each engine sends, how long it waits and when it gives up: the classic
// probe, the exports' mapped-address query, the command's binding transaction,
// behaviour discovery, the lifetime test, and the checks the command runs
// before them, each with its reason. The engines read their schedules here and
// keep none of their own. The one number the engines share with the socket
// layer, the pause after every request (PauseMilliseconds, which net/pacing
// also reads), stays with the other fixed numbers in net/defaults.h.
#pragma once

#include <algorithm>
#include <cstdint>

#include "message/message_format.h"
#include "net/defaults.h"

namespace natprobe {

// ---------------------------------------------------------------------------
// The fixed numbers of the classic probe, the exports' query and behaviour
// discovery.

// The probe. A run ends after ProbeCycles waits in a row time out (the count
// restarts once, when test 1 is first answered); each wait but the first of a
// count lasts CycleWaitMicroseconds.
inline constexpr int ProbeCycles = 7;
inline constexpr std::uint32_t CycleWaitMicroseconds = 150000;
inline constexpr std::uint32_t CycleWaitMilliseconds = CycleWaitMicroseconds / 1000;
// The bound on a whole run (nat_probe.h shows why it is this long).
inline constexpr std::uint32_t ProbeDeadlineMilliseconds = 15000;

// The mapped-address query: three requests, each followed by the pause and a
// short sleep, then one wait of 3 s and 1000 us for all of them.
inline constexpr int QueryRequests = 3;
inline constexpr std::uint32_t QuerySleepMilliseconds = 5;
inline constexpr std::uint32_t QueryWaitMicroseconds = 3001000;

// NAT behaviour discovery. The first exchange is retried every
// BehaviorFirstIntervalMicroseconds, at most BehaviorFirstRequests times, and is
// silent BehaviorFirstGraceMicroseconds after its last request (a round trip of
// up to about a second still counts, and blocked UDP is said in 1.1 s). Its 24
// tries outlast even two lossy translators: at 30 % loss each way at both, a
// round trip fails 76 % of the time, and 24 in a row once in 700 runs. Every later test sends up to
// BehaviorRequests requests, spaced by two round trips plus 5 ms (10 ms to 200 ms),
// and is silent three round trips plus 20 ms (30 ms to 500 ms) after its last:
// at 30 % loss each way a round trip fails 51 % of the time, and twelve in a row
// fail once in 3,000 tests. The whole run ends at the budget (the command's
// --timeout) whatever is left.
inline constexpr std::uint32_t BehaviorBudgetMilliseconds = 3000;
inline constexpr std::uint32_t BehaviorFirstIntervalMicroseconds = 25000;
inline constexpr int BehaviorFirstRequests = 24;
inline constexpr std::uint32_t BehaviorFirstGraceMicroseconds = 500000;
inline constexpr int BehaviorRequests = 12;
inline constexpr std::uint32_t BehaviorMinIntervalMicroseconds = 10000;
inline constexpr std::uint32_t BehaviorMaxIntervalMicroseconds = 200000;
inline constexpr std::uint32_t BehaviorMinGraceMicroseconds = 30000;
inline constexpr std::uint32_t BehaviorMaxGraceMicroseconds = 500000;

// ---------------------------------------------------------------------------
// The classic probe (probe_machine.h describes the schedule).

// The overall deadline of a run. Only an answer that a test counts ends a wait
// early (strays leave its end where it was), so only a server can stretch a
// run, by at most one wait per request; the deadline bounds what is left (a
// late or loaded clock). The longest run a real server can cause:
//   pauses:         6 cycles x 3 requests (tests 1, 2, 3) before test 1 is
//                   answered + 7 cycles x 4 (tests 10, 2, 3, 11) after it
//                   = 46 x 100 ms                                  = 4600 ms
//   timed-out waits: 5 + 6 of 150 ms (the first wait of each count is a poll)
//                                                                  = 1650 ms
//   waits ended by an answer: at most one per request read (the 42 sent
//                   before the last cycle), each at most 150 ms   = 6300 ms
//   total                                                          = 12550 ms
// The deadline adds 2450 ms (about 20 %) for late wake-ups of the pauses and a
// loaded or emulated host. A silent server takes about 3 s, a server on
// loopback that answers everything about 1.4 s.
inline constexpr std::uint32_t LongestLegitimateRunMilliseconds =
    (6 * 3 + ProbeCycles * 4) * PauseMilliseconds + (5 + 6) * CycleWaitMilliseconds +
    (6 * 3 + (ProbeCycles - 1) * 4) * CycleWaitMilliseconds;
static_assert(LongestLegitimateRunMilliseconds == 12550);
static_assert(ProbeDeadlineMilliseconds > LongestLegitimateRunMilliseconds);

// ---------------------------------------------------------------------------
// The command's binding transaction (binding_transaction.h).

// When the requests of one transaction go out: the first at once, then after
// an interval that starts at firstInterval and doubles up to longestInterval,
// requests times in all. With freshIds each request is a transaction of its own
// (an ID of its own, and an answer to any of them counts); otherwise every
// retransmission repeats the first request byte for byte.
struct RetransmitSchedule {
  std::uint32_t firstIntervalMilliseconds;
  std::uint32_t longestIntervalMilliseconds;
  int requests;
  bool freshIds;
};

// The modern format: behaviour discovery's first exchange, every 25 ms, 24
// tries with fresh IDs, all sent within 575 ms, the rest of the budget (2.8 s
// for `natprobe mapped` over IPv4) left for a late answer. Why: at 30 % loss
// each way a round trip fails 1 - 0.7 x 0.7 = 51 % of the time. RFC 8489's
// schedule (RTO 500 ms, doubling: 0, 0.5 and 1.5 s in a 3 s budget) sends
// three requests, and all three fail 0.51^3 = 13 % of the time (37 of 40 runs
// answered in the lab). Seven tries would give 99 % (0.51^7 = 0.9 %); 24 keep
// even two lossy translators in a row (76 % of round trips lost) at one miss in
// 700 runs (0.76^24), and one path alone at one in ten million (0.51^24). The
// cost is bounded: 24 requests of 28 bytes at most, and none once the first
// answer is in. Fresh IDs, as behaviour discovery's: at a pace faster than
// many round trips the tries are transactions of their own, not RFC 8489
// retransmissions of one (which would have to keep its RTO).
inline constexpr RetransmitSchedule ModernRetransmits{
    .firstIntervalMilliseconds = BehaviorFirstIntervalMicroseconds / 1000,
    .longestIntervalMilliseconds = BehaviorFirstIntervalMicroseconds / 1000,
    .requests = BehaviorFirstRequests,
    .freshIds = true};
// The classic and extended formats keep RFC 3489 9.3: 100 ms, doubling to
// 1.6 s, then every 1.6 s, 9 requests (0, 0.1, 0.3, 0.7 and 1.5 s within the
// command's budget). Their transactions are mostly `natprobe nat`'s short
// checks, whose budgets below are sized by this schedule (the format check
// waits until the second request would go, the confirmation for four more),
// and each retransmission repeats the one transaction, as RFC 3489 servers
// expect; under loss it is the probe that speaks these formats at length.
// Their `mapped` sends five requests within its budget and misses 0.51^5 =
// 3.4 % of the time at 30 % loss each way.
inline constexpr RetransmitSchedule ClassicRetransmits{.firstIntervalMilliseconds = 100,
                                                       .longestIntervalMilliseconds = 1600,
                                                       .requests = 9,
                                                       .freshIds = false};

constexpr const RetransmitSchedule& RetransmitsFor(MessageFormat format) {
  return format == MessageFormat::Modern ? ModernRetransmits : ClassicRetransmits;
}

// The most requests one transaction sends, in any format.
inline constexpr int MaxTransactionRequests = 24;
static_assert(ModernRetransmits.requests <= MaxTransactionRequests &&
              ClassicRetransmits.requests <= MaxTransactionRequests);

// When request index (0 for the first) is due, in milliseconds after the first.
constexpr std::uint32_t RequestDueMilliseconds(const RetransmitSchedule& schedule, int index) {
  std::uint32_t due = 0;
  std::uint32_t interval = schedule.firstIntervalMilliseconds;
  for (int i = 0; i < index; ++i) {
    due += interval;
    interval = interval * 2 > schedule.longestIntervalMilliseconds
                   ? schedule.longestIntervalMilliseconds
                   : interval * 2;
  }
  return due;
}
static_assert(RequestDueMilliseconds(ModernRetransmits, ModernRetransmits.requests - 1) == 575);
static_assert(RequestDueMilliseconds(ClassicRetransmits, 5) == 3100);

// ---------------------------------------------------------------------------
// Behaviour discovery (behavior_machine.h) after its first exchange, and the
// lifetime test, which paces its requests alike.

// A later test is retried every two round trips, plus a little for a busy
// host, within the bounds of net/defaults.h.
constexpr std::uint32_t BehaviorIntervalFor(std::uint64_t roundTripMicroseconds) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(roundTripMicroseconds * 2 + 5000,
                                                              BehaviorMinIntervalMicroseconds,
                                                              BehaviorMaxIntervalMicroseconds));
}

// A later test is silent three round trips plus 20 ms after its last request,
// within the bounds of net/defaults.h.
constexpr std::uint32_t BehaviorGraceFor(std::uint64_t roundTripMicroseconds) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(roundTripMicroseconds * 3 + 20000,
                                                              BehaviorMinGraceMicroseconds,
                                                              BehaviorMaxGraceMicroseconds));
}
static_assert(BehaviorIntervalFor(0) == 10000 && BehaviorIntervalFor(1000000) == 200000);
static_assert(BehaviorGraceFor(0) == 30000 && BehaviorGraceFor(1000000) == 500000);

// ---------------------------------------------------------------------------
// The binding lifetime test (lifetime_machine.h).

// Requests per step (the opening and the asking), at most: as many as a later
// behaviour test sends, for the same loss.
inline constexpr int LifetimeRequests = BehaviorRequests;
// The round trip the steps are paced by when discovery measured none.
inline constexpr std::uint32_t LifetimeDefaultRoundTripMicroseconds = 50000;
// What the run's bound allows for the openings, which may take a second on a
// path that delays its first datagram, with as much again to spare.
inline constexpr std::uint32_t LifetimeOpeningAllowanceMicroseconds = 2000000;
// The idle times asked for are this far apart at most (one probe socket per
// step of the longest idle time), so that on short lifetimes the two bounds
// of the answer are a second apart.
inline constexpr std::uint32_t LifetimeProbeStepMilliseconds = 1000;

// ---------------------------------------------------------------------------
// `natprobe punch`: the connectivity checks between two hosts (punch_machine.h).

// A new check (a pair's first, or a triggered one) goes out at most every
// 20 ms, RFC 8445's Ta: enough for a dozen pairs within a quarter second,
// while both hosts' translators open their holes.
inline constexpr std::uint32_t PunchPacingMicroseconds = 20000;
// A pair's check is sent again after 100 ms, then after intervals that double
// to 800 ms and stay there until the budget ends (0, 0.1, 0.3, 0.7, 1.5, 2.3 s,
// ...): both hosts start within a rendezvous round trip of each other, but the
// first checks toward a translator that has not yet sent toward us die there,
// so the pair must still be tried once the other host's checks have opened it.
// A fresh transaction ID each time, so that an answer times its own check.
inline constexpr std::uint32_t PunchFirstRetransmitMicroseconds = 100000;
inline constexpr std::uint32_t PunchLongestRetransmitMicroseconds = 800000;
// The checks end after this long without a success (the command's --timeout).
inline constexpr std::uint32_t PunchBudgetMilliseconds = 5000;
// After its first success a host stops checking but answers for this long,
// two of the longest retransmission intervals: the other host's next check of
// every pair (or its triggered check of the pair that just worked) then
// arrives and is answered, so that it succeeds too.
inline constexpr std::uint32_t PunchGraceMicroseconds = 2 * PunchLongestRetransmitMicroseconds;

// ---------------------------------------------------------------------------
// The natprobe command.

// The whole of `natprobe mapped`, first request to giving up: the three seconds
// the command has always waited. The modern schedule sends its 24 tries in the
// first 575 ms of it, RFC 3489's at 0, 0.1, 0.3, 0.7 and 1.5 s.
inline constexpr std::uint32_t MappedBudgetMilliseconds = 3000;
// Before the probe, `natprobe nat` sends one request of its own from a socket
// that hears the platform's error reports and waits this long for an answer or
// an error (requests at 0 and 100 ms). A prompt server answers well within it; a
// report that comes later is still read after the probe.
inline constexpr std::uint32_t ReachabilityCheckMilliseconds = 250;
// When the format asked for goes unanswered, each other format gets one
// request, waited for until its schedule would send the second (100 ms for the
// classic and extended formats) and never longer than this: a server that
// answers another format says at once that the user chose the wrong one. The
// modern format, whose tries go out every 25 ms, is asked for this long (its
// first ten tries), as long as before its schedule became that fast.
inline constexpr std::uint32_t FormatCheckMilliseconds = 250;
constexpr std::uint32_t FormatCheckMillisecondsFor(MessageFormat format) {
  const RetransmitSchedule& schedule = RetransmitsFor(format);
  if (schedule.freshIds) return FormatCheckMilliseconds;
  return std::min(schedule.firstIntervalMilliseconds, FormatCheckMilliseconds);
}
static_assert(FormatCheckMillisecondsFor(MessageFormat::Modern) == 250 &&
              FormatCheckMillisecondsFor(MessageFormat::Classic) == 100);
// Before nat calls a server of another format, its own format is asked again
// for this long (four more requests of the classic schedule).
inline constexpr std::uint32_t FormatConfirmMilliseconds = 1000;
// `natprobe demo` waits this long for the answer to its exchange on the
// caller's socket before it calls StunGetMessage, which blocks without a limit:
// a lost answer then fails the demo instead of hanging it. As long as the
// exports' own query waits.
inline constexpr std::uint32_t DemoExchangeWaitMicroseconds = 3000000;

}  // namespace natprobe
