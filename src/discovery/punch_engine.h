// The punch machine in the shape of the session's other engines (NextAction,
// OnSent, OnWaitTimedOut, OnDatagram, Owns, Cancel), so that one session
// header and one set of sans-IO calls drive it on the host's one socket. The
// machine keeps its own absolute schedule: a wait that ends or a send the
// platform refused changes nothing it has to learn of (a refused check is one
// the other host never saw, and the next retransmission covers it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "client/probe_driver.h"
#include "client/punch_machine.h"
#include "message/punch_check.h"

namespace natprobe {

class PunchEngine {
 public:
  PunchEngine(const PunchSetup& setup, std::uint64_t now, TransactionIdSource ids)
      : session_(setup.session), machine_(setup, now, ids) {}

  ProbeAction<IpEndpoint> NextAction(std::uint64_t now) {
    const PunchAction next = machine_.Poll(now);
    switch (next.kind) {
      case PunchActionKind::Send:
        return ProbeAction<IpEndpoint>::Send(0, next.destination, next.bytes, next.length);
      case PunchActionKind::Wait: {
        const std::uint64_t left = next.until > now ? next.until - now : 0;
        return ProbeAction<IpEndpoint>::Wait(
            static_cast<std::uint32_t>(std::min<std::uint64_t>(left, UINT32_MAX)));
      }
      case PunchActionKind::Done:
        break;
    }
    return ProbeAction<IpEndpoint>::Done();
  }
  void OnSent(std::uint64_t, bool) {}
  void OnWaitTimedOut(std::uint64_t) {}
  void OnDatagram(std::uint64_t now, int, const IpEndpoint& from, const std::uint8_t* bytes,
                  std::size_t length) {
    machine_.Receive(now, from, bytes, length);
  }
  // A check of the other host's to this one, or an answer, signed under the
  // peer key: nothing else on the socket is the session's. The machine then
  // matches an answer to its checks and a request to the replay record.
  bool Owns(const std::uint8_t* bytes, std::size_t length) const {
    PunchMessage message{};
    const PunchRead read = ReadPunchMessage(session_, bytes, length, message);
    return read == PunchRead::Request || read == PunchRead::Answer;
  }
  void Cancel(std::uint64_t now) { machine_.Cancel(now); }

  const PunchReport& Report() const { return machine_.Report(); }

 private:
  PunchSession session_;
  PunchMachine machine_;
};

static_assert(std::is_trivially_destructible_v<PunchEngine>);

}  // namespace natprobe
