// Both wire formats as gtest type parameters, with the exports of each.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "../support/both_wires.h"
#include "message/wire_format.h"
#include "natprobe.h"

namespace natprobe::testing {

template <class Wire>
struct Exports;

template <>
struct Exports<ClassicWire> {
  static constexpr const char* Name = "classic";
  static constexpr std::uint16_t DefaultPort = 3478;
  static constexpr std::size_t RequestSize = 28;
  static int Probe(const char* server) { return StunProbeForNATTypeV1(server); }
  static int Query(const char* local, int localPort, const char* server, int serverPort,
                   char* address, int* port) {
    return StunSendStunPackageV1(local, localPort, server, serverPort, address, port);
  }
  static int Send(StunSocket socket, const char* server) {
    return SendStunPackageV1(socket, server);
  }
  static int Parse(const char* bytes, int count, char* address, int* port) {
    return ParseStunPackageV1(bytes, count, address, port);
  }
};

template <>
struct Exports<ExtendedWire> {
  static constexpr const char* Name = "extended";
  static constexpr std::uint16_t DefaultPort = 4000;
  static constexpr std::size_t RequestSize = 34;
  static int Probe(const char* server) { return StunProbeForNATType(server); }
  static int Query(const char* local, int localPort, const char* server, int serverPort,
                   char* address, int* port) {
    return StunSendStunPackage(local, localPort, server, serverPort, address, port);
  }
  static int Send(StunSocket socket, const char* server) { return SendStunPackage(socket, server); }
  static int Parse(const char* bytes, int count, char* address, int* port) {
    return ParseStunPackage(bytes, count, address, port);
  }
};

}  // namespace natprobe::testing
