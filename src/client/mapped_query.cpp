#include "client/mapped_query.h"

#include <cstring>

#include "message/binding_request.h"
#include "message/codec.h"
#include "message/message.h"
#include "net/random.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {

template <class Wire>
QueryMachine<Wire>::QueryMachine(EndpointAddress server, EndpointAddress local) : server_(server) {
  report_.local = local;
  report_.bound = true;
}

template <class Wire>
ProbeAction<EndpointAddress> QueryMachine<Wire>::NextAction(std::uint64_t now) {
  switch (step_) {
    case Step::Send: {
      // Each ID is drawn just before its request goes out.
      MessageRecord<Wire> request;
      const TextValue<Wire> empty{};
      MakeBindingRequest<Wire>(request, empty, false, false, 1);
      std::memcpy(sentIds_[request_], request.transactionId, TransactionIdSize);
      const std::size_t size = SerializeMessage<Wire>(request, bytes_, empty);
      step_ = Step::Pause;
      return ProbeAction<EndpointAddress>::Send(0, server_, bytes_, size);
    }
    case Step::Pause:
      step_ = Step::Sleep;
      return ProbeAction<EndpointAddress>::Sleep(PauseMilliseconds * 1000u);
    case Step::Sleep:
      step_ = ++request_ < QueryRequests ? Step::Send : Step::Wait;
      return ProbeAction<EndpointAddress>::Sleep(QuerySleepMilliseconds * 1000u);
    case Step::Wait:
      // The one overall bound for the wait starts when the last sleep ends.
      if (!waiting_) deadline_ = now + QueryWaitMicroseconds;
      waiting_ = true;
      if (now >= deadline_) break;
      return ProbeAction<EndpointAddress>::Wait(static_cast<std::uint32_t>(deadline_ - now));
    case Step::Done:
      break;
  }
  step_ = Step::Done;
  return ProbeAction<EndpointAddress>::Done();
}

template <class Wire>
void QueryMachine<Wire>::OnSent(std::uint64_t, bool accepted) {
  // A failed send is not reported: it only makes an answer less likely.
  if (accepted) ++report_.requestsSent;
}

template <class Wire>
void QueryMachine<Wire>::OnWaitTimedOut(std::uint64_t) {
  // The wait was as long as what was left of the bound: nothing came.
  step_ = Step::Done;
}

template <class Wire>
void QueryMachine<Wire>::OnDatagram(std::uint64_t, int, const EndpointAddress& from,
                                    const std::uint8_t* bytes, std::size_t length) {
  if (step_ == Step::Done) return;
  MessageRecord<Wire> record{};
  // The result is not looked at: a MAPPED-ADDRESS decoded before a later
  // attribute failed is used as it stands.
  DeserializeMessage<Wire>(bytes, static_cast<std::uint32_t>(length), record);
  bool ours = false;
  for (const auto& id : sentIds_) {
    ours = ours || std::memcmp(id, record.transactionId, TransactionIdSize) == 0;
  }
  if (!ours) {
    ++report_.ignored;
    return;
  }
  report_.answered = true;
  report_.mapped = record.mappedAddress.value.endpoint;
  report_.answeredFrom = from;
  step_ = Step::Done;
}

template <class Wire>
QueryReport RunMappedQuery(EndpointAddress server, EndpointAddress local) {
  QueryReport report{};
  // Drawn on every call, used only when no local port was given.
  const std::uint16_t drawn = DrawRandomPort();
  report.local = {local.port != 0 ? local.port : drawn, local.address};
  const UniqueSocket owner{BindUdpSocket(report.local.port, report.local.address)};
  const SocketHandle socket = owner.get();
  if (socket == NoSocket) return report;

  SteadyProbeClock clock;
  SocketTransport transport(&socket, 1);
  QueryMachine<Wire> machine(server, report.local);
  // A failed readiness wait ends the query unanswered, as a silent server does.
  DriveProbe(machine, clock, transport);
  return machine.Report();
}

template class QueryMachine<ClassicWire>;
template class QueryMachine<ExtendedWire>;
template QueryReport RunMappedQuery<ClassicWire>(EndpointAddress, EndpointAddress);
template QueryReport RunMappedQuery<ExtendedWire>(EndpointAddress, EndpointAddress);

}  // namespace natprobe
