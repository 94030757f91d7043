// The transaction ID and the binding request builder.
#include "message/binding_request.h"

#include <cstring>

#include "net/random.h"

namespace natprobe {

namespace {
constexpr std::size_t GroupSize = 4;  // one (a << 16) + b value per group
}  // namespace

void FillTransactionId(std::uint8_t (&id)[TransactionIdSize]) {
  for (std::size_t group = 0; group < TransactionIdSize; group += GroupSize) {
    SeedOnce();
    const auto a = static_cast<std::uint32_t>(DrawRandom());
    const auto b = static_cast<std::uint32_t>(DrawRandom());
    const std::uint32_t v = (a << 16) + b;
    // Least significant byte first: b fills the first two bytes, a the last two.
    for (std::size_t i = 0; i < GroupSize; ++i) {
      id[group + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  }
}

template <class Wire>
void MakeBindingRequest(MessageRecord<Wire>& record, const TextValue<Wire>& username,
                        bool changePort, bool changeIp, std::uint8_t testId) {
  // Whatever the record held (often a decoded response) must not leak into the request.
  std::memset(&record, 0, sizeof record);
  record.type = Wire::Type(BindingRequestType);
  FillTransactionId(record.transactionId);
  if (testId != 0) record.transactionId[0] = testId;

  // CHANGE-REQUEST goes into every request, with value 0 when nothing is to change.
  record.changeRequest.present = 1;
  typename Wire::ChangeFlags flags = 0;
  if (changeIp) flags = static_cast<typename Wire::ChangeFlags>(flags | Wire::ChangeIp);
  if (changePort) flags = static_cast<typename Wire::ChangeFlags>(flags | Wire::ChangePort);
  record.changeRequest.value = flags;

  if (username.length > 0) {
    record.username.present = 1;
    record.username.value = username;
  }
}

template void MakeBindingRequest<ClassicWire>(ClassicMessage&, const TextValue<ClassicWire>&, bool,
                                              bool, std::uint8_t);
template void MakeBindingRequest<ExtendedWire>(ExtendedMessage&, const TextValue<ExtendedWire>&,
                                               bool, bool, std::uint8_t);

}  // namespace natprobe
