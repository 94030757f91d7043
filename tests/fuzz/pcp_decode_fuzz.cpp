// The PCP answer decoder on arbitrary datagrams. An accepted answer must
// re-encode within its own length (unknown optional options are dropped) to
// bytes that decode to the same record, and encoding that again must give the
// same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/pcp_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace natprobe;
  PcpResponse first, second;
  const PcpDecodeResult result = DeserializePcpResponse(data, size, first);
  if (result != PcpDecodeResult::Accepted) return 0;
  Check(size >= PcpHeaderSize && size <= PcpMaxMessageSize && size % 4 == 0);
  Check(first.version == PcpVersion);
  if (first.resultCode == 0 && first.opcode == static_cast<std::uint8_t>(PcpOpcode::Map)) {
    Check(first.mapPresent == 1);
  }

  static std::uint8_t encoded[PcpMaxMessageSize + 64], again[PcpMaxMessageSize + 64];
  std::memset(encoded, 0x5A, sizeof encoded);
  const std::size_t encodedSize = SerializePcpResponse(first, encoded, PcpMaxMessageSize);
  Check(encodedSize >= PcpHeaderSize && encodedSize <= size);
  for (std::size_t i = PcpMaxMessageSize; i < sizeof encoded; ++i) Check(encoded[i] == 0x5A);
  Check(DeserializePcpResponse(encoded, encodedSize, second) == PcpDecodeResult::Accepted);
  Check(second.skippedOptions == 0);
  second.skippedOptions = first.skippedOptions;
  Check(first == second);
  const std::size_t againSize = SerializePcpResponse(second, again, PcpMaxMessageSize);
  Check(againSize == encodedSize && std::memcmp(encoded, again, encodedSize) == 0);

  PcpRequest request;
  std::memcpy(request.nonce, first.nonce, PcpNonceSize);
  request.protocol = first.protocol;
  request.internalPort = first.internalPort;
  Check(MatchPcpResponse(request, first) == PcpMatch::Matches ||
        first.opcode != static_cast<std::uint8_t>(PcpOpcode::Map));
  return 0;
}
