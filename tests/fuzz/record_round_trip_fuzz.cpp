// The serializer on hand-filled records: the input's first byte picks the
// format, the next bytes become the record as it lies in memory (presence flags,
// lengths and counts of any value), and the rest the password. Whatever the
// record holds, the serializer must stay within its buffer, and whatever of its
// output the decoder accepts must encode back to the same bytes.
#include <algorithm>

#include "codec_fuzz.h"

namespace natprobe::fuzz {
namespace {

// The only attributes the serializer writes that the decoder may refuse are
// texts whose length (after the clamp to 255) is not a multiple of four.
template <class Wire>
bool TextLengthsDecodable(const MessageRecord<Wire>& r) {
  for (const Attribute<TextValue<Wire>>* text : {&r.username, &r.password, &r.server}) {
    if (!text->present) continue;
    const std::size_t length = std::min<std::size_t>(text->value.length, MaxTextLength);
    if (length % 4 != 0) return false;
  }
  return true;
}

template <class Wire>
void FuzzRecord(const std::uint8_t* data, std::size_t size) {
  static MessageRecord<Wire> record, decoded;
  static TextValue<Wire> password;
  std::memset(&record, 0, sizeof record);
  std::memset(&password, 0, sizeof password);
  const std::size_t recordBytes = std::min(size, sizeof record);
  std::memcpy(&record, data, recordBytes);
  std::memcpy(&password, data + recordBytes, std::min(size - recordBytes, sizeof password));

  static std::uint8_t out[DatagramBufferSize], again[DatagramBufferSize];
  const std::size_t outSize = SerializeChecked<Wire>(record, password, out);
  std::memset(&decoded, 0, sizeof decoded);
  const MessageDecodeResult accepted =
      DeserializeMessage<Wire>(out, static_cast<std::uint32_t>(outSize), decoded);
  Check(accepted == (TextLengthsDecodable(record) ? MessageAccepted : MessageRefused));
  if (accepted != MessageAccepted) return;
  TextValue<Wire> noPassword;
  std::memset(&noPassword, 0, sizeof noPassword);
  const std::size_t againSize = SerializeChecked<Wire>(decoded, noPassword, again);
  Check(againSize == outSize && std::memcmp(out, again, outSize) == 0);
}

}  // namespace
}  // namespace natprobe::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    natprobe::fuzz::FuzzRecord<natprobe::ExtendedWire>(data + 1, size - 1);
  } else {
    natprobe::fuzz::FuzzRecord<natprobe::ClassicWire>(data + 1, size - 1);
  }
  return 0;
}
