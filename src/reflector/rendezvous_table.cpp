#include "reflector/rendezvous_table.h"

#include <cstring>

#include "message/byte_order.h"

namespace natprobe {
namespace {

bool Live(std::uint64_t expiresAt, std::uint64_t now) { return expiresAt != 0 && now < expiresAt; }

}  // namespace

RendezvousTable::RendezvousTable(int perSource) : perSource_(perSource < 1 ? 1 : perSource) {}

int RendezvousTable::Find(const std::uint8_t (&id)[RendezvousIdSize], std::uint64_t now) const {
  for (int i = 0; i < RendezvousTableSize; ++i) {
    const Meeting& meeting = meetings_[i];
    if (Live(meeting.expiresAt, now) && std::memcmp(meeting.id, id, RendezvousIdSize) == 0) {
      return i;
    }
  }
  return -1;
}

int RendezvousTable::OpenedBy(const IpAddress& address, std::uint64_t now) const {
  int count = 0;
  for (const Meeting& meeting : meetings_) {
    if (Live(meeting.expiresAt, now) && meeting.opener == address) ++count;
  }
  return count;
}

int RendezvousTable::FreeIndex(std::uint64_t now) const {
  for (int i = 0; i < RendezvousTableSize; ++i) {
    if (!Live(meetings_[i].expiresAt, now)) return i;
  }
  return -1;
}

std::size_t RendezvousTable::Handle(const IpEndpoint& sender, const std::uint8_t* datagram,
                                    std::size_t length, std::uint64_t nowMilliseconds,
                                    std::uint8_t (&response)[DatagramBufferSize],
                                    RendezvousOutcome& outcome) {
  outcome = RendezvousOutcome::NotRendezvous;
  if (length < 2 || LoadBigEndian<std::uint16_t>(datagram) != RendezvousRequestType) return 0;
  // The parse and its digests need no lock: only the table does.
  static thread_local RendezvousRequest request;
  const RendezvousParse parse = ParseRendezvousRequest(datagram, length, request);
  std::lock_guard<std::mutex> lock(mutex_);
  if (parse != RendezvousParse::Accepted || sender.port == 0 ||
      sender.address.family == IpFamily::None) {
    // No answer: an unsigned request comes from someone who does not know the
    // ID, and telling it why would only help it guess.
    ++counters_.dropped;
    outcome = RendezvousOutcome::Dropped;
    return 0;
  }
  static thread_local RendezvousAnswer answer;
  answer = RendezvousAnswer{};
  std::memcpy(answer.transactionId, request.transactionId, sizeof answer.transactionId);
  const auto refuse = [&](std::uint16_t code, std::uint64_t& counter) {
    answer.success = false;
    answer.errorCode = code;
    ++counter;
    ++counters_.refused;
    outcome = RendezvousOutcome::Refused;
  };

  int index = Find(request.id, nowMilliseconds);
  if (index < 0) {
    if (OpenedBy(sender.address, nowMilliseconds) >= perSource_) {
      refuse(486, counters_.quota);
    } else if ((index = FreeIndex(nowMilliseconds)) < 0) {
      refuse(508, counters_.full);
    } else {
      Meeting& fresh = meetings_[index];
      fresh = Meeting{};
      fresh.expiresAt = nowMilliseconds + RendezvousLifetimeMilliseconds;
      std::memcpy(fresh.id, request.id, RendezvousIdSize);
      fresh.opener = sender.address;
      ++counters_.opened;
    }
  }
  if (outcome != RendezvousOutcome::Refused) {
    Meeting& meeting = meetings_[index];
    Slot& own = meeting.slots[static_cast<int>(request.role)];
    const Slot& other = meeting.slots[1 - static_cast<int>(request.role)];
    if (own.present && own.source != sender) {
      refuse(403, counters_.slotTaken);
    } else {
      // The slot's owner may send its candidates again (they can change).
      own.present = true;
      own.source = sender;
      own.candidatesLength = request.candidatesLength;
      std::memcpy(own.candidates, request.candidates, request.candidatesLength);
      answer.success = true;
      answer.mapped = sender;
      answer.expiresSeconds =
          static_cast<std::uint32_t>((meeting.expiresAt - nowMilliseconds + 999) / 1000);
      answer.peerPresent = other.present;
      if (other.present) {
        answer.peerSource = other.source;
        answer.peerCandidatesLength = other.candidatesLength;
        std::memcpy(answer.peerCandidates, other.candidates, other.candidatesLength);
      }
      ++counters_.answered;
      outcome = RendezvousOutcome::Answered;
    }
  }
  std::uint8_t key[RendezvousKeySize];
  DeriveRendezvousServerKey(request.id, key);
  // Never more than the request: requests are padded to RendezvousRequestSize
  // and the largest answer is well below it.
  const std::size_t written = WriteRendezvousAnswer(answer, key, response, length);
  if (written == 0) {
    ++counters_.dropped;
    outcome = RendezvousOutcome::Dropped;
  }
  return written;
}

RendezvousCounters RendezvousTable::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

int RendezvousTable::OpenMeetings(std::uint64_t nowMilliseconds) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const Meeting& meeting : meetings_)
    count += Live(meeting.expiresAt, nowMilliseconds) ? 1 : 0;
  return count;
}

}  // namespace natprobe
