// A fake clock and a scripted network for driving probe engines without sockets
// or sleeps: time moves only when the engine sleeps or waits, datagrams arrive at
// the fake time they were scheduled for, and a server script answers each
// request as it is sent. A whole probe run takes microseconds of real time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "client/probe_driver.h"
#include "net/endpoint.h"
#include "responder.h"

namespace natprobe::testing {

class FakeClock {
 public:
  std::uint64_t NowMicroseconds() { return now; }
  void Sleep(std::uint32_t microseconds) { now += microseconds; }

  std::uint64_t now = 0;
};

struct SentDatagram {
  std::uint64_t at;  // fake time of the send
  int socket;
  EndpointAddress destination;
  Bytes bytes;
};

class FakeNetwork {
 public:
  // Called for each datagram the engine sends, after it is logged.
  using Server = std::function<void(FakeNetwork&, const SentDatagram&)>;

  // locals: the endpoint of each socket as others see it (no translator). A
  // datagram sent to one of them comes back to that socket (a hairpin on a host
  // with no translator), after Latency.
  FakeNetwork(FakeClock& clock, std::vector<EndpointAddress> locals, Server server)
      : clock_(clock), locals_(std::move(locals)), server_(std::move(server)) {}

  static constexpr std::uint64_t Latency = 500;  // microseconds, one way

  std::uint64_t Now() const { return clock_.now; }
  EndpointAddress Local(int socket) const { return locals_[static_cast<std::size_t>(socket)]; }

  // A datagram arriving on socket at fake time at; fail: the receive then fails.
  void Deliver(std::uint64_t at, int socket, EndpointAddress from, Bytes bytes, bool fail = false) {
    pending_.push_back({at, sequence_++, socket, from, std::move(bytes), fail});
  }

  // From time start on, one datagram every interval microseconds on socket,
  // for as long as the run lasts.
  void Flood(std::uint64_t start, std::uint64_t interval, int socket, EndpointAddress from,
             Bytes bytes) {
    floodNext_ = start;
    floodInterval_ = interval;
    floodSocket_ = socket;
    floodFrom_ = from;
    floodBytes_ = std::move(bytes);
  }

  int SocketCount() const { return static_cast<int>(locals_.size()); }

  int Wait(bool* readable, std::uint32_t timeoutMicroseconds) {
    waits.push_back(timeoutMicroseconds);
    if (failWaits) return -1;
    const std::uint64_t end = clock_.now + timeoutMicroseconds;
    // The flood is laid out only as far as this wait can see, so it stays finite.
    while (floodInterval_ != 0 && floodNext_ <= end) {
      Deliver(floodNext_, floodSocket_, floodFrom_, floodBytes_);
      floodNext_ += floodInterval_;
    }
    std::uint64_t first = UINT64_MAX;
    for (const Pending& p : pending_) first = std::min(first, p.at);
    if (first > end) {
      clock_.now = end;
      return 0;
    }
    clock_.now = std::max(clock_.now, first);
    int count = 0;
    for (int socket = 0; socket < SocketCount(); ++socket) {
      readable[socket] = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return p.socket == socket && p.at <= clock_.now;
      });
      count += readable[socket] ? 1 : 0;
    }
    return count;
  }

  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], EndpointAddress& from) {
    auto next = pending_.end();
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (p->socket != socket || p->at > clock_.now) continue;
      if (next == pending_.end() ||
          std::tie(p->at, p->sequence) < std::tie(next->at, next->sequence)) {
        next = p;
      }
    }
    if (next == pending_.end()) return -1;
    const Pending taken = *next;
    pending_.erase(next);
    if (taken.fail) return -1;
    std::copy(taken.bytes.begin(), taken.bytes.end(), buffer);
    from = taken.from;
    ++received;
    return static_cast<int>(taken.bytes.size());
  }

  bool Send(int socket, const std::uint8_t* bytes, std::size_t length,
            const EndpointAddress& destination) {
    // The send rule: with one part of the destination 0 nothing is sent.
    if (destination.address == 0 || destination.port == 0) return false;
    sent.push_back({clock_.now, socket, destination, Bytes(bytes, bytes + length)});
    const SentDatagram& datagram = sent.back();
    for (int local = 0; local < SocketCount(); ++local) {
      if (Local(local) == destination)
        Deliver(clock_.now + Latency, local, Local(socket), datagram.bytes);
    }
    if (server_) server_(*this, datagram);
    return true;
  }

  std::vector<SentDatagram> sent;    // every datagram that went out
  std::vector<std::uint32_t> waits;  // the time-out of every wait
  int received = 0;                  // datagrams handed to the engine
  bool failWaits = false;

 private:
  struct Pending {
    std::uint64_t at;
    std::uint64_t sequence;  // ties keep the order of delivery
    int socket;
    EndpointAddress from;
    Bytes bytes;
    bool fail;
  };

  FakeClock& clock_;
  std::vector<EndpointAddress> locals_;
  Server server_;
  std::vector<Pending> pending_;
  std::uint64_t sequence_ = 0;
  std::uint64_t floodNext_ = 0;
  std::uint64_t floodInterval_ = 0;
  int floodSocket_ = 0;
  EndpointAddress floodFrom_{};
  Bytes floodBytes_;
};

static_assert(ProbeClock<FakeClock>);
static_assert(ProbeTransport<FakeNetwork, EndpointAddress>);

}  // namespace natprobe::testing
