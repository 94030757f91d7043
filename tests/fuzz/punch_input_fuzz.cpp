// `natprobe punch`'s inputs fed by the fuzzer: the bytes as a candidate list
// (raw, and as a body tagged correctly, so that the rules after the tag are
// reached) and as datagrams to a punch machine (raw, and wrapped in a message
// signed with the peer key, so that what follows the signature is reached).
// An accepted list must write back to the same bytes; the machine must send
// only to the listed candidate or to a source a datagram came from, and end
// within its budget and grace.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/punch_machine.h"
#include "message/byte_order.h"
#include "message/message_integrity.h"

namespace {

using namespace natprobe;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool CountingIds(void* bytes, std::size_t length) {
  static std::uint32_t counter = 0;
  std::memset(bytes, 0x3C, length);
  ++counter;
  std::memcpy(bytes, &counter, sizeof counter);
  return true;
}

void CheckList(const std::uint8_t* bytes, std::size_t length, const std::uint8_t (&key)[32]) {
  for (const RendezvousRole role : {RendezvousRole::Maker, RendezvousRole::Taker}) {
    CandidateList list;
    if (VerifyCandidateList(bytes, length, role, key, list) != CandidateListParse::Accepted) {
      continue;
    }
    std::uint8_t written[MaxRendezvousCandidates];
    Check(WriteCandidateList(list, role, key, written, sizeof written) == length);
    Check(std::memcmp(written, bytes, length) == 0);
  }
}

// The fuzzer's bytes as a modern message signed with key: a Binding request
// or success answer (by the first byte) with the next 12 as its transaction
// ID and the rest as its attributes.
std::size_t Signed(const std::uint8_t* data, std::size_t size, const std::uint8_t (&key)[32],
                   std::uint8_t (&out)[512]) {
  if (size < 13) return 0;
  const std::size_t body = std::min<std::size_t>((size - 13) & ~std::size_t{3}, 400);
  StoreBigEndian<std::uint16_t>(
      out, (data[0] & 1) != 0 ? ModernBindingSuccessType : ModernBindingRequestType);
  StoreBigEndian<std::uint16_t>(out + 2, static_cast<std::uint16_t>(body));
  StoreBigEndian<std::uint32_t>(out + 4, MagicCookie);
  std::memcpy(out + 8, data + 1, 12);
  std::memcpy(out + 20, data + 13, body);
  return AppendIntegritySha256(out, 20 + body, sizeof out, key, 32, true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t key[32];
  for (std::size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<std::uint8_t>(i * 3 + 1);

  CheckList(data, size, key);
  if (size <= MaxRendezvousCandidates - CandidateTagSize) {
    std::uint8_t tagged[MaxRendezvousCandidates];
    if (size > 0) std::memcpy(tagged, data, size);
    std::uint8_t tag[CandidateTagSize];
    ComputeCandidateListTag(data, size, RendezvousRole::Taker, key, tag);
    std::memcpy(tagged + size, tag, CandidateTagSize);
    CheckList(tagged, size + CandidateTagSize, key);
  }

  PunchSetup setup{};
  setup.session.self = RendezvousRole::Maker;
  std::memcpy(setup.session.peerKey, key, sizeof key);
  setup.local = IpEndpoint{MakeIpv4Address(0x0A000002), 5000};
  const IpEndpoint listed{MakeIpv4Address(0xC6336414), 6000};
  const IpEndpoint stranger{MakeIpv4Address(0xCB007142), 7000};
  setup.peer.count = 1;
  setup.peer.candidates[0] = {CandidateKind::ServerReflexive, listed};
  PunchMachine machine(setup, 0, CountingIds);
  std::uint8_t signedBytes[512];
  const std::size_t signedSize = Signed(data, size, key, signedBytes);
  std::uint64_t now = 0;
  int fed = 0;
  for (int step = 0; step < 2000; ++step) {
    const PunchAction action = machine.Poll(now);
    if (action.kind == PunchActionKind::Done) break;
    if (action.kind == PunchActionKind::Send) {
      Check(action.destination == listed || action.destination == stranger);
      Check(action.length > 0 && action.length <= MaxPunchCheckSize);
      continue;
    }
    Check(action.until > now);
    // The first waits get the fuzzer's datagrams, from the candidate and from a stranger.
    switch (fed++) {
      case 0:
        machine.Receive(now, listed, data, size);
        break;
      case 1:
        machine.Receive(now, stranger, data, size);
        break;
      case 2:
        if (signedSize > 0) machine.Receive(now, listed, signedBytes, signedSize);
        break;
      case 3:
        if (signedSize > 0) machine.Receive(now, stranger, signedBytes, signedSize);
        break;
      default:
        now = action.until;
    }
  }
  Check(machine.Finished());
  Check(machine.Report().elapsedMillis <= PunchBudgetMilliseconds + PunchGraceMicroseconds / 1000);
  return 0;
}
