// STUN over TCP on 127.0.0.1: the reflector's answer, a closed port, and a
// scripted TCP server that stays silent, speaks something else, announces too
// much, cuts its answer short, or answers in pieces. Each time the probe's
// connection must be closed when it returns.
#include "check/tcp_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_reflector.h"
#include "message/modern_codec.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Only a failure waits this long.
constexpr auto Patience = std::chrono::seconds(5);

// Port 0 lets the system pick a free port, which the callers then read back with
// GetBoundIpEndpoint.
IpEndpoint LoopbackEndpoint(std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(test::LoopbackAddress), port};
}

// The condition is tested before the clock, so one that already holds succeeds at once. It is
// polled from the calling thread, so whatever it reads from the server thread has to be atomic.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Writes all of bytes to a non-blocking connection.
void SendAll(SocketHandle socket, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take fewer bytes than offered, so the next one starts behind those already taken.
    // When none are taken, the loop waits for room in place of spinning. Failures end the call
    // without a report; the test notices them through what the probe returns.
    const long count = SendStream(socket, bytes.data() + sent, bytes.size() - sent);
    if (count == StreamFailed) return;
    if (count > 0) {
      sent += static_cast<std::size_t>(count);
    } else if (WaitWritable(socket, 100000) < 0) {
      return;
    }
  }
}

// A TCP server on 127.0.0.1 for one connection: it accepts, reads one whole
// request, hands it to the script, then holds the connection until the
// client closes it (or closes it itself when the script says so). Bounded in
// time: it gives up after twice the patience.
class ScriptedTcpServer {
 public:
  // Returns true to close the connection at once.
  using Script = std::function<bool(SocketHandle connection, const IpEndpoint& peer,
                                    const ModernMessage& request, const Bytes& bytes)>;

  // The thread starts last, when the listener is bound and its endpoint known, because Serve uses
  // both without a lock. If listening fails, no thread is started and ok() stays false.
  explicit ScriptedTcpServer(Script script) : script_(std::move(script)) {
    EnsureSocketLayer();
    listener_.reset(ListenTcpEndpoint(LoopbackEndpoint(0), 4));
    if (listener_ && GetBoundIpEndpoint(listener_.get(), endpoint_)) {
      thread_ = std::thread([this] { Serve(); });
    }
  }
  ~ScriptedTcpServer() {
    // The flag must be raised before the join, or the join could last until the server's own
    // deadline. Without the join, destroying a running std::thread would end the whole program.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The thread holds a pointer to this object, so a copy or a move would leave it working on the
  // wrong one.
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

  // The thread stays joinable after Serve has returned, until the destructor joins it, so this
  // tells whether the server started and not whether it still runs.
  bool ok() const { return thread_.joinable(); }
  IpEndpoint endpoint() const { return endpoint_; }
  bool requestSeen() const { return requestSeen_; }
  bool requestWellFormed() const { return requestWellFormed_; }
  // The client closed its end (or the script had the server close it).
  bool finished() const { return finished_; }

 private:
  // Waits for the socket to be readable in slices, so that the destructor is
  // seen; false at the end of the server's time.
  bool WaitReadableHere(SocketHandle socket, std::chrono::steady_clock::time_point end) {
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      bool readable = false;
      // Anything but one ready socket, an error included, leads to another round until the stop or
      // the deadline.
      if (WaitReadable(&socket, &readable, 1, 10000) == 1) return true;
    }
    return false;
  }

  void Serve() {
    // One deadline covers accepting, reading and holding together; it is not renewed for each
    // wait.
    const auto end = std::chrono::steady_clock::now() + 2 * Patience;
    // This and the other early returns leave finished_ false, so a test that waits for the end of
    // the connection fails instead of passing unserved.
    if (!WaitReadableHere(listener_.get(), end)) return;
    IpEndpoint peer{};
    AcceptOutcome outcome = AcceptOutcome::Failed;
    UniqueSocket connection(AcceptTcpConnection(listener_.get(), peer, outcome));
    if (!connection) return;
    Bytes bytes;
    // The length of the request is unknown until its header is in, so the first goal is the header
    // alone.
    std::size_t need = ModernHeaderSize;
    while (bytes.size() < need) {
      if (!WaitReadableHere(connection.get(), end)) return;
      std::uint8_t buffer[DatagramBufferSize];
      // Asking for no more than is missing stops the reads exactly at the end of the header, and
      // later exactly at the end of the message.
      const long got = ReceiveStream(connection.get(), buffer, need - bytes.size());
      if (got == StreamWouldBlock) continue;
      if (got <= 0) return;
      bytes.insert(bytes.end(), buffer, buffer + got);
      // Reached with exactly a header's worth of bytes just once, since every later read adds at
      // least one. The length field is big-endian and leaves out the header: bytes 0x00 0x08 raise
      // the need from 20 to 28, and a length of 0 leaves it at 20, which ends the loop.
      if (bytes.size() == ModernHeaderSize) need += std::size_t{bytes[2]} << 8 | bytes[3];
    }
    ModernMessage request;
    // Stored before requestSeen_, so a thread that sees the request also sees the verdict on it.
    // The script runs even for a malformed request; the test checks the verdict separately.
    requestWellFormed_ = DeserializeModernMessage(bytes.data(), bytes.size(), request) ==
                             ModernDecodeResult::Accepted &&
                         request.type == ModernBindingRequestType;
    requestSeen_ = true;
    if (script_ && script_(connection.get(), peer, request, bytes)) {
      // Closed before finished_ is set, so that finished() means the connection is really gone.
      connection.reset();
      finished_ = true;
      return;
    }
    for (;;) {
      if (!WaitReadableHere(connection.get(), end)) return;
      std::uint8_t buffer[256];
      const long got = ReceiveStream(connection.get(), buffer, sizeof buffer);
      // A reset counts as closed just like an orderly end. A client that closes with unread bytes,
      // as after the answer with 64 extra bytes, may cause one. Data that still arrives is read
      // and dropped.
      if (got == 0 || got == StreamFailed) break;
    }
    finished_ = true;
  }

  Script script_;
  UniqueSocket listener_;
  // Written before the thread starts and unchanged afterwards, so it needs no atomic, unlike the
  // flags below that both threads use while running.
  IpEndpoint endpoint_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> requestSeen_{false};
  std::atomic<bool> requestWellFormed_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

TEST(TcpProbe, TheReflectorAnswersOverTcp) {
  EnsureSocketLayer();
  test::LoopbackReflector reflector;
  ASSERT_TRUE(reflector.opened()) << reflector.error();
  const StopFlag stop;
  const TcpProbeResult result = ProbeStunOverTcp(reflector.server(), 3000, stop);
  // Fatal, because the addresses compared below mean something only in an answered result.
  ASSERT_EQ(TcpProbeEnd::Answered, result.end) << result.detail;
  EXPECT_EQ(reflector.server(), result.server);
  EXPECT_EQ(test::LoopbackAddress, Ipv4HostOrder(result.local.address));
  EXPECT_NE(0, result.local.port);
  // No translator sits on the loopback path, so the address the reflector saw must equal the local
  // one, port included.
  EXPECT_EQ(result.local, result.mapped);  // the connection's own source
}

TEST(TcpProbe, AClosedPortIsRefused) {
  EnsureSocketLayer();
  std::uint16_t port = 0;
  {
    // Binding and releasing a port yields a number that was free a moment ago; a fixed number
    // might belong to some other service. The listener must be closed at the end of this block, or
    // the probe would connect.
    const UniqueSocket listener(ListenTcpEndpoint(LoopbackEndpoint(0), 1));
    ASSERT_TRUE(listener);
    IpEndpoint bound{};
    ASSERT_TRUE(GetBoundIpEndpoint(listener.get(), bound));
    port = bound.port;
  }
  const StopFlag stop;
  const TcpProbeResult result = ProbeStunOverTcp(LoopbackEndpoint(port), 3000, stop);
  EXPECT_EQ(TcpProbeEnd::Refused, result.end) << result.detail;
}

// ---- Scripted answers -------------------------------------------------------------

struct AnswerShape {
  // The defaults describe a good answer, so each case names just what it spoils. A code of 0
  // leaves ERROR-CODE out.
  bool success = true;
  std::uint16_t code = 0;
  bool withMapped = true;
  bool otherId = false;
};

Bytes Answer(const ModernMessage& request, const IpEndpoint& peer, const AnswerShape& shape) {
  ModernMessage answer;
  // Zeroes every presence mark, so the answer carries no attribute except those set below.
  std::memset(&answer, 0, sizeof answer);
  answer.type = shape.success ? ModernBindingSuccessType : ModernBindingErrorType;
  std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
  // One flipped bit in the last byte of the ID: a comparison that stops short of the end would
  // take this answer for its own.
  if (shape.otherId) answer.transactionId[ModernTransactionIdSize - 1] ^= 0x80;
  if (shape.withMapped) answer.xorMappedAddress = {1, peer};
  if (shape.code != 0) {
    answer.errorCode.present = 1;
    answer.errorCode.value.code = shape.code;
    // Copied without a terminator; the length field says where the text ends.
    std::memcpy(answer.errorCode.value.reason.text, "Bad Request", 11);
    answer.errorCode.value.reason.length = 11;
  }
  // Asks for a FINGERPRINT, which STUN places last. The case with the damaged one relies on this
  // when it changes the final byte.
  answer.fingerprint = 1;
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(answer, out, sizeof out);
  return Bytes(out, out + size);
}

// A header as a server would write it: type, length, cookie, the request's ID.
Bytes Header(std::uint16_t type, std::uint16_t length, const ModernMessage& request) {
  // Sized first and filled in place: GCC 12 misreads an insert into a vector
  // this small as an overflow.
  Bytes header(ModernHeaderSize);
  // Numbers go out high byte first: a length of 4076 is 0x0FEC and becomes 0x0F, 0xEC. These 8
  // bytes and the 12 of the ID fill the 20-byte header.
  const std::uint8_t start[8] = {static_cast<std::uint8_t>(type >> 8),
                                 static_cast<std::uint8_t>(type),
                                 static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length),
                                 0x21,
                                 0x12,
                                 0xA4,
                                 0x42};
  std::memcpy(header.data(), start, sizeof start);
  std::memcpy(header.data() + sizeof start, request.transactionId, ModernTransactionIdSize);
  return header;
}

// What the scripted server writes for the request; true: then it closes.
using Reply = std::function<bool(SocketHandle, const IpEndpoint&, const ModernMessage&)>;

Reply Write(AnswerShape shape) {
  // The shape is captured by value because the reply runs later, on the server's thread. Returning
  // false keeps the server's end open, so the close that the test waits for has to come from the
  // probe.
  return [shape](SocketHandle socket, const IpEndpoint& peer, const ModernMessage& request) {
    SendAll(socket, Answer(request, peer, shape));
    return false;
  };
}

TEST(TcpProbe, BelievesOneWholeBindingAnswerWithItsId) {
  EnsureSocketLayer();
  struct Case {
    const char* name;
    Reply reply;
    TcpProbeEnd end;
    const char* detail;  // a part of the detail
    int errorCode;
  };
  const Case cases[] = {
      {"a success", Write({}), TcpProbeEnd::Answered, "answered", 0},
      {"a success in pieces",
       [](SocketHandle socket, const IpEndpoint& peer, const ModernMessage& request) {
         const Bytes answer = Answer(request, peer, {});
         // Cut inside the type, the cookie and an attribute: the probe must
         // gather the header, then the length it names.
         const std::size_t cuts[] = {1, 6, 27, answer.size()};
         std::size_t from = 0;
         for (const std::size_t cut : cuts) {
           // Sends the bytes between the previous cut and this one: pieces of 1, 5 and 21 bytes,
           // then the rest.
           SendAll(socket, Bytes(answer.begin() + static_cast<long>(from),
                                 answer.begin() + static_cast<long>(cut)));
           from = cut;
           // The pause makes it likely that the pieces arrive in separate reads; sent back to
           // back, TCP could join them.
           std::this_thread::sleep_for(std::chrono::milliseconds(2));
         }
         return false;
       },
       TcpProbeEnd::Answered, "answered", 0},
      {"a success with more behind it",
       [](SocketHandle socket, const IpEndpoint& peer, const ModernMessage& request) {
         Bytes bytes = Answer(request, peer, {});
         // The surplus lies beyond the length in the header, so the probe must judge the message
         // by that length and not by all it received.
         bytes.resize(bytes.size() + 64, 0xEE);
         SendAll(socket, bytes);
         return false;
       },
       TcpProbeEnd::Answered, "answered", 0},
      {"an error 400", Write({.success = false, .code = 400, .withMapped = false}),
       TcpProbeEnd::ErrorAnswer, "400", 400},
      {"an error without ERROR-CODE", Write({.success = false, .withMapped = false}),
       TcpProbeEnd::NoAnswer, "no ERROR-CODE", 0},
      {"another transaction's answer", Write({.otherId = true}), TcpProbeEnd::NoAnswer,
       "another transaction", 0},
      {"a success without a mapped address", Write({.withMapped = false}), TcpProbeEnd::NoAnswer,
       "no mapped address", 0},
      {"a damaged FINGERPRINT",
       [](SocketHandle socket, const IpEndpoint& peer, const ModernMessage& request) {
         Bytes bytes = Answer(request, peer, {});
         bytes.back() ^= 0x01;
         SendAll(socket, bytes);
         return false;
       },
       TcpProbeEnd::NoAnswer, "does not decode", 0},
      {"our request echoed",
       [](SocketHandle socket, const IpEndpoint&, const ModernMessage& request) {
         // The transaction ID matches here, so the message type alone tells this echo from an
         // answer.
         ModernMessage echo = request;
         std::uint8_t out[DatagramBufferSize];
         const std::size_t size = SerializeModernMessage(echo, out, sizeof out);
         SendAll(socket, Bytes(out, out + size));
         return false;
       },
       TcpProbeEnd::NoAnswer, "no Binding response", 0},
      {"silence", nullptr, TcpProbeEnd::NoAnswer, "no whole answer", 0},
      {"an HTTP answer",
       [](SocketHandle socket, const IpEndpoint&, const ModernMessage&) {
         // The first byte, H, is 0x48 and has 01 as its top bits, where a STUN message starts with
         // 00. The text is longer than 20 bytes, so a full header can be gathered before it is
         // rejected.
         const char text[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         SendAll(socket, Bytes(text, text + sizeof text - 1));
         return false;
       },
       TcpProbeEnd::NoAnswer, "no STUN message", 0},
      {"an answer announced at 4096 bytes",
       [](SocketHandle socket, const IpEndpoint&, const ModernMessage& request) {
         // Only the header is sent: 4076 plus its own 20 bytes makes the 4096 in the detail. The
         // probe has to decide from the header, since waiting for the body would end with a
         // different detail. 4076 is a multiple of 4, so the length is otherwise well formed.
         SendAll(socket, Header(ModernBindingSuccessType, 4096 - 20, request));
         return false;
       },
       TcpProbeEnd::NoAnswer, "announced an answer of 4096 bytes", 0},
      {"a length not a multiple of 4",
       [](SocketHandle socket, const IpEndpoint&, const ModernMessage& request) {
         SendAll(socket, Header(ModernBindingSuccessType, 6, request));
         return false;
       },
       TcpProbeEnd::NoAnswer, "multiple of 4", 0},
      {"half an answer, then closed",
       [](SocketHandle socket, const IpEndpoint& peer, const ModernMessage& request) {
         const Bytes answer = Answer(request, peer, {});
         // Thirty bytes hold the whole header and ten bytes of attributes, so the close falls
         // inside a body whose length is already known.
         SendAll(socket, Bytes(answer.begin(), answer.begin() + 30));
         return true;
       },
       TcpProbeEnd::NoAnswer, "closed the connection", 0},
      {"closed at once", [](SocketHandle, const IpEndpoint&, const ModernMessage&) { return true; },
       TcpProbeEnd::NoAnswer, "closed the connection", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied so that the server's thread owns its own reply. An empty one stands for silence: the
    // lambda returns false and the connection is merely held.
    const Reply reply = c.reply;
    ScriptedTcpServer server(
        [reply](SocketHandle socket, const IpEndpoint& peer, const ModernMessage& request,
                const Bytes&) { return reply ? reply(socket, peer, request) : false; });
    ASSERT_TRUE(server.ok());
    const StopFlag stop;
    // The silent case takes all of it.
    const TcpProbeResult result = ProbeStunOverTcp(server.endpoint(), 300, stop);
    EXPECT_EQ(c.end, result.end) << result.detail;
    // The detail separates the many cases that all end in NoAnswer, so each must fail for its own
    // reason.
    EXPECT_NE(nullptr, std::strstr(result.detail, c.detail)) << result.detail;
    EXPECT_EQ(c.errorCode, result.errorCode);
    EXPECT_TRUE(server.requestWellFormed());  // one Binding request, framed by its length
    if (c.end == TcpProbeEnd::Answered) {
      EXPECT_EQ(result.local, result.mapped);
    }
    // Whatever the end, the probe's connection is closed.
    EXPECT_TRUE(WaitUntil([&] { return server.finished(); }));
  }
}

TEST(TcpProbe, AStopIsSeenWhileWaitingForTheAnswer) {
  EnsureSocketLayer();
  ScriptedTcpServer silent(nullptr);
  ASSERT_TRUE(silent.ok());

  StopFlag raised;
  raised.Raise();
  // With the flag already up, the probe must not use up the one connection this server accepts;
  // the second probe below needs it.
  EXPECT_EQ(TcpProbeEnd::Stopped, ProbeStunOverTcp(silent.endpoint(), 10000, raised).end);

  StopFlag stop;
  std::thread stopper([&] {
    // Waiting for the request puts the stop into the wait for the answer, not into the connecting.
    // If the request never comes, the stop is raised anyway after the patience and the test can
    // still end.
    WaitUntil([&] { return silent.requestSeen(); });
    stop.Raise();
  });
  // The limit is far longer than the patience, so a prompt end comes from the flag and not from
  // the probe's own time running out.
  const TcpProbeResult result = ProbeStunOverTcp(silent.endpoint(), 60000, stop);
  stopper.join();
  EXPECT_EQ(TcpProbeEnd::Stopped, result.end) << result.detail;
  EXPECT_TRUE(WaitUntil([&] { return silent.finished(); }));
}

}  // namespace
}  // namespace natprobe
