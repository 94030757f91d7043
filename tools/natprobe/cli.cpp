#include "cli.h"

#include <CLI/CLI.hpp>
#include <string>

#include "behavior_render.h"
#include "client/behavior_discovery.h"
#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "demo.h"
#include "endpoint_args.h"
#include "message/wire_format.h"
#include "natprobe.h"
#include "net/defaults.h"
#include "net/ip_text.h"
#include "net/resolver.h"
#include "net/socket_layer.h"
#include "progress_line.h"
#include "report_render.h"

#ifndef NATPROBE_VERSION
#define NATPROBE_VERSION "unknown"
#endif

namespace natprobe::cli {
namespace {

// The defaults as the help shows them.
const std::string ClassicPortText = std::to_string(ClassicDefaultPort);
const std::string ExtendedPortText = std::to_string(ExtendedDefaultPort);
const std::string QueryWaitText = std::to_string(QueryWaitMicroseconds / 1000000) + " seconds";

constexpr const char* ExitCodeHelp =
    "Exit codes:\n"
    "  0  done, whatever the NAT type found (UDP blocked included)\n"
    "  1  the server could not be resolved or reached, or the query got no answer\n"
    "  2  usage error (unknown option, malformed address, port out of range)\n";

struct CommonOptions {
  bool extended = false;
  bool json = false;
  bool quiet = false;
};

struct NatOptions {
  std::string server;
  CommonOptions common;
};

struct MappedOptions {
  std::string server;
  std::string local;
  CommonOptions common;
};

std::uint16_t DefaultPortFor(bool extended) {
  return extended ? ExtendedDefaultPort : ClassicDefaultPort;
}

WireChoice WireOf(const CommonOptions& common) {
  return common.extended ? WireChoice::Extended : WireChoice::Classic;
}

void AddCommonOptions(CLI::App& command, CommonOptions& common, bool withProgress) {
  command.add_flag("-x,--extended", common.extended,
                   "Extended wire format (default port " + ExtendedPortText +
                       ") instead of classic (" + ClassicPortText + ")");
  command.add_flag("-j,--json", common.json, "Write one JSON object instead of text");
  if (withProgress) {
    command.add_flag("-q,--quiet", common.quiet,
                     "No progress line on stderr (drawn only on a terminal)");
  }
}

void PrintError(const CliEnvironment& environment, const std::string& message) {
  environment.err << "natprobe: " << message << "\n" << std::flush;
}

// The server argument of nat and mapped; returns ExitDone when server is set.
int ReadServer(const CliEnvironment& environment, const std::string& text, bool extended,
               EndpointAddress& server) {
  // A name lookup needs the socket layer (Winsock) started.
  EnsureSocketLayer();
  const ArgumentResult result = ParseServerArgument(text, DefaultPortFor(extended), server);
  if (result.status == ArgumentStatus::Ok) return ExitDone;
  PrintError(environment, result.message);
  return result.status == ArgumentStatus::Malformed ? ExitUsage : ExitUnreachable;
}

int RunNat(const CliEnvironment& environment, const NatOptions& options) {
  EndpointAddress server{};
  if (const int code = ReadServer(environment, options.server, options.common.extended, server);
      code != ExitDone) {
    return code;
  }
  ProbeReport report{};
  {
    ProgressLine progress(environment.err, environment.stderrIsTerminal && !options.common.quiet);
    report = options.common.extended ? RunNatProbe<ExtendedWire>(server, progress.Observer())
                                     : RunNatProbe<ClassicWire>(server, progress.Observer());
  }
  const WireChoice wire = WireOf(options.common);
  if (options.common.json) {
    environment.out << ProbeToJson(report, wire).dump(2) << "\n";
  } else {
    WriteProbeText(environment.out, report, wire);
  }
  environment.out.flush();
  if (report.natType == NatProbeFailure) {
    PrintError(environment, "the probe could not open or wait on its local sockets");
    return ExitUnreachable;
  }
  if (report.tests[ProbeTest1].requestsSent == 0) {
    PrintError(environment, "no request could be sent to " + FormatEndpoint(server));
    return ExitUnreachable;
  }
  return ExitDone;
}

int RunMapped(const CliEnvironment& environment, const MappedOptions& options) {
  EndpointAddress server{};
  if (const int code = ReadServer(environment, options.server, options.common.extended, server);
      code != ExitDone) {
    return code;
  }
  EndpointAddress local{};
  if (!options.local.empty()) {
    const ArgumentResult result = ParseLocalArgument(options.local, local);
    if (result.status != ArgumentStatus::Ok) {
      PrintError(environment, result.message);
      return ExitUsage;
    }
  }
  QueryRun run{server, local, {}};
  run.report = options.common.extended ? RunMappedQuery<ExtendedWire>(server, local)
                                       : RunMappedQuery<ClassicWire>(server, local);
  const WireChoice wire = WireOf(options.common);
  if (options.common.json) {
    environment.out << QueryToJson(run, wire).dump(2) << "\n";
  } else {
    WriteQueryText(environment.out, run, wire);
  }
  environment.out.flush();
  if (!run.report.bound) {
    PrintError(environment, "cannot bind the local endpoint " + FormatEndpoint(local));
    return ExitUnreachable;
  }
  if (!run.report.answered) {
    PrintError(environment,
               "no answer from " + FormatEndpoint(server) + " within " + QueryWaitText);
    return ExitUnreachable;
  }
  if (!QuerySucceeded(run.report)) {
    PrintError(environment,
               "the answer from " + FormatEndpoint(server) + " carried no usable MAPPED-ADDRESS");
    return ExitUnreachable;
  }
  return ExitDone;
}

struct BehaviorCommandOptions {
  std::string server;
  std::string local;
  double timeoutSeconds = BehaviorBudgetMilliseconds / 1000.0;
  bool ipv4 = false;
  bool ipv6 = false;
  bool json = false;
  bool quiet = false;
  int lifetimeSeconds = 0;  // 0: no lifetime test
};

// The server of behavior: any form ParseServerText reads, of the family -4/-6
// asks for; the first address a name resolves to.
int ReadBehaviorServer(const CliEnvironment& environment, const BehaviorCommandOptions& options,
                       IpEndpoint& server) {
  EnsureSocketLayer();
  ServerText text{};
  const ServerTextError error = ParseServerText(options.server.c_str(), 1, 65535, text);
  if (error != ServerTextError::None) {
    PrintError(environment, "server '" + options.server + "': " + DescribeServerTextError(error));
    return ExitUsage;
  }
  const LookupFamily family = options.ipv4   ? LookupFamily::V4Only
                              : options.ipv6 ? LookupFamily::V6Only
                                             : LookupFamily::Both;
  IpEndpoint found[1] = {};
  if (ResolveServerText(text, ClassicDefaultPort, family, found, 1) == 0) {
    PrintError(environment, text.literal ? "server '" + options.server +
                                               "' is not of the family asked for (-4/-6)"
                                         : "cannot resolve '" + std::string(text.host) + "'");
    return text.literal ? ExitUsage : ExitUnreachable;
  }
  server = found[0];
  return ExitDone;
}

int RunBehavior(const CliEnvironment& environment, const BehaviorCommandOptions& options) {
  IpEndpoint server{};
  if (const int code = ReadBehaviorServer(environment, options, server); code != ExitDone)
    return code;
  BehaviorOptions run;
  if (!options.local.empty()) {
    ServerText local{};
    if (ParseServerText(options.local.c_str(), 0, 65535, local) != ServerTextError::None ||
        !local.literal) {
      PrintError(environment,
                 "--local '" + options.local + "': not an address literal ADDR[:PORT]");
      return ExitUsage;
    }
    if (local.address.family != server.address.family) {
      PrintError(environment, "--local '" + options.local + "' is not of the server's family");
      return ExitUsage;
    }
    run.local = IpEndpoint{local.address, local.hasPort ? local.port : std::uint16_t{0}};
  }
  run.budgetMilliseconds = static_cast<std::uint32_t>(options.timeoutSeconds * 1000.0 + 0.5);
  run.lifetimeMaxMilliseconds = static_cast<std::uint32_t>(options.lifetimeSeconds) * 1000u;
  BehaviorReport report{};
  {
    BehaviorProgress progress(environment.err, environment.stderrIsTerminal && !options.quiet);
    run.observer = progress.Observer();
    report = RunBehaviorDiscovery(server, run);
  }
  if (options.json) {
    environment.out << BehaviorToJson(report).dump(2) << "\n";
  } else {
    WriteBehaviorText(environment.out, report);
  }
  environment.out.flush();
  char text[IpEndpointTextSize];
  FormatIpEndpoint(server, text);
  if (report.localFailed) {
    PrintError(environment, "cannot open or wait on the local sockets");
    return ExitUnreachable;
  }
  if (report.tests[BehaviorMapping1].requestsSent == 0) {
    PrintError(environment, std::string("no request could be sent to ") + text);
    return ExitUnreachable;
  }
  return ExitDone;
}

// CLI11 reports a usage error over several lines; one line is easier to read
// in a script's log, with the pointer to the help.
std::string OneLineFailure(const CLI::App* app, const CLI::Error& error) {
  std::string message = error.what();
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  std::string command = app->get_name();
  for (const CLI::App* sub : app->get_subcommands()) command += " " + sub->get_name();
  return "natprobe: " + message + " (see " + command + " --help)\n";
}

}  // namespace

int RunCommandLine(int argc, const char* const* argv, const CliEnvironment& environment) {
  CLI::App app{
      "natprobe: learn how this host can be reached over UDP, using a STUN (RFC 3489) server.",
      "natprobe"};
  app.set_version_flag("--version", std::string("natprobe ") + NATPROBE_VERSION);
  app.require_subcommand(1);
  app.failure_message(OneLineFailure);
  app.footer(
      "Examples:\n"
      "  natprobe demo                       everything against a built-in reflector on " +
      FormatAddress(LoopbackPrimaryAddress) + "/" + FormatAddress(LoopbackAlternateAddress) +
      "\n"
      "  natprobe nat stun.example.net       classify the NAT on the path\n"
      "  natprobe mapped 192.0.2.1:" +
      ClassicPortText + "      the public endpoint of a random local port\n\n" + ExitCodeHelp);

  NatOptions nat;
  CLI::App* natCommand =
      app.add_subcommand("nat", "Run the NAT type probe against SERVER and explain what it found");
  natCommand
      ->add_option("SERVER", nat.server,
                   "Host name or IPv4 address a.b.c.d, with an optional :PORT")
      ->required();
  AddCommonOptions(*natCommand, nat.common, true);
  natCommand->footer(
      "Sends five kinds of binding test from two local sockets for a few seconds and\n"
      "shows the NAT type, the public endpoint and one line per test. On a terminal a\n"
      "progress line is drawn on stderr.\n\n"
      "Examples:\n"
      "  natprobe nat 127.0.0.1                  classic format, port " +
      ClassicPortText +
      "\n"
      "  natprobe nat 127.0.0.1:" +
      ExtendedPortText +
      " --extended  extended format\n"
      "  natprobe nat stun.example.net --json    machine-readable result\n\n" +
      ExitCodeHelp);

  MappedOptions mapped;
  CLI::App* mappedCommand =
      app.add_subcommand("mapped", "Ask SERVER which public endpoint it sees for a local endpoint");
  mappedCommand
      ->add_option("SERVER", mapped.server,
                   "Host name or IPv4 address a.b.c.d, with an optional :PORT")
      ->required();
  mappedCommand->add_option(
      "-l,--local", mapped.local,
      "Local ADDR[:PORT] to send from (default: all addresses, a random port in 16384-32767)");
  AddCommonOptions(*mappedCommand, mapped.common, false);
  mappedCommand->footer(
      std::string("Sends three binding requests from the local endpoint and reports the "
                  "MAPPED-ADDRESS\nof the first answer (waits up to ") +
      QueryWaitText +
      ").\n\n"
      "Examples:\n"
      "  natprobe mapped 127.0.0.1\n"
      "  natprobe mapped 127.0.0.1:" +
      ExtendedPortText + " --extended --local 127.0.0.1:25000\n\n" + ExitCodeHelp);

  // behavior, and behaviour as a second spelling: its own (hidden) subcommand
  // rather than a CLI11 alias, so that the help lists one name per line for the
  // completion and the manual page.
  BehaviorCommandOptions behavior;
  const auto addBehavior = [&](const char* name, const std::string& description) {
    CLI::App* command = app.add_subcommand(name, description);
    command
        ->add_option("SERVER", behavior.server,
                     "Host name, IPv4 address or [IPv6] address, with an optional :PORT "
                     "(default " +
                         ClassicPortText + ")")
        ->required();
    command->add_option("-l,--local", behavior.local,
                        "Local ADDR[:PORT] to send from (default: all addresses of the "
                        "server's family, a system-chosen port)");
    command
        ->add_option("-t,--timeout", behavior.timeoutSeconds,
                     "Time budget in seconds for the whole run (default " +
                         std::to_string(BehaviorBudgetMilliseconds / 1000) + ")")
        ->check(CLI::Range(0.1, 60.0));
    CLI::Option* v4 = command->add_flag("-4", behavior.ipv4, "IPv4 only");
    command->add_flag("-6", behavior.ipv6, "IPv6 only")->excludes(v4);
    command
        ->add_option("--lifetime", behavior.lifetimeSeconds,
                     "Also measure how long an idle binding lives, trying idle times up to MAX\n"
                     "seconds (--lifetime=MAX, or --lifetime alone for 60); the run then lasts\n"
                     "about MAX seconds")
        ->option_text("[=MAX]")
        ->expected(0, 1)
        ->default_str("60")
        ->check(CLI::Range(1, 3600));
    command->add_flag("-j,--json", behavior.json, "Write one JSON object instead of text");
    command->add_flag("-q,--quiet", behavior.quiet,
                      "No progress line on stderr (drawn only on a terminal)");
    command->footer(
        "Runs the RFC 5780 tests in the modern format against a server with two addresses\n"
        "and two ports (natprobe-reflector, or coturn's turnserver with two listening\n"
        "addresses): mapping from one socket, filtering from a fresh one, hairpinning, port\n"
        "preservation. One line per finding and per test; the server's limits are named.\n"
        "Also spelt behaviour.\n\n"
        "Examples:\n"
        "  natprobe behavior 127.0.0.1\n"
        "  natprobe behavior [::1]:3478 -6 --json\n\n" +
        std::string(ExitCodeHelp));
    return command;
  };
  CLI::App* behaviorCommand =
      addBehavior("behavior", "Discover the NAT's RFC 4787 behaviour towards SERVER (RFC 5780)");
  CLI::App* behaviourCommand = addBehavior("behaviour", "");
  behaviourCommand->group("");  // hidden: one name in the help

  DemoOptions demo;
  CLI::App* demoCommand = app.add_subcommand(
      "demo", "Start a reflector in this process and run every operation against it");
  demoCommand->add_flag("-q,--quiet", demo.quiet, "Draw no progress line on stderr");
  demoCommand->footer("Serves both formats on " + FormatAddress(LoopbackPrimaryAddress) + " and " +
                      FormatAddress(LoopbackAlternateAddress) + " (ports " + ClassicPortText + "/" +
                      std::to_string(ClassicDefaultPort + 1) + " and " + ExtendedPortText + "/" +
                      std::to_string(ExtendedDefaultPort + 1) +
                      ", or\nfree ports when those are taken), then runs the NAT probe, "
                      "the mapped-address query\nand the exchange on the caller's own socket, in "
                      "the classic and the extended format.\n\n"
                      "Example:\n"
                      "  natprobe demo\n\n" +
                      ExitCodeHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::Error& error) {
    const int code = app.exit(error, environment.out, environment.err);
    return code == 0 ? ExitDone : ExitUsage;
  }

  if (natCommand->parsed()) return RunNat(environment, nat);
  if (mappedCommand->parsed()) return RunMapped(environment, mapped);
  if (behaviorCommand->parsed() || behaviourCommand->parsed())
    return RunBehavior(environment, behavior);
  return RunDemo(environment, demo);
}

}  // namespace natprobe::cli
