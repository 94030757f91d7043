#include "client/nat_probe.h"

#include "client/probe_driver.h"
#include "client/probe_machine.h"
#include "natprobe.h"
#include "net/random.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

// The two sockets of one run; both are closed on every way out of it.
struct SocketPair {
  UniqueSocket primary;
  UniqueSocket secondary;
  void Close() {
    primary.reset();
    secondary.reset();
  }
};

// Binds the primary socket to p and the secondary to p + 2, starting two above a
// random port and moving up two ports at a time, for at most SocketPairTries pairs.
bool OpenSocketPair(SocketPair& pair, EndpointAddress& primary, EndpointAddress& secondary) {
  std::uint16_t port = DrawRandomPort();
  for (int attempt = 0; attempt < SocketPairTries; ++attempt) {
    port = static_cast<std::uint16_t>(port + 2);
    const auto secondaryPort = static_cast<std::uint16_t>(port + 2);
    pair.primary.reset(BindUdpSocket(port, 0));
    pair.secondary.reset(BindUdpSocket(secondaryPort, 0));
    if (pair.primary && pair.secondary) {
      primary = {port, 0};
      secondary = {secondaryPort, 0};
      return true;
    }
    pair.Close();
  }
  return false;
}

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
  SteadyProbeClock clock;
  ClassicProbeMachine<Wire> machine(server, clock.NowMicroseconds(), deadlineMilliseconds,
                                    observer);
  SocketPair pair;
  EndpointAddress primary{};
  EndpointAddress secondary{};
  if (!OpenSocketPair(pair, primary, secondary)) return machine.Fail(clock.NowMicroseconds());
  machine.SetLocalSockets(primary, secondary);
  const SocketHandle sockets[2] = {pair.primary.get(), pair.secondary.get()};
  SocketTransport transport(sockets, 2);
  if (!DriveProbe(machine, clock, transport)) {
    pair.Close();
    return machine.Fail(clock.NowMicroseconds());
  }
  // Whether the mapped address belongs to this host: if a socket binds to it,
  // there is no translator in between. 0 would bind to the wildcard, but it is
  // no address of this host (an answer never names it: see the machine).
  const std::uint32_t mapped = machine.Report().mappedAddress.address;
  const SocketHandle check = mapped != 0 ? BindUdpSocket(0, mapped) : NoSocket;
  const bool mappedIsLocal = check != NoSocket;
  CloseSocket(check);
  pair.Close();
  return machine.Decide(clock.NowMicroseconds(), mappedIsLocal);
}

template ProbeReport RunNatProbe<ClassicWire>(EndpointAddress, const ProbeObserver*, std::uint32_t);
template ProbeReport RunNatProbe<ExtendedWire>(EndpointAddress, const ProbeObserver*,
                                               std::uint32_t);

}  // namespace natprobe
