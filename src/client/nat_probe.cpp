#include "client/nat_probe.h"

#include <chrono>
#include <cstring>

#include "message/binding_request.h"
#include "message/codec.h"
#include "message/message.h"
#include "natprobe.h"
#include "net/random.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t TestIds[ProbeTestCount] = {1, 10, 2, 3, 11};

int IndexOfTestId(std::uint8_t testId) {
  for (int i = 0; i < ProbeTestCount; ++i) {
    if (TestIds[i] == testId) return i;
  }
  return -1;
}

// The two sockets of one run; both are closed on every way out of it.
struct SocketPair {
  SocketHandle sockets[2] = {NoSocket, NoSocket};  // primary, secondary
  SocketPair() = default;
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
  ~SocketPair() { Close(); }
  void Close() {
    for (SocketHandle& socket : sockets) {
      CloseSocket(socket);
      socket = NoSocket;
    }
  }
};

// Binds the primary socket to p and the secondary to p + 2, starting two above a
// random port and moving up two ports at a time, for at most SocketPairTries pairs.
bool OpenSocketPair(SocketPair& pair, ProbeReport& report) {
  std::uint16_t port = DrawRandomPort();
  for (int attempt = 0; attempt < SocketPairTries; ++attempt) {
    port = static_cast<std::uint16_t>(port + 2);
    const auto secondaryPort = static_cast<std::uint16_t>(port + 2);
    pair.sockets[0] = BindUdpSocket(port, 0);
    pair.sockets[1] = BindUdpSocket(secondaryPort, 0);
    if (pair.sockets[0] != NoSocket && pair.sockets[1] != NoSocket) {
      report.primaryLocal = {port, 0};
      report.secondaryLocal = {secondaryPort, 0};
      return true;
    }
    pair.Close();
  }
  return false;
}

// The transaction IDs this run sent, per test: an answer counts only if it
// repeats one of them in full. The TestId byte alone is one guessable byte, and
// any host that can reach the ports could otherwise decide the result.
struct SentIds {
  std::uint8_t ids[ProbeTestCount][MaxRequestsPerTest][TransactionIdSize];
  int count[ProbeTestCount];

  void Add(int test, const std::uint8_t (&id)[TransactionIdSize]) {
    if (count[test] == MaxRequestsPerTest) return;  // cannot happen within one run
    std::memcpy(ids[test][count[test]++], id, TransactionIdSize);
  }
  bool Contains(int test, const std::uint8_t (&id)[TransactionIdSize]) const {
    for (int i = 0; i < count[test]; ++i) {
      if (std::memcmp(ids[test][i], id, TransactionIdSize) == 0) return true;
    }
    return false;
  }
};

template <class Wire>
class ProbeRun {
 public:
  ProbeRun(EndpointAddress server, const ProbeObserver* observer,
           std::uint32_t deadlineMilliseconds)
      : observer_(observer),
        start_(Clock::now()),
        deadline_(start_ + std::chrono::milliseconds(deadlineMilliseconds)) {
    report_.server = server;
    report_.sameMapping = true;
    for (int i = 0; i < ProbeTestCount; ++i) report_.tests[i].testId = TestIds[i];
  }

  ProbeReport Run() {
    if (!OpenSocketPair(pair_, report_)) return Finish(NatProbeFailure);
    if (!Loop()) return Finish(NatProbeFailure);
    // Whether the mapped address belongs to this host: if a socket binds to it,
    // there is no translator in between. 0 binds to the wildcard and so counts
    // as local.
    const SocketHandle check = BindUdpSocket(0, report_.mappedAddress.address);
    report_.mappedIsLocal = check != NoSocket;
    CloseSocket(check);
    const TestReport* tests = report_.tests;
    return Finish(DecideNatType(tests[ProbeTest1].answered, tests[ProbeTest2].answered,
                                tests[ProbeTest3].answered, report_.mappedIsLocal,
                                report_.sameMapping));
  }

 private:
  bool PastDeadline() {
    if (Clock::now() < deadline_) return false;
    report_.deadlineReached = true;
    return true;
  }

  std::uint32_t MillisecondsSinceStart() const {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return static_cast<std::uint32_t>(elapsed);
  }

  // The cycle wait, cut short so that it never runs past the deadline.
  std::uint32_t WaitMicroseconds(int cycles) const {
    if (cycles == 0) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return 0;
    return left < CycleWaitMicroseconds ? static_cast<std::uint32_t>(left) : CycleWaitMicroseconds;
  }

  // False when the readiness wait itself failed.
  bool Loop() {
    int cycles = 0;
    while (!PastDeadline()) {
      bool readable[2] = {false, false};
      const int ready = WaitReadable(pair_.sockets, readable, 2, WaitMicroseconds(cycles));
      if (ready < 0) return false;
      if (ready > 0) {
        // One datagram from each readable socket, primary first; no cycle is
        // counted and nothing is sent.
        for (int s = 0; s < 2; ++s) {
          if (readable[s]) ReceiveOne(pair_.sockets[s], cycles);
        }
        continue;
      }
      if (PastDeadline()) break;
      ++cycles;
      report_.cycles = cycles;
      if (!SendDueRequests()) break;
      report_.elapsedMilliseconds = MillisecondsSinceStart();
      if (observer_ != nullptr && observer_->onCycle != nullptr) {
        observer_->onCycle(observer_->context, report_);
      }
      // The requests of the last cycle go out, but their answers are never read.
      if (cycles == ProbeCycles) break;
    }
    return true;
  }

  void ReceiveOne(SocketHandle socket, int& cycles) {
    std::uint8_t buffer[DatagramBufferSize];
    EndpointAddress from{};
    const int count = ReceiveDatagram(socket, buffer, from);
    // A failed receive (such as a queued ICMP error) is skipped: it only leaves
    // a test unanswered.
    if (count < 0) return;
    ++report_.datagramsRead;
    // Decoded whatever the result: an answer whose attributes do not all decode
    // still answers its test, with the addresses decoded before the failure. A
    // datagram shorter than the header leaves the record zero-filled, TestId 0.
    MessageRecord<Wire> record{};
    DeserializeMessage<Wire>(buffer, static_cast<std::uint32_t>(count), record);
    const int test = IndexOfTestId(TestIdOf(record));
    if (test < 0) return;
    TestReport& entry = report_.tests[test];
    if (!sent_.Contains(test, record.transactionId)) {
      ++entry.unmatched;
      return;
    }
    // A change test answered from where the change did not ask: the server
    // ignored CHANGE-REQUEST. Crediting it would make every host look open or
    // full cone, so it is noted and otherwise ignored.
    const bool wrongSource = (test == ProbeTest2 && from.address == report_.server.address) ||
                             (test == ProbeTest3 && from.port == report_.server.port);
    if (wrongSource) {
      ++entry.wrongSource;
      report_.changeIgnored = true;
      return;
    }
    if (entry.answered) return;  // a second answer changes nothing
    entry.answered = true;
    entry.answeredFrom = from;
    entry.mapped = record.mappedAddress.value.endpoint;
    if (test == ProbeTest1) {
      report_.mappedAddress = record.mappedAddress.value.endpoint;
      report_.changedAddress = record.changedAddress.value.endpoint;
      // Seven further cycles from here, the first of them a poll.
      cycles = 0;
      report_.cycles = 0;
    } else if (test == ProbeTest10) {
      report_.sameMapping = record.mappedAddress.value.endpoint == report_.mappedAddress;
    } else if (test == ProbeTest11) {
      report_.hairpin = true;
    }
  }

  static bool Usable(EndpointAddress destination) {
    return destination.address != 0 && destination.port != 0;
  }

  // Sends each request now due, in table order, each followed by the pause.
  // False when the deadline passed on the way.
  bool SendDueRequests() {
    const TestReport* tests = report_.tests;
    const bool test1 = tests[ProbeTest1].answered;
    if (!test1 && !Send(ProbeTest1, 0, report_.server, false, false)) return false;
    if (test1 && !tests[ProbeTest10].answered && Usable(report_.changedAddress) &&
        !Send(ProbeTest10, 0, report_.changedAddress, false, false)) {
      return false;
    }
    if (!tests[ProbeTest2].answered && !Send(ProbeTest2, 1, report_.server, false, true)) {
      return false;
    }
    if (!tests[ProbeTest3].answered && !Send(ProbeTest3, 1, report_.server, true, false)) {
      return false;
    }
    if (test1 && !tests[ProbeTest11].answered && Usable(report_.mappedAddress) &&
        !Send(ProbeTest11, 0, report_.mappedAddress, false, false)) {
      return false;
    }
    return true;
  }

  bool Send(int test, int socket, EndpointAddress destination, bool changePort, bool changeIp) {
    if (PastDeadline()) return false;
    const TextValue<Wire> empty{};
    MessageRecord<Wire> request;
    MakeBindingRequest<Wire>(request, empty, changePort, changeIp, TestIds[test]);
    std::uint8_t out[DatagramBufferSize];
    const std::size_t size = SerializeMessage<Wire>(request, out, empty);
    TestReport& entry = report_.tests[test];
    entry.destination = destination;
    // The ID is kept whether or not the send went out: a request that never left
    // cannot be answered, so keeping it credits nothing, and the store is sized
    // for every request a run can build.
    sent_.Add(test, request.transactionId);
    if (SendToDestination(pair_.sockets[socket], out, size, destination)) ++entry.requestsSent;
    // Failed and skipped sends are not reported; every request is paced alike.
    PauseTicks();
    return true;
  }

  ProbeReport Finish(int natType) {
    pair_.Close();
    report_.natType = natType;
    report_.elapsedMilliseconds = MillisecondsSinceStart();
    return report_;
  }

  const ProbeObserver* observer_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  ProbeReport report_{};
  SentIds sent_{};
  SocketPair pair_;
};

}  // namespace

int DecideNatType(bool test1Answered, bool test2Answered, bool test3Answered, bool mappedIsLocal,
                  bool sameMapping) {
  if (!test1Answered) return NatUdpBlocked;
  if (mappedIsLocal) return test2Answered ? NatOpenInternet : NatSymmetricFirewall;
  if (test2Answered) return NatFullCone;
  if (sameMapping) return test3Answered ? NatRestrictedCone : NatPortRestrictedCone;
  return NatSymmetric;
}

template <class Wire>
ProbeReport RunNatProbe(EndpointAddress server, const ProbeObserver* observer,
                        std::uint32_t deadlineMilliseconds) {
  ProbeRun<Wire> run(server, observer, deadlineMilliseconds);
  return run.Run();
}

template ProbeReport RunNatProbe<ClassicWire>(EndpointAddress, const ProbeObserver*, std::uint32_t);
template ProbeReport RunNatProbe<ExtendedWire>(EndpointAddress, const ProbeObserver*,
                                               std::uint32_t);

}  // namespace natprobe
