#include "reflector/binding.h"

#include <cstdio>

#include "net/ip_text.h"

namespace natprobe {
namespace {

// Attempts at finding a free P, P + 1 pair for a port of 0 before giving up.
constexpr int FreePairAttempts = 64;

using EndpointText = char[IpEndpointTextSize];

// The two sides of each family as the configuration and the layout hold them.
enum class Side : int { Primary = 0, Alternate = 1 };

IpFamily FamilyOf(bool v6) { return v6 ? IpFamily::V6 : IpFamily::V4; }

IpAddress ConfiguredAddress(const ReflectorConfig& config, bool v6, Side side) {
  if (v6) return side == Side::Primary ? config.primary6 : config.alternate6;
  return MakeIpv4Address(side == Side::Primary ? config.primaryAddress : config.alternateAddress);
}

// Whether a socket can be bound on a system-chosen port of address.
bool AddressBindable(const IpAddress& address) {
  const SocketHandle probe = BindUdpEndpoint(IpEndpoint{address, 0});
  CloseSocket(probe);
  return probe != NoSocket;
}

// Closes one socket the reflector holds; false when it holds none.
bool ReleaseOneSocket(Reflector& reflector) {
  for (int w = reflector.workerCount - 1; w >= 0; --w) {
    for (SocketHandle& socket : reflector.workers[static_cast<std::size_t>(w)].sockets) {
      if (socket == NoSocket) continue;
      CloseSocket(socket);
      socket = NoSocket;
      return true;
    }
  }
  return false;
}

// A bind failed, with every socket bound so far still open: find out why, and
// say it in reflector.error and reflector.failure. The address cannot be bound
// even on a system-chosen port: either it is not on this machine, or the
// process cannot open one more descriptor. Closing one of our own sockets tells
// them apart (the open fails anyway and closes them all): when a socket can be
// had then, descriptors ran out. Otherwise the port is taken. Returns the failure.
ReflectorOpenFailure DescribeBindFailure(Reflector& reflector, const IpEndpoint& endpoint,
                                         const char* protocol = "UDP") {
  EndpointText text;
  FormatIpEndpoint(endpoint, text);
  ReflectorOpenFailure failure = ReflectorOpenFailure::PortInUse;
  if (!AddressBindable(endpoint.address)) {
    failure = ReleaseOneSocket(reflector) && AddressBindable(endpoint.address)
                  ? ReflectorOpenFailure::OutOfDescriptors
                  : ReflectorOpenFailure::AddressMissing;
  }
  reflector.failure = failure;
  if (failure == ReflectorOpenFailure::OutOfDescriptors) {
    const int perWorker = reflector.layout.SocketCount();
    std::snprintf(reflector.error, sizeof reflector.error,
                  "cannot bind %s %s: out of file descriptors (%d worker threads of %d "
                  "sockets: %d)",
                  protocol, text, reflector.workerCount, perWorker,
                  reflector.workerCount * perWorker);
  } else {
    std::snprintf(reflector.error, sizeof reflector.error, "cannot bind %s %s: %s", protocol, text,
                  failure == ReflectorOpenFailure::PortInUse
                      ? "the port is in use or not permitted"
                      : "the address is not on this machine");
  }
  return failure;
}

void CloseGroup(Reflector& reflector, bool v6, int portGroup) {
  ReflectorLayout& layout = reflector.layout;
  const int perPort =
      ReflectorLayout::SocketsPerPort(v6 ? layout.hasAlternate6 : layout.hasAlternate);
  const int first = layout.SocketIndex(FamilyOf(v6), portGroup, 0, 0);
  for (int i = first; i < first + perPort; ++i) {
    for (int w = 0; w < reflector.workerCount; ++w) {
      CloseSocket(reflector.workers[static_cast<std::size_t>(w)].sockets[i]);
      reflector.workers[static_cast<std::size_t>(w)].sockets[i] = NoSocket;
    }
    if (reflector.tcp) {
      CloseSocket(reflector.tcp->listeners[i]);
      reflector.tcp->listeners[i] = NoSocket;
    }
    layout.SetEndpoint(i, IpEndpoint{});
  }
}

// Binds one endpoint for every worker and says where it is bound. One worker
// gets a plain socket. Several get a socket each with SO_REUSEPORT; a plain
// bind comes first, because a port that another program holds with
// SO_REUSEPORT of its own would otherwise be shared with it without a word.
bool BindEndpointForWorkers(Reflector& reflector, int index, const IpEndpoint& wanted,
                            IpEndpoint& bound) {
  if (reflector.workerCount == 1) {
    const SocketHandle socket = BindUdpEndpoint(wanted);
    if (socket == NoSocket || !GetBoundIpEndpoint(socket, bound)) {
      CloseSocket(socket);
      return false;
    }
    reflector.workers[0].sockets[index] = socket;
    return true;
  }
  const SocketHandle alone = BindUdpEndpoint(wanted);
  const bool free = alone != NoSocket && GetBoundIpEndpoint(alone, bound);
  CloseSocket(alone);
  if (!free) return false;
  // In worker order: the kernel numbers a port's sockets in the order they
  // join, so that the source steering's index k is worker k.
  for (int w = 0; w < reflector.workerCount; ++w) {
    const SocketHandle socket = BindUdpEndpointShared(bound);
    if (socket == NoSocket) return false;  // CloseGroup closes those already bound
    reflector.workers[static_cast<std::size_t>(w)].sockets[index] = socket;
  }
  // With a rate limit each source is steered to one worker, so that every
  // worker can keep a table of its own. Without one the kernel's hash of
  // address and port spreads one address's ports (and its load) over them all.
  if (reflector.config.rateLimit.ratePerSecond != 0 &&
      !SteerSharedPortBySource(reflector.workers[0].sockets[index], wanted.address.family,
                               reflector.workerCount)) {
    reflector.steered = false;
  }
  return true;
}

// Binds the sockets of one port group of a family on port and port + 1. On
// failure the group is left closed and reflector.error and reflector.failure
// say which endpoint could not be bound and why.
bool BindGroup(Reflector& reflector, bool v6, int portGroup, std::uint16_t port) {
  const ReflectorConfig& config = reflector.config;
  const int sides = (v6 ? HasAlternate6(config) : HasAlternate4(config)) ? 2 : 1;
  for (int addressSide = 0; addressSide < sides; ++addressSide) {
    const IpAddress address =
        ConfiguredAddress(config, v6, addressSide == 0 ? Side::Primary : Side::Alternate);
    for (int portSide = 0; portSide < 2; ++portSide) {
      const int index =
          reflector.layout.SocketIndex(FamilyOf(v6), portGroup, addressSide, portSide);
      const IpEndpoint wanted{address, static_cast<std::uint16_t>(port + portSide)};
      IpEndpoint bound{};
      if (!BindEndpointForWorkers(reflector, index, wanted, bound)) {
        // Before the group is closed: with its sockets open the failure still
        // shows what caused it (see DescribeBindFailure).
        DescribeBindFailure(reflector, wanted);
        CloseGroup(reflector, v6, portGroup);
        return false;
      }
      reflector.layout.SetEndpoint(index, bound);
      // TCP on the very endpoint: a port whose TCP side is taken fails the
      // group like a UDP one (and port 0 then tries another pair).
      if (reflector.tcp) {
        reflector.tcp->listeners[index] = ListenTcpEndpoint(bound, TcpListenBacklog);
        if (reflector.tcp->listeners[index] == NoSocket) {
          DescribeBindFailure(reflector, bound, "TCP");
          CloseGroup(reflector, v6, portGroup);
          return false;
        }
      }
    }
  }
  return true;
}

// Port 0: let the system choose P on the primary address, then try to take
// P + 1 and the alternate address's P and P + 1 as well.
bool BindFreeGroup(Reflector& reflector, bool v6, int portGroup) {
  const IpAddress primary = ConfiguredAddress(reflector.config, v6, Side::Primary);
  for (int attempt = 0; attempt < FreePairAttempts; ++attempt) {
    const SocketHandle chooser = BindUdpEndpoint(IpEndpoint{primary, 0});
    IpEndpoint chosen{};
    const bool known = chooser != NoSocket && GetBoundIpEndpoint(chooser, chosen);
    CloseSocket(chooser);
    if (!known) {
      DescribeBindFailure(reflector, IpEndpoint{primary, 0});
      return false;
    }
    if (chosen.port == 0 || chosen.port > HighestListeningPort) continue;
    if (BindGroup(reflector, v6, portGroup, chosen.port)) return true;
    // Another port will not help when the address itself cannot be bound.
    if (reflector.failure != ReflectorOpenFailure::PortInUse) return false;
  }
  // reflector.error holds the last failure; say that it happened every time.
  char last[sizeof reflector.error];
  std::snprintf(last, sizeof last, "%s", reflector.error);
  std::snprintf(reflector.error, sizeof reflector.error,
                "no free port pair in %d attempts, last: %.100s", FreePairAttempts, last);
  reflector.failure = ReflectorOpenFailure::Other;
  return false;
}

}  // namespace

bool BindReflectorSockets(Reflector& reflector) {
  const ReflectorConfig& config = reflector.config;
  ReflectorLayout& layout = reflector.layout;
  layout.portCount = ServesIpv4(config) ? config.portCount : 0;
  layout.hasAlternate = HasAlternate4(config);
  layout.portCount6 = ServesIpv6(config) ? config.portCount : 0;
  layout.hasAlternate6 = HasAlternate6(config);
  layout.noSoftware = config.noSoftware;
  for (const bool v6 : {false, true}) {
    if (!(v6 ? ServesIpv6(config) : ServesIpv4(config))) continue;
    for (int group = 0; group < config.portCount; ++group) {
      const bool bound = config.ports[group] == 0
                             ? BindFreeGroup(reflector, v6, group)
                             : BindGroup(reflector, v6, group, config.ports[group]);
      if (!bound) return false;
    }
  }
  // The advertised endpoints: the public address of each side, the port bound.
  const int count = layout.SocketCount();
  const int count4 = layout.SocketCount4();
  for (int i = 0; i < count; ++i) {
    const bool v6 = i >= count4;
    const ReflectorFamilySockets family = layout.FamilyOf(i);
    const bool alternateSide = ((i - family.first) % family.perPort) / 2 == 1;
    IpAddress advertised{};
    if (!v6) {
      const std::uint32_t address =
          alternateSide ? config.advertiseAlternate : config.advertisePrimary;
      if (address != 0) advertised = MakeIpv4Address(address);
    } else {
      advertised = alternateSide ? config.advertiseAlternate6 : config.advertisePrimary6;
    }
    if (advertised.family != IpFamily::None) {
      layout.advertised[i] = IpEndpoint{advertised, layout.SocketEndpoint(i).port};
    }
  }
  return true;
}

}  // namespace natprobe
