// A fake clock and a scripted network for driving probe engines without sockets
// or sleeps: time moves only when the engine sleeps or waits, datagrams arrive at
// the fake time they were scheduled for, and a server script answers each
// request as it is sent. A whole probe run takes microseconds of real time. One
// network for both kinds of endpoint: the exports' engines speak EndpointAddress
// (FakeNetwork), the command's IpEndpoint (IpFakeNetwork). Events scheduled At a
// fake time stand for what happens beside the network (a cancel from another
// thread, a report of the platform): a wait that reaches one runs it and ends
// empty at that time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "client/probe_driver.h"
#include "net/endpoint.h"
#include "net/ip_endpoint.h"
#include "responder.h"

namespace natprobe::testing {

class FakeClock {
 public:
  std::uint64_t NowMicroseconds() { return now; }
  void Sleep(std::uint32_t microseconds) { now += microseconds; }

  std::uint64_t now = 0;
};

template <class Endpoint>
struct BasicSentDatagram {
  std::uint64_t at;  // fake time of the send
  int socket;
  Endpoint destination;
  Bytes bytes;
};

// The send rule: with one part of the destination 0 nothing is sent.
inline bool IsSendable(const EndpointAddress& to) { return to.address != 0 && to.port != 0; }
inline bool IsSendable(const IpEndpoint& to) {
  return to.address.family != IpFamily::None && to.port != 0;
}

template <class Endpoint>
class BasicFakeNetwork {
 public:
  using SentDatagram = BasicSentDatagram<Endpoint>;
  // Called for each datagram the engine sends, after it is logged.
  using Server = std::function<void(BasicFakeNetwork&, const SentDatagram&)>;

  // locals: the endpoint of each socket as others see it (no translator). A
  // datagram sent to one of them comes back to that socket (a hairpin on a host
  // with no translator), after Latency.
  BasicFakeNetwork(FakeClock& clock, std::vector<Endpoint> locals, Server server)
      : clock_(clock), locals_(std::move(locals)), server_(std::move(server)) {}

  static constexpr std::uint64_t Latency = 500;  // microseconds, one way

  std::uint64_t Now() const { return clock_.now; }
  Endpoint Local(int socket) const { return locals_[static_cast<std::size_t>(socket)]; }

  // A datagram arriving on socket at fake time at; fail: the receive then fails.
  void Deliver(std::uint64_t at, int socket, Endpoint from, Bytes bytes, bool fail = false) {
    pending_.push_back({at, sequence_++, socket, from, std::move(bytes), fail});
  }

  // From time start on, one datagram every interval microseconds on socket,
  // for as long as the run lasts.
  void Flood(std::uint64_t start, std::uint64_t interval, int socket, Endpoint from, Bytes bytes) {
    floodNext_ = start;
    floodInterval_ = interval;
    floodSocket_ = socket;
    floodFrom_ = from;
    floodBytes_ = std::move(bytes);
  }

  // Runs event once the fake time reaches at (in a wait, or before the next one).
  void At(std::uint64_t at, std::function<void()> event) {
    events_.push_back({at, std::move(event)});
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
    auto event = events_.end();
    for (auto e = events_.begin(); e != events_.end(); ++e) {
      if (e->at <= std::min(first, end) && (event == events_.end() || e->at < event->at)) event = e;
    }
    if (event != events_.end()) {
      clock_.now = std::max(clock_.now, event->at);
      const std::function<void()> run = std::move(event->run);
      events_.erase(event);
      run();
      return 0;
    }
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

  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], Endpoint& from) {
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
            const Endpoint& destination) {
    if (!IsSendable(destination) || refuseSends) return false;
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
  bool refuseSends = false;  // the platform takes no datagram

 private:
  struct Pending {
    std::uint64_t at;
    std::uint64_t sequence;  // ties keep the order of delivery
    int socket;
    Endpoint from;
    Bytes bytes;
    bool fail;
  };
  struct Event {
    std::uint64_t at;
    std::function<void()> run;
  };

  FakeClock& clock_;
  std::vector<Endpoint> locals_;
  Server server_;
  std::vector<Pending> pending_;
  std::vector<Event> events_;
  std::uint64_t sequence_ = 0;
  std::uint64_t floodNext_ = 0;
  std::uint64_t floodInterval_ = 0;
  int floodSocket_ = 0;
  Endpoint floodFrom_{};
  Bytes floodBytes_;
};

using FakeNetwork = BasicFakeNetwork<EndpointAddress>;
using IpFakeNetwork = BasicFakeNetwork<IpEndpoint>;
using SentDatagram = FakeNetwork::SentDatagram;

static_assert(ProbeClock<FakeClock>);
static_assert(ProbeTransport<FakeNetwork, EndpointAddress>);
static_assert(ProbeTransport<IpFakeNetwork, IpEndpoint>);

}  // namespace natprobe::testing
