#include "check_command.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "check/check_facts.h"
#include "check/check_report.h"
#include "check/check_verdict.h"
#include "check/hop_probe.h"
#include "check/mapping_proof.h"
#include "check/port_mapping.h"
#include "check/stop_flag.h"
#include "check/tcp_probe.h"
#include "client/timing.h"
#include "endpoint_args.h"
#include "interrupt.h"
#include "natprobe_discovery.h"
#include "net/defaults.h"
#include "net/local_network.h"
#include "net/resolver.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"
#include "progress_line.h"
#include "server_args.h"
#include "terminal_width.h"
#include "transaction_render.h"

namespace natprobe::cli {
namespace {

// PCP shares NAT-PMP's port on the gateway (RFC 6887 section 19.1).
constexpr std::uint16_t GatewayPort = 5351;
// SSDP's multicast group and port, where UPnP devices listen for M-SEARCH.
constexpr IpEndpoint SsdpMulticast{MakeIpv4Address(0xEFFFFFFAu), 1900};

// The port-mapping step keeps to this much of the budget: the three requests,
// then the proof of each mapping granted. A gateway that answers does so in a
// few milliseconds, so the shares only bound the wait for one that does not.
// Deleting the mappings afterwards has its own bound (DeleteBudgetMilliseconds)
// and is never cut short.
constexpr std::uint32_t PortMappingStepMilliseconds = 900;
constexpr std::uint32_t MapShareMilliseconds = 650;
constexpr std::uint32_t UpnpDiscoveryShareMilliseconds = 450;  // inside the map share

// The hop-limited probe: enough hop limits to see past a home router and a
// provider's translator behind it, within a few hundred milliseconds.
constexpr int ProbedHopLimits = 5;
constexpr std::uint32_t HopBudgetMilliseconds = 400;

// STUN over TCP: one connection and one exchange. When it follows a silent
// UDP run it takes what is left of the budget, within these bounds, so that
// even a run whose UDP used the whole budget still asks over TCP.
constexpr std::uint32_t TcpMinMilliseconds = 250;
constexpr std::uint32_t TcpMaxMilliseconds = 1000;

// The bounds of --timeout, in seconds (those of behavior).

constexpr const char* CheckExitCodeHelp =
    "Exit codes:\n"
    "  0    done, whatever the verdict (nothing answered included)\n"
    "  1    the server could not be resolved or reached, or the local endpoint bound\n"
    "  2    usage error (unknown option, malformed address, port out of range)\n"
    "  130  stopped by Ctrl-C (the mappings are deleted and the report written first)\n";

// The live line on stderr: the steps that have ended so far. The steps end
// in their own threads, hence the lock.
class CheckProgress {
 public:
  CheckProgress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  ~CheckProgress() { Clear(); }
  CheckProgress(const CheckProgress&) = delete;
  CheckProgress& operator=(const CheckProgress&) = delete;

  void Ended(const char* step) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    done_ += done_.empty() ? step : std::string(", ") + step;
    Draw("natprobe: check, done: " + done_);
  }

  void Clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || drawnWidth_ == 0) return;
    err_ << '\r' << std::string(drawnWidth_, ' ') << '\r' << std::flush;
    drawnWidth_ = 0;
  }

 private:
  void Draw(std::string line) {
    int columns = StandardErrorColumns();
    if (columns <= 0) columns = DefaultTerminalColumns;
    // The last column stays free, as for the other progress lines.
    const auto room = static_cast<std::size_t>(columns - 1);
    if (line.size() > room) line = line.substr(0, room);
    const std::size_t cover = drawnWidth_ < room ? drawnWidth_ : room;
    if (line.size() < cover) line.append(cover - line.size(), ' ');
    err_ << '\r' << line << std::flush;
    drawnWidth_ = line.size();
  }

  std::mutex mutex_;
  std::ostream& err_;
  bool enabled_;
  std::string done_;
  std::size_t drawnWidth_ = 0;
};

}  // namespace

// Runs every task at once, each in a thread of its own, and returns when all
// have ended. A task whose thread cannot be started runs in the caller's
// thread instead, once the others are under way: a step never goes missing,
// and neither does a deletion.
void RunSideBySide(const std::vector<std::function<void()>>& tasks) {
  std::vector<std::thread> threads;
  std::vector<const std::function<void()>*> inline_;
  for (const std::function<void()>& task : tasks) {
    try {
      threads.emplace_back([&task] {
        KeepInterruptFromThisThread();
        task();
      });
    } catch (const std::system_error&) {
      inline_.push_back(&task);
    }
  }
  for (const std::function<void()>* task : inline_) (*task)();
  for (std::thread& thread : threads) thread.join();
}

namespace {

std::uint32_t MillisecondsSince(std::uint64_t startMicroseconds) {
  return static_cast<std::uint32_t>((SteadyMicrosecondsNow() - startMicroseconds) / 1000u);
}

void CopyText(char* to, std::size_t size, const std::string& text) {
  const std::size_t length = text.size() < size - 1 ? text.size() : size - 1;
  text.copy(to, length);
  to[length] = '\0';
}

// ---- The steps ----------------------------------------------------------------

struct PortMappingPlan {
  bool gatewayGiven = false;
  IpEndpoint gateway{};  // with its port (5351 unless --gateway named one)
  IpEndpoint ssdp = SsdpMulticast;
  IpEndpoint server{};  // the STUN server the proofs ask
  std::uint32_t stepMilliseconds = PortMappingStepMilliseconds;
};

void SkipPortMapping(PortMappingFacts& facts, const std::string& why) {
  facts.skipped = true;
  CopyText(facts.skippedWhy, sizeof facts.skippedWhy, why);
}

// The proof of one granted mapping, from a helper socket of its own.
void ProveGranted(SocketHandle mapped, const IpAddress& client, const IpEndpoint& server,
                  const MappingOutcome& outcome, std::uint32_t budgetMilliseconds,
                  const StopFlag& stop, ProofResult& proof) {
  const UniqueSocket helper(BindUdpEndpoint(IpEndpoint{client, 0}));
  if (!helper) {
    proof = ProofResult{};
    proof.end = ProofEnd::LocalFailure;
    CopyText(proof.detail, sizeof proof.detail,
             "cannot bind the helper socket on " + FormatAddress(client));
    return;
  }
  proof = ProveMapping(mapped, helper.get(), server, outcome.grantedExternalPort,
                       budgetMilliseconds, stop);
}

// The three protocols side by side, each asking for a mapping of a socket of
// its own and proving it when granted; then every mapping is deleted, whatever
// came before (a failed step, a stop).
void RunPortMapping(const PortMappingPlan& plan, const StopFlag& stop, PortMappingFacts& facts) {
  IpEndpoint gateway = plan.gateway;
  if (!plan.gatewayGiven) {
    IpAddress found{};
    if (!FindDefaultGatewayV4(found)) {
      SkipPortMapping(facts, "no IPv4 default gateway");
      return;
    }
    gateway = IpEndpoint{found, GatewayPort};
  }
  facts.gatewayKnown = true;
  facts.gateway = gateway.address;
  if (!FindSourceAddressToward(gateway, facts.clientAddress)) {
    SkipPortMapping(facts, "no route to the gateway " + FormatAddress(gateway.address));
    return;
  }
  const std::uint32_t step = plan.stepMilliseconds;
  const std::uint32_t mapBudget = step * MapShareMilliseconds / PortMappingStepMilliseconds;
  const std::uint32_t proofBudget = step - mapBudget;

  UniqueSocket mapped[MappingProtocolCount];
  PortMappingAsk asks[MappingProtocolCount];
  for (int p = 0; p < MappingProtocolCount; ++p) {
    MappingOutcome& outcome = facts.protocols[p];
    outcome.protocol = static_cast<MappingProtocol>(p);
    asks[p].gateway = gateway;
    asks[p].clientAddress = facts.clientAddress;
    asks[p].budgetMilliseconds = mapBudget;
    mapped[p].reset(BindUdpEndpoint(IpEndpoint{facts.clientAddress, 0}));
    IpEndpoint bound{};
    if (!mapped[p] || !GetBoundIpEndpoint(mapped[p].get(), bound)) {
      mapped[p].reset();
      CopyText(outcome.detail, sizeof outcome.detail,
               "cannot bind a UDP socket on " + FormatAddress(facts.clientAddress));
      continue;
    }
    // The internal port is asked for as the external one too: a gateway that
    // grants it keeps the port peers learn from the server.
    asks[p].internalPort = bound.port;
    asks[p].suggestedExternalPort = bound.port;
  }
  PcpClient pcp(asks[static_cast<int>(MappingProtocol::Pcp)]);
  NatPmpClient natPmp(asks[static_cast<int>(MappingProtocol::NatPmp)]);
  UpnpAsk upnpAsk{};
  upnpAsk.mapping = asks[static_cast<int>(MappingProtocol::Upnp)];
  upnpAsk.ssdpDestination = plan.ssdp;
  upnpAsk.discoveryMilliseconds =
      step * UpnpDiscoveryShareMilliseconds / PortMappingStepMilliseconds;
  UpnpClient upnp(upnpAsk);

  // The deletion runs when this scope ends, however it ends.
  struct DeleteAll {
    PcpClient& pcp;
    NatPmpClient& natPmp;
    UpnpClient& upnp;
    MappingOutcome* outcomes;
    ~DeleteAll() {
      RunSideBySide({
          [this] { pcp.Delete(outcomes[static_cast<int>(MappingProtocol::Pcp)]); },
          [this] { natPmp.Delete(outcomes[static_cast<int>(MappingProtocol::NatPmp)]); },
          [this] { upnp.Delete(outcomes[static_cast<int>(MappingProtocol::Upnp)]); },
      });
    }
  } deleteAll{pcp, natPmp, upnp, facts.protocols};

  // Each protocol proves its own mapping as soon as it is granted: a gateway
  // that leaves one protocol unanswered holds up no other.
  const auto mapThenProve = [&](int p, const std::function<void(MappingOutcome&)>& map) {
    return [&, p, map] {
      if (!mapped[p]) return;
      map(facts.protocols[p]);
      if (!facts.protocols[p].granted || stop.Raised()) return;
      facts.proofTried[p] = true;
      ProveGranted(mapped[p].get(), facts.clientAddress, plan.server, facts.protocols[p],
                   proofBudget, stop, facts.proofs[p]);
    };
  };
  RunSideBySide({
      mapThenProve(static_cast<int>(MappingProtocol::Pcp),
                   [&](MappingOutcome& outcome) { pcp.Map(stop, outcome); }),
      mapThenProve(static_cast<int>(MappingProtocol::NatPmp),
                   [&](MappingOutcome& outcome) { natPmp.Map(stop, outcome); }),
      mapThenProve(static_cast<int>(MappingProtocol::Upnp),
                   [&](MappingOutcome& outcome) { upnp.Map(stop, outcome); }),
  });
}

struct BehaviorPlan {
  natprobe_config config{};
  bool tcpAfterSilence = true;  // ask over TCP when UDP gets nothing (not with --tcp)
  IpEndpoint tcpServer{};
  std::uint32_t budgetMilliseconds = 0;
};

// Behaviour discovery through the public blocking call, as `natprobe
// behavior` runs it; then STUN over TCP when the server never answered UDP.
int RunBehaviorStep(const BehaviorPlan& plan, natprobe_cancel& cancel, const StopFlag& stop,
                    std::uint64_t start, CheckFacts& facts, CheckProgress& progress) {
  const int status = natprobe_behavior_discover(&plan.config, &cancel, &facts.behavior);
  facts.behaviorRan = true;
  progress.Ended("behaviour");
  if (!plan.tcpAfterSilence || facts.behavior.udp_answered != 0 || stop.Raised()) return status;
  if (facts.behavior.end == NATPROBE_END_BIND_FAILED ||
      facts.behavior.end == NATPROBE_END_LOCAL_FAILURE)
    return status;
  const std::uint32_t spent = MillisecondsSince(start);
  std::uint32_t budget = spent < plan.budgetMilliseconds ? plan.budgetMilliseconds - spent : 0;
  budget = budget < TcpMinMilliseconds ? TcpMinMilliseconds : budget;
  budget = budget > TcpMaxMilliseconds ? TcpMaxMilliseconds : budget;
  facts.tcpTried = true;
  facts.tcp = ProbeStunOverTcp(plan.tcpServer, budget, stop);
  progress.Ended("TCP");
  return status;
}

// ---- The command line -------------------------------------------------------

int ReadTcpPort(const CliEnvironment& environment, const std::string& text, std::uint16_t& port) {
  const bool digits = !text.empty() && text.size() <= 5 &&
                      text.find_first_not_of("0123456789") == std::string::npos;
  const long value = digits ? std::strtol(text.c_str(), nullptr, 10) : 0;
  if (value < 1 || value > 65535) {
    PrintError(environment, "--tcp-port '" + text + "' is not a port from 1 to 65535");
    return ExitUsage;
  }
  port = static_cast<std::uint16_t>(value);
  return ExitDone;
}

// An IPv4 address literal with a port (required unless defaultPort is not 0).
int ReadIpv4Endpoint(const CliEnvironment& environment, const char* option, const std::string& text,
                     std::uint16_t defaultPort, IpEndpoint& endpoint) {
  ServerText parsed{};
  const bool read = ParseServerText(text.c_str(), 1, 65535, parsed) == ServerTextError::None &&
                    parsed.literal && parsed.address.family == IpFamily::V4 &&
                    (parsed.hasPort || defaultPort != 0);
  if (!read) {
    PrintError(environment, std::string(option) + " '" + text + "': not an IPv4 address " +
                                (defaultPort != 0 ? "ADDR[:PORT]" : "and port ADDR:PORT"));
    return ExitUsage;
  }
  endpoint = IpEndpoint{parsed.address, parsed.hasPort ? parsed.port : defaultPort};
  return ExitDone;
}

// The server, of the family -4/-6 asks for; hasPort says whether the text named a port.
int ReadCheckServer(const CliEnvironment& environment, const CheckCommandOptions& options,
                    IpEndpoint& server, bool& hasPort) {
  return ReadServerOfFamily(environment, options.server, options.ipv4, options.ipv6, server,
                            &hasPort);
}

}  // namespace

CLI::App* AddCheckCommand(CLI::App& app, CheckCommandOptions& options) {
  CLI::App* command =
      app.add_subcommand("check", "Tell whether peers can reach this host through SERVER, and why");
  command
      ->add_option("SERVER", options.server,
                   "Host name, IPv4 address or [IPv6] address, with an optional :PORT "
                   "(default " +
                       std::to_string(ClassicDefaultPort) + ")")
      ->type_name("")
      ->required();
  command
      ->add_option("-l,--local", options.local,
                   "Local ADDR[:PORT] the behaviour tests send from (default: all addresses of "
                   "the server's family, a system-chosen port)")
      ->type_name("ADDR[:PORT]");
  command
      ->add_option("-t,--timeout", options.timeout,
                   "Time budget for the whole check, 0.1 to 60 seconds (default " +
                       std::to_string(BehaviorBudgetMilliseconds / 1000) + ")")
      ->type_name("SECONDS");
  command->add_flag("-4", options.ipv4, "IPv4 only");
  command->add_flag("-6", options.ipv6, "IPv6 only (no port mapping: it maps IPv4)");
  command->add_flag("--no-port-mapping", options.noPortMapping,
                    "Ask the gateway for no mapping (PCP, NAT-PMP, UPnP IGD)");
  command->add_flag("--no-hairpin", options.noHairpin, "Leave out the hairpinning test");
  command->add_flag("--no-hops", options.noHops, "Leave out the hop-limited probe");
  command->add_flag("--tcp", options.tcp,
                    "Also ask the server over TCP (otherwise only when UDP gets no answer)");
  command
      ->add_option("--tcp-port", options.tcpPort,
                   "The server's TCP port (default: the server's port)")
      ->type_name("PORT");
  command
      ->add_option("--gateway", options.gateway,
                   "Tests and diagnosis: the gateway for PCP and NAT-PMP instead of the default\n"
                   "route's (port 5351 unless given)")
      ->type_name("ADDR[:PORT]");
  command
      ->add_option(
          "--ssdp", options.ssdp,
          "Tests and diagnosis: where UPnP's M-SEARCH goes instead of 239.255.255.250:1900")
      ->type_name("ADDR:PORT");
  command->add_flag("-j,--json", options.json, "Write one JSON object instead of text");
  command->add_flag("-q,--quiet", options.quiet,
                    "No progress line on stderr (drawn only on a terminal)");
  command->footer(
      "Runs, side by side: behaviour discovery (as natprobe behavior), a request for a\n"
      "UDP mapping by PCP, NAT-PMP and UPnP IGD, each mapping granted proven from the\n"
      "outside through the server and deleted again before the command ends (also after\n"
      "Ctrl-C), a probe with small hop limits for a second translator, and STUN over\n"
      "TCP with --tcp or when UDP gets no answer. Then says in one paragraph whether\n"
      "peers can reach this host (directly, through a mapping, by hole punching, only\n"
      "through a relay), with the reasons, what would change it, and the signs of a\n"
      "carrier-grade or double NAT.\n\n"
      "Examples:\n"
      "  natprobe check stun.example.net          the whole check, as a paragraph\n"
      "  natprobe check 127.0.0.1 --json --no-port-mapping\n"
      "                                           machine-readable, no mapping asked for\n\n" +
      std::string(CheckExitCodeHelp));
  return command;
}

int RunCheck(const CliEnvironment& environment, const CheckCommandOptions& options) {
  if (options.ipv4 && options.ipv6) {
    PrintError(environment, "-4 and -6 exclude each other");
    return ExitUsage;
  }
  std::uint32_t budget = 0;
  if (const int code = ReadTimeout(environment, options.timeout, budget); code != ExitDone)
    return code;
  std::uint16_t tcpPort = 0;
  if (!options.tcpPort.empty()) {
    if (const int code = ReadTcpPort(environment, options.tcpPort, tcpPort); code != ExitDone)
      return code;
  }
  PortMappingPlan mappingPlan;
  if (!options.gateway.empty()) {
    if (const int code = ReadIpv4Endpoint(environment, "--gateway", options.gateway, GatewayPort,
                                          mappingPlan.gateway);
        code != ExitDone)
      return code;
    mappingPlan.gatewayGiven = true;
  }
  if (!options.ssdp.empty()) {
    if (const int code = ReadIpv4Endpoint(environment, "--ssdp", options.ssdp, 0, mappingPlan.ssdp);
        code != ExitDone)
      return code;
  }
  IpEndpoint server{};
  bool serverHasPort = false;
  if (const int code = ReadCheckServer(environment, options, server, serverHasPort);
      code != ExitDone)
    return code;
  IpEndpoint local{};
  if (!options.local.empty()) {
    ServerText text{};
    if (ParseServerText(options.local.c_str(), 0, 65535, text) != ServerTextError::None ||
        !text.literal) {
      PrintError(environment,
                 "--local '" + options.local + "': not an address literal ADDR[:PORT]");
      return ExitUsage;
    }
    if (text.address.family != server.address.family) {
      PrintError(environment, "--local '" + options.local + "' is not of the server's family");
      return ExitUsage;
    }
    local = IpEndpoint{text.address, text.hasPort ? text.port : std::uint16_t{0}};
  }
  // The TCP port: --tcp-port, else the port the server text named, else 3478.
  if (tcpPort == 0) tcpPort = serverHasPort ? server.port : ClassicDefaultPort;

  auto facts = std::make_unique<CheckFacts>();
  facts->server = PublicEndpoint(server);
  facts->budgetMilliseconds = budget;
  facts->tcpAsked = options.tcp;
  facts->hairpinSkipped = options.noHairpin;
  natprobe_behavior_result_init(&facts->behavior);

  BehaviorPlan behaviorPlan;
  natprobe_config_init(&behaviorPlan.config, NATPROBE_JOB_BEHAVIOR);
  behaviorPlan.config.server = facts->server;
  behaviorPlan.config.budget_ms = budget;
  behaviorPlan.config.skip_hairpin = options.noHairpin ? 1u : 0u;
  if (!options.local.empty()) behaviorPlan.config.local = PublicEndpoint(local);
  behaviorPlan.tcpAfterSilence = !options.tcp;
  behaviorPlan.tcpServer = IpEndpoint{server.address, tcpPort};
  behaviorPlan.budgetMilliseconds = budget;

  const bool mapPorts = !options.noPortMapping && server.address.family == IpFamily::V4;
  if (options.noPortMapping) {
    SkipPortMapping(facts->portMapping, "--no-port-mapping");
  } else if (!mapPorts) {
    SkipPortMapping(facts->portMapping,
                    "the server is IPv6: PCP, NAT-PMP and UPnP IGD are asked for IPv4 mappings");
  }
  mappingPlan.server = server;
  mappingPlan.stepMilliseconds =
      budget < PortMappingStepMilliseconds ? budget : PortMappingStepMilliseconds;

  StopFlag stop;
  natprobe_cancel cancel{};
  natprobe_cancel_init(&cancel);
  int behaviorStatus = NATPROBE_OK;
  const std::uint64_t start = SteadyMicrosecondsNow();
  {
    const InterruptGuard interrupt(stop, cancel);
    CheckProgress progress(environment.err, environment.stderrIsTerminal && !options.quiet);
    CheckFacts& f = *facts;
    std::vector<std::function<void()>> steps;
    steps.emplace_back(
        [&] { behaviorStatus = RunBehaviorStep(behaviorPlan, cancel, stop, start, f, progress); });
    if (mapPorts) {
      steps.emplace_back([&] {
        RunPortMapping(mappingPlan, stop, f.portMapping);
        progress.Ended("port mapping");
      });
    }
    if (!options.noHops) {
      steps.emplace_back([&] {
        f.hops = ProbeHops(server, ProbedHopLimits,
                           budget < HopBudgetMilliseconds ? budget : HopBudgetMilliseconds, stop);
        f.hopsRan = true;
        progress.Ended("hops");
      });
    }
    if (options.tcp) {
      steps.emplace_back([&] {
        f.tcpTried = true;
        f.tcp = ProbeStunOverTcp(behaviorPlan.tcpServer,
                                 budget < TcpMaxMilliseconds ? budget : TcpMaxMilliseconds, stop);
        progress.Ended("TCP");
      });
    }
    steps.emplace_back([&] {
      f.localAddressCount =
          ListLocalAddresses(IpFamily::None, f.localAddresses, MaxCheckLocalAddresses);
    });
    RunSideBySide(steps);
  }
  facts->stopped = stop.Raised();
  facts->elapsedMilliseconds = MillisecondsSince(start);

  const CheckVerdict verdict = DecideVerdict(*facts);
  std::string report(CheckReportBytes, '\0');
  const std::size_t length = options.json
                                 ? WriteCheckJson(*facts, verdict, report.data(), report.size())
                                 : WriteCheckText(*facts, verdict, report.data(), report.size());
  report.resize(length < report.size() ? length : 0);
  environment.out << report << (options.json ? "\n" : "");
  environment.out.flush();

  if (facts->stopped) {
    PrintError(environment, "stopped (Ctrl-C); every mapping made was deleted");
    return ExitInterrupted;
  }
  const natprobe_behavior_result& behavior = facts->behavior;
  if (behaviorStatus == NATPROBE_E_INVALID_ARGUMENT || behaviorStatus == NATPROBE_E_STRUCT_SIZE ||
      behaviorStatus == NATPROBE_E_UNSUPPORTED) {
    PrintError(environment,
               std::string("the discovery could not run: ") + natprobe_status_text(behaviorStatus));
    return ExitUnreachable;
  }
  if (behavior.end == NATPROBE_END_BIND_FAILED) {
    PrintError(environment, "cannot bind the local endpoint " +
                                (options.local.empty() ? std::string("of the server's family")
                                                       : FormatEndpoint(local)));
    return ExitUnreachable;
  }
  if (behavior.end == NATPROBE_END_LOCAL_FAILURE) {
    PrintError(environment, "cannot open or wait on the local sockets");
    return ExitUnreachable;
  }
  const bool tcpAnswered = facts->tcpTried && facts->tcp.end == TcpProbeEnd::Answered;
  if (behavior.end == NATPROBE_END_UNREACHABLE && !tcpAnswered) {
    PrintError(environment, "server " + FormatEndpoint(server) +
                                " cannot be reached: " + DescribeFailure(behavior.failure));
    return ExitUnreachable;
  }
  if (behavior.tests[NATPROBE_TEST_MAPPING_1].requests_sent == 0 && !tcpAnswered) {
    PrintError(environment, "no request could be sent to " + FormatEndpoint(server));
    return ExitUnreachable;
  }
  return ExitDone;
}

}  // namespace natprobe::cli
