// The exchange PCP and NAT-PMP share: requests to the gateway's port 5351 on a
// short retransmission schedule, a wait cut into stop slices, and a receive
// that believes nothing but the gateway's own address and port. The protocol
// clients say what their requests are and judge each datagram that passes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/port_mapping.h"
#include "check/stop_flag.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

// When each round of requests goes out, in milliseconds from the start. The
// schedules of RFC 6886 (250 ms, doubling, nine tries) and RFC 6887 (3 s,
// doubling) are made for a client that may wait a minute; a LAN gateway
// answers within a few milliseconds, so a request without an answer after
// 250 ms was lost and is sent again. Three rounds within the first half second
// leave the rest of a check's budget (900 ms by default) for the last one's
// answer.
inline constexpr std::uint32_t GatewaySendSchedule[] = {0, 250, 500};
// The deletion's rounds, within DeleteBudgetMilliseconds: one more, as the
// deletion is what must not be lost.
inline constexpr std::uint32_t GatewayDeleteSchedule[] = {0, 250, 500, 750};
// A gateway that never answered the mapping requests (silence to three rounds:
// a filter drops the protocol, or nothing listens and no ICMP comes back)
// most likely holds nothing; the deletion still goes out, in case the answers
// were what got lost, but the check does not wait a second for a confirmation
// that would not come.
inline constexpr std::uint32_t GatewaySilentDeleteSchedule[] = {0, 100};
inline constexpr std::uint32_t GatewaySilentDeleteMilliseconds = 250;

// One request of an exchange; pending until an answer to it was taken, and
// sent again each round while pending.
struct GatewayRequest {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  bool pending = true;
};

// What a client makes of one datagram from the gateway.
enum class AnswerUse : std::uint8_t {
  Dropped,   // not an answer to us: counted, the wait goes on
  Taken,     // an answer (it cleared its request's pending flag); the wait goes on
  Finished,  // the exchange has what it needs
};

enum class ExchangeEnd : std::uint8_t {
  Finished,      // the client said so, or every request was answered
  TimedOut,      // the budget ran out
  Stopped,       // the stop flag was raised
  Unreachable,   // the platform reported the gateway unreachable (ICMP or no route)
  LocalFailure,  // the wait or the receives failed here, or nothing could be sent
};

struct ExchangeReport {
  ExchangeEnd end = ExchangeEnd::TimedOut;
  int sent = 0;     // datagrams that went out whole
  int dropped = 0;  // datagrams not believed: another sender, malformed, another request's
  // Unreachable: which report (PortUnreachable, HostUnreachable, ...);
  // LocalFailure after failed sends: the last send's outcome.
  NetOutcome failure = NetOutcome::Ok;
  int platformError = 0;
  std::uint32_t elapsedMilliseconds = 0;
};

// The client's judge of one datagram from the gateway (its source is checked
// before): bytes, length; it may clear pending flags.
using GatewayAnswerSink = AnswerUse (*)(void* context, const std::uint8_t* bytes,
                                        std::size_t length);

// Runs one exchange on socket (bound, error reports on). stop may be null: the
// deletion is never cut short.
ExchangeReport RunGatewayExchange(SocketHandle socket, const IpEndpoint& gateway,
                                  GatewayRequest* requests, int requestCount,
                                  const std::uint32_t* schedule, int scheduleCount,
                                  std::uint32_t budgetMilliseconds, const StopFlag* stop,
                                  GatewayAnswerSink sink, void* context);

// The same with a callable judge (a lambda), without allocating.
template <class Judge, std::size_t ScheduleCount>
ExchangeReport RunGatewayExchange(SocketHandle socket, const IpEndpoint& gateway,
                                  GatewayRequest* requests, int requestCount,
                                  const std::uint32_t (&schedule)[ScheduleCount],
                                  std::uint32_t budgetMilliseconds, const StopFlag* stop,
                                  Judge& judge) {
  return RunGatewayExchange(
      socket, gateway, requests, requestCount, schedule, static_cast<int>(ScheduleCount),
      budgetMilliseconds, stop,
      [](void* context, const std::uint8_t* bytes, std::size_t length) {
        return (*static_cast<Judge*>(context))(bytes, length);
      },
      &judge);
}

// The deletion's exchange: the full schedule after a Map the gateway
// answered, the short one toward a gateway that never did; never cut short.
template <class Judge>
ExchangeReport RunGatewayDeletion(SocketHandle socket, const IpEndpoint& gateway,
                                  GatewayRequest& pending, bool gatewayAnswered, Judge& judge) {
  return gatewayAnswered
             ? RunGatewayExchange(socket, gateway, &pending, 1, GatewayDeleteSchedule,
                                  DeleteBudgetMilliseconds, nullptr, judge)
             : RunGatewayExchange(socket, gateway, &pending, 1, GatewaySilentDeleteSchedule,
                                  GatewaySilentDeleteMilliseconds, nullptr, judge);
}

// What a deletion came to, into outcome: deleted when the gateway confirmed
// it or nothing listens on its port any more; otherwise the detail says why
// not (refusal: the gateway's words for its refusal, null when none came).
void RecordDeletion(const ExchangeReport& report, bool confirmed, const char* refusal,
                    MappingOutcome& outcome);

// A request socket on the client's address (port 0) with error reports on,
// or NoSocket.
SocketHandle OpenGatewaySocket(const IpAddress& clientAddress);

// The detail line of an exchange that ended without the answer it needed:
// "port unreachable (nothing listens on 5351)", "no answer in 750 ms", ...
void DescribeExchangeEnd(const ExchangeReport& report, const IpEndpoint& gateway, char* detail,
                         std::size_t size);

// Clears outcome and fills what the ask decides: the protocol, the ports and
// lifetime asked, the gateway endpoint.
void BeginMappingOutcome(MappingProtocol protocol, const PortMappingAsk& ask,
                         MappingOutcome& outcome);

// Formats into text, or appends behind what it holds; always terminated,
// cut to fit.
void WriteText(char* text, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void AppendText(char* text, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The milliseconds between two readings of SteadyMicrosecondsNow, rounded down.
std::uint32_t MillisecondsBetween(std::uint64_t start, std::uint64_t end);

}  // namespace natprobe
