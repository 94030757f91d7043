// The classic probe as a state machine, an engine for DriveProbe: the schedule
// of ClassicProbePlan's tests, the crediting of answers and the overall deadline,
// with no clock and no sockets of its own.
//
// The schedule: the first wait of a count is a poll, every later one lasts
// CycleWaitMicroseconds (cut short at the deadline). A wait that ends with
// nothing to read counts one cycle and sends every test still due, in plan
// order, each followed by a pause. Only an answer a test counts starts the
// wait afresh: any other datagram is read and the wait goes on to the time it
// was due to end; the run ends once the pass that brings the
// count to ProbeCycles has sent its requests, so answers to that last cycle are
// never read. The first answer to test 1 sets the count back to 0, once. The
// deadline is checked before each wait, after each timed-out wait and before
// each request; at the deadline the run ends with what it has learnt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/nat_probe.h"
#include "client/probe_driver.h"
#include "client/timing.h"
#include "message/wire_format.h"
#include "net/endpoint.h"

namespace natprobe {

template <class Wire>
class ClassicProbeMachine {
 public:
  using Endpoint = EndpointAddress;

  // The run starts at startMicroseconds (on the driver's clock) and ends by
  // startMicroseconds + deadlineMilliseconds. observer, when not null, is told
  // after each cycle's requests have gone out.
  ClassicProbeMachine(EndpointAddress server, std::uint64_t startMicroseconds,
                      std::uint32_t deadlineMilliseconds, const ProbeObserver* observer);

  // Where the driver bound the primary (transport socket 0) and the secondary
  // (socket 1) socket; only reported.
  void SetLocalSockets(EndpointAddress primary, EndpointAddress secondary);

  ProbeAction<EndpointAddress> NextAction(std::uint64_t now);
  void OnSent(std::uint64_t now, bool accepted);
  void OnWaitTimedOut(std::uint64_t now);
  void OnDatagram(std::uint64_t now, int socket, const EndpointAddress& from,
                  const std::uint8_t* bytes, std::size_t length);

  // What has been learnt so far; natType is 0 until Decide or Fail.
  const ProbeReport& Report() const { return report_; }

  // The result of a finished run. mappedIsLocal: a socket could be bound to the
  // mapped address, so it belongs to this host.
  ProbeReport Decide(std::uint64_t now, bool mappedIsLocal);
  // The result when the sockets could not be opened or waited on.
  ProbeReport Fail(std::uint64_t now);

 private:
  enum class Phase : std::uint8_t {
    Waiting,  // the next action is a wait
    Sending,  // due_ holds this cycle's tests; nextDue_ is the next to send
    Pausing,  // a request went out; the pause after it comes next
    Done,
  };

  bool PastDeadline(std::uint64_t now);
  bool IsDue(int test) const;
  EndpointAddress DestinationOf(int test) const;
  ProbeAction<EndpointAddress> BuildRequest(int test);
  ProbeAction<EndpointAddress> EndOfCycle(std::uint64_t now);
  ProbeAction<EndpointAddress> WaitAction(std::uint64_t now);
  std::uint32_t ElapsedMilliseconds(std::uint64_t now) const;

  // The transaction IDs this run sent, per test: an answer counts only if it
  // repeats one of them in full. The TestId byte alone is one guessable byte,
  // and any host that can reach the ports could otherwise decide the result.
  struct SentIds {
    std::uint8_t ids[ProbeTestCount][MaxRequestsPerTest][TransactionIdSize];
    int count[ProbeTestCount];
  };

  std::uint64_t start_;
  std::uint64_t deadline_;
  const ProbeObserver* observer_;
  Phase phase_ = Phase::Waiting;
  ProbeReport report_{};
  SentIds sent_{};
  int due_[ProbeTestCount] = {};
  int dueCount_ = 0;
  int nextDue_ = 0;
  int lastSent_ = -1;  // the test of the request last handed to the driver
  // The wait in progress, on absolute time: a datagram that answers nothing
  // leaves it open, so the next wait lasts only until waitEndsAt_.
  bool waitOpen_ = false;
  std::uint64_t waitEndsAt_ = 0;
  int readsPastWaitEnd_ = 0;
  std::uint8_t request_[DatagramBufferSize] = {};
};

extern template class ClassicProbeMachine<ClassicWire>;
extern template class ClassicProbeMachine<ExtendedWire>;

static_assert(ProbeEngine<ClassicProbeMachine<ClassicWire>>);

}  // namespace natprobe
