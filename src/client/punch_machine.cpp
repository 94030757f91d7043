#include "client/punch_machine.h"

#include <algorithm>
#include <cstring>

namespace natprobe {
namespace {

// The order pairs are first checked in. A host candidate works only when both
// hosts share a network, but costs one check and answers at once there; a
// gateway's mapping lets the other host in whatever the translator filters;
// the server-reflexive endpoint is the usual punch; a predicted port is a guess.
int Rank(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host:
      return 0;
    case CandidateKind::PortMapped:
      return 1;
    case CandidateKind::ServerReflexive:
      return 2;
    case CandidateKind::Predicted:
      return 3;
    case CandidateKind::PeerReflexive:
      break;
  }
  return 4;
}

std::uint32_t Milliseconds(std::uint64_t microseconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(microseconds / 1000u, UINT32_MAX));
}

PunchAction Wait(std::uint64_t until) {
  return PunchAction{PunchActionKind::Wait, {}, nullptr, 0, until};
}

PunchAction Done() { return PunchAction{PunchActionKind::Done, {}, nullptr, 0, 0}; }

}  // namespace

PunchMachine::PunchMachine(const PunchSetup& setup, std::uint64_t startMicroseconds,
                           TransactionIdSource ids)
    : setup_(setup),
      start_(startMicroseconds),
      deadline_(startMicroseconds + std::uint64_t{setup.budgetMilliseconds} * 1000u),
      ids_(ids),
      nextPaced_(startMicroseconds) {
  report_.end = PunchEnd::Running;
  const int count = std::clamp(setup.peer.count, 0, MaxCandidates);
  for (int rank = 0; rank <= Rank(CandidateKind::Predicted); ++rank) {
    for (int i = 0; i < count; ++i) {
      const Candidate& candidate = setup.peer.candidates[i];
      if (Rank(candidate.kind) == rank) AddRemote(candidate.endpoint, candidate.kind);
    }
    // The source the server saw is where the other host's translator
    // already sends from: checked with the server-reflexive candidates.
    if (rank == Rank(CandidateKind::ServerReflexive)) {
      AddRemote(setup.peerSource, CandidateKind::ServerReflexive);
    }
  }
}

bool PunchMachine::PairFamily(const IpEndpoint& endpoint) const {
  if (IpAddressLength(endpoint.address.family) == 0 || endpoint.port == 0) return false;
  if (IsUnspecifiedAddress(endpoint.address)) return false;
  const IpFamily local = setup_.local.address.family;
  return local == IpFamily::None || endpoint.address.family == local;
}

void PunchMachine::AddRemote(const IpEndpoint& endpoint, CandidateKind kind) {
  if (!PairFamily(endpoint) || FindRemote(endpoint) >= 0) return;
  if (remoteCount_ == MaxPunchPairs) return;
  Remote& remote = remotes_[remoteCount_++];
  remote = Remote{};
  remote.endpoint = endpoint;
  remote.kind = kind;
  remote.interval = PunchFirstRetransmitMicroseconds;
  report_.pairs = remoteCount_;
}

int PunchMachine::FindRemote(const IpEndpoint& endpoint) const {
  for (int i = 0; i < remoteCount_; ++i) {
    if (remotes_[i].endpoint == endpoint) return i;
  }
  return -1;
}

std::uint64_t PunchMachine::EndAt() const {
  return succeeded_ ? successAt_ + PunchGraceMicroseconds : deadline_;
}

PunchAction PunchMachine::SendCheck(int index, std::uint64_t now) {
  Remote& remote = remotes_[index];
  const int slot = remote.sends % RememberedChecks;
  if (ids_ == nullptr || !ids_(remote.ids[slot], ModernTransactionIdSize)) {
    // Without an unguessable ID no answer could be trusted: stop here.
    Finish(PunchEnd::LocalFailure, now);
    return Done();
  }
  const std::size_t length = WritePunchRequest(setup_.session, remote.ids[slot], out_, sizeof out_);
  if (length == 0) {
    Finish(PunchEnd::LocalFailure, now);
    return Done();
  }
  remote.sentAt[slot] = now;
  remote.answered[slot] = false;
  ++remote.sends;
  ++report_.checksSent;
  remote.triggered = false;
  if (remote.started) {
    remote.interval = std::min(remote.interval * 2, PunchLongestRetransmitMicroseconds);
  }
  remote.nextDue = now + remote.interval;
  remote.started = true;
  return PunchAction{PunchActionKind::Send, remote.endpoint, out_, length, 0};
}

PunchAction PunchMachine::Poll(std::uint64_t now) {
  if (Finished()) return Done();
  // Answers first: the other host is timing them, and they need no pacing.
  if (pendingCount_ > 0) {
    const PendingAnswer answer = pending_[0];
    std::memmove(pending_, pending_ + 1,
                 sizeof pending_[0] * static_cast<std::size_t>(--pendingCount_));
    const std::size_t length =
        WritePunchAnswer(setup_.session, answer.transactionId, answer.to, out_, sizeof out_);
    if (length > 0) {
      ++report_.requestsAnswered;
      return PunchAction{PunchActionKind::Send, answer.to, out_, length, 0};
    }
  }
  if (now >= EndAt()) {
    Finish(succeeded_          ? PunchEnd::Succeeded
           : remoteCount_ == 0 ? PunchEnd::NoCandidates
                               : PunchEnd::NoAnswer,
           now);
    return Done();
  }
  std::uint64_t until = EndAt();
  if (succeeded_) {
    // The pair that worked is checked again through the grace, every first
    // retransmission interval: each such check is a request the other host
    // answers and then checks back (a triggered check), so that a lost
    // datagram costs it a tenth of a second, not its next retransmission.
    if (now >= nextKeep_) {
      nextKeep_ = now + PunchFirstRetransmitMicroseconds;
      return SendCheck(successIndex_, now);
    }
    return Wait(std::min(until, nextKeep_));
  }
  // A retransmission that is due, the longest overdue first.
  int due = -1;
  for (int i = 0; i < remoteCount_; ++i) {
    const Remote& remote = remotes_[i];
    if (!remote.started || remote.succeeded) continue;
    if (remote.nextDue <= now && (due < 0 || remote.nextDue < remotes_[due].nextDue)) due = i;
    until = std::min(until, remote.nextDue);
  }
  if (due >= 0) return SendCheck(due, now);
  // A new check, paced: a triggered one first, then the next pair in order.
  int next = -1;
  for (int i = 0; i < remoteCount_ && next < 0; ++i) {
    if (remotes_[i].triggered && !remotes_[i].succeeded) next = i;
  }
  for (int i = 0; i < remoteCount_ && next < 0; ++i) {
    if (!remotes_[i].started) next = i;
  }
  if (next >= 0) {
    if (now >= nextPaced_) {
      nextPaced_ = now + PunchPacingMicroseconds;
      return SendCheck(next, now);
    }
    until = std::min(until, nextPaced_);
  }
  return Wait(until);
}

void PunchMachine::Receive(std::uint64_t now, const IpEndpoint& from, const std::uint8_t* bytes,
                           std::size_t length) {
  if (Finished()) return;
  PunchMessage message;
  switch (ReadPunchMessage(setup_.session, bytes, length, message)) {
    case PunchRead::Request:
      OnRequest(now, from, message);
      return;
    case PunchRead::Answer:
      OnAnswer(now, from, message);
      return;
    case PunchRead::BadSignature:
      ++report_.refusedSignature;
      return;
    case PunchRead::WrongDirection:
      ++report_.refusedDirection;
      return;
    case PunchRead::NotCheck:
    case PunchRead::Malformed:
      break;
  }
  ++report_.ignored;
}

void PunchMachine::OnRequest(std::uint64_t, const IpEndpoint& from, const PunchMessage& message) {
  const int remembered = std::min(seenCount_, RememberedRequests);
  for (int i = 0; i < remembered; ++i) {
    const SeenRequest& seen = seen_[i];
    if (std::memcmp(seen.transactionId, message.transactionId, ModernTransactionIdSize) != 0) {
      continue;
    }
    // The same check again from where it came is the other host's
    // retransmission, and is answered again; from anywhere else it is not
    // the other host's to send.
    if (seen.from != from) {
      ++report_.refusedReplays;
      return;
    }
  }
  SeenRequest& slot = seen_[seenCount_ % RememberedRequests];
  slot.from = from;
  std::memcpy(slot.transactionId, message.transactionId, ModernTransactionIdSize);
  ++seenCount_;
  report_.peerHeard = true;
  // A full queue drops the answer: the other host sends the check again.
  if (pendingCount_ < MaxPendingAnswers && IpAddressLength(from.address.family) > 0) {
    PendingAnswer& answer = pending_[pendingCount_++];
    answer.to = from;
    std::memcpy(answer.transactionId, message.transactionId, ModernTransactionIdSize);
  }
  if (succeeded_) return;
  int index = FindRemote(from);
  if (index < 0 && report_.peerReflexive < MaxPunchPeerReflexive) {
    const int before = remoteCount_;
    AddRemote(from, CandidateKind::PeerReflexive);
    if (remoteCount_ > before) {
      ++report_.peerReflexive;
      index = remoteCount_ - 1;
    }
  }
  if (index >= 0 && !remotes_[index].succeeded) remotes_[index].triggered = true;
}

void PunchMachine::OnAnswer(std::uint64_t now, const IpEndpoint& from,
                            const PunchMessage& message) {
  for (int i = 0; i < remoteCount_; ++i) {
    Remote& remote = remotes_[i];
    const int remembered = std::min(remote.sends, RememberedChecks);
    for (int slot = 0; slot < remembered; ++slot) {
      if (std::memcmp(remote.ids[slot], message.transactionId, ModernTransactionIdSize) != 0) {
        continue;
      }
      // RFC 8445 7.2.5.2.1: the answer must come from where the check
      // went, or the pair is not the path the answer took. One answer per check.
      if (from != remote.endpoint || remote.answered[slot]) {
        ++report_.ignored;
        return;
      }
      remote.answered[slot] = true;
      ++report_.checksAnswered;
      if (remote.succeeded) return;
      remote.succeeded = true;
      if (succeeded_) return;
      succeeded_ = true;
      successAt_ = now;
      successIndex_ = i;
      nextKeep_ = now + PunchFirstRetransmitMicroseconds;
      report_.pair.localKind = LocalKindOf(message.mapped);
      report_.pair.local = message.mapped;
      report_.pair.remoteKind = remote.kind;
      report_.pair.remote = remote.endpoint;
      report_.pair.roundTripMicros = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(now - remote.sentAt[slot], UINT32_MAX));
      report_.firstSuccessMillis = Milliseconds(now - start_);
      return;
    }
  }
  ++report_.ignored;  // an answer to no check of ours (or one too old to remember)
}

CandidateKind PunchMachine::LocalKindOf(const IpEndpoint& mapped) const {
  const int count = std::clamp(setup_.own.count, 0, MaxCandidates);
  for (int i = 0; i < count; ++i) {
    if (setup_.own.candidates[i].endpoint == mapped) return setup_.own.candidates[i].kind;
  }
  if (mapped == setup_.local) return CandidateKind::Host;
  return CandidateKind::PeerReflexive;
}

void PunchMachine::Cancel(std::uint64_t now) {
  // Cancelled in its grace period, the run has its answer all the same.
  if (!Finished()) Finish(succeeded_ ? PunchEnd::Succeeded : PunchEnd::Cancelled, now);
}

void PunchMachine::Finish(PunchEnd end, std::uint64_t now) {
  report_.end = end;
  report_.elapsedMillis = Milliseconds(now > start_ ? now - start_ : 0);
}

}  // namespace natprobe
