// The NAT-PMP answer decoder on arbitrary datagrams, as an answer to each of
// the three requests. An accepted answer must re-encode to its own length and
// decode again to the same record; a grant must be of its opcode's full size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "message/nat_pmp_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace natprobe;
  for (const NatPmpOpcode opcode :
       {NatPmpOpcode::ExternalAddress, NatPmpOpcode::MapUdp, NatPmpOpcode::MapTcp}) {
    NatPmpResponse first, second;
    if (DeserializeNatPmpResponse(data, size, opcode, first) != NatPmpDecodeResult::Accepted) {
      continue;
    }
    Check(first.length == size);
    if (first.resultCode == 0) {
      Check(size == (opcode == NatPmpOpcode::ExternalAddress ? NatPmpExternalAddressResponseSize
                                                             : NatPmpMapResponseSize));
    }
    std::uint8_t encoded[NatPmpLargestResponseSize + 8];
    std::memset(encoded, 0x5A, sizeof encoded);
    const std::size_t encodedSize = SerializeNatPmpResponse(first, encoded, sizeof encoded);
    Check(encodedSize == size);
    for (std::size_t i = encodedSize; i < sizeof encoded; ++i) Check(encoded[i] == 0x5A);
    // A grant carries no undefined field: its bytes come back as they were.
    if (first.resultCode == 0) Check(std::memcmp(encoded, data, size) == 0);
    Check(DeserializeNatPmpResponse(encoded, encodedSize, opcode, second) ==
          NatPmpDecodeResult::Accepted);
    Check(first == second);
    NatPmpMapRequest request;
    request.opcode = opcode == NatPmpOpcode::ExternalAddress ? NatPmpOpcode::MapUdp : opcode;
    request.internalPort = first.internalPort;
    request.lifetimeSeconds = 7200;
    (void)NatPmpAnswersMapRequest(request, first);
  }
  return 0;
}
