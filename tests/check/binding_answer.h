// The answers of a test's own binding server, written byte by byte (not with
// the library's codec, so that a codec fault cannot hide itself): a binding
// success with XOR-MAPPED-ADDRESS, an error response, or a success whose
// transaction ID is not the request's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/ip_endpoint.h"

namespace natprobe::test {

enum class AnswerKind { Success, Error, OtherId };

// Whether bytes are a modern binding request: type 0x0001, the magic cookie.
inline bool IsModernBindingRequest(const std::uint8_t* bytes, std::size_t length) {
  return length >= 20 && bytes[0] == 0x00 && bytes[1] == 0x01 && bytes[4] == 0x21 &&
         bytes[5] == 0x12 && bytes[6] == 0xA4 && bytes[7] == 0x42;
}

// The answer to a modern binding request (the first 20 bytes of request) from
// sender.
// Written into a fixed buffer and copied out once: GCC 12 at -O3 warns
// (wrongly, as an array-bounds error) on a vector grown by insert here.
inline std::vector<std::uint8_t> BindingAnswer(const std::uint8_t* request, AnswerKind kind,
                                               const IpEndpoint& sender) {
  std::uint8_t out[64] = {};
  std::size_t size = 20;
  std::memcpy(out, request, 20);  // cookie and transaction ID
  if (kind == AnswerKind::OtherId) out[8] ^= 0x01;
  const auto put = [&](std::initializer_list<std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) out[size++] = byte;
  };
  if (kind == AnswerKind::Error) {
    out[0] = 0x01;
    out[1] = 0x11;
    put({0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00});  // ERROR-CODE 400, no reason
  } else {
    out[0] = 0x01;
    out[1] = 0x01;
    const bool v6 = sender.address.family == IpFamily::V6;
    const std::uint16_t port = sender.port ^ 0x2112;
    put({0x00, 0x20, 0x00, static_cast<std::uint8_t>(v6 ? 20 : 8), 0x00,
         static_cast<std::uint8_t>(v6 ? 0x02 : 0x01), static_cast<std::uint8_t>(port >> 8),
         static_cast<std::uint8_t>(port)});
    // The address XORed with the cookie, then (IPv6) with the transaction ID.
    for (std::size_t i = 0; i < (v6 ? 16u : 4u); ++i)
      put({static_cast<std::uint8_t>(sender.address.bytes[i] ^ out[4 + i])});
  }
  const std::size_t body = size - 20;
  out[2] = static_cast<std::uint8_t>(body >> 8);
  out[3] = static_cast<std::uint8_t>(body);
  return std::vector<std::uint8_t>(out, out + size);
}

}  // namespace natprobe::test
