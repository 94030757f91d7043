// STUN over TCP: connect without blocking, send one Binding request, read one
// whole message back (RFC 8489: over TCP a message is framed by the length in
// its own header), every wait cut into stop slices within one budget.
#include "check/tcp_probe.h"

#include <cstdio>
#include <cstring>

#include "message/modern_codec.h"
#include "message/modern_message.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {

namespace {

// The longest answer read: a Binding response is a few dozen bytes, and a
// server that announces more than a datagram buffer is not answering a
// Binding request.
constexpr std::size_t MaxTcpAnswerSize = DatagramBufferSize;
static_assert(MaxTcpAnswerSize == 2048);

void SetDetail(TcpProbeResult& result, const char* text) {
  std::snprintf(result.detail, sizeof result.detail, "%s", text);
}

std::uint32_t ClampMicroseconds(std::uint64_t microseconds) {
  return microseconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(microseconds);
}

// The next wait: at most a stop slice, at most what is left of the budget.
std::uint32_t NextSlice(std::uint64_t deadline) {
  const std::uint64_t left = MicrosecondsUntil(deadline);
  return static_cast<std::uint32_t>(left < StopSliceMicroseconds ? left : StopSliceMicroseconds);
}

enum class Step : std::uint8_t { Done, Going };

// Waits for the connection. Going once it is made; Done with result.end set
// otherwise.
Step Connect(SocketHandle socket, ConnectOutcome outcome, std::uint64_t start,
             std::uint64_t deadline, std::uint32_t budgetMilliseconds, const StopFlag& stop,
             TcpProbeResult& result) {
  while (outcome == ConnectOutcome::InProgress) {
    if (stop.Raised()) {
      result.end = TcpProbeEnd::Stopped;
      SetDetail(result, "stopped while connecting");
      return Step::Done;
    }
    const std::uint32_t slice = NextSlice(deadline);
    if (slice == 0) {
      result.end = TcpProbeEnd::NoConnection;
      std::snprintf(result.detail, sizeof result.detail, "no answer to the connection in %u ms",
                    static_cast<unsigned>(budgetMilliseconds));
      return Step::Done;
    }
    outcome = AwaitTcpConnect(socket, slice);
  }
  if (outcome == ConnectOutcome::Refused) {
    result.end = TcpProbeEnd::Refused;
    SetDetail(result, "the connection was refused: nothing listens on the server's TCP port");
    return Step::Done;
  }
  if (outcome == ConnectOutcome::Failed) {
    result.end = TcpProbeEnd::NoConnection;
    SetDetail(result, "the connection failed: no route to the server");
    return Step::Done;
  }
  result.connectMicroseconds = ClampMicroseconds(SteadyMicrosecondsNow() - start);
  // Only for the report: a connection whose local end cannot be read works all the same.
  if (!GetBoundIpEndpoint(socket, result.local)) result.local = IpEndpoint{};
  return Step::Going;
}

// Writes the whole request. Going once it is out; Done with result.end set
// otherwise.
Step SendRequest(SocketHandle socket, const std::uint8_t* bytes, std::size_t length,
                 std::uint64_t deadline, const StopFlag& stop, TcpProbeResult& result) {
  std::size_t sent = 0;
  while (sent < length) {
    if (stop.Raised()) {
      result.end = TcpProbeEnd::Stopped;
      SetDetail(result, "stopped while sending the request");
      return Step::Done;
    }
    const long count = SendStream(socket, bytes + sent, length - sent);
    if (count == StreamFailed) {
      result.end = TcpProbeEnd::NoAnswer;
      SetDetail(result, "the connection failed while the request was sent");
      return Step::Done;
    }
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    const std::uint32_t slice = NextSlice(deadline);
    if (slice == 0) {
      result.end = TcpProbeEnd::NoAnswer;
      SetDetail(result, "the request could not be sent within the budget");
      return Step::Done;
    }
    if (WaitWritable(socket, slice) < 0) {
      result.end = TcpProbeEnd::LocalFailure;
      SetDetail(result, "waiting to send on the connection failed");
      return Step::Done;
    }
  }
  return Step::Going;
}

// Whether the first bytes of a stream could start a modern STUN message: the
// top two bits of the type clear, the magic cookie where it belongs. Checked
// on every read, so that a server speaking something else is refused at once
// rather than at the budget's end.
bool CouldBeStun(const std::uint8_t* bytes, std::size_t length) {
  if (length >= 1 && (bytes[0] & 0xC0) != 0) return false;
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  for (std::size_t i = 4; i < length && i < 8; ++i) {
    if (bytes[i] != cookie[i - 4]) return false;
  }
  return true;
}

// Reads one whole message into buffer. Going with length set once it is in;
// Done with result.end set otherwise.
Step ReadMessage(SocketHandle socket, std::uint8_t (&buffer)[MaxTcpAnswerSize], std::size_t& length,
                 std::uint64_t deadline, std::uint32_t budgetMilliseconds, const StopFlag& stop,
                 TcpProbeResult& result) {
  std::size_t have = 0;
  std::size_t need = ModernHeaderSize;  // the header first, then as long as it says
  for (;;) {
    if (stop.Raised()) {
      result.end = TcpProbeEnd::Stopped;
      SetDetail(result, "stopped while waiting for the answer");
      return Step::Done;
    }
    const std::uint32_t slice = NextSlice(deadline);
    if (slice == 0) {
      result.end = TcpProbeEnd::NoAnswer;
      std::snprintf(result.detail, sizeof result.detail, "no whole answer in %u ms (%u bytes came)",
                    static_cast<unsigned>(budgetMilliseconds), static_cast<unsigned>(have));
      return Step::Done;
    }
    bool readable = false;
    const int ready = WaitReadable(&socket, &readable, 1, slice);
    if (ready < 0) {
      result.end = TcpProbeEnd::LocalFailure;
      SetDetail(result, "waiting on the connection failed");
      return Step::Done;
    }
    if (ready == 0) continue;
    // Never more than the message: whatever follows it is not read.
    const long count = ReceiveStream(socket, buffer + have, need - have);
    if (count == StreamWouldBlock) continue;
    if (count == StreamFailed || count == 0) {
      result.end = TcpProbeEnd::NoAnswer;
      std::snprintf(result.detail, sizeof result.detail,
                    "the server %s the connection before a whole answer (%u bytes came)",
                    count == 0 ? "closed" : "reset", static_cast<unsigned>(have));
      return Step::Done;
    }
    have += static_cast<std::size_t>(count);
    if (!CouldBeStun(buffer, have)) {
      result.end = TcpProbeEnd::NoAnswer;
      SetDetail(result, "the server's answer is no STUN message");
      return Step::Done;
    }
    if (have < need) continue;
    if (need == ModernHeaderSize) {
      const std::size_t body = std::size_t{buffer[2]} << 8 | buffer[3];
      if (body % 4 != 0) {
        result.end = TcpProbeEnd::NoAnswer;
        SetDetail(result, "the server's answer is no STUN message (a length not a multiple of 4)");
        return Step::Done;
      }
      if (ModernHeaderSize + body > MaxTcpAnswerSize) {
        result.end = TcpProbeEnd::NoAnswer;
        std::snprintf(result.detail, sizeof result.detail,
                      "the server announced an answer of %u bytes, more than %u",
                      static_cast<unsigned>(ModernHeaderSize + body),
                      static_cast<unsigned>(MaxTcpAnswerSize));
        return Step::Done;
      }
      need = ModernHeaderSize + body;
      if (have < need) continue;
    }
    length = have;
    return Step::Going;
  }
}

// What the one whole answer says.
void ReadAnswer(const std::uint8_t* bytes, std::size_t length,
                const std::uint8_t (&id)[ModernTransactionIdSize], ModernMessage& answer,
                TcpProbeResult& result) {
  result.end = TcpProbeEnd::NoAnswer;
  if (DeserializeModernMessage(bytes, length, answer) != ModernDecodeResult::Accepted) {
    SetDetail(result, "the server's answer does not decode");
    return;
  }
  if (std::memcmp(answer.transactionId, id, ModernTransactionIdSize) != 0) {
    SetDetail(result, "the server's answer carries another transaction ID");
    return;
  }
  // RFC 8489: a response with an unknown comprehension-required attribute is
  // discarded.
  if (answer.unknownRequired.count > 0) {
    SetDetail(result, "the server's answer holds an attribute it requires and we do not know");
    return;
  }
  if (answer.type == ModernBindingErrorType) {
    if (!answer.errorCode.present) {
      SetDetail(result, "the server's error answer has no ERROR-CODE");
      return;
    }
    result.end = TcpProbeEnd::ErrorAnswer;
    result.errorCode = answer.errorCode.value.code;
    std::snprintf(result.detail, sizeof result.detail, "error %d %.100s", result.errorCode,
                  answer.errorCode.value.reason.text);
    return;
  }
  if (answer.type != ModernBindingSuccessType) {
    SetDetail(result, "the server's answer is no Binding response");
    return;
  }
  const Attribute<IpEndpoint>& mapped =
      answer.xorMappedAddress.present ? answer.xorMappedAddress : answer.mappedAddress;
  if (!mapped.present || IsUnspecifiedAddress(mapped.value.address) || mapped.value.port == 0) {
    SetDetail(result, "the server's answer names no mapped address");
    return;
  }
  result.end = TcpProbeEnd::Answered;
  result.mapped = mapped.value;
  SetDetail(result, "answered over TCP");
}

}  // namespace

TcpProbeResult ProbeStunOverTcp(const IpEndpoint& server, std::uint32_t budgetMilliseconds,
                                const StopFlag& stop) {
  TcpProbeResult result;
  result.server = server;
  const std::uint64_t start = SteadyMicrosecondsNow();
  const std::uint64_t deadline = start + std::uint64_t{budgetMilliseconds} * 1000u;
  if ((server.address.family != IpFamily::V4 && server.address.family != IpFamily::V6) ||
      IsUnspecifiedAddress(server.address) || server.port == 0) {
    result.end = TcpProbeEnd::LocalFailure;
    SetDetail(result, "no server address to connect to");
    return result;
  }
  if (stop.Raised()) {
    result.end = TcpProbeEnd::Stopped;
    SetDetail(result, "stopped before connecting");
    return result;
  }

  // The request is ready before the connection, so that the round trip
  // measures the network and the server only.
  std::uint8_t id[ModernTransactionIdSize];
  if (!FillSecureRandom(id, sizeof id)) {
    result.end = TcpProbeEnd::LocalFailure;
    SetDetail(result, "no random transaction ID could be drawn");
    return result;
  }
  ModernMessage message;
  MakeModernBindingRequest(message, id, ModernRequestOptions{});
  std::uint8_t request[DatagramBufferSize];
  const std::size_t requestLength = SerializeModernMessage(message, request, sizeof request);

  EnsureSocketLayer();
  ConnectOutcome outcome = ConnectOutcome::Failed;
  // Closed on every way out.
  const UniqueSocket socket(StartTcpConnect(server, nullptr, outcome));
  if (!socket) {
    if (outcome == ConnectOutcome::Refused) {
      result.end = TcpProbeEnd::Refused;
      SetDetail(result, "the connection was refused: nothing listens on the server's TCP port");
    } else {
      // A connect that fails at once is mostly a missing route; the socket
      // layer does not tell it from a socket that could not be opened.
      result.end = TcpProbeEnd::NoConnection;
      SetDetail(result,
                "the connection could not be started: no route to the server, or no socket");
    }
    return result;
  }
  if (Connect(socket.get(), outcome, start, deadline, budgetMilliseconds, stop, result) ==
      Step::Done) {
    return result;
  }
  if (SendRequest(socket.get(), request, requestLength, deadline, stop, result) == Step::Done) {
    return result;
  }
  const std::uint64_t sentAt = SteadyMicrosecondsNow();
  std::uint8_t answer[MaxTcpAnswerSize];
  std::size_t answerLength = 0;
  if (ReadMessage(socket.get(), answer, answerLength, deadline, budgetMilliseconds, stop, result) ==
      Step::Done) {
    return result;
  }
  result.roundTripMicroseconds = ClampMicroseconds(SteadyMicrosecondsNow() - sentAt);
  ReadAnswer(answer, answerLength, id, message, result);
  return result;
}

}  // namespace natprobe
