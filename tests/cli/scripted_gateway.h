// A scripted PCP and NAT-PMP gateway on one loopback UDP port, as a real
// gateway serves both on 5351 (told apart by the version byte). It grants every
// mapping with the internal port as the external one on 127.0.0.1, so that an
// answer sent toward the granted port reaches the mapped socket itself, and
// records what it was asked: the mappings made and the deletions.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "message/nat_pmp_codec.h"
#include "message/pcp_codec.h"
#include "net/socket_layer.h"

namespace natprobe::cli::testing {

class ScriptedGateway {
 public:
  struct Request {
    bool pcp;  // else NAT-PMP
    std::uint16_t internalPort;
    std::uint32_t lifetimeSeconds;  // 0: a deletion
  };

  // onMapRequest runs in the gateway's thread on each creation request, before
  // its answer goes out (a test raises Ctrl-C there).
  explicit ScriptedGateway(std::function<void()> onMapRequest = {})
      : onMapRequest_(std::move(onMapRequest)) {
    EnsureSocketLayer();
    socket_ = BindUdpEndpoint(IpEndpoint{MakeIpv4Address(0x7F000001u), 0});
    IpEndpoint bound{};
    if (socket_ != NoSocket && GetBoundIpEndpoint(socket_, bound)) port_ = bound.port;
    if (port_ != 0) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedGateway() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    CloseSocket(socket_);
  }
  ScriptedGateway(const ScriptedGateway&) = delete;
  ScriptedGateway& operator=(const ScriptedGateway&) = delete;

  std::uint16_t Port() const { return port_; }
  std::vector<Request> Requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  static constexpr int MaxDatagrams = 200;  // bounded, whatever the client sends

  void Serve() {
    for (int served = 0; served < MaxDatagrams && !stop_.load();) {
      bool readable = false;
      if (WaitReadable(&socket_, &readable, 1, 20000u) != 1) continue;
      std::uint8_t buffer[DatagramBufferSize];
      IpEndpoint from{};
      const int count = ReceiveFromEndpoint(socket_, buffer, from);
      if (count < 2) continue;
      ++served;
      std::uint8_t answer[PcpMaxMessageSize];
      std::size_t length = 0;
      if (buffer[0] == PcpVersion) {
        length = AnswerPcp(buffer, static_cast<std::size_t>(count), answer, sizeof answer);
      } else if (buffer[0] == NatPmpVersion) {
        length = AnswerNatPmp(buffer, static_cast<std::size_t>(count), answer, sizeof answer);
      }
      if (length > 0) SendToEndpoint(socket_, answer, length, from);
    }
  }

  void Record(bool pcp, std::uint16_t internalPort, std::uint32_t lifetime) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({pcp, internalPort, lifetime});
    }
    if (lifetime != 0 && onMapRequest_) onMapRequest_();
  }

  static std::uint16_t Load16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
  }
  static std::uint32_t Load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  }

  // RFC 6887: the 24-byte header (version, opcode, reserved, lifetime, client
  // address), then MAP's nonce, protocol, 3 reserved, internal port, suggested
  // external port and address.
  std::size_t AnswerPcp(const std::uint8_t* request, std::size_t length, std::uint8_t* out,
                        std::size_t capacity) {
    PcpResponse response{};
    response.version = PcpVersion;
    response.opcode = request[1] & 0x7F;
    response.epochSeconds = ++epoch_;
    if (length < PcpHeaderSize || (request[1] & 0x80) != 0) return 0;
    if (response.opcode == static_cast<std::uint8_t>(PcpOpcode::Announce)) {
      return SerializePcpResponse(response, out, capacity);
    }
    if (response.opcode != static_cast<std::uint8_t>(PcpOpcode::Map) ||
        length < PcpHeaderSize + PcpMapDataSize) {
      response.resultCode = static_cast<std::uint8_t>(PcpResult::UnsupportedOpcode);
      return SerializePcpResponse(response, out, capacity);
    }
    const std::uint8_t* map = request + PcpHeaderSize;
    const std::uint32_t lifetime = Load32(request + 4);
    response.lifetimeSeconds = lifetime < 120 ? lifetime : 120;
    response.mapPresent = 1;
    std::memcpy(response.nonce, map, PcpNonceSize);
    response.protocol = map[12];
    response.internalPort = Load16(map + 16);
    response.assignedExternalPort = lifetime == 0 ? 0 : response.internalPort;
    response.assignedExternalAddress = MakeIpv4Address(0x7F000001u);
    Record(true, response.internalPort, lifetime);
    return SerializePcpResponse(response, out, capacity);
  }

  // RFC 6886: the external address request (version, opcode 0) and the
  // mapping request (version, opcode, reserved, internal and suggested
  // external port, lifetime).
  std::size_t AnswerNatPmp(const std::uint8_t* request, std::size_t length, std::uint8_t* out,
                           std::size_t capacity) {
    NatPmpResponse response{};
    response.opcode = static_cast<std::uint8_t>(request[1] | NatPmpResponseBit);
    response.epochPresent = 1;
    response.epochSeconds = ++epoch_;
    if (request[1] == static_cast<std::uint8_t>(NatPmpOpcode::ExternalAddress)) {
      response.length = NatPmpExternalAddressResponseSize;
      response.externalAddress = MakeIpv4Address(0x7F000001u);
      return SerializeNatPmpResponse(response, out, capacity);
    }
    if (request[1] != static_cast<std::uint8_t>(NatPmpOpcode::MapUdp) ||
        length < NatPmpMapRequestSize)
      return 0;
    const std::uint32_t lifetime = Load32(request + 8);
    response.length = NatPmpMapResponseSize;
    response.internalPort = Load16(request + 4);
    response.externalPort = lifetime == 0 ? 0 : response.internalPort;
    response.lifetimeSeconds = lifetime < 120 ? lifetime : 120;
    Record(false, response.internalPort, lifetime);
    return SerializeNatPmpResponse(response, out, capacity);
  }

  std::function<void()> onMapRequest_;
  SocketHandle socket_ = NoSocket;
  std::uint16_t port_ = 0;
  std::uint32_t epoch_ = 1000;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace natprobe::cli::testing
