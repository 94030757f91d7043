#include "client/behavior_discovery.h"

#include <algorithm>

#include "client/lifetime_machine.h"
#include "client/probe_driver.h"
#include "net/socket_layer.h"

namespace natprobe {
namespace {

// Both families' sockets, by index, for DriveProbe.
class IpSocketTransport {
 public:
  IpSocketTransport(const SocketHandle* sockets, int count) : sockets_(sockets), count_(count) {}
  int SocketCount() const { return count_; }
  int Wait(bool* readable, std::uint32_t timeoutMicroseconds) {
    return WaitReadable(sockets_, readable, count_, timeoutMicroseconds);
  }
  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from) {
    return ReceiveFromEndpoint(sockets_[socket], buffer, from);
  }
  bool Send(int socket, const std::uint8_t* bytes, std::size_t length,
            const IpEndpoint& destination) {
    return SendToEndpoint(sockets_[socket], bytes, length, destination);
  }

 private:
  const SocketHandle* sockets_;
  int count_;
};
static_assert(ProbeTransport<IpSocketTransport, IpEndpoint>);

bool SecureIds(void* bytes, std::size_t length) { return FillSecureRandom(bytes, length); }

// The public endpoint is this host's own when a socket can be bound to its
// address (the port may be taken: the mapping socket holds it).
bool IsLocalAddress(const IpAddress& address) {
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{address, 0});
  if (probe == NoSocket) return false;
  CloseSocket(probe);
  return true;
}

}  // namespace

// One probe socket per second of the longest idle time, at most
// MaxLifetimeProbes, so the bounds are a second apart on short lifetimes.
LifetimeReport MeasureLifetime(const IpEndpoint& server, const IpEndpoint& local,
                               std::uint32_t maxMillis, std::uint32_t roundTrip) {
  const int probes =
      static_cast<int>(std::min<std::uint32_t>(MaxLifetimeProbes, std::max(1u, maxMillis / 1000u)));
  SocketHandle sockets[MaxLifetimeProbes + 1];
  int opened = 0;
  for (; opened <= probes; ++opened) {
    sockets[opened] = BindUdpEndpoint(IpEndpoint{local.address, 0});
    if (sockets[opened] == NoSocket) break;
  }
  LifetimeReport report{};
  if (opened == probes + 1) {
    SteadyProbeClock clock;
    LifetimeMachine machine(server, clock.NowMicroseconds(), probes, maxMillis, roundTrip,
                            SecureIds);
    IpSocketTransport transport(sockets, probes + 1);
    DriveProbe(machine, clock, transport);
    report = machine.Finish(clock.NowMicroseconds());
  }
  for (int i = 0; i < opened; ++i) CloseSocket(sockets[i]);
  return report;
}

BehaviorReport RunBehaviorDiscovery(const IpEndpoint& server, const BehaviorOptions& options) {
  EnsureSocketLayer();
  SteadyProbeClock clock;
  BehaviorMachine machine(server, clock.NowMicroseconds(), options.budgetMilliseconds, SecureIds,
                          options.observer);
  IpEndpoint local = options.local;
  if (local.address.family == IpFamily::None)
    local = IpEndpoint{IpAddress{server.address.family, {}}, local.port};
  SocketHandle sockets[2] = {BindUdpEndpoint(local), NoSocket};
  if (sockets[0] != NoSocket) sockets[1] = BindUdpEndpoint(IpEndpoint{local.address, 0});
  IpEndpoint bound[2] = {};
  const bool opened = sockets[0] != NoSocket && sockets[1] != NoSocket &&
                      GetBoundIpEndpoint(sockets[0], bound[0]) &&
                      GetBoundIpEndpoint(sockets[1], bound[1]);
  bool driven = false;
  if (opened) {
    machine.SetLocalSockets(bound[0], bound[1]);
    machine.SetLocalAddressCheck(IsLocalAddress);
    IpSocketTransport transport(sockets, 2);
    driven = DriveProbe(machine, clock, transport);
  }
  bool mappedIsLocal = false;
  const BehaviorTestRecord& first = machine.Report().tests[BehaviorMapping1];
  if (first.state == BehaviorTestState::Answered) {
    mappedIsLocal = first.mapped == bound[0] || IsLocalAddress(first.mapped.address);
  }
  for (const SocketHandle socket : sockets) {
    if (socket != NoSocket) CloseSocket(socket);
  }
  BehaviorReport report = machine.Decide(clock.NowMicroseconds(), mappedIsLocal);
  report.localFailed = !opened || !driven;
  if (options.lifetimeMaxMilliseconds > 0 && report.udpAnswered && !report.localFailed) {
    report.lifetimeAsked = true;
    report.lifetime =
        MeasureLifetime(server, local, options.lifetimeMaxMilliseconds, report.roundTripMicros);
  }
  return report;
}

}  // namespace natprobe
