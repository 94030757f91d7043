#include "client/probe_machine.h"

#include <cstring>

#include "message/binding_request.h"
#include "message/codec.h"
#include "message/message.h"
#include "natprobe.h"
#include "net/destination_rule.h"

namespace natprobe {
namespace {

// The library needs both parts to send anywhere, so a half-filled address from
// an answer is as good as none.
bool Usable(EndpointAddress destination) {
  return destination.address != 0 && destination.port != 0;
}

// Datagrams read, per wait, once its time is up: about what the receive
// buffers of two sockets hold of small datagrams, so that answers queued behind
// strays are read in their own cycle, while a flood that outruns the reads
// delays each cycle by a millisecond or two at most.
constexpr int MaxReadsPastWaitEnd = 1024;

// What a datagram that repeats one of our transaction IDs is.
enum class AnswerKind : std::uint8_t {
  Success,   // a binding success response with a mapped address to read
  Error,     // an error response: the server refused the request
  Echo,      // our own request came back: an echo service, not a binding server
  Unusable,  // a success response whose MAPPED-ADDRESS is missing or does not decode
  Other,     // any other message type
};

template <class Wire>
AnswerKind KindOf(const MessageRecord<Wire>& record) {
  constexpr std::uint32_t ErrorResponseType = 0x0111;
  if (record.type == Wire::Type(BindingRequestType)) return AnswerKind::Echo;
  if (record.type == Wire::Type(ErrorResponseType)) return AnswerKind::Error;
  if (record.type != Wire::Type(BindingResponseType)) return AnswerKind::Other;
  // The family byte is read only once the whole value decoded: a value cut
  // short or of another family leaves it unset.
  const Attribute<AddressValue>& mapped = record.mappedAddress;
  if (!mapped.present || mapped.value.family != FamilyIpv4 || !Usable(mapped.value.endpoint))
    return AnswerKind::Unusable;
  return AnswerKind::Success;
}

}  // namespace

template <class Wire>
ClassicProbeMachine<Wire>::ClassicProbeMachine(EndpointAddress server,
                                               std::uint64_t startMicroseconds,
                                               std::uint32_t deadlineMilliseconds,
                                               const ProbeObserver* observer)
    : start_(startMicroseconds),
      deadline_(startMicroseconds + std::uint64_t{deadlineMilliseconds} * 1000u),
      observer_(observer) {
  report_.server = server;
  report_.sameMapping = true;
  for (int i = 0; i < ProbeTestCount; ++i) report_.tests[i].testId = ClassicProbePlan[i].testId;
}

template <class Wire>
void ClassicProbeMachine<Wire>::SetLocalSockets(EndpointAddress primary,
                                                EndpointAddress secondary) {
  report_.primaryLocal = primary;
  report_.secondaryLocal = secondary;
}

template <class Wire>
bool ClassicProbeMachine<Wire>::PastDeadline(std::uint64_t now) {
  if (now < deadline_) return false;
  report_.deadlineReached = true;
  phase_ = Phase::Done;
  return true;
}

template <class Wire>
std::uint32_t ClassicProbeMachine<Wire>::ElapsedMilliseconds(std::uint64_t now) const {
  return static_cast<std::uint32_t>((now - start_) / 1000u);
}

template <class Wire>
EndpointAddress ClassicProbeMachine<Wire>::DestinationOf(int test) const {
  switch (ClassicProbePlan[test].destination) {
    case ProbeDestination::ChangedAddress:
      return report_.changedAddress;
    case ProbeDestination::MappedAddress:
      return report_.mappedAddress;
    case ProbeDestination::Server:
      break;
  }
  return report_.server;
}

template <class Wire>
bool ClassicProbeMachine<Wire>::IsDue(int test) const {
  if (report_.tests[test].answered) return false;
  // The server itself is always tried, even at address 0: the send rule then
  // skips the request, but it is built and paced like any other.
  if (ClassicProbePlan[test].destination == ProbeDestination::Server) return true;
  if (!report_.tests[ProbeTest1].answered) return false;
  // An address an answer named gets requests only if it could be the server's
  // own (see MaySendOnServersWord): a lying server must not choose where this
  // host sends.
  if (!MaySendOnServersWord(report_.server, DestinationOf(test))) return false;
  if (ClassicProbePlan[test].destination != ProbeDestination::MappedAddress) return true;
  // This host's public address, only once the server's other address has seen
  // the same one: one answer alone could name any host.
  const TestReport& other = report_.tests[ProbeTest10];
  return other.answered && other.mapped.address == report_.mappedAddress.address;
}

template <class Wire>
ProbeAction<EndpointAddress> ClassicProbeMachine<Wire>::WaitAction(std::uint64_t now) {
  if (PastDeadline(now)) return ProbeAction<EndpointAddress>::Done();
  phase_ = Phase::Waiting;
  if (waitOpen_) {
    // A wait that a datagram which answered nothing ended early goes on until
    // the time it was due to end: strays must not hold the schedule back.
    if (now >= waitEndsAt_) {
      // What is already queued is still read, a bounded number of datagrams,
      // so that answers behind strays are not left for the next cycle; a flood
      // cannot keep the wait from ending.
      if (readsPastWaitEnd_ < MaxReadsPastWaitEnd) return ProbeAction<EndpointAddress>::Wait(0);
      OnWaitTimedOut(now);
      return NextAction(now);
    }
    return ProbeAction<EndpointAddress>::Wait(static_cast<std::uint32_t>(waitEndsAt_ - now));
  }
  std::uint32_t timeout = 0;
  if (report_.cycles != 0) {
    // The cycle wait, cut short so that it never runs past the deadline.
    const std::uint64_t left = deadline_ - now;
    timeout =
        left < CycleWaitMicroseconds ? static_cast<std::uint32_t>(left) : CycleWaitMicroseconds;
  }
  waitOpen_ = true;
  waitEndsAt_ = now + timeout;
  readsPastWaitEnd_ = 0;
  return ProbeAction<EndpointAddress>::Wait(timeout);
}

template <class Wire>
ProbeAction<EndpointAddress> ClassicProbeMachine<Wire>::BuildRequest(int test) {
  const ProbeTestPlan& plan = ClassicProbePlan[test];
  const TextValue<Wire> empty{};
  MessageRecord<Wire> request;
  MakeBindingRequest<Wire>(request, empty, plan.changePort, plan.changeIp, plan.testId);
  const std::size_t size = SerializeMessage<Wire>(request, request_, empty);
  const EndpointAddress destination = DestinationOf(test);
  report_.tests[test].destination = destination;
  // The ID is kept whether or not the send goes out: a request that never left
  // cannot be answered, so keeping it credits nothing, and the store is sized
  // for every request a run can build.
  int& count = sent_.count[test];
  if (count < MaxRequestsPerTest) {
    std::memcpy(sent_.ids[test][count++], request.transactionId, TransactionIdSize);
  }
  lastSent_ = test;
  phase_ = Phase::Pausing;
  return ProbeAction<EndpointAddress>::Send(static_cast<int>(plan.socket), destination, request_,
                                            size);
}

template <class Wire>
ProbeAction<EndpointAddress> ClassicProbeMachine<Wire>::EndOfCycle(std::uint64_t now) {
  report_.elapsedMilliseconds = ElapsedMilliseconds(now);
  if (observer_ != nullptr && observer_->onCycle != nullptr) {
    observer_->onCycle(observer_->context, report_);
  }
  // The requests of the last cycle went out, but their answers are never read.
  if (report_.cycles == ProbeCycles) {
    phase_ = Phase::Done;
    return ProbeAction<EndpointAddress>::Done();
  }
  return WaitAction(now);
}

template <class Wire>
ProbeAction<EndpointAddress> ClassicProbeMachine<Wire>::NextAction(std::uint64_t now) {
  switch (phase_) {
    case Phase::Done:
      return ProbeAction<EndpointAddress>::Done();
    case Phase::Pausing:
      // Every request is paced alike, whether the platform took it or not.
      phase_ = Phase::Sending;
      return ProbeAction<EndpointAddress>::Sleep(PauseMilliseconds * 1000u);
    case Phase::Sending:
      if (nextDue_ == dueCount_) return EndOfCycle(now);
      if (PastDeadline(now)) return ProbeAction<EndpointAddress>::Done();
      return BuildRequest(due_[nextDue_++]);
    case Phase::Waiting:
      break;
  }
  return WaitAction(now);
}

template <class Wire>
void ClassicProbeMachine<Wire>::OnSent(std::uint64_t, bool accepted) {
  // Failed sends are not reported; they only leave the test unanswered.
  if (lastSent_ >= 0 && accepted) ++report_.tests[lastSent_].requestsSent;
  lastSent_ = -1;
}

template <class Wire>
void ClassicProbeMachine<Wire>::OnWaitTimedOut(std::uint64_t now) {
  if (phase_ != Phase::Waiting || PastDeadline(now)) return;
  waitOpen_ = false;
  ++report_.cycles;
  // Nothing is read while a cycle's requests go out, so what is due is fixed
  // when the cycle starts.
  dueCount_ = 0;
  nextDue_ = 0;
  for (int test = 0; test < ProbeTestCount; ++test) {
    if (IsDue(test)) due_[dueCount_++] = test;
  }
  phase_ = Phase::Sending;
}

template <class Wire>
void ClassicProbeMachine<Wire>::OnDatagram(std::uint64_t now, int, const EndpointAddress& from,
                                           const std::uint8_t* bytes, std::size_t length) {
  ++report_.datagramsRead;
  if (waitOpen_ && now >= waitEndsAt_) ++readsPastWaitEnd_;
  // Decoded whatever the result: an answer whose later attributes do not decode
  // still answers its test with the MAPPED-ADDRESS decoded before the failure.
  // A datagram shorter than the header leaves the record zero-filled, TestId 0.
  MessageRecord<Wire> record{};
  DeserializeMessage<Wire>(bytes, static_cast<std::uint32_t>(length), record);
  const int test = ProbeTestIndexOf(TestIdOf(record));
  if (test < 0) {
    ++report_.strayDatagrams;
    return;
  }
  const ProbeTestPlan& plan = ClassicProbePlan[test];
  TestReport& entry = report_.tests[test];
  bool ours = false;
  for (int i = 0; i < sent_.count[test] && !ours; ++i) {
    ours = std::memcmp(sent_.ids[test][i], record.transactionId, TransactionIdSize) == 0;
  }
  if (!ours) {
    ++entry.unmatched;
    ++report_.strayDatagrams;
    return;
  }
  const AnswerKind kind = KindOf(record);
  if (plan.meaning == ProbeMeaning::Hairpin) {
    // What comes back is the request itself. Its source is not checked: a
    // translator may hairpin it with the sender's public or private endpoint.
    if (kind != AnswerKind::Echo) {
      ++report_.strayDatagrams;
      return;
    }
  } else {
    // The source is not checked beyond the change tests' rule below: the whole
    // ID already shows the datagram answers our request, and some platforms
    // (Wine's loopback among them) report another local source for it.
    if (kind != AnswerKind::Success) {
      // The server sent something with our ID that answers nothing: noted, so
      // that the report can say what it sent instead.
      ++(kind == AnswerKind::Error  ? report_.errorAnswers
         : kind == AnswerKind::Echo ? report_.echoedRequests
                                    : report_.unusableAnswers);
      return;
    }
  }
  // A change test answered from where the change did not ask: the server
  // ignored CHANGE-REQUEST. It is noted and otherwise ignored.
  const bool wrongSource = (plan.changeIp && from.address == report_.server.address) ||
                           (plan.changePort && from.port == report_.server.port);
  if (wrongSource) {
    ++entry.wrongSource;
    report_.changeIgnored = true;
    return;
  }
  if (entry.answered) return;  // a second answer changes nothing
  const EndpointAddress mapped = record.mappedAddress.value.endpoint;
  entry.answered = true;
  entry.answeredFrom = from;
  entry.mapped = mapped;
  // A real answer ends the wait: the next one starts afresh (a poll once the
  // count has restarted).
  waitOpen_ = false;
  switch (plan.meaning) {
    case ProbeMeaning::Mapping:
      report_.mappedAddress = mapped;
      report_.changedAddress =
          record.changedAddress.present && record.changedAddress.value.family == FamilyIpv4
              ? record.changedAddress.value.endpoint
              : EndpointAddress{};
      // Seven further cycles from here, the first of them a poll.
      report_.cycles = 0;
      break;
    case ProbeMeaning::MappingFromElsewhere:
      report_.sameMapping = mapped == report_.mappedAddress;
      break;
    case ProbeMeaning::Hairpin:
      report_.hairpin = true;
      break;
    case ProbeMeaning::AddressFiltering:
    case ProbeMeaning::PortFiltering:
      break;
  }
}

template <class Wire>
ProbeReport ClassicProbeMachine<Wire>::Decide(std::uint64_t now, bool mappedIsLocal) {
  phase_ = Phase::Done;
  report_.mappedIsLocal = mappedIsLocal;
  const TestReport* tests = report_.tests;
  report_.natType = DecideNatType(tests[ProbeTest1].answered, tests[ProbeTest2].answered,
                                  tests[ProbeTest3].answered, mappedIsLocal, report_.sameMapping);
  report_.elapsedMilliseconds = ElapsedMilliseconds(now);
  return report_;
}

template <class Wire>
ProbeReport ClassicProbeMachine<Wire>::Fail(std::uint64_t now) {
  phase_ = Phase::Done;
  report_.natType = NatProbeFailure;
  report_.elapsedMilliseconds = ElapsedMilliseconds(now);
  return report_;
}

template class ClassicProbeMachine<ClassicWire>;
template class ClassicProbeMachine<ExtendedWire>;

}  // namespace natprobe
