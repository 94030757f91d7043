#include "client/lifetime_machine.h"

#include <algorithm>
#include <cstring>

#include "client/timing.h"
#include "message/modern_codec.h"

namespace natprobe {
namespace {
constexpr std::uint64_t Never = UINT64_MAX;
}  // namespace

LifetimeMachine::LifetimeMachine(const IpEndpoint& server, std::uint64_t startMicroseconds,
                                 int probes, std::uint32_t maxMillis, std::uint32_t roundTripMicros,
                                 TransactionIdSource ids)
    : server_(server),
      start_(startMicroseconds),
      count_(std::clamp(probes, 1, MaxLifetimeProbes)),
      ids_(ids) {
  // Requests of a step are spaced as the discovery's later tests are.
  const std::uint32_t rtt =
      roundTripMicros != 0 ? roundTripMicros : LifetimeDefaultRoundTripMicroseconds;
  interval_ = BehaviorIntervalFor(rtt);
  grace_ = BehaviorGraceFor(rtt);
  // The longest probe idles maxMillis after an opening that may take a
  // second; its asking takes its requests and the grace.
  deadline_ = startMicroseconds + std::uint64_t{maxMillis} * 1000u +
              LifetimeOpeningAllowanceMicroseconds + std::uint64_t{interval_} * LifetimeRequests +
              grace_;
  for (int i = 0; i < count_; ++i) {
    LifetimeProbe& probe = probes_[i];
    probe.step = LifetimeStep::Opening;
    probe.delayMillis =
        static_cast<std::uint32_t>(std::uint64_t{maxMillis} * static_cast<std::uint64_t>(i + 1) /
                                   static_cast<std::uint64_t>(count_));
    probe.nextSendAt = startMicroseconds;
    probe.silentAt = Never;
  }
  report_.probes = count_;
}

ProbeAction<IpEndpoint> LifetimeMachine::NextAction(std::uint64_t now) {
  if (done_) return ProbeAction<IpEndpoint>::Done();
  if (now >= deadline_) {
    report_.budgetReached = true;
    done_ = true;
    return ProbeAction<IpEndpoint>::Done();
  }
  std::uint64_t next = deadline_;
  bool open = false;
  for (int i = 0; i < count_; ++i) {
    LifetimeProbe& probe = probes_[i];
    if (probe.step == LifetimeStep::Idle &&
        now >= probe.idleSince + std::uint64_t{probe.delayMillis} * 1000u) {
      probe.step = LifetimeStep::Asking;
      probe.requestsSent = 0;
      probe.nextSendAt = now;
      probe.silentAt = Never;
    }
    if ((probe.step == LifetimeStep::Opening || probe.step == LifetimeStep::Asking) &&
        now >= probe.silentAt) {
      // An opening that was never answered is no measurement at all.
      probe.step = probe.step == LifetimeStep::Asking ? LifetimeStep::Dead : LifetimeStep::Failed;
    }
    switch (probe.step) {
      case LifetimeStep::Idle:
        open = true;
        next = std::min(next, probe.idleSince + std::uint64_t{probe.delayMillis} * 1000u);
        continue;
      case LifetimeStep::Opening:
      case LifetimeStep::Asking:
        open = true;
        break;
      default:
        continue;
    }
    if (probe.requestsSent >= LifetimeRequests) {
      next = std::min(next, probe.silentAt);
      continue;
    }
    if (probe.nextSendAt > now) {
      next = std::min(next, probe.nextSendAt);
      continue;
    }
    if (ids_ == nullptr || !ids_(probe.ids[probe.requestsSent], ModernTransactionIdSize)) {
      done_ = true;
      return ProbeAction<IpEndpoint>::Done();
    }
    ModernRequestOptions options;
    const bool asking = probe.step == LifetimeStep::Asking;
    if (asking) {
      options.responsePortPresent = true;
      options.responsePort = probe.mapped.port;
    }
    MakeModernBindingRequest(scratch_, probe.ids[probe.requestsSent], options);
    const std::size_t length = SerializeModernMessage(scratch_, request_, sizeof request_);
    sending_ = i;
    return ProbeAction<IpEndpoint>::Send(asking ? count_ : i, server_, request_, length);
  }
  if (!open) {
    done_ = true;
    return ProbeAction<IpEndpoint>::Done();
  }
  return ProbeAction<IpEndpoint>::Wait(
      static_cast<std::uint32_t>(std::min<std::uint64_t>(next - now, UINT32_MAX)));
}

void LifetimeMachine::OnSent(std::uint64_t now, bool) {
  if (sending_ < 0) return;
  LifetimeProbe& probe = probes_[sending_];
  sending_ = -1;
  ++probe.requestsSent;
  probe.nextSendAt = now + interval_;
  if (probe.requestsSent >= LifetimeRequests) {
    // The opening may meet a path's first-datagram delay; asking may not.
    probe.silentAt =
        now + (probe.step == LifetimeStep::Opening ? BehaviorFirstGraceMicroseconds : grace_);
  }
}

void LifetimeMachine::OnWaitTimedOut(std::uint64_t) {}

bool LifetimeMachine::Owns(const std::uint8_t* bytes, std::size_t length) const {
  // A probe's requests of its current step: an earlier step's IDs were overwritten.
  for (int i = 0; i < count_; ++i) {
    const LifetimeProbe& probe = probes_[i];
    if (CarriesModernId(bytes, length, probe.ids, probe.requestsSent)) return true;
  }
  return false;
}

void LifetimeMachine::Cancel(std::uint64_t) {
  sending_ = -1;
  done_ = true;
}

void LifetimeMachine::OnDatagram(std::uint64_t now, int socket, const IpEndpoint& from,
                                 const std::uint8_t* bytes, std::size_t length) {
  if (done_ || !(from == server_)) return;
  if (DeserializeModernMessage(bytes, length, scratch_) != ModernDecodeResult::Accepted) return;
  if (scratch_.responseOrigin.present && !(scratch_.responseOrigin.value == from)) return;
  for (int i = 0; i < count_; ++i) {
    LifetimeProbe& probe = probes_[i];
    if (probe.step != LifetimeStep::Opening && probe.step != LifetimeStep::Asking) continue;
    bool mine = false;
    for (int r = 0; r < probe.requestsSent && !mine; ++r)
      mine = std::memcmp(probe.ids[r], scratch_.transactionId, ModernTransactionIdSize) == 0;
    if (!mine) continue;
    const ModernClass messageClass = ModernClassOf(scratch_.type);
    if (messageClass == ModernClass::ErrorResponse) {
      report_.limit = ServerLimit::ErrorResponse;
      probe.step = LifetimeStep::Failed;
      return;
    }
    if (messageClass != ModernClass::SuccessResponse) return;
    if (probe.step == LifetimeStep::Opening) {
      if (socket != i) return;
      probe.mapped = scratch_.xorMappedAddress.present ? scratch_.xorMappedAddress.value
                                                       : scratch_.mappedAddress.value;
      probe.idleSince = now;
      probe.step = LifetimeStep::Idle;
      return;
    }
    if (socket == count_) {
      // The answer came back to the sender: the server ignores RESPONSE-PORT.
      report_.responsePortIgnored = true;
      report_.limit = ServerLimit::WrongSocket;
      probe.step = LifetimeStep::Failed;
      return;
    }
    if (socket == i) probe.step = LifetimeStep::Alive;
    return;
  }
}

const LifetimeReport& LifetimeMachine::Finish(std::uint64_t now) {
  report_.elapsedMillis = static_cast<std::uint32_t>((now - start_) / 1000u);
  bool anyAlive = false;
  bool anyDead = false;
  for (int i = 0; i < count_; ++i) {
    const LifetimeProbe& probe = probes_[i];
    if (probe.step == LifetimeStep::Alive) {
      anyAlive = true;
      report_.aliveMillis = std::max(report_.aliveMillis, probe.delayMillis);
    } else if (probe.step == LifetimeStep::Dead) {
      if (!anyDead || probe.delayMillis < report_.deadMillis)
        report_.deadMillis = probe.delayMillis;
      anyDead = true;
    }
  }
  // A shorter delay that died beside a longer one that lived is loss, not a
  // lifetime: the bounds then do not hold.
  report_.measured = report_.limit == ServerLimit::None && (anyAlive || anyDead) &&
                     (!anyDead || !anyAlive || report_.deadMillis > report_.aliveMillis);
  return report_;
}

}  // namespace natprobe
