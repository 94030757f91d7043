// The mapped-address query: three binding requests from one local endpoint, and
// the MAPPED-ADDRESS of the first answer that belongs to one of them.
// QueryMachine is its schedule and its decisions, an engine for DriveProbe over
// EndpointAddress; RunMappedQuery binds the socket and drives it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/probe_driver.h"
#include "client/timing.h"
#include "message/wire_format.h"
#include "net/endpoint.h"

namespace natprobe {

struct QueryReport {
  bool bound;                    // the local socket could be bound
  bool answered;                 // an answer to one of the three requests arrived in time
  EndpointAddress local;         // where the socket was bound (port drawn when 0 was given)
  EndpointAddress mapped;        // its MAPPED-ADDRESS (0 when absent or malformed)
  EndpointAddress answeredFrom;  // the sender of that answer
  int requestsSent;              // requests the platform accepted
  int ignored;                   // datagrams that answered none of the three requests
};

// The schedule: each of the QueryRequests requests (IDs from the library's
// generator, test number 1) is followed by the pause and a sleep of
// QuerySleepMilliseconds, without reading; then one wait of
// QueryWaitMicroseconds for all of them, however many stray datagrams arrive in
// it. The first datagram that repeats one of the three transaction IDs, from
// any sender, ends it; its MAPPED-ADDRESS is used as decoded, even when a later
// attribute failed.
template <class Wire>
class QueryMachine {
 public:
  using Endpoint = EndpointAddress;

  QueryMachine(EndpointAddress server, EndpointAddress local);

  ProbeAction<EndpointAddress> NextAction(std::uint64_t now);
  void OnSent(std::uint64_t now, bool accepted);
  void OnWaitTimedOut(std::uint64_t now);
  void OnDatagram(std::uint64_t now, int socket, const EndpointAddress& from,
                  const std::uint8_t* bytes, std::size_t length);

  bool Finished() const { return step_ == Step::Done; }
  const QueryReport& Report() const { return report_; }

 private:
  enum class Step : std::uint8_t { Send, Pause, Sleep, Wait, Done };

  EndpointAddress server_;
  QueryReport report_{};
  Step step_ = Step::Send;
  int request_ = 0;  // the request being sent or paused after
  bool waiting_ = false;
  std::uint64_t deadline_ = 0;
  std::uint8_t sentIds_[QueryRequests][TransactionIdSize] = {};
  std::uint8_t bytes_[DatagramBufferSize] = {};
};

static_assert(ProbeEngine<QueryMachine<ClassicWire>>);

// Binds local (a port of 0 takes a random one) and runs a QueryMachine on it.
template <class Wire>
QueryReport RunMappedQuery(EndpointAddress server, EndpointAddress local);

extern template class QueryMachine<ClassicWire>;
extern template class QueryMachine<ExtendedWire>;
extern template QueryReport RunMappedQuery<ClassicWire>(EndpointAddress, EndpointAddress);
extern template QueryReport RunMappedQuery<ExtendedWire>(EndpointAddress, EndpointAddress);

}  // namespace natprobe
