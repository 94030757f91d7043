// A scripted server of the modern format (RFC 8489) for the command's tests: two
// UDP sockets on the loopback address of one family, a thread that hands every
// datagram to a script, and a hand-written encoder (with its own CRC-32), so that
// a fault of the library's codec cannot hide itself in both ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/ip_endpoint.h"
#include "net/ip_text.h"
#include "net/socket_layer.h"

namespace natprobe::cli::testing {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t Cookie = 0x2112A442;
inline constexpr std::size_t IdSize = 12;

// Bit by bit, the reflected polynomial 0xEDB88320: slow and obviously right.
inline std::uint32_t ReferenceCrc32(const std::uint8_t* bytes, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Grown by resize and written in place: with push_back, GCC 12 at -O3 reports a
// false -Wstringop-overflow in the inlined reallocation (as tests/support notes).
inline void Put16(Bytes& out, std::uint32_t value) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

inline void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, value >> 16);
  Put16(out, value & 0xFFFFu);
}

// A modern message under construction.
struct ModernBuilder {
  Bytes bytes;
  std::uint8_t id[IdSize];

  ModernBuilder(std::uint16_t type, const std::uint8_t* transactionId) {
    Put16(bytes, type);
    Put16(bytes, 0);
    Put32(bytes, Cookie);
    for (std::size_t i = 0; i < IdSize; ++i) id[i] = transactionId[i];
    bytes.insert(bytes.end(), id, id + IdSize);
  }
  ModernBuilder& Attribute(std::uint16_t type, const Bytes& value) {
    Put16(bytes, type);
    Put16(bytes, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return *this;
  }
  ModernBuilder& Address(std::uint16_t type, const IpEndpoint& endpoint, bool xorred) {
    Bytes value{0, static_cast<std::uint8_t>(endpoint.address.family)};
    Put16(value, xorred ? endpoint.port ^ (Cookie >> 16) : endpoint.port);
    std::uint8_t mask[16];
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(Cookie >> (24 - 8 * i));
    for (std::size_t i = 0; i < IdSize; ++i) mask[4 + i] = id[i];
    const std::size_t length = IpAddressLength(endpoint.address.family);
    value.resize(4 + length);
    for (std::size_t i = 0; i < length; ++i) {
      value[4 + i] = static_cast<std::uint8_t>(endpoint.address.bytes[i] ^ (xorred ? mask[i] : 0));
    }
    return Attribute(type, value);
  }
  ModernBuilder& Text(std::uint16_t type, const std::string& text) {
    return Attribute(type, Bytes(text.begin(), text.end()));
  }
  ModernBuilder& ErrorCode(int code, const std::string& reason) {
    Bytes value{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    value.insert(value.end(), reason.begin(), reason.end());
    return Attribute(0x0009, value);
  }
  // Sets the length; with fingerprint, appends FINGERPRINT (corrupted on request).
  Bytes Finish(bool fingerprint = true, bool corruptFingerprint = false) {
    Bytes out = bytes;
    const std::size_t length = out.size() - 20 + (fingerprint ? 8 : 0);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    if (fingerprint) {
      const std::uint32_t crc = ReferenceCrc32(out.data(), out.size()) ^ 0x5354554Eu;
      Put16(out, 0x8028);
      Put16(out, 4);
      Put32(out, corruptFingerprint ? crc ^ 1u : crc);
    }
    return out;
  }
};

// What a request told the responder.
struct ModernRequest {
  bool wellFormed;        // binding request, cookie, length right
  bool fingerprintValid;  // FINGERPRINT last and right
  std::uint8_t id[IdSize];
};

inline ModernRequest ReadModernRequest(const Bytes& datagram) {
  ModernRequest request{};
  if (datagram.size() < 20) return request;
  const auto at16 = [&](std::size_t i) {
    return static_cast<std::uint32_t>(datagram[i] << 8 | datagram[i + 1]);
  };
  const std::uint32_t cookie = at16(4) << 16 | at16(6);
  request.wellFormed = at16(0) == 0x0001 && cookie == Cookie && at16(2) == datagram.size() - 20;
  for (std::size_t i = 0; i < IdSize; ++i) request.id[i] = datagram[8 + i];
  if (datagram.size() >= 28 && at16(datagram.size() - 8) == 0x8028 &&
      at16(datagram.size() - 6) == 4) {
    const std::uint32_t carried = at16(datagram.size() - 4) << 16 | at16(datagram.size() - 2);
    request.fingerprintValid =
        carried == (ReferenceCrc32(datagram.data(), datagram.size() - 8) ^ 0x5354554Eu);
  }
  return request;
}

struct Reply {
  int socket;  // 0: the server's own socket; 1: its second socket (a third party)
  Bytes bytes;
};

struct Arrival {
  IpEndpoint from;
  Bytes bytes;
  std::chrono::steady_clock::time_point at;
};

// Two sockets on 127.0.0.1 or ::1, ports chosen by the system. The script sees
// each datagram with its number (0 for the first) and returns the replies,
// which go to the datagram's sender. Bounded: it stops by itself after 30 s or
// 200 datagrams.
class ModernResponder {
 public:
  using Script = std::function<std::vector<Reply>(int index, const Arrival& arrival)>;

  ModernResponder(IpFamily family, Script script) : script_(std::move(script)) {
    EnsureSocketLayer();
    IpAddress loopback{family, {}};
    if (family == IpFamily::V4) {
      loopback = MakeIpv4Address(0x7F000001);
    } else {
      loopback.bytes[15] = 1;
    }
    for (int i = 0; i < 2; ++i) {
      sockets_[i] = BindUdpEndpoint(IpEndpoint{loopback, 0});
      if (sockets_[i] == NoSocket || !GetBoundIpEndpoint(sockets_[i], endpoints_[i])) return;
    }
    opened_ = true;
    thread_ = std::thread([this] { Serve(); });
  }
  ~ModernResponder() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (SocketHandle socket : sockets_) CloseSocket(socket);
  }
  ModernResponder(const ModernResponder&) = delete;
  ModernResponder& operator=(const ModernResponder&) = delete;

  bool Opened() const { return opened_; }
  const IpEndpoint& Endpoint(int socket) const { return endpoints_[socket]; }
  std::string Server() const {
    char text[IpEndpointTextSize];
    FormatIpEndpoint(endpoints_[0], text);
    return text;
  }
  std::vector<Arrival> Arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  void Serve() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int index = 0;
    while (!stop_.load() && index < 200 && std::chrono::steady_clock::now() < end) {
      bool readable[2] = {false, false};
      if (WaitReadable(sockets_, readable, 2, 20000) <= 0) continue;
      for (int s = 0; s < 2; ++s) {
        if (!readable[s]) continue;
        std::uint8_t buffer[DatagramBufferSize];
        IpEndpoint from{};
        const int count = ReceiveFromEndpoint(sockets_[s], buffer, from);
        if (count < 0 || s != 0) continue;  // only the first socket serves
        Arrival arrival{from, Bytes(buffer, buffer + count), std::chrono::steady_clock::now()};
        {
          std::lock_guard<std::mutex> lock(mutex_);
          arrivals_.push_back(arrival);
        }
        for (const Reply& reply : script_(index, arrival)) {
          SendToEndpoint(sockets_[reply.socket], reply.bytes.data(), reply.bytes.size(), from);
        }
        ++index;
      }
    }
  }

  Script script_;
  SocketHandle sockets_[2] = {NoSocket, NoSocket};
  IpEndpoint endpoints_[2] = {};
  bool opened_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

}  // namespace natprobe::cli::testing
