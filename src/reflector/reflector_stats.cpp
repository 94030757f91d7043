/*
 * Turns the workers' counters into totals and into one report line, as text or JSON. One visitor
 * pairs up the cells of two sets of counters; a worker's snapshot uses it to copy and merging uses
 * it to add. For a report, the answered and dropped tables are first summed into marginals, and
 * the growth since the previous snapshot becomes rates per second. FormatStatsLine then appends
 * all of it to the caller's fixed buffer, so nothing here allocates or keeps state between calls.
 */
#include "reflector/reflector_stats.h"

#include <cstdio>
#include <cstring>

namespace natprobe {
namespace {

// Indexed by the format's position in the counter tables, so the order here must match theirs.
// Both report styles use these names, and JSON writes them unescaped.
constexpr const char* FormatNames[StatsFormatCount] = {"classic", "extended", "modern"};
// Indexed by the family's position in the counter tables, under the same rule as the format names.
constexpr const char* FamilyNames[StatsFamilyCount] = {"ipv4", "ipv6"};

// The order a report lists the reasons in: the one an operator looks for first.
constexpr DropReason ReportedReasons[DropReasonCount] = {
    DropReason::RateLimited,  DropReason::Malformed, DropReason::NotRequest,
    DropReason::CannotChange, DropReason::BadSource, DropReason::SendFailed,
    DropReason::Truncated};

// The switch has no default, so a compiler can warn when a new reason lacks a name. SendFailed
// leaves by the break, which gives the function a return on every path.
const char* ReasonTextName(DropReason reason) {
  switch (reason) {
    case DropReason::Malformed:
      return "malformed";
    case DropReason::NotRequest:
      return "not-request";
    case DropReason::CannotChange:
      return "cannot-change";
    case DropReason::BadSource:
      return "bad-source";
    case DropReason::RateLimited:
      return "rate-limited";
    case DropReason::Truncated:
      return "truncated";
    case DropReason::SendFailed:
      break;
  }
  return "send-failed";
}

// The same mapping in camel case, the style of the other JSON member names; a new reason needs an
// entry in both functions.
const char* ReasonJsonName(DropReason reason) {
  switch (reason) {
    case DropReason::Malformed:
      return "malformed";
    case DropReason::NotRequest:
      return "notRequest";
    case DropReason::CannotChange:
      return "cannotChange";
    case DropReason::BadSource:
      return "badSource";
    case DropReason::RateLimited:
      return "rateLimited";
    case DropReason::Truncated:
      return "truncated";
    case DropReason::SendFailed:
      break;
  }
  return "sendFailed";
}

// Calls visit(a's cell, b's cell) for every counter: the one place that lists them.
template <class A, class B, class Visit>
void VisitCellPairs(A& a, B& b, Visit visit) {
  // The cell types are left open so that plain integers can be paired with plain integers or with
  // a worker's atomic cells. A counter missing from this list would stay zero in snapshots and be
  // skipped in merges without any error.
  visit(a.received, b.received);
  visit(a.receiveErrors, b.receiveErrors);
  visit(a.limiterEvictions, b.limiterEvictions);
  visit(a.tcpAccepted, b.tcpAccepted);
  visit(a.tcpRefused, b.tcpRefused);
  visit(a.tcpOpen, b.tcpOpen);
  visit(a.tcpIdleClosed, b.tcpIdleClosed);
  visit(a.tcpSlowClosed, b.tcpSlowClosed);
  visit(a.tcpMalformedClosed, b.tcpMalformedClosed);
  for (int f = 0; f < StatsFormatCount; ++f) {
    for (int y = 0; y < StatsFamilyCount; ++y) {
      visit(a.answered[f][y], b.answered[f][y]);
      for (int r = 0; r < DropReasonCount; ++r) visit(a.dropped[f][y][r], b.dropped[f][y][r]);
    }
  }
}

// The rendezvous table's counters in the order a report lists them; each
// text name carries the separator before it.
struct RendezvousField {
  const char* textName;
  const char* jsonName;
  // A pointer to member, so one table drives both report styles and a new counter needs a single
  // new row.
  std::uint64_t RendezvousCounters::*counter;
};
constexpr RendezvousField RendezvousFields[] = {
    {"; rendezvous opened ", "opened", &RendezvousCounters::opened},
    {", answered ", "answered", &RendezvousCounters::answered},
    {", slot-taken ", "slotTaken", &RendezvousCounters::slotTaken},
    {", quota ", "quota", &RendezvousCounters::quota},
    {", full ", "full", &RendezvousCounters::full},
    {", dropped ", "dropped", &RendezvousCounters::dropped},
};

// The marginals a report shows: totals by format, by family and by reason.
struct Marginals {
  // Each breakdown splits the same total, so byFormat and byFamily each add up to it. byReason
  // does so for dropped datagrams and stays zero for answered ones.
  std::uint64_t total = 0;
  std::uint64_t byFormat[StatsFormatCount] = {};
  std::uint64_t byFamily[StatsFamilyCount] = {};
  std::uint64_t byReason[DropReasonCount] = {};
};

Marginals AnsweredMarginals(const ReflectorStats& stats) {
  Marginals m;
  for (int f = 0; f < StatsFormatCount; ++f) {
    for (int y = 0; y < StatsFamilyCount; ++y) {
      // Each cell goes once into the total and once into each breakdown: 3 classic answers over
      // IPv4 and 2 modern ones over IPv6 give total 5, classic 3, modern 2, ipv4 3, ipv6 2.
      m.total += stats.answered[f][y];
      m.byFormat[f] += stats.answered[f][y];
      m.byFamily[y] += stats.answered[f][y];
    }
  }
  return m;
}

Marginals DroppedMarginals(const ReflectorStats& stats) {
  Marginals m;
  for (int f = 0; f < StatsFormatCount; ++f) {
    for (int y = 0; y < StatsFamilyCount; ++y) {
      for (int r = 0; r < DropReasonCount; ++r) {
        // The same summing with one more dimension: a drop has exactly one reason, so the reasons
        // also add up to the total.
        const std::uint64_t n = stats.dropped[f][y][r];
        m.total += n;
        m.byFormat[f] += n;
        m.byFamily[y] += n;
        m.byReason[r] += n;
      }
    }
  }
  return m;
}

// "N (classic N, extended N, modern N; ipv4 N, ipv6 N[; reason N...])"
void AppendTextMarginals(LineBuffer& out, const Marginals& m, bool withReasons) {
  out.AppendNumber(m.total);
  out.Append(" (");
  for (int f = 0; f < StatsFormatCount; ++f) {
    out.Append(f == 0 ? "" : ", ");
    out.Append(FormatNames[f]);
    out.Append(" ");
    out.AppendNumber(m.byFormat[f]);
  }
  for (int y = 0; y < StatsFamilyCount; ++y) {
    out.Append(y == 0 ? "; " : ", ");
    out.Append(FamilyNames[y]);
    out.Append(" ");
    out.AppendNumber(m.byFamily[y]);
  }
  // With withReasons false the loop never starts, and the family counts are followed directly by
  // the closing bracket.
  for (int i = 0; withReasons && i < DropReasonCount; ++i) {
    out.Append(i == 0 ? "; " : ", ");
    out.Append(ReasonTextName(ReportedReasons[i]));
    out.Append(" ");
    // i is only the place in the report; the count is stored under the reason's enum value, hence
    // the cast.
    out.AppendNumber(m.byReason[static_cast<int>(ReportedReasons[i])]);
  }
  out.Append(")");
}

// Writes no comma, so callers place the separators. The name is copied without escaping and must
// not contain quotes, backslashes or control characters.
void AppendJsonMember(LineBuffer& out, const char* name, std::uint64_t value) {
  out.Append("\"");
  out.Append(name);
  out.Append("\":");
  out.AppendNumber(value);
}

void AppendJsonMarginals(LineBuffer& out, const Marginals& m, bool withReasons) {
  out.Append("{");
  AppendJsonMember(out, "total", m.total);
  // The total is always written first, so every later member can put its comma in front without
  // checking whether it leads the object.
  for (int f = 0; f < StatsFormatCount; ++f) {
    out.Append(",");
    AppendJsonMember(out, FormatNames[f], m.byFormat[f]);
  }
  for (int y = 0; y < StatsFamilyCount; ++y) {
    out.Append(",");
    AppendJsonMember(out, FamilyNames[y], m.byFamily[y]);
  }
  for (int i = 0; withReasons && i < DropReasonCount; ++i) {
    out.Append(",");
    AppendJsonMember(out, ReasonJsonName(ReportedReasons[i]),
                     m.byReason[static_cast<int>(ReportedReasons[i])]);
  }
  out.Append("}");
}

// The rates of one period: what the three totals grew by, per second.
struct PeriodRates {
  // Kept as finished text because LineBuffer appends only whole numbers, not fractions.
  char received[32];
  char answered[32];
  char dropped[32];
};

// "12.5": a counter's growth over periodMilliseconds, per second, one decimal.
// Counters only grow; a smaller one (never seen) reads as no growth.
void FormatRate(std::uint64_t now, std::uint64_t before, std::uint64_t periodMilliseconds,
                char (&text)[32]) {
  // The subtraction is unsigned: without this check, 5 after 7 would wrap to a number near 2^64
  // instead of reading as 0.
  const std::uint64_t grown = now > before ? now - before : 0;
  // A period of zero reads as 0.0 rather than dividing by zero. Otherwise 25 more datagrams in
  // 2000 ms give 25 * 1000 / 2000 = 12.5.
  const double perSecond = periodMilliseconds == 0 ? 0.0
                                                   : static_cast<double>(grown) * 1000.0 /
                                                         static_cast<double>(periodMilliseconds);
  std::snprintf(text, sizeof text, "%.1f", perSecond);
}

// period.previous must be an earlier snapshot of the same counters, since each rate is the
// difference between the two.
PeriodRates RatesOf(const ReflectorStats& stats, const StatsPeriod& period) {
  PeriodRates rates{};
  const std::uint64_t ms = period.periodMilliseconds;
  FormatRate(stats.received, period.previous.received, ms, rates.received);
  FormatRate(AnsweredMarginals(stats).total, AnsweredMarginals(period.previous).total, ms,
             rates.answered);
  FormatRate(DroppedMarginals(stats).total, DroppedMarginals(period.previous).total, ms,
             rates.dropped);
  return rates;
}

}  // namespace

StatsFamily StatsFamilyOf(const IpAddress& source) {
  static constexpr std::uint8_t Ipv4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Anything not marked as IPv6 counts as IPv4, an address without a family included.
  if (source.family != IpFamily::V6) return StatsFamily::V4;
  // An IPv4 sender seen through an IPv6 socket arrives as ::ffff:a.b.c.d and is counted as IPv4,
  // so the split follows the sender's address and not the socket.
  return std::memcmp(source.bytes, Ipv4Mapped, sizeof Ipv4Mapped) == 0 ? StatsFamily::V4
                                                                       : StatsFamily::V6;
}

// Adds to what into already holds, so start from a zeroed ReflectorStats when building a total.
void MergeStats(ReflectorStats& into, const ReflectorStats& from) {
  VisitCellPairs(into, from, [](std::uint64_t& a, const std::uint64_t& b) { a += b; });
}

std::uint64_t TotalAnswered(const ReflectorStats& stats) { return AnsweredMarginals(stats).total; }

std::uint64_t TotalDropped(const ReflectorStats& stats) { return DroppedMarginals(stats).total; }

// Each cell is loaded on its own while the worker may still be counting, so two counters in one
// snapshot can be a few datagrams apart.
ReflectorStats WorkerStats::Snapshot() const {
  ReflectorStats snapshot{};
  VisitCellPairs(snapshot, cells_,
                 [](std::uint64_t& a, const StatsCell& cell) { a = cell.Load(); });
  return snapshot;
}

// The text branch returns on its own and the code after it is the JSON form; a counter added to
// one has to be added to the other by hand. A null rendezvous leaves that part out of either form.
// The returned length includes the final newline.
std::size_t FormatStatsLine(LogFormat format, std::int64_t unixMilliseconds,
                            const ReflectorStats& stats, const StatsPeriod& period,
                            char (&line)[LogLineSize], const RendezvousCounters* rendezvous) {
  char time[UtcTimestampSize];
  FormatUtcTimestamp(unixMilliseconds, time);
  const Marginals answered = AnsweredMarginals(stats);
  const Marginals dropped = DroppedMarginals(stats);
  const PeriodRates rates = RatesOf(stats, period);
  // Whole seconds, rounded down: 1999 ms shows as 1. The rates divide by the unrounded
  // milliseconds, so a 500 ms period shows as 0 s but still has correct rates.
  const std::uint64_t uptimeSeconds = period.uptimeMilliseconds / 1000;
  const std::uint64_t periodSeconds = period.periodMilliseconds / 1000;
  // Every counter has at most 20 digits and every rate at most 22 characters,
  // so the longest report is about 1,350 bytes (the rendezvous part included):
  // it always fits and is never cut.
  LineBuffer out(line, LogLineSize);
  if (format == LogFormat::Text) {
    out.Append(time);
    out.Append(" stats: received ");
    out.AppendNumber(stats.received);
    out.Append(", answered ");
    AppendTextMarginals(out, answered, false);
    out.Append(", dropped ");
    AppendTextMarginals(out, dropped, true);
    out.Append(", receive errors ");
    out.AppendNumber(stats.receiveErrors);
    out.Append(", limiter evictions ");
    out.AppendNumber(stats.limiterEvictions);
    out.Append("; tcp accepted ");
    out.AppendNumber(stats.tcpAccepted);
    out.Append(", refused ");
    out.AppendNumber(stats.tcpRefused);
    out.Append(", open ");
    out.AppendNumber(stats.tcpOpen);
    out.Append(", idle-closed ");
    out.AppendNumber(stats.tcpIdleClosed);
    out.Append(", slow-closed ");
    out.AppendNumber(stats.tcpSlowClosed);
    out.Append(", malformed-closed ");
    out.AppendNumber(stats.tcpMalformedClosed);
    if (rendezvous != nullptr) {
      for (const RendezvousField& field : RendezvousFields) {
        // No separator is added here because each text name begins with its own.
        out.Append(field.textName);
        out.AppendNumber((*rendezvous).*field.counter);
      }
    }
    out.Append("; uptime ");
    out.AppendNumber(uptimeSeconds);
    out.Append(" s; last ");
    out.AppendNumber(periodSeconds);
    out.Append(" s: received ");
    out.Append(rates.received);
    out.Append("/s, answered ");
    out.Append(rates.answered);
    out.Append("/s, dropped ");
    out.Append(rates.dropped);
    out.Append("/s\n");
    return out.Length();
  }
  // The literal ends inside an open quote, which the literal after the timestamp closes. The time
  // needs no escaping, being only digits and fixed punctuation.
  out.Append("{\"time\":\"");
  out.Append(time);
  out.Append("\",\"level\":\"info\",\"event\":\"stats\",");
  AppendJsonMember(out, "received", stats.received);
  out.Append(",\"answered\":");
  AppendJsonMarginals(out, answered, false);
  out.Append(",\"dropped\":");
  AppendJsonMarginals(out, dropped, true);
  out.Append(",");
  AppendJsonMember(out, "receiveErrors", stats.receiveErrors);
  out.Append(",");
  AppendJsonMember(out, "limiterEvictions", stats.limiterEvictions);
  out.Append(",\"tcp\":{");
  AppendJsonMember(out, "accepted", stats.tcpAccepted);
  out.Append(",");
  AppendJsonMember(out, "refused", stats.tcpRefused);
  out.Append(",");
  AppendJsonMember(out, "open", stats.tcpOpen);
  out.Append(",");
  AppendJsonMember(out, "idleClosed", stats.tcpIdleClosed);
  out.Append(",");
  AppendJsonMember(out, "slowClosed", stats.tcpSlowClosed);
  out.Append(",");
  AppendJsonMember(out, "malformedClosed", stats.tcpMalformedClosed);
  // This comma precedes either the rendezvous object or uptimeSeconds. The optional object ends
  // with a comma of its own, so the line is valid JSON with or without it.
  out.Append("},");
  if (rendezvous != nullptr) {
    out.Append("\"rendezvous\":{");
    for (const RendezvousField& field : RendezvousFields) {
      // Comparing addresses spots the first row, the only one that takes no comma.
      if (&field != RendezvousFields) out.Append(",");
      AppendJsonMember(out, field.jsonName, (*rendezvous).*field.counter);
    }
    out.Append("},");
  }
  AppendJsonMember(out, "uptimeSeconds", uptimeSeconds);
  out.Append(",");
  AppendJsonMember(out, "periodSeconds", periodSeconds);
  // The rates go in without quotes, so collectors read them as numbers.
  out.Append(",\"rates\":{\"received\":");
  out.Append(rates.received);
  out.Append(",\"answered\":");
  out.Append(rates.answered);
  out.Append(",\"dropped\":");
  out.Append(rates.dropped);
  // Closes rates and then the whole object; the newline ends the record, one object per line.
  out.Append("}}\n");
  return out.Length();
}

}  // namespace natprobe
