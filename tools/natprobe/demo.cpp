#include "demo.h"

#include <atomic>
#include <string>
#include <thread>

#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "client/timing.h"
#include "endpoint_args.h"
#include "message/wire_format.h"
#include "natprobe.h"
#include "net/defaults.h"
#include "net/socket_layer.h"
#include "progress_line.h"
#include "reflector/reflector.h"
#include "report_render.h"

namespace natprobe::cli {
namespace {

constexpr int ClassicGroup = 0;   // reflector port group of the classic server
constexpr int ExtendedGroup = 1;  // and of the extended one

// Stops and joins the reflector thread on every way out of the demo.
class ReflectorThread {
 public:
  explicit ReflectorThread(Reflector& reflector)
      : reflector_(reflector), thread_([this] { RunReflector(reflector_, stop_); }) {}
  ~ReflectorThread() {
    stop_.store(true);
    thread_.join();
    CloseReflector(reflector_);
  }
  ReflectorThread(const ReflectorThread&) = delete;
  ReflectorThread& operator=(const ReflectorThread&) = delete;

 private:
  Reflector& reflector_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The default ports first, as a user would start the reflector; any free pair
// when another server (or another demo) already holds them.
bool OpenDemoReflector(Reflector& reflector, bool withAlternate, std::string& error) {
  ReflectorConfig config;
  config.alternateAddress = withAlternate ? LoopbackAlternateAddress : 0;
  if (OpenReflector(reflector, config)) return true;
  const std::string defaultsError = reflector.error;
  config.ports[ClassicGroup] = 0;
  config.ports[ExtendedGroup] = 0;
  if (OpenReflector(reflector, config)) return true;
  error = defaultsError + "; with free ports: " + reflector.error;
  return false;
}

struct DemoContext {
  const CliEnvironment& environment;
  const DemoOptions& options;
  bool withAlternate;
  int failures = 0;
};

void RunDemoProbe(DemoContext& context, WireChoice wire, EndpointAddress server) {
  std::ostream& out = context.environment.out;
  out << "NAT probe, " << WireName(wire) << " format, server " << FormatEndpoint(server) << "\n"
      << std::flush;
  ProbeReport report{};
  {
    ProgressLine progress(context.environment.err,
                          context.environment.stderrIsTerminal && !context.options.quiet);
    report = wire == WireChoice::Extended ? RunNatProbe<ExtendedWire>(server, progress.Observer())
                                          : RunNatProbe<ClassicWire>(server, progress.Observer());
  }
  const TestReport& first = report.tests[ProbeTest1];
  out << "  NAT type: " << DescribeNatType(report.natType).title;
  if (first.answered) out << ", public endpoint " << FormatEndpoint(report.mappedAddress);
  out << "\n  tests:";
  for (const TestReport& test : report.tests) {
    out << "  " << (test.answered ? "[+] " : "[-] ") << static_cast<int>(test.testId);
  }
  out << "   (" << FormatDuration(report.elapsedMilliseconds) << ")\n";
  for (const Caveat& caveat : ProbeCaveats(report)) out << "  Warning: " << caveat.message << "\n";
  // Against its own reflector the probe must get the full picture, as far as
  // the reflector has an alternate address to give it.
  const bool changedMissing = context.withAlternate && report.changedAddress.port == 0;
  if (!first.answered || changedMissing || report.changeIgnored) ++context.failures;
}

void RunDemoQuery(DemoContext& context, WireChoice wire, EndpointAddress server) {
  std::ostream& out = context.environment.out;
  out << "Mapped-address query, " << WireName(wire) << " format, server " << FormatEndpoint(server)
      << "\n";
  QueryRun run{server, EndpointAddress{}, {}};
  run.report = wire == WireChoice::Extended ? RunMappedQuery<ExtendedWire>(server, {})
                                            : RunMappedQuery<ClassicWire>(server, {});
  if (QuerySucceeded(run.report)) {
    out << "  public endpoint " << FormatEndpoint(run.report.mapped) << " for local "
        << FormatEndpoint(run.report.local) << "\n";
  } else {
    out << "  no answer (local endpoint " << FormatEndpoint(run.report.local) << ")\n";
    ++context.failures;
  }
}

// The host-driven exchange through the exports themselves: open a socket, send
// one request, receive and parse the answer.
void RunDemoExchange(DemoContext& context, WireChoice wire, EndpointAddress server) {
  std::ostream& out = context.environment.out;
  const bool extended = wire == WireChoice::Extended;
  out << "Exchange on the caller's socket, " << WireName(wire) << " format (StunOpenPort, "
      << (extended ? "SendStunPackage" : "SendStunPackageV1") << ", StunGetMessage, "
      << (extended ? "ParseStunPackage" : "ParseStunPackageV1") << ")\n";
  const StunSocket socket = StunOpenPort(0);
  if (socket == NATPROBE_NO_SOCKET) {
    out << "  StunOpenPort failed\n";
    ++context.failures;
    return;
  }
  const SocketHandle handle = static_cast<SocketHandle>(socket);
  EndpointAddress local{};
  GetBoundEndpoint(handle, local);
  const std::string serverText = FormatEndpoint(server);
  const int sent = extended ? SendStunPackage(socket, serverText.c_str())
                            : SendStunPackageV1(socket, serverText.c_str());
  bool readable = false;
  // StunGetMessage blocks without a limit; wait first so that a lost answer
  // cannot hang the demo.
  if (sent != 0 || WaitReadable(&handle, &readable, 1, DemoExchangeWaitMicroseconds) <= 0) {
    out << "  socket " << FormatEndpoint(local) << ": no answer\n";
    ++context.failures;
    CloseSocket(handle);
    return;
  }
  char buffer[DatagramBufferSize];
  char fromText[DottedAddressSize];
  int fromPort = 0;
  const int count = StunGetMessage(socket, buffer, fromText, &fromPort);
  char mappedText[DottedAddressSize] = "0.0.0.0";
  int mappedPort = 0;
  const int parsed = extended ? ParseStunPackage(buffer, count, mappedText, &mappedPort)
                              : ParseStunPackageV1(buffer, count, mappedText, &mappedPort);
  CloseSocket(handle);
  out << "  socket " << FormatEndpoint(local) << ": answer of " << count << " bytes from "
      << fromText << ":" << fromPort << ", MAPPED-ADDRESS " << mappedText << ":" << mappedPort
      << (parsed == 1 ? "" : " (the answer did not decode completely)") << "\n";
  if (parsed != 1 || mappedPort == 0) ++context.failures;
}

}  // namespace

bool LoopbackAddressesAreDistinct() {
  EnsureSocketLayer();
  const SocketHandle primary = BindUdpSocket(0, LoopbackPrimaryAddress);
  EndpointAddress bound{};
  bool distinct = false;
  if (primary != NoSocket && GetBoundEndpoint(primary, bound)) {
    const SocketHandle alternate = BindUdpSocket(bound.port, LoopbackAlternateAddress);
    distinct = alternate != NoSocket;
    if (distinct) CloseSocket(alternate);
  }
  if (primary != NoSocket) CloseSocket(primary);
  return distinct;
}

int RunDemo(const CliEnvironment& environment, const DemoOptions& options) {
  std::ostream& out = environment.out;
  const bool withAlternate = LoopbackAddressesAreDistinct();
  Reflector reflector;
  std::string error;
  if (!OpenDemoReflector(reflector, withAlternate, error)) {
    environment.err << "natprobe: demo: cannot start the reflector: " << error << "\n";
    return ExitUnreachable;
  }
  const EndpointAddress classicServer{ReflectorListeningPort(reflector, ClassicGroup),
                                      reflector.config.primaryAddress};
  const EndpointAddress extendedServer{ReflectorListeningPort(reflector, ExtendedGroup),
                                       reflector.config.primaryAddress};
  out << "Reflector started inside this process; it answers both formats on:\n";
  const int socketsPerGroup =
      withAlternate ? SocketsPerPortWithAlternate : SocketsPerPortWithoutAlternate;
  for (int group = 0; group < reflector.layout.portCount; ++group) {
    out << " ";
    for (int side = 0; side < socketsPerGroup; ++side) {
      out << " " << FormatEndpoint(reflector.layout.endpoints[group * socketsPerGroup + side]);
    }
    out << "\n";
  }
  if (!withAlternate) {
    out << "This platform cannot bind " << FormatAddress(LoopbackAlternateAddress) << " apart from "
        << FormatAddress(LoopbackPrimaryAddress)
        << " (Wine, for one, binds a\n"
           "given address as the wildcard), so the reflector has no alternate address: its\n"
           "answers carry no CHANGED-ADDRESS and the NAT types below are only lower bounds.\n";
  }
  out << "\n";

  DemoContext context{environment, options, withAlternate};
  {
    const ReflectorThread serving(reflector);
    RunDemoProbe(context, WireChoice::Classic, classicServer);
    RunDemoProbe(context, WireChoice::Extended, extendedServer);
    RunDemoQuery(context, WireChoice::Classic, classicServer);
    RunDemoQuery(context, WireChoice::Extended, extendedServer);
    RunDemoExchange(context, WireChoice::Classic, classicServer);
    RunDemoExchange(context, WireChoice::Extended, extendedServer);
  }
  constexpr int Operations = 6;
  out << "\n";
  if (context.failures == 0) {
    out << "All " << Operations << " operations got their answer.\n" << std::flush;
    return ExitDone;
  }
  out << std::flush;
  environment.err << "natprobe: demo: " << context.failures << " of " << Operations
                  << " operations got no usable answer\n";
  return ExitUnreachable;
}

}  // namespace natprobe::cli
