// The modern decoder on arbitrary datagrams. An accepted one must re-encode to
// a datagram no longer than itself that decodes to the same record (the
// length and the list of unknown types aside: the encoder drops what the
// decoder skipped), and encoding that again must give the same bytes. A
// refused one leaves a partial record, which must still encode within bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message/message_format.h"
#include "message/modern_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace natprobe;
  if (size > DatagramBufferSize) return 0;  // a receive never yields more
  static ModernMessage first, second;
  static std::uint8_t encoded[DatagramBufferSize + 64], again[DatagramBufferSize + 64];
  const ModernDecodeResult result = DeserializeModernMessage(data, size, first);
  // Whatever the detection says, only what it calls modern can be accepted.
  if (result == ModernDecodeResult::Accepted) {
    Check(DetectMessageFormat(data, size) == MessageFormat::Modern);
  }

  std::memset(encoded, 0x5A, sizeof encoded);
  const std::size_t encodedSize = SerializeModernMessage(first, encoded, DatagramBufferSize);
  for (std::size_t i = DatagramBufferSize; i < sizeof encoded; ++i) Check(encoded[i] == 0x5A);
  if (result != ModernDecodeResult::Accepted) return 0;

  Check(encodedSize >= ModernHeaderSize && encodedSize <= size);
  Check(DeserializeModernMessage(encoded, encodedSize, second) == ModernDecodeResult::Accepted);
  Check(second.length == encodedSize - ModernHeaderSize && second.unknownRequired.count == 0);
  second.length = first.length;
  second.unknownRequired = first.unknownRequired;
  Check(first == second);
  const std::size_t againSize = SerializeModernMessage(second, again, DatagramBufferSize);
  Check(againSize == encodedSize && std::memcmp(encoded, again, encodedSize) == 0);
  return 0;
}
