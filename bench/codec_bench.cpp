// Codec costs per message, each format: building and serializing a binding
// request (what every probe and query step does before a send), and decoding
// a received datagram into a zero-filled record (what it does after a
// receive), for a typical server answer and for one carrying every attribute.
// The modern decoder clears its own record and checks FINGERPRINT's CRC; its
// figures include both.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "golden_vectors.h"
#include "message/binding_request.h"
#include "message/codec.h"
#include "message/modern_codec.h"
#include "modern_vectors.h"

namespace natprobe {
namespace {

// The loop reuses one record and one output buffer, so setup stays untimed and each pass costs one
// build plus one serialization. The test ID picks the two flags by its low bits: 1 sets the first,
// 2 the second, 3 both, 4 neither.
template <class Wire>
void BuildAndSerializeRequest(benchmark::State& state) {
  // One zero-filled text, prepared outside the timed loop, serves both calls as their text
  // argument.
  TextValue<Wire> empty;
  std::memset(&empty, 0, sizeof empty);
  MessageRecord<Wire> request;
  std::uint8_t out[DatagramBufferSize];
  std::uint8_t testId = 1;
  for (auto _ : state) {
    MakeBindingRequest<Wire>(request, empty, (testId & 1) != 0, (testId & 2) != 0, testId);
    const std::size_t size = SerializeMessage<Wire>(request, out, empty);
    benchmark::DoNotOptimize(size);
    // Without these two sinks the optimizer could drop stores to a buffer that nothing else reads.
    benchmark::DoNotOptimize(out);
    // Cycles 1 to 11 and never yields 0: 10 gives 11, and 11 gives 11 % 11 + 1 = 1.
    testId = static_cast<std::uint8_t>(testId % 11 + 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// What an answer to a binding request usually holds: MAPPED-ADDRESS,
// SOURCE-ADDRESS, CHANGED-ADDRESS, XOR-MAPPED-ADDRESS and SERVER, as this
// library's own serializer writes it.
template <class Wire>
std::vector<std::uint8_t> TypicalResponse() {
  // The record starts uninitialized, so it is cleared first; attributes not set below then keep a
  // present field of 0.
  MessageRecord<Wire> r;
  std::memset(&r, 0, sizeof r);
  // The tag supplies the format's high bits: the type is 0x0101 in classic and 0xFF000101 in
  // extended. The cast brings the result back to the width of the format's type field.
  r.type = static_cast<typename Wire::Word>(Wire::TypeTag | 0x0101);
  r.transactionId[0] = 1;
  const auto address = [](std::uint16_t port, std::uint32_t ip) {
    AddressValue v{};
    v.family = FamilyIpv4;
    v.endpoint = {port, ip};
    return v;
  };
  r.mappedAddress = {1, address(40000, 0xCB007107)};
  r.sourceAddress = {1, address(3478, 0x7F000001)};
  r.changedAddress = {1, address(3479, 0x7F000002)};
  // The record holds the value already XORed, so the mask is applied here: port 40000 (0x9C40)
  // becomes 0xBD52 and the address becomes 0xEA12D545. The modern record further down takes the
  // plain endpoint instead.
  r.xorMappedAddress = {1, address(40000 ^ 0x2112, 0xCB007107 ^ 0x2112A442)};
  r.server.present = 1;
  // Copies exactly the 12 characters without a terminator, so the count here and the length below
  // must change together with the text.
  std::memcpy(r.server.value.text, "natprobe 1.0", 12);
  r.server.value.length = 12;
  TextValue<Wire> empty;
  std::memset(&empty, 0, sizeof empty);
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeMessage<Wire>(r, out, empty);
  // Copies only the bytes written, since the buffer ends with this function.
  return {out, out + size};
}

template <class Wire>
void DecodeDatagram(benchmark::State& state, const std::vector<std::uint8_t>& datagram) {
  MessageRecord<Wire> record;
  for (auto _ : state) {
    std::memset(&record, 0, sizeof record);  // every caller decodes into a zero-filled record
    const MessageDecodeResult accepted = DeserializeMessage<Wire>(
        datagram.data(), static_cast<std::uint32_t>(datagram.size()), record);
    // A refused datagram marks the run as failed, so the time of an early rejection can't pass for
    // a decoding figure.
    if (accepted != MessageAccepted) state.SkipWithError("the datagram was refused");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
}

// The response is built once, before the timed loop, and the temporary vector lives until the call
// returns, so holding it by reference is enough.
template <class Wire>
void DecodeTypicalResponse(benchmark::State& state) {
  DecodeDatagram<Wire>(state, TypicalResponse<Wire>());
}

void DecodeFullResponseClassic(benchmark::State& state) {
  // The braces build a vector from the array's iterator pair; the wire format named here must
  // match the one the bytes were recorded in.
  DecodeDatagram<ClassicWire>(
      state, {std::begin(golden::FullResponseClassic), std::end(golden::FullResponseClassic)});
}

void DecodeFullResponseExtended(benchmark::State& state) {
  DecodeDatagram<ExtendedWire>(
      state, {std::begin(golden::FullResponseExtended), std::end(golden::FullResponseExtended)});
}

// The zero-fill alone, which the decode figures include: what is left is the decoder's.
template <class Wire>
void ZeroFillRecord(benchmark::State& state) {
  MessageRecord<Wire> record;
  for (auto _ : state) {
    std::memset(&record, 0, sizeof record);
    // Makes the cleared record count as used; otherwise the fill could be removed as a dead store
    // and the baseline would read near zero.
    benchmark::DoNotOptimize(record);
  }
}

// Follows the same 1 to 11 cycle as the older formats, so the flag mix is equal and the figures
// compare. Only the first byte of the transaction ID changes between passes.
void BuildAndSerializeModernRequest(benchmark::State& state) {
  std::uint8_t id[ModernTransactionIdSize] = {};
  ModernRequestOptions options;  // FINGERPRINT, as natprobe sends it
  ModernMessage request;
  std::uint8_t out[DatagramBufferSize];
  std::uint8_t testId = 1;
  for (auto _ : state) {
    id[0] = testId;
    options.changeIp = (testId & 1) != 0;
    options.changePort = (testId & 2) != 0;
    MakeModernBindingRequest(request, id, options);
    // Unlike the older serializer, this one is also given the buffer's capacity.
    const std::size_t size = SerializeModernMessage(request, out, sizeof out);
    benchmark::DoNotOptimize(size);
    benchmark::DoNotOptimize(out);
    testId = static_cast<std::uint8_t>(testId % 11 + 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// What natprobe-reflector answers a modern request with: XOR-MAPPED-ADDRESS,
// MAPPED-ADDRESS, RESPONSE-ORIGIN, OTHER-ADDRESS, SOFTWARE and FINGERPRINT.
std::vector<std::uint8_t> TypicalModernResponse() {
  ModernMessage r;
  std::memset(&r, 0, sizeof r);
  r.type = ModernBindingSuccessType;
  r.transactionId[0] = 1;
  const IpEndpoint mapped{MakeIpv4Address(0xCB007107), 40000};
  // Both attributes get the same plain endpoint; no mask is applied on this side.
  r.xorMappedAddress = {1, mapped};
  r.mappedAddress = {1, mapped};
  r.responseOrigin = {1, {MakeIpv4Address(0x7F000001), 3478}};
  r.otherAddress = {1, {MakeIpv4Address(0x7F000002), 3479}};
  r.software.present = 1;
  std::memcpy(r.software.value.text, "natprobe 1.1", 12);
  r.software.value.length = 12;
  // Set as a flag only: no CRC is computed here.
  r.fingerprint = 1;
  std::uint8_t out[DatagramBufferSize];
  const std::size_t size = SerializeModernMessage(r, out, sizeof out);
  return {out, out + size};
}

// No clearing in the loop, unlike the older formats' version: the record is uninitialized on the
// first pass and holds the previous result afterwards, so this relies on the decoder resetting it.
void DecodeModernDatagram(benchmark::State& state, const std::vector<std::uint8_t>& datagram) {
  ModernMessage record;
  for (auto _ : state) {
    const ModernDecodeResult result =
        DeserializeModernMessage(datagram.data(), datagram.size(), record);
    if (result != ModernDecodeResult::Accepted) state.SkipWithError("the datagram was refused");
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
}

void DecodeTypicalModernResponse(benchmark::State& state) {
  DecodeModernDatagram(state, TypicalModernResponse());
}

void DecodeFullModernResponse(benchmark::State& state) {
  DecodeModernDatagram(
      state, {std::begin(golden::FullModernResponse), std::end(golden::FullModernResponse)});
}

void DecodeRfc5769Ipv6Response(benchmark::State& state) {
  DecodeModernDatagram(
      state, {std::begin(golden::Rfc5769Ipv6Response), std::end(golden::Rfc5769Ipv6Response)});
}

// The baseline to subtract from the modern decoding figures, which contain the decoder's own
// clearing.
void ZeroFillModernRecord(benchmark::State& state) {
  ModernMessage record;
  for (auto _ : state) {
    std::memset(&record, 0, sizeof record);
    benchmark::DoNotOptimize(record);
  }
}

// Explicit names put the format after the slash, so the same case lines up across formats and a
// name filter can select one format.
BENCHMARK(ZeroFillRecord<ClassicWire>)->Name("ZeroFillRecord/Classic");
BENCHMARK(ZeroFillRecord<ExtendedWire>)->Name("ZeroFillRecord/Extended");
BENCHMARK(BuildAndSerializeRequest<ClassicWire>)->Name("BuildAndSerializeRequest/Classic");
BENCHMARK(BuildAndSerializeRequest<ExtendedWire>)->Name("BuildAndSerializeRequest/Extended");
BENCHMARK(DecodeTypicalResponse<ClassicWire>)->Name("DecodeTypicalResponse/Classic");
BENCHMARK(DecodeTypicalResponse<ExtendedWire>)->Name("DecodeTypicalResponse/Extended");
BENCHMARK(DecodeFullResponseClassic)->Name("DecodeFullResponse/Classic");
BENCHMARK(DecodeFullResponseExtended)->Name("DecodeFullResponse/Extended");
BENCHMARK(ZeroFillModernRecord)->Name("ZeroFillRecord/Modern");
BENCHMARK(BuildAndSerializeModernRequest)->Name("BuildAndSerializeRequest/Modern");
BENCHMARK(DecodeTypicalModernResponse)->Name("DecodeTypicalResponse/Modern");
BENCHMARK(DecodeFullModernResponse)->Name("DecodeFullResponse/Modern");
BENCHMARK(DecodeRfc5769Ipv6Response)->Name("DecodeRfc5769Ipv6Response/Modern");

}  // namespace
}  // namespace natprobe

// Stays outside the namespaces because it defines the program's main; the registrations above have
// already run during static initialization.
BENCHMARK_MAIN();
