/*
 * Runs the NAT behaviour tests and the optional idle lifetime test on real UDP sockets. Each run
 * binds its sockets, builds a state machine that decides what to send and when, and lets
 * DriveProbe move datagrams between machine, clock and transport until it ends. The machine's
 * records are then turned into a report. The lifetime test comes second, on new sockets, because
 * it needs the round trip measured by the first run and makes sense only if the server answered.
 */
#include "client/behavior_discovery.h"

#include <algorithm>

#include "client/ip_socket_transport.h"
#include "client/lifetime_machine.h"
#include "client/probe_driver.h"
#include "client/timing.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

bool SecureIds(void* bytes, std::size_t length) { return FillSecureRandom(bytes, length); }

// The public endpoint is this host's own when a socket can be bound to its
// address (the port may be taken: the mapping socket holds it).
bool IsLocalAddress(const IpAddress& address) {
  // Port 0 lets the system pick a free port, so only the address decides whether the bind
  // succeeds.
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{address, 0});
  if (probe == NoSocket) return false;
  CloseSocket(probe);
  return true;
}

// The lifetime test's sockets, telling an observer before each wait how far
// the test has come (the waits are at most a second apart: one binding per
// second of the longest idle time is asked about in turn).
class LifetimeTransport {
 public:
  // Machine and clock are held by reference and must outlive this object. The idle time shown to
  // the observer counts from this construction.
  LifetimeTransport(const SocketHandle* sockets, int count, const LifetimeMachine& machine,
                    SteadyProbeClock& clock, std::uint32_t maxMillis,
                    const LifetimeObserver* observer)
      : sockets_(sockets, count),
        machine_(machine),
        clock_(clock),
        probes_(count - 1),
        maxMillis_(maxMillis),
        observer_(observer),
        start_(clock.NowMicroseconds()) {}
  int SocketCount() const { return sockets_.SocketCount(); }
  int Wait(bool* readable, std::uint32_t timeoutMicroseconds) {
    if (observer_ != nullptr) Tell();
    return sockets_.Wait(readable, timeoutMicroseconds);
  }
  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from) {
    return sockets_.Receive(socket, buffer, from);
  }
  bool Send(int socket, const std::uint8_t* bytes, std::size_t length,
            const IpEndpoint& destination) {
    return sockets_.Send(socket, bytes, length, destination);
  }

 private:
  void Tell() {
    LifetimeProgress progress{};
    progress.maxMillis = maxMillis_;
    const std::uint64_t idle = (clock_.NowMicroseconds() - start_) / 1000u;
    // Clamped before narrowing to 32 bits, so progress never passes the maximum: 5200 ms idle of
    // 5000 shows as 5000.
    progress.idleMillis = static_cast<std::uint32_t>(std::min<std::uint64_t>(idle, maxMillis_));
    for (int i = 0; i < probes_; ++i) {
      const LifetimeProbe& probe = machine_.Probe(i);
      if (probe.step == LifetimeStep::Alive)
        progress.aliveMillis = std::max(progress.aliveMillis, probe.delayMillis);
      // Zero means no dead binding yet, so the first one is taken as it is; a plain minimum would
      // stay at 0. With probes alive at 1000 and 3000 and dead at 6000 and 4000, the bounds become
      // 3000 and 4000.
      if (probe.step == LifetimeStep::Dead &&
          (progress.deadMillis == 0 || probe.delayMillis < progress.deadMillis))
        progress.deadMillis = probe.delayMillis;
    }
    observer_->changed(observer_->context, progress);
  }

  IpSocketTransport sockets_;
  const LifetimeMachine& machine_;
  SteadyProbeClock& clock_;
  int probes_;
  std::uint32_t maxMillis_;
  const LifetimeObserver* observer_;
  std::uint64_t start_;
};
static_assert(ProbeTransport<LifetimeTransport, IpEndpoint>);

}  // namespace

// One probe socket per second of the longest idle time, at most
// MaxLifetimeProbes, so the bounds are a second apart on short lifetimes.
LifetimeReport MeasureLifetime(const IpEndpoint& server, const IpEndpoint& local,
                               std::uint32_t maxMillis, std::uint32_t roundTrip,
                               const LifetimeObserver* observer) {
  // The division drops a part step: with a step of one second, 2500 ms gives 2 probes, and 400 ms
  // gives 0, which is raised to 1.
  const int probes = static_cast<int>(std::min<std::uint32_t>(
      MaxLifetimeProbes, std::max(1u, maxMillis / LifetimeProbeStepMilliseconds)));
  SocketHandle sockets[MaxLifetimeProbes + 1];
  int opened = 0;
  // One socket more than there are probes. On a failed bind, opened equals the number of sockets
  // that must be closed below.
  for (; opened <= probes; ++opened) {
    sockets[opened] = BindUdpEndpoint(IpEndpoint{local.address, 0});
    if (sockets[opened] == NoSocket) break;
  }
  LifetimeReport report{};
  // The test runs with all its sockets or not at all; otherwise the report stays
  // value-initialized.
  if (opened == probes + 1) {
    SteadyProbeClock clock;
    LifetimeMachine machine(server, clock.NowMicroseconds(), probes, maxMillis, roundTrip,
                            SecureIds);
    LifetimeTransport transport(sockets, probes + 1, machine, clock, maxMillis, observer);
    DriveProbe(machine, clock, transport);
    report = machine.Finish(clock.NowMicroseconds());
  }
  for (int i = 0; i < opened; ++i) CloseSocket(sockets[i]);
  return report;
}

BehaviorReport RunBehaviorDiscovery(const IpEndpoint& server, const BehaviorOptions& options,
                                    BehaviorRunEnd* end) {
  if (end != nullptr) *end = BehaviorRunEnd{};
  EnsureSocketLayer();
  SteadyProbeClock clock;
  BehaviorMachine machine(server, clock.NowMicroseconds(), options.budgetMilliseconds, SecureIds,
                          options.observer);
  IpEndpoint local = options.local;
  // Only the address is replaced; a port asked for without an address is kept.
  if (local.address.family == IpFamily::None)
    local = IpEndpoint{IpAddress{server.address.family, {}}, local.port};
  // The index is the socket number the machine uses in its plan: 0 for mapping, 1 for filtering.
  SocketHandle sockets[2] = {BindUdpEndpoint(local), NoSocket};
  if (sockets[0] != NoSocket) sockets[1] = BindUdpEndpoint(IpEndpoint{local.address, 0});
  // Covers the binds only. A failed endpoint query shows in the report's localFailed alone.
  if (end != nullptr) end->bindFailed = sockets[0] == NoSocket || sockets[1] == NoSocket;
  IpEndpoint bound[2] = {};
  const bool opened = sockets[0] != NoSocket && sockets[1] != NoSocket &&
                      GetBoundIpEndpoint(sockets[0], bound[0]) &&
                      GetBoundIpEndpoint(sockets[1], bound[1]);
  bool driven = false;
  if (opened) {
    // Must be set before driving: the first answer already compares the mapped port and address
    // with these to decide whether the hairpin test may start.
    machine.SetLocalSockets(bound[0], bound[1]);
    machine.SetLocalAddressCheck(IsLocalAddress);
    machine.SetHairpinSkipped(options.skipHairpin);
    IpSocketTransport transport(sockets, 2, &server);
    driven = DriveProbe(machine, clock, transport);
    if (transport.Unreachable()) {
      driven = true;  // the wait was failed on purpose
      if (end != nullptr) {
        end->unreachable = true;
        end->failure = transport.Failure();
      }
    }
  }
  bool mappedIsLocal = false;
  const BehaviorTestRecord& first = machine.Report().tests[BehaviorMapping1];
  if (first.state == BehaviorTestState::Answered) {
    // A socket bound to the wildcard reports no concrete address, so the comparison fails there
    // and the trial bind decides.
    mappedIsLocal = first.mapped == bound[0] || IsLocalAddress(first.mapped.address);
  }
  for (const SocketHandle socket : sockets) {
    if (socket != NoSocket) CloseSocket(socket);
  }
  // Reached after a failed bind too: the first test is then still Running, which Decide reads as
  // unanswered, not as blocked UDP.
  BehaviorReport report = machine.Decide(clock.NowMicroseconds(), mappedIsLocal);
  report.localFailed = !opened || !driven;
  if (options.lifetimeMaxMilliseconds > 0 && report.udpAnswered && !report.localFailed) {
    report.lifetimeAsked = true;
    report.lifetime = MeasureLifetime(server, local, options.lifetimeMaxMilliseconds,
                                      report.roundTripMicros, options.lifetimeObserver);
  }
  return report;
}

}  // namespace natprobe
