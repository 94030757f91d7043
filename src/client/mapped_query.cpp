#include "client/mapped_query.h"

#include <chrono>
#include <cstring>

#include "message/binding_request.h"
#include "message/codec.h"
#include "message/message.h"
#include "net/pacing.h"
#include "net/random.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

template <class Wire>
QueryReport RunMappedQuery(EndpointAddress server, EndpointAddress local) {
  QueryReport report{};
  // Drawn on every call, used only when no local port was given.
  const std::uint16_t drawn = DrawRandomPort();
  report.local = {local.port != 0 ? local.port : drawn, local.address};
  const UniqueSocket owner{BindUdpSocket(report.local.port, report.local.address)};
  const SocketHandle socket = owner.get();
  if (socket == NoSocket) return report;
  report.bound = true;

  const TextValue<Wire> empty{};
  std::uint8_t sentIds[QueryRequests][TransactionIdSize];
  for (auto& id : sentIds) {
    MessageRecord<Wire> request;
    MakeBindingRequest<Wire>(request, empty, false, false, 1);
    std::memcpy(id, request.transactionId, TransactionIdSize);
    std::uint8_t out[DatagramBufferSize];
    const std::size_t size = SerializeMessage<Wire>(request, out, empty);
    // A failed send is not reported: it only makes an answer less likely.
    if (SendToDestination(socket, out, size, server)) ++report.requestsSent;
    PauseTicks();
    SleepMilliseconds(QuerySleepMilliseconds);
  }

  // One overall bound for the wait, however many stray datagrams arrive in it.
  const auto deadline = Clock::now() + std::chrono::microseconds(QueryWaitMicroseconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    bool readable = false;
    if (WaitReadable(&socket, &readable, 1, static_cast<std::uint32_t>(left)) <= 0) break;
    std::uint8_t buffer[DatagramBufferSize];
    EndpointAddress from{};
    const int count = ReceiveDatagram(socket, buffer, from);
    // A failed receive (a queued ICMP error, say) answers nothing; keep waiting.
    if (count < 0) continue;
    MessageRecord<Wire> record{};
    // The result is not looked at: a MAPPED-ADDRESS decoded before a later
    // attribute failed is used as it stands.
    DeserializeMessage<Wire>(buffer, static_cast<std::uint32_t>(count), record);
    bool ours = false;
    for (const auto& id : sentIds) {
      ours = ours || std::memcmp(id, record.transactionId, TransactionIdSize) == 0;
    }
    if (!ours) {
      ++report.ignored;
      continue;
    }
    report.answered = true;
    report.mapped = record.mappedAddress.value.endpoint;
    report.answeredFrom = from;
    break;
  }
  return report;
}

template QueryReport RunMappedQuery<ClassicWire>(EndpointAddress, EndpointAddress);
template QueryReport RunMappedQuery<ExtendedWire>(EndpointAddress, EndpointAddress);

}  // namespace natprobe
