#include "reflector/datagram_log.h"

#include <cstdio>

#include "net/ip_text.h"

namespace natprobe {
namespace {

using EndpointText = char[IpEndpointTextSize];

const char* VerdictText(ReflectorVerdict verdict) {
  switch (verdict) {
    case ReflectorAnswered:
      return "answered";
    case ReflectorMalformed:
      return "dropped: malformed";
    case ReflectorNotRequest:
      return "dropped: not a binding request";
    case ReflectorCannotChange:
      return "dropped: change-IP without an alternate address";
    case ReflectorBadSource:
      return "dropped: sender has no address or port";
    case ReflectorRefused:
      return "refused";
    case ReflectorNoIpv6Form:
      return "dropped: the classic and extended formats cannot answer IPv6";
    case ReflectorVerdictCount:
      break;
  }
  return "dropped";
}

const char* FormatName(MessageFormat format) {
  return format == MessageFormat::Modern     ? "modern"
         : format == MessageFormat::Extended ? "extended"
                                             : "classic";
}

}  // namespace

// One verbose line per datagram, formatted whole in the worker's own buffer and
// written with one call, so that the lines of several workers never mix.
void LogDatagram(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                 const IpEndpoint& sender, std::size_t length, const ReflectorReply& reply,
                 bool rateLimited) {
  EndpointText from;
  EndpointText to;
  EndpointText source = "";
  EndpointText target = "";
  FormatIpEndpoint(sender, from);
  FormatIpEndpoint(reflector.layout.SocketEndpoint(receivingSocket), to);
  char change[24] = "";
  if (reply.changeIp || reply.changePort) {
    std::snprintf(change, sizeof change, " change%s%s", reply.changeIp ? "-ip" : "",
                  reply.changePort ? "-port" : "");
  }
  const bool sent =
      !rateLimited && (reply.verdict == ReflectorAnswered || reply.verdict == ReflectorRefused);
  char outcome[160];
  const char* outcomeName = rateLimited ? "rate-limited" : sent ? "answered" : "dropped";
  if (rateLimited) {
    std::snprintf(outcome, sizeof outcome, "dropped: rate-limited");
  } else if (sent) {
    FormatIpEndpoint(reflector.layout.SocketEndpoint(reply.answeringSocket), source);
    FormatIpEndpoint(reply.destination, target);
    if (reply.verdict == ReflectorRefused) {
      outcomeName = "refused";
      std::snprintf(outcome, sizeof outcome, "error %u from %s",
                    static_cast<unsigned>(reply.errorCode), source);
    } else if (reply.destination == sender) {
      std::snprintf(outcome, sizeof outcome, "answered from %s", source);
    } else {
      std::snprintf(outcome, sizeof outcome, "answered from %s to %s", source, target);
    }
  } else {
    std::snprintf(outcome, sizeof outcome, "%s", VerdictText(reply.verdict));
  }
  char message[512];
  std::snprintf(message, sizeof message, "%s -> %s %zu bytes %s%s: %s", from, to, length,
                FormatName(reply.format), change, outcome);
  const LogField fields[] = {
      {"from", from, 0},           {"to", to, 0},
      {"bytes", nullptr, length},  {"format", FormatName(reply.format), 0},
      {"outcome", outcomeName, 0}, {"answeredFrom", source, 0},
      {"answeredTo", target, 0},
  };
  const std::size_t fieldCount = sent ? sizeof fields / sizeof fields[0] : 5;
  const std::size_t size =
      FormatLogLine(reflector.config.logFormat, UnixMillisecondsNow(), LogLevel::Info, "datagram",
                    message, fields, fieldCount, worker.line);
  WriteLogLine(reflector.config.verbose, worker.line, size);
}

// The verbose line of a datagram dropped for its size.
void LogTruncated(const Reflector& reflector, ReflectorWorker& worker, int receivingSocket,
                  const IpEndpoint& sender, std::size_t length) {
  EndpointText from;
  EndpointText to;
  FormatIpEndpoint(sender, from);
  FormatIpEndpoint(reflector.layout.SocketEndpoint(receivingSocket), to);
  char message[256];
  std::snprintf(message, sizeof message,
                "%s -> %s more than %zu bytes: dropped: longer than the receive buffer", from, to,
                length);
  const LogField fields[] = {
      {"from", from, 0}, {"to", to, 0}, {"bytes", nullptr, length}, {"outcome", "truncated", 0}};
  const std::size_t size =
      FormatLogLine(reflector.config.logFormat, UnixMillisecondsNow(), LogLevel::Info, "datagram",
                    message, fields, sizeof fields / sizeof fields[0], worker.line);
  WriteLogLine(reflector.config.verbose, worker.line, size);
}

}  // namespace natprobe
