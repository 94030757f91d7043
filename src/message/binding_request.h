// The transaction ID and the binding request: the only message the library sends.
#pragma once

#include <cstdint>

#include "message/message.h"

namespace natprobe {

// Four groups of two 15-bit draws a, b; each group holds (a << 16) + b, least
// significant byte first.
void FillTransactionId(std::uint8_t (&id)[TransactionIdSize]);

// Zero-fills record and builds a binding request in it: a fresh transaction ID
// with testId in byte 0 (unless testId is 0), CHANGE-REQUEST always present with
// the format's bits, and USERNAME when username is not empty.
template <class Wire>
void MakeBindingRequest(MessageRecord<Wire>& record, const TextValue<Wire>& username,
                        bool changePort, bool changeIp, std::uint8_t testId);

extern template void MakeBindingRequest<ClassicWire>(ClassicMessage&, const TextValue<ClassicWire>&,
                                                     bool, bool, std::uint8_t);
extern template void MakeBindingRequest<ExtendedWire>(ExtendedMessage&,
                                                      const TextValue<ExtendedWire>&, bool, bool,
                                                      std::uint8_t);

}  // namespace natprobe
