// The reflector's rendezvous: meetings filed under their rendezvous ID, each
// with a slot for the code's maker and one for its taker. A slot belongs to
// the first source that fills it: another source, whatever it knows, cannot
// take it over or read what the other slot holds without holding a slot
// itself. Meetings expire a minute after they were opened; the table is fixed
// in size, and one source address may open only a few at a time. Answers go
// only to the sender of the request they answer, are never larger than it,
// and carry nothing but the two hosts' sources and their candidate lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "message/rendezvous_codec.h"
#include "net/defaults.h"
#include "net/ip_endpoint.h"

namespace natprobe {

inline constexpr int RendezvousTableSize = 1024;  // meetings open at once, at most
inline constexpr int DefaultRendezvousPerSource = 4;
inline constexpr std::uint32_t RendezvousLifetimeMilliseconds = 60000;

struct RendezvousCounters {
  std::uint64_t answered = 0;  // success answers
  std::uint64_t opened = 0;    // meetings opened
  std::uint64_t refused =
      0;  // error answers: a slot taken (403), a source's quota (486), full (508)
  std::uint64_t slotTaken = 0;  // of those: 403
  std::uint64_t quota = 0;      // 486
  std::uint64_t full = 0;       // 508
  std::uint64_t dropped = 0;    // unpadded, malformed or unsigned requests: no answer
};

// What one request came to.
enum class RendezvousOutcome : std::uint8_t {
  NotRendezvous,  // not a rendezvous request: the caller handles it otherwise
  Dropped,        // a rendezvous request that gets no answer
  Answered,
  Refused,
};

class RendezvousTable {
 public:
  explicit RendezvousTable(int perSource = DefaultRendezvousPerSource);
  RendezvousTable(const RendezvousTable&) = delete;
  RendezvousTable& operator=(const RendezvousTable&) = delete;

  // Handles one datagram from sender at nowMilliseconds (a steady clock).
  // Writes the answer into response and returns its length (0 when nothing
  // is to be sent). Safe to call from several threads at once.
  std::size_t Handle(const IpEndpoint& sender, const std::uint8_t* datagram, std::size_t length,
                     std::uint64_t nowMilliseconds, std::uint8_t (&response)[DatagramBufferSize],
                     RendezvousOutcome& outcome);

  RendezvousCounters Counters() const;
  int OpenMeetings(std::uint64_t nowMilliseconds) const;

 private:
  struct Slot {
    bool present = false;
    IpEndpoint source{};
    std::uint16_t candidatesLength = 0;
    std::uint8_t candidates[MaxRendezvousCandidates] = {};
  };
  struct Meeting {
    std::uint64_t expiresAt = 0;  // 0: free
    std::uint8_t id[RendezvousIdSize] = {};
    IpAddress opener{};
    Slot slots[2];
  };
  int Find(const std::uint8_t (&id)[RendezvousIdSize], std::uint64_t now) const;
  int OpenedBy(const IpAddress& address, std::uint64_t now) const;
  int FreeIndex(std::uint64_t now) const;

  mutable std::mutex mutex_;
  int perSource_;
  RendezvousCounters counters_;
  Meeting meetings_[RendezvousTableSize];
};

}  // namespace natprobe
