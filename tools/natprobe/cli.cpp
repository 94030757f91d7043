#include "cli.h"

#include <CLI/CLI.hpp>
#include <string>

#include "behavior_render.h"
#include "client/behavior_discovery.h"
#include "client/binding_transaction.h"
#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "demo.h"
#include "endpoint_args.h"
#include "message/wire_format.h"
#include "natprobe.h"
#include "natprobe_version.h"
#include "net/defaults.h"
#include "net/ip_text.h"
#include "net/random.h"
#include "net/resolver.h"
#include "net/socket_layer.h"
#include "progress_line.h"
#include "report_render.h"
#include "transaction_render.h"

namespace natprobe::cli {
namespace {

// RFC 8489 keeps RFC 3489's port.
constexpr std::uint16_t ModernDefaultPort = ClassicDefaultPort;

// The defaults as the help shows them.
const std::string ClassicPortText = std::to_string(ClassicDefaultPort);
const std::string ExtendedPortText = std::to_string(ExtendedDefaultPort);

// The whole of `natprobe mapped`, first request to giving up: the three seconds
// the command has always waited. RFC 8489's schedule sends at 0, 0.5 and 1.5 s
// within it, RFC 3489's at 0, 0.1, 0.3, 0.7 and 1.5 s.
constexpr std::uint32_t MappedBudgetMilliseconds = 3000;
// How many random local ports `natprobe mapped` tries when none was named.
constexpr int LocalPortDraws = 8;
// Before the probe, `natprobe nat` sends one request of its own from a socket
// that hears the platform's error reports and waits this long for an answer or
// an error (requests at 0 and 100 ms). A prompt server answers well within it; a
// report that comes later is still read after the probe.
constexpr std::uint32_t ReachabilityCheckMilliseconds = 250;

constexpr const char* ExitCodeHelp =
    "Exit codes:\n"
    "  0  done, whatever the NAT type found (UDP blocked included)\n"
    "  1  the server could not be resolved or reached, or the query got no answer\n"
    "  2  usage error (unknown option, malformed address, port out of range)\n";

struct CommonOptions {
  std::string format;  // empty: the subcommand's default
  bool extended = false;
  bool ipv4 = false;
  bool ipv6 = false;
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

std::uint16_t DefaultPortFor(MessageFormat format) {
  switch (format) {
    case MessageFormat::Extended:
      return ExtendedDefaultPort;
    case MessageFormat::Modern:
      return ModernDefaultPort;
    case MessageFormat::Classic:
      break;
  }
  return ClassicDefaultPort;
}

WireChoice WireOf(MessageFormat format) {
  return format == MessageFormat::Extended ? WireChoice::Extended : WireChoice::Classic;
}

void AddCommonOptions(CLI::App& command, CommonOptions& common, bool forMapped) {
  command
      .add_option("-f,--format", common.format,
                  forMapped ? "Wire format: modern (RFC 8489, the default, port " +
                                  ClassicPortText + "), classic (RFC 3489, port " +
                                  ClassicPortText + ") or extended (port " + ExtendedPortText + ")"
                            : "Wire format: classic (RFC 3489, the default, port " +
                                  ClassicPortText + ") or extended (port " + ExtendedPortText + ")")
      ->type_name("FORMAT");
  command.add_flag("-x,--extended", common.extended, "The same as --format extended");
  command.add_flag("-4", common.ipv4, "Use an IPv4 address of a server name");
  command.add_flag("-6", common.ipv6,
                   forMapped ? "Use an IPv6 address of a server name (modern format)"
                             : "Refused: the NAT probe's formats carry IPv4 addresses only");
  command.add_flag("-j,--json", common.json, "Write one JSON object instead of text");
  if (!forMapped) {
    command.add_flag("-q,--quiet", common.quiet,
                     "No progress line on stderr (drawn only on a terminal)");
  }
}

void PrintError(const CliEnvironment& environment, const std::string& message) {
  environment.err << "natprobe: " << message << "\n" << std::flush;
}

// The format from --format and --extended; ExitDone when format is set.
int ReadFormat(const CliEnvironment& environment, const CommonOptions& common, bool modernAllowed,
               MessageFormat defaultFormat, MessageFormat& format) {
  format = defaultFormat;
  if (!common.format.empty()) {
    if (common.format == "modern") {
      format = MessageFormat::Modern;
    } else if (common.format == "classic") {
      format = MessageFormat::Classic;
    } else if (common.format == "extended") {
      format = MessageFormat::Extended;
    } else {
      PrintError(environment,
                 "--format '" + common.format + "' is not " +
                     (modernAllowed ? "modern, classic or extended" : "classic or extended"));
      return ExitUsage;
    }
  }
  if (common.extended) {
    if (!common.format.empty() && format != MessageFormat::Extended) {
      PrintError(environment, "--extended and --format " + common.format + " disagree");
      return ExitUsage;
    }
    format = MessageFormat::Extended;
  }
  if (format == MessageFormat::Modern && !modernAllowed) {
    PrintError(environment,
               "natprobe nat runs the classic classification: --format classic or extended "
               "(the modern format is for natprobe mapped)");
    return ExitUsage;
  }
  return ExitDone;
}

// Reads the server text for the family filter; ExitDone when server is set.
// why names the rule that chose the filter, for a literal it leaves out; asked
// says that the user chose the family (-4, -6, --local), which a failed lookup
// then names.
int ReadServer(const CliEnvironment& environment, const std::string& text, MessageFormat format,
               LookupFamily family, const std::string& why, bool asked, IpEndpoint& server) {
  // A name lookup needs the socket layer (Winsock) started.
  EnsureSocketLayer();
  const ArgumentResult result = ParseServerArgument(text, DefaultPortFor(format), family, server);
  if (result.status == ArgumentStatus::Ok) return ExitDone;
  if (result.status == ArgumentStatus::WrongFamily) {
    PrintError(environment, result.message + ", but " + why);
    return ExitUsage;
  }
  if (result.status == ArgumentStatus::Unresolved && asked && family != LookupFamily::Both) {
    PrintError(environment,
               result.message + (family == LookupFamily::V6Only ? " to an IPv6 address"
                                                                : " to an IPv4 address"));
    return ExitUnreachable;
  }
  PrintError(environment, result.message);
  return result.status == ArgumentStatus::Unresolved ? ExitUnreachable : ExitUsage;
}

std::string IpOnlyReason(MessageFormat format) {
  return std::string("the ") + FormatName(format) + " format carries only IPv4 addresses";
}

void ReportUnreachable(const CliEnvironment& environment, const IpEndpoint& server,
                       const BindingTransactionReport& report) {
  if (report.end == TransactionEnd::NotSent) {
    PrintError(environment, "no request could be sent to " + FormatEndpoint(server) + ": " +
                                DescribeFailure(report.failure));
  } else {
    PrintError(environment, "server " + FormatEndpoint(server) +
                                " cannot be reached: " + DescribeFailure(report.failure));
  }
}

int RunNat(const CliEnvironment& environment, const NatOptions& options) {
  MessageFormat format = MessageFormat::Classic;
  if (const int code =
          ReadFormat(environment, options.common, false, MessageFormat::Classic, format);
      code != ExitDone) {
    return code;
  }
  if (options.common.ipv6) {
    PrintError(environment, "-6: " + IpOnlyReason(format) + ", and so does the NAT probe");
    return ExitUsage;
  }
  IpEndpoint server{};
  if (const int code = ReadServer(environment, options.server, format, LookupFamily::V4Only,
                                  IpOnlyReason(format), false, server);
      code != ExitDone) {
    return code;
  }
  EndpointAddress probeServer{};
  ToEndpointAddress(server, probeServer);

  // The probe itself cannot tell a closed port or a missing route from a
  // server that stays silent: its sockets do not hear the platform's error
  // reports. So the command asks first, from a socket of its own that does,
  // and keeps that socket through the probe to read a report that comes late.
  SocketHandle check = NoSocket;
  const BindingTransactionReport reachability = RunBindingTransaction(
      {format, server, IpEndpoint{MakeIpv4Address(0), 0}, ReachabilityCheckMilliseconds}, &check);
  const auto unreachable = [&](const BindingTransactionReport& failed) {
    CloseSocket(check);
    if (options.common.json) {
      environment.out << NatUnreachableJson(format, server, failed.failure).dump(2) << "\n";
      environment.out.flush();
    }
    ReportUnreachable(environment, server, failed);
    return ExitUnreachable;
  };
  if (reachability.end == TransactionEnd::Unreachable ||
      reachability.end == TransactionEnd::NotSent) {
    return unreachable(reachability);
  }

  ProbeReport report{};
  {
    ProgressLine progress(environment.err, environment.stderrIsTerminal && !options.common.quiet);
    report = format == MessageFormat::Extended
                 ? RunNatProbe<ExtendedWire>(probeServer, progress.Observer())
                 : RunNatProbe<ClassicWire>(probeServer, progress.Observer());
  }
  if (!report.tests[ProbeTest1].answered && reachability.end != TransactionEnd::Answered) {
    BindingTransactionReport late = reachability;
    if (TakeLateUnreachable(check, server, late.failure)) {
      late.end = TransactionEnd::Unreachable;
      return unreachable(late);
    }
  }
  CloseSocket(check);

  const WireChoice wire = WireOf(format);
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
    PrintError(environment, "no request could be sent to " + FormatEndpoint(probeServer));
    return ExitUnreachable;
  }
  return ExitDone;
}

int RunMapped(const CliEnvironment& environment, const MappedOptions& options) {
  MessageFormat format = MessageFormat::Modern;
  if (const int code = ReadFormat(environment, options.common, true, MessageFormat::Modern, format);
      code != ExitDone) {
    return code;
  }
  if (options.common.ipv4 && options.common.ipv6) {
    PrintError(environment, "-4 and -6 exclude each other");
    return ExitUsage;
  }
  const bool ipv4Only = format != MessageFormat::Modern;
  if (ipv4Only && options.common.ipv6) {
    PrintError(environment, "-6: " + IpOnlyReason(format) + " (IPv6 needs --format modern)");
    return ExitUsage;
  }
  MappedRun run{format, {}, !options.local.empty(), {}, {}};
  if (run.localGiven) {
    const ArgumentResult result = ParseLocalArgument(options.local, run.requestedLocal);
    if (result.status != ArgumentStatus::Ok) {
      PrintError(environment, result.message);
      return ExitUsage;
    }
    const IpFamily localFamily = run.requestedLocal.address.family;
    if (ipv4Only && localFamily == IpFamily::V6) {
      PrintError(environment, "local address '" + options.local + "' is an IPv6 address, but " +
                                  IpOnlyReason(format) + " (IPv6 needs --format modern)");
      return ExitUsage;
    }
    if ((options.common.ipv4 && localFamily == IpFamily::V6) ||
        (options.common.ipv6 && localFamily == IpFamily::V4)) {
      PrintError(environment, std::string("local address '") + options.local + "' is an " +
                                  FamilyTitle(localFamily) + " address, but " +
                                  (options.common.ipv4 ? "-4" : "-6") + " asks for " +
                                  (options.common.ipv4 ? "IPv4" : "IPv6"));
      return ExitUsage;
    }
  }
  // The family: the format's, then -4 or -6, then the local address's; a name
  // with neither takes the resolver's first address of either family.
  LookupFamily family = LookupFamily::Both;
  std::string why;
  if (ipv4Only) {
    family = LookupFamily::V4Only;
    why = IpOnlyReason(format) + " (IPv6 needs --format modern)";
  } else if (options.common.ipv4 || options.common.ipv6) {
    family = options.common.ipv4 ? LookupFamily::V4Only : LookupFamily::V6Only;
    why = options.common.ipv4 ? "-4 asks for IPv4" : "-6 asks for IPv6";
  } else if (run.localGiven) {
    const bool localV6 = run.requestedLocal.address.family == IpFamily::V6;
    family = localV6 ? LookupFamily::V6Only : LookupFamily::V4Only;
    why = std::string("the local address is ") + (localV6 ? "IPv6" : "IPv4");
  }
  const bool asked = !ipv4Only && (options.common.ipv4 || options.common.ipv6 || run.localGiven);
  if (const int code =
          ReadServer(environment, options.server, format, family, why, asked, run.server);
      code != ExitDone) {
    return code;
  }
  IpEndpoint local = run.localGiven ? run.requestedLocal : IpEndpoint{};
  if (!run.localGiven) local.address.family = run.server.address.family;  // the wildcard
  // Port 0 asks for a random port in 16384..32767, as the exports' query draws
  // it. A drawn port that another socket holds is drawn again: only a port the
  // user named is worth the error.
  const bool drawn = local.port == 0;
  for (int draw = 0; draw < LocalPortDraws; ++draw) {
    if (drawn) local.port = DrawRandomPort();
    run.report = RunBindingTransaction({format, run.server, local, MappedBudgetMilliseconds});
    if (!drawn || run.report.end != TransactionEnd::BindFailed) break;
  }
  if (!run.localGiven) run.requestedLocal = local;

  if (options.common.json) {
    environment.out << MappedToJson(run).dump(2) << "\n";
  } else {
    WriteMappedText(environment.out, run);
  }
  environment.out.flush();
  const std::string server = FormatEndpoint(run.server);
  const BindingTransactionReport& report = run.report;
  switch (report.end) {
    case TransactionEnd::Answered:
      if (MappedSucceeded(report)) return ExitDone;
      PrintError(environment,
                 "the answer from " + server + " carried no usable " +
                     (format == MessageFormat::Modern ? "XOR-MAPPED-ADDRESS or MAPPED-ADDRESS"
                                                      : "MAPPED-ADDRESS") +
                     (report.otherFamilyMapped.address.family != IpFamily::None
                          ? " (it named " + FormatEndpoint(report.otherFamilyMapped) +
                                ", an address of the other family)"
                          : std::string()));
      return ExitUnreachable;
    case TransactionEnd::ErrorResponse:
      PrintError(
          environment,
          "server " + server + " answered with an error response: error " +
              std::to_string(report.error.code) +
              (report.error.reason.length > 0
                   ? " (" +
                         QuoteServerText({report.error.reason.text, report.error.reason.length}) +
                         ")"
                   : std::string()));
      return ExitUnreachable;
    case TransactionEnd::UnusableAnswer:
      PrintError(environment,
                 "the answer from " + server +
                     " carried comprehension-required attributes this client does not know, "
                     "so it was discarded");
      return ExitUnreachable;
    case TransactionEnd::Unreachable:
    case TransactionEnd::NotSent:
      ReportUnreachable(environment, run.server, report);
      return ExitUnreachable;
    case TransactionEnd::NoAnswer:
      PrintError(environment, "no answer from " + server + " within " +
                                  std::to_string(MappedBudgetMilliseconds / 1000) + " seconds" +
                                  (report.echoed > 0 ? ": it echoed our request (an echo "
                                                       "service, not a binding server)"
                                                     : ""));
      return ExitUnreachable;
    case TransactionEnd::BindFailed:
      PrintError(environment, "cannot bind the local endpoint " + FormatEndpoint(local));
      return ExitUnreachable;
    case TransactionEnd::LocalFailure:
      break;
  }
  PrintError(environment, "the query could not wait on its socket or draw a transaction ID");
  return ExitUnreachable;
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
      "natprobe: learn how this host can be reached over UDP, using a STUN server (RFC 8489 or "
      "RFC 3489).",
      "natprobe"};
  app.set_version_flag("--version", std::string("natprobe ") + ProgramVersion);
  app.require_subcommand(1);
  app.failure_message(OneLineFailure);
  app.footer(
      "Examples:\n"
      "  natprobe demo                       everything against a built-in reflector on " +
      FormatAddress(LoopbackPrimaryAddress) + "/" + FormatAddress(LoopbackAlternateAddress) +
      "\n"
      "  natprobe nat stun.example.net       classify the NAT on the path\n"
      "  natprobe mapped 192.0.2.1:" +
      ClassicPortText +
      "      the public endpoint of a random local port\n"
      "  natprobe mapped [2001:db8::1]:" +
      ClassicPortText + "  the same over IPv6\n\n" + ExitCodeHelp);

  NatOptions nat;
  CLI::App* natCommand =
      app.add_subcommand("nat", "Run the NAT type probe against SERVER and explain what it found");
  natCommand
      ->add_option("SERVER", nat.server,
                   "Host name or IPv4 address a.b.c.d, with an optional :PORT (the probe's "
                   "formats are IPv4 only)")
      ->required();
  AddCommonOptions(*natCommand, nat.common, false);
  natCommand->footer(
      std::string("Sends five kinds of binding test from two local sockets for a few seconds and\n"
                  "shows the NAT type, the public endpoint and one line per test. On a terminal a\n"
                  "progress line is drawn on stderr. A server the platform reports unreachable\n"
                  "(port or host unreachable, no route) ends the command with exit code 1 and no\n"
                  "NAT type; UDP blocked means that requests left and nothing came back.\n\n"
                  "Examples:\n"
                  "  natprobe nat 127.0.0.1                  classic format, port ") +
      ClassicPortText + "\n  natprobe nat 127.0.0.1:" + ExtendedPortText +
      " -f extended extended format\n"
      "  natprobe nat stun.example.net --json    machine-readable result\n\n" +
      ExitCodeHelp);

  MappedOptions mapped;
  CLI::App* mappedCommand =
      app.add_subcommand("mapped", "Ask SERVER which public endpoint it sees for a local endpoint");
  mappedCommand
      ->add_option("SERVER", mapped.server,
                   "Host name, IPv4 address a.b.c.d with an optional :PORT, or IPv6 address "
                   "(bare, or [ADDR]:PORT)")
      ->required();
  mappedCommand->add_option(
      "-l,--local", mapped.local,
      "Local ADDR[:PORT] or [IPv6]:PORT to send from (default: all addresses of the server's "
      "family, a random port in 16384-32767)");
  AddCommonOptions(*mappedCommand, mapped.common, true);
  mappedCommand->footer(
      std::string(
          "Sends a binding request from the local endpoint, again on the format's RFC schedule\n"
          "while no answer comes, for up to " +
          std::to_string(MappedBudgetMilliseconds / 1000) +
          " seconds, and reports the public endpoint the\n"
          "server's answer names: XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS (what RFC 3489\n"
          "servers send). Only the server's own address and port, repeating the request's\n"
          "whole transaction ID, can answer. An error response, or a server the platform\n"
          "reports unreachable, ends it with exit code 1.\n\n"
          "Examples:\n"
          "  natprobe mapped 127.0.0.1                    modern format, port ") +
      ClassicPortText + "\n  natprobe mapped [::1]:" + ClassicPortText +
      " --local [::1]:0   over IPv6\n"
      "  natprobe mapped localhost -6                 an IPv6 address of the name\n"
      "  natprobe mapped 127.0.0.1:" +
      ExtendedPortText + " --format extended --local 127.0.0.1:25000\n\n" + ExitCodeHelp);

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
