// A session of the discovery library's C API driven on the fake clock and
// network of tests/client: the host's loop (poll, send, wait, receive) as a
// host would write it, and a scripted RFC 5780 server with no translator in
// between, whose bindings can be given a lifetime. Documentation addresses
// only: nothing here reaches a socket.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fake_network.h"
#include "message/modern_codec.h"
#include "natprobe_discovery.h"

namespace natprobe::testing {

inline constexpr EndpointAddress WorldPrimary{3478, 0xC6336410};  // 198.51.100.16
inline constexpr EndpointAddress WorldOther{3479, 0xC6336411};    // 198.51.100.17
inline constexpr std::uint32_t WorldHost = 0xC0000205;            // 192.0.2.5

inline natprobe_endpoint CEndpoint(EndpointAddress endpoint) {
  natprobe_endpoint out{};
  out.family = NATPROBE_FAMILY_IPV4;
  out.address[0] = static_cast<std::uint8_t>(endpoint.address >> 24);
  out.address[1] = static_cast<std::uint8_t>(endpoint.address >> 16);
  out.address[2] = static_cast<std::uint8_t>(endpoint.address >> 8);
  out.address[3] = static_cast<std::uint8_t>(endpoint.address);
  out.port = endpoint.port;
  return out;
}

inline EndpointAddress FromCEndpoint(const natprobe_endpoint& endpoint) {
  return EndpointAddress{endpoint.port, static_cast<std::uint32_t>(endpoint.address[0]) << 24 |
                                            static_cast<std::uint32_t>(endpoint.address[1]) << 16 |
                                            static_cast<std::uint32_t>(endpoint.address[2]) << 8 |
                                            endpoint.address[3]};
}

struct WorldServer {
  bool answers = true;       // false: a silent server
  bool otherAddress = true;  // false: a server with one address
  bool errorToAll = false;   // 400 to every request
  bool honourResponsePort = true;
  std::uint64_t bindingLifetimeMicros = 0;  // 0: bindings never expire
  // A probe socket hears an answer only while its binding lives: from its last
  // datagram out, for bindingLifetimeMicros.
  std::vector<std::uint64_t> lastOut;
};

// The server's answer to one request, or nothing.
inline void ServeModern(WorldServer& script, FakeNetwork& network, const SentDatagram& sent) {
  if (script.lastOut.size() < static_cast<std::size_t>(network.SocketCount()))
    script.lastOut.resize(static_cast<std::size_t>(network.SocketCount()));
  script.lastOut[static_cast<std::size_t>(sent.socket)] = sent.at;
  const bool primaryIp = sent.destination.address == WorldPrimary.address;
  const bool otherIp = sent.destination.address == WorldOther.address;
  const bool primaryPort = sent.destination.port == WorldPrimary.port;
  const bool otherPort = sent.destination.port == WorldOther.port;
  if (!script.answers || !(primaryIp || otherIp) || !(primaryPort || otherPort)) return;
  if (!script.otherAddress && !(primaryIp && primaryPort)) return;
  ModernMessage request{};
  if (DeserializeModernMessage(sent.bytes.data(), sent.bytes.size(), request) !=
      ModernDecodeResult::Accepted)
    return;
  const std::uint32_t change = request.changeRequest.present ? request.changeRequest.value : 0;
  const bool changeIp = script.otherAddress && (change & ModernChangeIp) != 0;
  const bool changePort = script.otherAddress && (change & ModernChangePort) != 0;
  const EndpointAddress source{(otherPort != changePort) ? WorldOther.port : WorldPrimary.port,
                               (otherIp != changeIp) ? WorldOther.address : WorldPrimary.address};
  ModernMessage answer{};
  answer.type = ModernBindingSuccessType;
  std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
  answer.xorMappedAddress = {1, FromEndpointAddress(network.Local(sent.socket))};
  answer.responseOrigin = {1, FromEndpointAddress(source)};
  if (script.otherAddress) answer.otherAddress = {1, FromEndpointAddress(WorldOther)};
  if (script.errorToAll) {
    answer = ModernMessage{};
    answer.type = ModernBindingErrorType;
    std::memcpy(answer.transactionId, request.transactionId, ModernTransactionIdSize);
    answer.errorCode = {1, {400, {}}};
  }
  int target = sent.socket;
  if (request.responsePort.present && script.honourResponsePort) {
    target = -1;
    for (int i = 0; i < network.SocketCount(); ++i) {
      if (network.Local(i).port == request.responsePort.value) target = i;
    }
    if (target < 0) return;
  }
  const std::uint64_t at = network.Now() + 2 * FakeNetwork::Latency;
  if (script.bindingLifetimeMicros != 0 && target != sent.socket &&
      at - script.lastOut[static_cast<std::size_t>(target)] > script.bindingLifetimeMicros)
    return;  // the binding expired: the translator drops the answer
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(answer, out, sizeof out);
  network.Deliver(at, target, source, Bytes(out, out + size));
}

// The host's loop. Returns the number of polls, or -1 when the session was not
// done after maxPolls.
inline int DriveOnFakeNetwork(natprobe_session* session, FakeClock& clock, FakeNetwork& network,
                              int maxPolls = 200000) {
  natprobe_action action{};
  action.struct_size = sizeof action;
  for (int polls = 1; polls <= maxPolls; ++polls) {
    if (natprobe_session_poll(session, clock.now, &action) != NATPROBE_OK) return -1;
    if (action.kind == NATPROBE_ACTION_DONE) return polls;
    if (action.kind == NATPROBE_ACTION_SEND) {
      network.Send(static_cast<int>(action.socket), action.bytes, action.length,
                   FromCEndpoint(action.destination));
      continue;
    }
    bool readable[MaxWaitSockets] = {};
    const std::uint64_t timeout = action.wake_at_us > clock.now ? action.wake_at_us - clock.now : 0;
    if (network.Wait(readable, static_cast<std::uint32_t>(timeout)) <= 0) continue;
    for (int socket = 0; socket < network.SocketCount(); ++socket) {
      if (!readable[socket]) continue;
      std::uint8_t buffer[DatagramBufferSize];
      EndpointAddress from{};
      const int count = network.Receive(socket, buffer, from);
      if (count < 0) continue;
      const natprobe_endpoint sender = CEndpoint(from);
      natprobe_session_receive(session, clock.now, static_cast<std::uint32_t>(socket), &sender,
                               buffer, static_cast<std::size_t>(count));
    }
  }
  return -1;
}

// A session's memory and the world it runs in.
struct SessionWorld {
  explicit SessionWorld(std::uint32_t job, int sockets, WorldServer serverScript = {})
      : script(std::move(serverScript)),
        network(clock, Locals(sockets), [this](FakeNetwork& net, const SentDatagram& sent) {
          ServeModern(script, net, sent);
        }) {
    natprobe_config_init(&config, job);
    config.server = CEndpoint(WorldPrimary);
    config.socket_count = static_cast<std::uint32_t>(sockets);
    for (int i = 0; i < sockets; ++i) config.sockets[i] = CEndpoint(network.Local(i));
    memory.resize(natprobe_session_size(job));
  }

  static std::vector<EndpointAddress> Locals(int count) {
    std::vector<EndpointAddress> locals;
    for (int i = 0; i < count; ++i)
      locals.push_back({static_cast<std::uint16_t>(40000 + 2 * i), WorldHost});
    return locals;
  }

  int Start() { return natprobe_session_init(memory.data(), memory.size(), &config, 0, &session); }
  int Run() { return DriveOnFakeNetwork(session, clock, network); }

  WorldServer script;
  FakeClock clock;
  FakeNetwork network;
  natprobe_config config{};
  std::vector<unsigned char> memory;
  natprobe_session* session = nullptr;
};

}  // namespace natprobe::testing
