// A scripted binding server for the client tests and the probe benchmark: UDP
// sockets on loopback addresses, one thread that hands every datagram to a
// script, and a hand-written encoder for the answers (independent of the
// library's codec, so that a codec fault cannot hide itself).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "message/wire_format.h"
#include "net/endpoint.h"
#include "net/socket_layer.h"

namespace natprobe::testing {

inline constexpr std::uint32_t Loopback = 0x7F000001;          // 127.0.0.1
inline constexpr std::uint32_t LoopbackOther = 0x7F000002;     // 127.0.0.2, also local on Linux
inline constexpr std::uint32_t DocumentationNet = 0xCB007107;  // 203.0.113.7, never routed

using Bytes = std::vector<std::uint8_t>;

// "a.b.c.d:port", the server text naming endpoint.
inline std::string ServerText(EndpointAddress endpoint) {
  char dotted[DottedAddressSize];
  FormatDottedAddress(endpoint.address, dotted);
  return std::string(dotted) + ":" + std::to_string(endpoint.port);
}

// Big-endian field writers, widths from the format. The vector grows by resize
// and the bytes are stored in place: with push_back or insert, GCC 12 at -O3
// loses track of the buffer's size in the inlined reallocation and reports a
// false -Wstringop-overflow.
template <class Wire>
void WriteWord(std::uint8_t* at, std::uint32_t value) {
  constexpr std::size_t width = sizeof(typename Wire::Word);
  for (std::size_t i = 0; i < width; ++i) {
    at[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

template <class Wire>
void PutWord(Bytes& out, std::uint32_t value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(typename Wire::Word));
  WriteWord<Wire>(out.data() + at, value);
}

// A message under construction: header, then attributes; Finish() fills the length.
template <class Wire>
struct MessageBuilder {
  Bytes bytes;

  MessageBuilder(std::uint32_t classicType, const std::uint8_t* transactionId) {
    PutWord<Wire>(bytes, Wire::Type(classicType));
    PutWord<Wire>(bytes, 0);
    bytes.insert(bytes.end(), transactionId, transactionId + TransactionIdSize);
  }
  MessageBuilder& Attribute(std::uint32_t classicType, const Bytes& value) {
    PutWord<Wire>(bytes, Wire::Type(classicType));
    PutWord<Wire>(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  // A type of this format as it stands, without the extended format's tag.
  MessageBuilder& RawAttribute(std::uint32_t wireType, const Bytes& value) {
    PutWord<Wire>(bytes, wireType);
    PutWord<Wire>(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Bytes Finish() {
    Bytes out = bytes;
    Bytes length;
    PutWord<Wire>(length, static_cast<std::uint32_t>(out.size() - Wire::HeaderSize));
    std::copy(length.begin(), length.end(),
              out.begin() + static_cast<std::ptrdiff_t>(length.size()));
    return out;
  }
};

inline Bytes AddressBytes(EndpointAddress endpoint, std::uint8_t family = FamilyIpv4) {
  return {0,
          family,
          static_cast<std::uint8_t>(endpoint.port >> 8),
          static_cast<std::uint8_t>(endpoint.port),
          static_cast<std::uint8_t>(endpoint.address >> 24),
          static_cast<std::uint8_t>(endpoint.address >> 16),
          static_cast<std::uint8_t>(endpoint.address >> 8),
          static_cast<std::uint8_t>(endpoint.address)};
}

// What the tests read back from a request: its ID and its change bits.
struct Request {
  std::uint8_t transactionId[TransactionIdSize];
  bool changeIp;
  bool changePort;
  std::size_t size;
  std::uint8_t testId() const { return transactionId[0]; }
};

// Reads a binding request as this library sends it: header, then CHANGE-REQUEST
// as the last attribute. False for anything else.
template <class Wire>
bool ReadRequest(const Bytes& datagram, Request& request) {
  const std::size_t word = sizeof(typename Wire::Word);
  const std::size_t flagsSize = sizeof(typename Wire::ChangeFlags);
  if (datagram.size() != Wire::HeaderSize + 2 * word + flagsSize) return false;
  std::memcpy(request.transactionId, datagram.data() + 2 * word, TransactionIdSize);
  std::uint32_t flags = 0;
  for (std::size_t i = datagram.size() - flagsSize; i < datagram.size(); ++i) {
    flags = (flags << 8) | datagram[i];
  }
  request.changeIp = (flags & Wire::ChangeIp) != 0;
  request.changePort = (flags & Wire::ChangePort) != 0;
  request.size = datagram.size();
  return true;
}

struct Received {
  int socket;  // index of the responder socket it arrived on
  EndpointAddress from;
  Bytes bytes;
};

// Binds one UDP socket per address given (port 0: the system chooses) and runs
// the script on its own thread for every datagram, until destroyed. Bounded:
// it stops by itself after MaxLifetime or MaxDatagrams.
class Responder {
 public:
  using Script = std::function<void(Responder&, const Received&)>;
  static constexpr auto MaxLifetime = std::chrono::seconds(60);
  static constexpr int MaxDatagrams = 100000;

  Responder(std::vector<EndpointAddress> binds, Script script) : script_(std::move(script)) {
    EnsureSocketLayer();
    for (EndpointAddress bind : binds) {
      const SocketHandle socket = BindUdpSocket(bind.port, bind.address);
      EndpointAddress bound{};
      if (socket == NoSocket || !GetBoundEndpoint(socket, bound)) {
        ok_ = false;
        CloseSocket(socket);
        continue;
      }
      sockets_.push_back(socket);
      endpoints_.push_back(bound);
    }
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (SocketHandle socket : sockets_) CloseSocket(socket);
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  bool ok() const { return ok_; }
  EndpointAddress endpoint(int socket) const {
    return endpoints_[static_cast<std::size_t>(socket)];
  }

  // Called from the script (the responder's thread) or from the test.
  void Send(int socket, EndpointAddress to, const Bytes& bytes) {
    SendToDestination(sockets_[static_cast<std::size_t>(socket)], bytes.data(), bytes.size(), to);
  }

  // A stream of datagrams to target, one per millisecond, until the responder stops.
  void Flood(int socket, EndpointAddress target, Bytes bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    floodSocket_ = socket;
    floodTarget_ = target;
    floodBytes_ = std::move(bytes);
  }

  std::vector<Received> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

  // The log once it holds count datagrams, or as it is after limit: what a
  // client sent may still wait in the socket for this thread, which a busy
  // machine runs late.
  std::vector<Received> AwaitLog(std::size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<Received> now = log();
      if (now.size() >= count || std::chrono::steady_clock::now() >= end) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void Serve() {
    const auto end = std::chrono::steady_clock::now() + MaxLifetime;
    int handled = 0;
    const int count = static_cast<int>(sockets_.size());
    bool readable[8] = {};
    while (!stop_ && handled < MaxDatagrams && std::chrono::steady_clock::now() < end) {
      int floodSocket = -1;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        floodSocket = floodSocket_;
      }
      if (floodSocket >= 0) {
        Bytes bytes;
        EndpointAddress target{};
        {
          std::lock_guard<std::mutex> lock(mutex_);
          bytes = floodBytes_;
          target = floodTarget_;
        }
        Send(floodSocket, target, bytes);
        ++handled;
      }
      const std::uint32_t wait = floodSocket >= 0 ? 1000 : 10000;
      if (WaitReadable(sockets_.data(), readable, count, wait) <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (!readable[i]) continue;
        std::uint8_t buffer[DatagramBufferSize];
        Received received{i, {}, {}};
        const int size =
            ReceiveDatagram(sockets_[static_cast<std::size_t>(i)], buffer, received.from);
        if (size < 0) continue;
        received.bytes.assign(buffer, buffer + size);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          log_.push_back(received);
        }
        ++handled;
        if (script_) script_(*this, received);
      }
    }
  }

  Script script_;
  bool ok_ = true;
  std::vector<SocketHandle> sockets_;
  std::vector<EndpointAddress> endpoints_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Received> log_;
  int floodSocket_ = -1;
  EndpointAddress floodTarget_{};
  Bytes floodBytes_;
  std::thread thread_;
};

// How a scripted server answers probe and query requests. Socket 0 is the
// server's address, socket 1 its other port, socket 2 its other address (the
// CHANGED-ADDRESS, where test 10 goes). The server sits on 127.0.0.2 and its
// other address is 127.0.0.1: under Wine every loopback socket sends from
// 127.0.0.1 whatever address it is bound to, so only this way round do the
// change-IP answers come from an address other than the server's there too.
struct ServerBehaviour {
  bool answer[256] = {};     // by TestId; all false: silence
  bool honourChange = true;  // false: change tests are answered from socket 0
  bool withMapped = true;
  bool withChanged = true;
  // When non-zero, the MAPPED-ADDRESS reported instead of the sender; per socket,
  // so that the changed address can see a different mapping.
  EndpointAddress mappedOverride[3] = {};
  int copies = 1;  // answers per request (the extra ones carry extraMapped)
  EndpointAddress extraMapped{};
  Bytes trailingAttribute;  // appended after MAPPED-ADDRESS (raw, with its header)
  // Sent before the real answer, to the same destination.
  std::function<std::vector<Bytes>(const Request&)> before;
};

inline ServerBehaviour AnswerAll() {
  ServerBehaviour behaviour;
  for (int id : {1, 2, 3, 10}) behaviour.answer[id] = true;
  return behaviour;
}

// The three-socket server of ServerBehaviour, in the format Wire.
template <class Wire>
std::vector<EndpointAddress> ServerBinds() {
  return {{0, LoopbackOther}, {0, LoopbackOther}, {0, Loopback}};
}

template <class Wire>
Responder::Script ServerScript(ServerBehaviour behaviour) {
  return [behaviour](Responder& responder, const Received& received) {
    Request request{};
    if (!ReadRequest<Wire>(received.bytes, request)) return;
    if (!behaviour.answer[request.testId()]) return;
    int from = received.socket;
    if (behaviour.honourChange && request.changeIp) from = 2;
    if (behaviour.honourChange && request.changePort && !request.changeIp) from = 1;
    if (behaviour.before) {
      for (const Bytes& bytes : behaviour.before(request))
        responder.Send(from, received.from, bytes);
    }
    for (int copy = 0; copy < behaviour.copies; ++copy) {
      EndpointAddress mapped = received.from;
      const EndpointAddress override = behaviour.mappedOverride[received.socket];
      if (override.port != 0 || override.address != 0) mapped = override;
      if (copy > 0) mapped = behaviour.extraMapped;
      MessageBuilder<Wire> answer(BindingResponseType, request.transactionId);
      if (behaviour.withMapped) {
        answer.Attribute(attribute::MappedAddress, AddressBytes(mapped));
        if (!behaviour.trailingAttribute.empty()) {
          answer.bytes.insert(answer.bytes.end(), behaviour.trailingAttribute.begin(),
                              behaviour.trailingAttribute.end());
        }
      }
      if (behaviour.withChanged) {
        answer.Attribute(attribute::ChangedAddress, AddressBytes(responder.endpoint(2)));
      }
      responder.Send(from, received.from, answer.Finish());
    }
  };
}

}  // namespace natprobe::testing
