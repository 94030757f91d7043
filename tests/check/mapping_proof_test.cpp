// The mapping proof on 127.0.0.1: the reflector answering toward the mapped
// port, a port where nothing listens, and scripted servers that refuse
// RESPONSE-PORT, ignore it, or forge answers that must not be believed.
#include "check/mapping_proof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback_reflector.h"
#include "message/modern_codec.h"
#include "net/unique_socket.h"
#include "responder.h"

namespace natprobe {
namespace {

using testing::Bytes;
using testing::Loopback;
using testing::LoopbackOther;
using testing::Received;
using testing::Responder;

// Only a failure waits this long.
constexpr auto Patience = std::chrono::seconds(5);

IpEndpoint LoopbackEndpoint(std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(Loopback), port};
}

std::uint16_t PortOf(SocketHandle socket) {
  IpEndpoint local{};
  EXPECT_TRUE(GetBoundIpEndpoint(socket, local));
  return local.port;
}

// A port of 127.0.0.1 where nothing listens: bound once, then closed.
std::uint16_t ClosedPort() {
  const UniqueSocket socket(BindUdpEndpoint(LoopbackEndpoint(0)));
  EXPECT_TRUE(socket);
  return PortOf(socket.get());
}

// The mapped socket and the helper, both on 127.0.0.1. On loopback no
// gateway stands between them and the server: the mapped port is the mapped
// socket's own port.
struct SocketPair {
  UniqueSocket mapped{BindUdpEndpoint(LoopbackEndpoint(0))};
  UniqueSocket helper{BindUdpEndpoint(LoopbackEndpoint(0))};
  bool ok() const { return mapped && helper; }
  std::uint16_t mappedPort() const { return PortOf(mapped.get()); }
  std::uint16_t helperPort() const { return PortOf(helper.get()); }
};

TEST(MappingProof, TheReflectorsAnswerToTheMappedPortIsAProof) {
  EnsureSocketLayer();
  test::LoopbackReflector reflector;
  ASSERT_TRUE(reflector.opened()) << reflector.error();
  SocketPair sockets;
  ASSERT_TRUE(sockets.ok());
  const StopFlag stop;
  const ProofResult result = ProveMapping(sockets.mapped.get(), sockets.helper.get(),
                                          reflector.server(), sockets.mappedPort(), 3000, stop);
  ASSERT_EQ(ProofEnd::Reached, result.end) << result.detail;
  EXPECT_GE(result.requestsSent, 1u);
  EXPECT_EQ(reflector.server(), result.answeredFrom);
  // The address the server sent to, as seen from the helper.
  EXPECT_EQ(LoopbackEndpoint(sockets.helperPort()), result.helperMapped);
}

TEST(MappingProof, APortWhereNothingListensIsNotReachedAndEveryRequestIsFresh) {
  EnsureSocketLayer();
  // The reflector proves the requests are well formed (it would answer the
  // helper with 400 otherwise, ending the proof as Unsupported); the
  // responder beside it records what a server receives.
  test::LoopbackReflector reflector;
  ASSERT_TRUE(reflector.opened()) << reflector.error();
  SocketPair sockets;
  ASSERT_TRUE(sockets.ok());
  const std::uint16_t nowhere = ClosedPort();
  const StopFlag stop;
  const ProofResult result = ProveMapping(sockets.mapped.get(), sockets.helper.get(),
                                          reflector.server(), nowhere, 400, stop);
  EXPECT_EQ(ProofEnd::NotReached, result.end);
  EXPECT_NE(nullptr, std::strstr(result.detail, "no answer arrived")) << result.detail;
  EXPECT_GE(result.requestsSent, 2u);  // resent within the budget

  Responder recorder({{0, Loopback}}, nullptr);
  ASSERT_TRUE(recorder.ok());
  const IpEndpoint recorderEndpoint = FromEndpointAddress(recorder.endpoint(0));
  const ProofResult recorded = ProveMapping(sockets.mapped.get(), sockets.helper.get(),
                                            recorderEndpoint, nowhere, 400, stop);
  EXPECT_EQ(ProofEnd::NotReached, recorded.end);
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  while (recorder.log().size() < recorded.requestsSent &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const std::vector<Received> log = recorder.log();
  ASSERT_EQ(recorded.requestsSent, log.size());
  std::set<std::string> ids;
  for (const Received& request : log) {
    ModernMessage message;
    ASSERT_EQ(ModernDecodeResult::Accepted,
              DeserializeModernMessage(request.bytes.data(), request.bytes.size(), message));
    EXPECT_EQ(ModernBindingRequestType, message.type);
    EXPECT_EQ(sockets.helperPort(), request.from.port);  // sent from the helper
    ASSERT_TRUE(message.responsePort.present);
    EXPECT_EQ(nowhere, message.responsePort.value);
    EXPECT_FALSE(message.padding.present);  // RFC 5780 forbids it beside RESPONSE-PORT
    ids.emplace(reinterpret_cast<const char*>(message.transactionId), ModernTransactionIdSize);
  }
  EXPECT_EQ(log.size(), ids.size());  // a fresh transaction ID each
}

// ---- Scripted servers -----------------------------------------------------------

// What a scripted server sends for each request, in order.
enum class Act {
  SuccessToSender,         // a server that ignores RESPONSE-PORT
  SuccessToPort,           // the honest answer
  WrongIdToPort,           // another transaction's answer, toward the port
  SuccessToPortFromOther,  // the right ID, from another address
  Error420ToSender,        // a server that does not know RESPONSE-PORT
  Error400ToSender,        // one that refuses it
  Error420FromOther,       // a refusal from another address
  ErrorWithoutCodeToSender,
  RequestEchoedToPort,  // the request itself, sent on
};

Bytes Answer(const ModernMessage& request, bool success, std::uint16_t code, EndpointAddress sender,
             bool flipId = false) {
  ModernMessage answer;
  std::memset(&answer, 0, sizeof answer);
  answer.type = success ? ModernBindingSuccessType : ModernBindingErrorType;
  std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
  if (flipId) answer.transactionId[0] ^= 0x01;
  if (success) answer.xorMappedAddress = {1, FromEndpointAddress(sender)};
  if (code != 0) {
    answer.errorCode.present = 1;
    answer.errorCode.value.code = code;
    std::memcpy(answer.errorCode.value.reason.text, "refused", 7);
    answer.errorCode.value.reason.length = 7;
  }
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(answer, out, sizeof out);
  return Bytes(out, out + size);
}

// Socket 0 is the server (127.0.0.1), socket 1 another address (127.0.0.2).
void Perform(Responder& server, const Received& received, const std::vector<Act>& acts) {
  ModernMessage request;
  if (received.socket != 0 ||
      DeserializeModernMessage(received.bytes.data(), received.bytes.size(), request) !=
          ModernDecodeResult::Accepted ||
      !request.responsePort.present) {
    return;
  }
  const EndpointAddress sender = received.from;
  const EndpointAddress port{request.responsePort.value, sender.address};
  for (const Act act : acts) {
    switch (act) {
      case Act::SuccessToSender:
        server.Send(0, sender, Answer(request, true, 0, sender));
        break;
      case Act::SuccessToPort:
        server.Send(0, port, Answer(request, true, 0, sender));
        break;
      case Act::WrongIdToPort:
        server.Send(0, port, Answer(request, true, 0, sender, true));
        break;
      case Act::SuccessToPortFromOther:
        server.Send(1, port, Answer(request, true, 0, sender));
        break;
      case Act::Error420ToSender:
        server.Send(0, sender, Answer(request, false, 420, sender));
        break;
      case Act::Error400ToSender:
        server.Send(0, sender, Answer(request, false, 400, sender));
        break;
      case Act::Error420FromOther:
        server.Send(1, sender, Answer(request, false, 420, sender));
        break;
      case Act::ErrorWithoutCodeToSender:
        server.Send(0, sender, Answer(request, false, 0, sender));
        break;
      case Act::RequestEchoedToPort:
        server.Send(0, port, received.bytes);
        break;
    }
  }
}

TEST(MappingProof, BelievesOnlyTheServersAnswerWithOurIdOnTheMappedPort) {
  EnsureSocketLayer();
  struct Case {
    const char* name;
    std::vector<Act> acts;
    ProofEnd end;
    int errorCode;
    const char* detail;  // a part of the detail; null: not checked
  };
  const Case cases[] = {
      {"the honest answer", {Act::SuccessToPort}, ProofEnd::Reached, 0, nullptr},
      {"answered to the sender first, then to the port",
       {Act::SuccessToSender, Act::SuccessToPort},
       ProofEnd::Reached,
       0,
       nullptr},
      {"forgeries, then the honest answer",
       {Act::WrongIdToPort, Act::SuccessToPortFromOther, Act::RequestEchoedToPort,
        Act::SuccessToPort},
       ProofEnd::Reached,
       0,
       nullptr},
      {"refused with 420", {Act::Error420ToSender}, ProofEnd::Unsupported, 420, "420"},
      {"refused with 400", {Act::Error400ToSender}, ProofEnd::Unsupported, 400, "400"},
      {"answers the sender only",
       {Act::SuccessToSender},
       ProofEnd::NotReached,
       0,
       "the server answered the sender, not the port: it ignores RESPONSE-PORT"},
      {"another transaction's answer", {Act::WrongIdToPort}, ProofEnd::NotReached, 0, "no answer"},
      {"our ID from another address",
       {Act::SuccessToPortFromOther},
       ProofEnd::NotReached,
       0,
       "no answer"},
      {"a refusal from another address",
       {Act::Error420FromOther},
       ProofEnd::NotReached,
       0,
       "no answer"},
      {"an error without ERROR-CODE",
       {Act::ErrorWithoutCodeToSender},
       ProofEnd::NotReached,
       0,
       "no answer"},
      {"our request echoed", {Act::RequestEchoedToPort}, ProofEnd::NotReached, 0, "no answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Act> acts = c.acts;
    Responder server(
        {{0, Loopback}, {0, LoopbackOther}},
        [acts](Responder& self, const Received& received) { Perform(self, received, acts); });
    ASSERT_TRUE(server.ok());
    SocketPair sockets;
    ASSERT_TRUE(sockets.ok());
    const IpEndpoint serverEndpoint = FromEndpointAddress(server.endpoint(0));
    const StopFlag stop;
    // The cases that end at the budget's end take all of it: short, but
    // several intervals long.
    const ProofResult result = ProveMapping(sockets.mapped.get(), sockets.helper.get(),
                                            serverEndpoint, sockets.mappedPort(), 300, stop);
    EXPECT_EQ(c.end, result.end) << result.detail;
    EXPECT_EQ(c.errorCode, result.errorCode);
    if (c.detail != nullptr) {
      EXPECT_NE(nullptr, std::strstr(result.detail, c.detail)) << result.detail;
    }
    if (c.end == ProofEnd::Reached || c.end == ProofEnd::Unsupported) {
      EXPECT_EQ(serverEndpoint, result.answeredFrom);
    }
    if (c.end == ProofEnd::Reached) {
      EXPECT_EQ(LoopbackEndpoint(sockets.helperPort()), result.helperMapped);
    }
  }
}

TEST(MappingProof, AStopIsSeenWhileWaiting) {
  EnsureSocketLayer();
  Responder silent({{0, Loopback}}, nullptr);
  ASSERT_TRUE(silent.ok());
  SocketPair sockets;
  ASSERT_TRUE(sockets.ok());
  const IpEndpoint server = FromEndpointAddress(silent.endpoint(0));

  StopFlag raised;
  raised.Raise();
  const ProofResult before =
      ProveMapping(sockets.mapped.get(), sockets.helper.get(), server, 40000, 10000, raised);
  EXPECT_EQ(ProofEnd::Stopped, before.end);
  EXPECT_EQ(0u, before.requestsSent);

  // Raised once the server has seen a request: the proof is then waiting.
  StopFlag stop;
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (silent.log().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    stop.Raise();
  });
  const ProofResult result = ProveMapping(sockets.mapped.get(), sockets.helper.get(), server,
                                          sockets.mappedPort(), 60000, stop);
  stopper.join();
  EXPECT_EQ(ProofEnd::Stopped, result.end);
  EXPECT_GE(result.requestsSent, 1u);
}

TEST(MappingProof, WithoutSocketsServerOrPortItFailsHere) {
  SocketPair sockets;
  ASSERT_TRUE(sockets.ok());
  const IpEndpoint server = LoopbackEndpoint(3478);
  struct Case {
    const char* name;
    SocketHandle mapped;
    SocketHandle helper;
    IpEndpoint server;
    std::uint16_t externalPort;
  };
  const Case cases[] = {
      {"no mapped socket", NoSocket, sockets.helper.get(), server, 40000},
      {"no helper socket", sockets.mapped.get(), NoSocket, server, 40000},
      {"no server", sockets.mapped.get(), sockets.helper.get(), IpEndpoint{}, 40000},
      {"server port 0", sockets.mapped.get(), sockets.helper.get(), LoopbackEndpoint(0), 40000},
      {"external port 0", sockets.mapped.get(), sockets.helper.get(), server, 0},
  };
  const StopFlag stop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProofResult result =
        ProveMapping(c.mapped, c.helper, c.server, c.externalPort, 100, stop);
    EXPECT_EQ(ProofEnd::LocalFailure, result.end);
    EXPECT_EQ(0u, result.requestsSent);
  }
}

}  // namespace
}  // namespace natprobe
