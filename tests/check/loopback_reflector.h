// The in-process reflector the check's tests run against: 127.0.0.1 on a free
// port pair (UDP, and TCP on the same ports), no alternate address (the steps
// under test never ask for a change), served on a thread of its own until the
// owner goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/ip_endpoint.h"
#include "reflector/reflector.h"

namespace natprobe::test {

inline constexpr std::uint32_t LoopbackAddress = 0x7F000001;  // 127.0.0.1

class LoopbackReflector {
 public:
  // Binds every socket before it returns, so that a request sent once it has
  // returned is queued for the reflector even before its thread runs.
  LoopbackReflector() {
    ReflectorConfig config;
    config.primaryAddress = LoopbackAddress;
    config.alternateAddress = 0;
    config.ports[0] = 0;
    config.portCount = 1;
    config.tcp.enabled = true;  // off in the library's defaults
    opened_ = OpenReflector(reflector_, config);
    if (opened_) thread_ = std::thread([this] { RunReflector(reflector_, stop_); });
  }
  ~LoopbackReflector() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    CloseReflector(reflector_);
  }
  LoopbackReflector(const LoopbackReflector&) = delete;
  LoopbackReflector& operator=(const LoopbackReflector&) = delete;

  bool opened() const { return opened_; }
  const char* error() const { return reflector_.error; }
  // The primary endpoint: UDP, and the TCP listener beside it.
  IpEndpoint server() const {
    return IpEndpoint{MakeIpv4Address(LoopbackAddress), ReflectorListeningPort(reflector_, 0)};
  }

 private:
  Reflector reflector_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool opened_ = false;
};

}  // namespace natprobe::test
