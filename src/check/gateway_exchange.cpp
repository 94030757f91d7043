/*
 * Sends a set of datagram requests to a gateway, repeats them on a schedule and hands what the
 * gateway replies to a callback, until the exchange finishes, is stopped, fails or runs out of
 * time. A caller opens the socket first and runs the exchange on it; the returned report can then
 * be turned into text or into the result of a deletion. The loop and its callback are tied
 * together by the requests' pending flags, which the loop rereads on each pass and never clears
 * itself. Text goes into fixed-size buffers and is cut where it does not fit.
 */
#include "check/gateway_exchange.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace natprobe {
namespace {

// A socket whose receives keep failing would make every wait end at once;
// after this many failures in a row the exchange counts as failed here.
constexpr int MaxFailedReceivesInARow = 64;

// These outcomes can end an exchange at once. Another send failure lets the schedule go on, and
// another receive failure only counts towards the bound above.
constexpr bool IsUnreachable(NetOutcome outcome) {
  return outcome == NetOutcome::PortUnreachable || outcome == NetOutcome::HostUnreachable ||
         outcome == NetOutcome::NetworkUnreachable;
}

// A report concerns the gateway unless it names another destination; Windows
// names none for a port unreachable.
bool ConcernsGateway(const NetReport& report, const IpEndpoint& gateway) {
  return report.peer.address.family == IpFamily::None || report.peer == gateway;
}

// False for a count of zero, so an exchange without requests ends as Finished before anything is
// sent.
bool AnyPending(const GatewayRequest* requests, int count) {
  for (int i = 0; i < count; ++i) {
    if (requests[i].pending) return true;
  }
  return false;
}

}  // namespace

// Confirmation wins over a refusal text. The end is tested along with the failure because a
// failure can stay in the report from one failed send while the exchange went on. Text is
// appended, so the detail must already be a terminated string.
void RecordDeletion(const ExchangeReport& report, bool confirmed, const char* refusal,
                    MappingOutcome& outcome) {
  // Nothing listening any more: no server there holds the mapping either.
  const bool nobodyThere =
      report.end == ExchangeEnd::Unreachable && report.failure == NetOutcome::PortUnreachable;
  outcome.deleted = confirmed || nobodyThere;
  if (outcome.deleted) return;
  if (refusal != nullptr) {
    AppendText(outcome.detail, sizeof outcome.detail, "; deletion refused: %s", refusal);
  } else {
    AppendText(outcome.detail, sizeof outcome.detail, "; deletion not confirmed in %u ms",
               report.elapsedMilliseconds);
  }
}

// Rounds down: 1999 microseconds give 1. An end before the start gives 0, where the unsigned
// subtraction would wrap to a huge value.
std::uint32_t MillisecondsBetween(std::uint64_t start, std::uint64_t end) {
  return end > start ? static_cast<std::uint32_t>((end - start) / 1000) : 0;
}

void BeginMappingOutcome(MappingProtocol protocol, const PortMappingAsk& ask,
                         MappingOutcome& outcome) {
  // Clears whatever an earlier attempt left, so this has to run before any result is recorded.
  outcome = MappingOutcome{};
  outcome.protocol = protocol;
  outcome.internalPort = ask.internalPort;
  // A suggestion of 0 means no preference: internal port 5000 with suggestion 0 asks for external
  // port 5000.
  outcome.askedExternalPort =
      ask.suggestedExternalPort != 0 ? ask.suggestedExternalPort : ask.internalPort;
  outcome.askedLifetimeSeconds = ask.lifetimeSeconds;
  outcome.gateway = ask.gateway;
}

void WriteText(char* text, std::size_t size, const char* format, ...) {
  if (size == 0) return;
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, size, format, arguments);
  va_end(arguments);
}

void AppendText(char* text, std::size_t size, const char* format, ...) {
  // The search stays within size, so a buffer without a terminator is left untouched instead of
  // being read past its end.
  const void* end = std::memchr(text, 0, size);
  if (end == nullptr) return;
  const auto used = static_cast<std::size_t>(static_cast<const char*>(end) - text);
  // With size 8, six characters leave room for one more; seven leave room for the terminator
  // alone.
  if (used + 1 >= size) return;
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text + used, size - used, format, arguments);
  va_end(arguments);
}

// Port 0 lets the system pick a free local port. The caller owns the returned socket; the exchange
// leaves it open however it ends.
SocketHandle OpenGatewaySocket(const IpAddress& clientAddress) {
  const SocketHandle socket = BindUdpEndpoint(IpEndpoint{clientAddress, 0});
  if (socket == NoSocket) return NoSocket;
  // Dropped on failure: without the reports a closed port looks like a
  // silent one, and the exchange waits its budget out instead of ending at once.
  static_cast<void>(EnableErrorReports(socket));
  return socket;
}

// Schedule entries are milliseconds from the start and must ascend, since only the next one is
// ever examined. With {0, 250, 750} and a budget of 1000, pending requests go out up to three
// times and the last wait ends at 1000.
ExchangeReport RunGatewayExchange(SocketHandle socket, const IpEndpoint& gateway,
                                  GatewayRequest* requests, int requestCount,
                                  const std::uint32_t* schedule, int scheduleCount,
                                  std::uint32_t budgetMilliseconds, const StopFlag* stop,
                                  GatewayAnswerSink sink, void* context) {
  ExchangeReport report;
  const std::uint64_t start = SteadyMicrosecondsNow();
  // Widened before multiplying: 5,000,000 ms is 5,000,000,000 microseconds, more than 32 bits
  // hold.
  const std::uint64_t deadline = start + std::uint64_t{budgetMilliseconds} * 1000;
  const auto finish = [&](ExchangeEnd end) {
    report.end = end;
    report.elapsedMilliseconds = MillisecondsBetween(start, SteadyMicrosecondsNow());
    return report;
  };
  if (socket == NoSocket) return finish(ExchangeEnd::LocalFailure);

  int round = 0;
  int failedReceives = 0;
  bool sendFailed = false;
  for (;;) {
    // Tested before the pending flags, so a raised stop is reported as Stopped even if the last
    // request has just been answered.
    if (stop != nullptr && stop->Raised()) return finish(ExchangeEnd::Stopped);
    if (!AnyPending(requests, requestCount)) return finish(ExchangeEnd::Finished);
    std::uint64_t now = SteadyMicrosecondsNow();
    // A loop, so that a late pass catches up: at 800 ms with {0, 250, 750}, every round not yet
    // sent goes out back to back.
    while (round < scheduleCount && now >= start + std::uint64_t{schedule[round]} * 1000) {
      ++round;
      for (int i = 0; i < requestCount; ++i) {
        if (!requests[i].pending) continue;
        const NetReport sent =
            SendWithReport(socket, requests[i].bytes, requests[i].length, gateway);
        if (sent.outcome == NetOutcome::Ok) {
          ++report.sent;
          continue;
        }
        report.failure = sent.outcome;
        report.platformError = sent.platformError;
        if (IsUnreachable(sent.outcome)) return finish(ExchangeEnd::Unreachable);
        sendFailed = true;
      }
    }
    // Read again because sending takes time, and the wait below must not run past the deadline.
    now = SteadyMicrosecondsNow();
    if (now >= deadline) {
      // Nothing went out at all: that is this host's failure, not silence.
      if (report.sent == 0 && sendFailed) return finish(ExchangeEnd::LocalFailure);
      return finish(ExchangeEnd::TimedOut);
    }
    std::uint64_t wake = deadline;
    if (round < scheduleCount) {
      const std::uint64_t nextSend = start + std::uint64_t{schedule[round]} * 1000;
      if (nextSend < wake) wake = nextSend;
    }
    // The next send may have come due during the sends above; waiting 0 then avoids an unsigned
    // wrap. The cap below brings the loop back to the stop flag during long gaps.
    std::uint64_t wait = wake > now ? wake - now : 0;
    if (wait > StopSliceMicroseconds) wait = StopSliceMicroseconds;
    bool readable = false;
    const int ready = WaitReadable(&socket, &readable, 1, static_cast<std::uint32_t>(wait));
    if (ready < 0) return finish(ExchangeEnd::LocalFailure);
    // Each pass reads at most one datagram, so a steady stream of them cannot hold off the stop
    // flag, the resends or the deadline.
    if (ready == 0 || !readable) continue;

    std::uint8_t buffer[DatagramBufferSize];
    const NetReport received = ReceiveWithReport(socket, buffer);
    if (received.outcome == NetOutcome::Ok) {
      // Any datagram received whole breaks the row of failures, even one dropped below; a
      // truncated one neither adds to the row nor resets it.
      failedReceives = 0;
      // Only the gateway's own address and port answer: anything else (a
      // stranger, another socket of the gateway's host) may lie.
      if (!(received.peer == gateway) || received.count < 0) {
        ++report.dropped;
        continue;
      }
      // The callback can finish the exchange while requests are still pending. Otherwise the next
      // pass looks at the flags again.
      const AnswerUse use = sink(context, buffer, static_cast<std::size_t>(received.count));
      if (use == AnswerUse::Dropped) ++report.dropped;
      if (use == AnswerUse::Finished) return finish(ExchangeEnd::Finished);
      continue;
    }
    if (received.outcome == NetOutcome::Truncated) {
      ++report.dropped;  // longer than any answer: nobody's answer
      continue;
    }
    if (IsUnreachable(received.outcome) && ConcernsGateway(received, gateway)) {
      report.failure = received.outcome;
      report.platformError = received.platformError;
      return finish(ExchangeEnd::Unreachable);
    }
    // A report about another destination, or an error the platform could not
    // classify: forgotten, within a bound.
    if (++failedReceives >= MaxFailedReceivesInARow) {
      report.failure = received.outcome;
      report.platformError = received.platformError;
      return finish(ExchangeEnd::LocalFailure);
    }
  }
}

void DescribeExchangeEnd(const ExchangeReport& report, const IpEndpoint& gateway, char* detail,
                         std::size_t size) {
  switch (report.end) {
    case ExchangeEnd::Finished:
      // Leaves the detail as it was, so text written while handling the answer survives.
      return;
    case ExchangeEnd::TimedOut:
      WriteText(detail, size, "no answer in %u ms", report.elapsedMilliseconds);
      if (report.dropped > 0) {
        AppendText(detail, size, " (%d datagrams not believed)", report.dropped);
      }
      return;
    case ExchangeEnd::Stopped:
      WriteText(detail, size, "stopped after %u ms, before an answer", report.elapsedMilliseconds);
      return;
    case ExchangeEnd::Unreachable:
      if (report.failure == NetOutcome::PortUnreachable) {
        WriteText(detail, size, "port unreachable (nothing listens on %u)",
                  static_cast<unsigned>(gateway.port));
      } else if (report.failure == NetOutcome::HostUnreachable) {
        WriteText(detail, size, "gateway unreachable (host unreachable)");
      } else {
        WriteText(detail, size, "gateway unreachable (no route)");
      }
      return;
    case ExchangeEnd::LocalFailure:
      // Only successful sends are counted, so zero together with a recorded failure is worded as a
      // failure to send.
      if (report.sent == 0 && report.failure != NetOutcome::Ok) {
        WriteText(detail, size, "could not send to the gateway (error %d)", report.platformError);
      } else {
        WriteText(detail, size, "the socket failed here (error %d)", report.platformError);
      }
      return;
  }
}

}  // namespace natprobe
