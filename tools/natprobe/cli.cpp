/*
 * Turns the command line into one subcommand run and an exit code. RunCommandLine binds an options
 * struct to each CLI11 subcommand, parses, and passes the filled struct to the matching Run
 * function; nat, mapped and behavior are run here. Those three check the options, resolve the
 * server, query it, write the report to environment.out and then at most one error line through
 * PrintError. The Read helpers return ExitDone to go on, and another value is passed up unchanged
 * as the exit code. When the chosen wire format meets silence, the server is asked in the other
 * formats, so that a wrong format is not mistaken for blocked UDP.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "behavior_render.h"
#include "check_command.h"
#include "client/behavior_discovery.h"
#include "client/binding_transaction.h"
#include "client/mapped_query.h"
#include "client/nat_probe.h"
#include "client/timing.h"
#include "demo.h"
#include "discovery/report_writer.h"
#include "endpoint_args.h"
#include "message/wire_format.h"
#include "natprobe.h"
#include "natprobe_discovery.h"
#include "natprobe_version.h"
#include "net/defaults.h"
#include "net/ip_text.h"
#include "net/random.h"
#include "net/resolver.h"
#include "net/socket_layer.h"
#include "predict_command.h"
#include "progress_line.h"
#include "punch_command.h"
#include "report_render.h"
#include "server_args.h"
#include "transaction_render.h"

namespace natprobe::cli {
namespace {

// RFC 8489 keeps RFC 3489's port.
constexpr std::uint16_t ModernDefaultPort = ClassicDefaultPort;

// The defaults as the help shows them.
const std::string ClassicPortText = std::to_string(ClassicDefaultPort);
const std::string ExtendedPortText = std::to_string(ExtendedDefaultPort);

// How many random local ports `natprobe mapped` tries when none was named.
constexpr int LocalPortDraws = 8;

// A plain literal rather than a std::string: a footer that appends it needs a std::string on the
// other side of the +, which is why the behavior footer wraps it.
constexpr const char* ExitCodeHelp =
    "Exit codes:\n"
    "  0  done, whatever the NAT type found (UDP blocked included)\n"
    "  1  the server could not be resolved or reached, or the query got no answer\n"
    "  2  usage error (unknown option, malformed address, port out of range)\n";

// CLI11 keeps references to these fields and writes them during parse, so the struct must stay in
// place from AddCommonOptions until the subcommand has run.
struct CommonOptions {
  std::string format;  // empty: the subcommand's default
  // Kept apart from format so that ReadFormat can tell when -x and -f contradict each other.
  bool extended = false;
  // RunNat has no need to read this, since its lookup is limited to IPv4 in any case; RunMapped
  // uses it to choose the family.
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
  // Empty means no --local: RunMapped then takes the wildcard of the server's family and a random
  // port.
  std::string local;
  CommonOptions common;
};

// Gives the port for a SERVER text without one. Classic leaves the switch for the final return,
// which also covers a value outside the enum.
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

// Modern would come out as Classic here, so the format must have passed ReadFormat with
// modernAllowed false first, as it has in RunNat.
WireChoice WireOf(MessageFormat format) {
  return format == MessageFormat::Extended ? WireChoice::Extended : WireChoice::Classic;
}

// Registers the options nat and mapped share. forMapped changes the help words and leaves out -q,
// because mapped draws no progress line. CLI11 stores the --format text unchecked; ReadFormat
// judges it later.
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

// The format from --format and --extended; ExitDone when format is set.
int ReadFormat(const CliEnvironment& environment, const CommonOptions& common, bool modernAllowed,
               MessageFormat defaultFormat, MessageFormat& format) {
  // Set first, so that with neither option the default stands. On a usage error the value left in
  // format has no meaning and the caller must return the code.
  format = defaultFormat;
  if (!common.format.empty()) {
    // The names are compared exactly, so "Modern" with a capital is refused as an unknown format.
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
    // -x together with -f extended is accepted as a harmless repetition; -x with -f classic is
    // refused rather than letting one of them win silently.
    if (!common.format.empty() && format != MessageFormat::Extended) {
      PrintError(environment, "--extended and --format " + common.format + " disagree");
      return ExitUsage;
    }
    format = MessageFormat::Extended;
  }
  // Reached by nat with an explicit -f modern, as its default is classic. Since it comes after the
  // --extended check, -x with -f modern is reported as a disagreement instead.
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
  // The format matters here for the port alone: it fills in when the text names none. The family
  // filter applies to literals as well as to looked-up names.
  const ArgumentResult result = ParseServerArgument(text, DefaultPortFor(format), family, server);
  if (result.status == ArgumentStatus::Ok) return ExitDone;
  // A literal of the excluded family is a usage error, since asking again cannot change it; a name
  // that does not resolve gives ExitUnreachable below, because that depends on the network.
  if (result.status == ArgumentStatus::WrongFamily) {
    PrintError(environment, result.message + ", but " + why);
    return ExitUsage;
  }
  // For example, mapped -6 with a name that has no IPv6 address ends its message with "to an IPv6
  // address". With asked false, as in nat, the plain lookup message is used, because the user did
  // not choose the family.
  if (result.status == ArgumentStatus::Unresolved && asked && family != LookupFamily::Both) {
    PrintError(environment,
               result.message + (family == LookupFamily::V6Only ? " to an IPv6 address"
                                                                : " to an IPv4 address"));
    return ExitUnreachable;
  }
  PrintError(environment, result.message);
  return result.status == ArgumentStatus::Unresolved ? ExitUnreachable : ExitUsage;
}

// Starts in lower case and has no full stop, because callers place it after "-6: " or ", but " and
// may add more words behind it.
std::string IpOnlyReason(MessageFormat format) {
  return std::string("the ") + FormatName(format) + " format carries only IPv4 addresses";
}

// The two wordings keep apart a request that did not leave this host and one that the platform
// answered with an error report.
void ReportUnreachable(const CliEnvironment& environment, const IpEndpoint& server, bool notSent,
                       const std::string& reason) {
  if (notSent) {
    PrintError(environment,
               "no request could be sent to " + FormatEndpoint(server) + ": " + reason);
  } else {
    PrintError(environment, "server " + FormatEndpoint(server) + " cannot be reached: " + reason);
  }
}

// Meant for a transaction that ended NotSent or Unreachable: an end other than NotSent gets the
// "cannot be reached" wording.
void ReportUnreachable(const CliEnvironment& environment, const IpEndpoint& server,
                       const BindingTransactionReport& report) {
  ReportUnreachable(environment, server, report.end == TransactionEnd::NotSent,
                    DescribeFailure(report.failure));
}

// FormatCheckTotal adds up this budget and FindAnsweringFormats spends it. Both must go through
// the same function, or the time set aside would no longer match the time used.
std::uint32_t FormatCheckBudget(MessageFormat format) { return FormatCheckMillisecondsFor(format); }

// The formats other than tried that a server of this family can be asked in.
std::vector<MessageFormat> OtherFormats(MessageFormat tried, IpFamily family) {
  std::vector<MessageFormat> others;
  // The order here is the order of the answers, so it decides which format the error lines suggest
  // first. Trying Classic over IPv4 gives Modern and Extended; trying Modern over IPv6 gives an
  // empty list.
  for (const MessageFormat format :
       {MessageFormat::Modern, MessageFormat::Classic, MessageFormat::Extended}) {
    if (format == tried) continue;
    if (format != MessageFormat::Modern && family != IpFamily::V4) continue;  // IPv4 only
    others.push_back(format);
  }
  return others;
}

// How long FindAnsweringFormats may take at most.
std::uint32_t FormatCheckTotal(MessageFormat tried, IpFamily family) {
  // A sum, not a maximum, because the formats are asked one after another. It is 0 when no other
  // format fits the family, as for Modern over IPv6.
  std::uint32_t total = 0;
  for (const MessageFormat format : OtherFormats(tried, family)) total += FormatCheckBudget(format);
  return total;
}

// Asks the server once in each other format, from localAddress (family None:
// the wildcard of the server's family), and
// returns those it answered with a binding answer, or with an error response (it
// understood the request). An answer without a usable mapped address is not
// counted: a server that gives nothing usable in that format either is not
// one to send the user to.
std::vector<MessageFormat> FindAnsweringFormats(const IpEndpoint& server, MessageFormat tried,
                                                IpAddress localAddress) {
  // Changes the function's own copy. Setting the family alone leaves the address bytes as they
  // were, which for a default IpAddress makes the wildcard.
  if (localAddress.family == IpFamily::None) localAddress.family = server.address.family;
  std::vector<MessageFormat> answering;
  for (const MessageFormat format : OtherFormats(tried, server.address.family)) {
    // The caller's local address is kept but its port is not: with port 0 the check does not
    // depend on the port of the earlier query being free again.
    const BindingTransactionReport report =
        RunBindingTransaction({.format = format,
                               .server = server,
                               .local = IpEndpoint{localAddress, 0},
                               .budgetMilliseconds = FormatCheckBudget(format)});
    const bool usable =
        report.end == TransactionEnd::Answered && report.mappedSource != MappedSource::None;
    if (usable || report.end == TransactionEnd::ErrorResponse) {
      answering.push_back(format);
    }
  }
  return answering;
}

// "server 127.0.0.1:3600 answers the modern and classic formats, not the extended one"
std::string AnsweringFormatsText(const IpEndpoint& server,
                                 const std::vector<MessageFormat>& answering, MessageFormat tried) {
  std::string names;
  for (std::size_t i = 0; i < answering.size(); ++i) {
    // Joins the names as a sentence does: two give "modern and classic", three would give "a, b
    // and c". answering must not be empty, or the sentence would name no format; the callers test
    // for that first.
    if (i > 0) names += i + 1 == answering.size() ? " and " : ", ";
    names += FormatName(answering[i]);
  }
  return "server " + FormatEndpoint(server) + " answers the " + names +
         (answering.size() == 1 ? " format" : " formats") + ", not the " + FormatName(tried) +
         " one";
}

// Starts from an explicit array so that an empty list is written as [], where a
// default-constructed value would be written as null.
nlohmann::ordered_json FormatsJson(const std::vector<MessageFormat>& formats) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MessageFormat format : formats) list.push_back(FormatName(format));
  return list;
}

// Runs in stages, each of which can end the command: options, server lookup, one reachability
// check, the other formats if that check met silence, then the full probe. A NAT type found is
// ExitDone whatever it is; ExitUnreachable is for a server or local sockets that gave the probe
// nothing to judge.
int RunNat(const CliEnvironment& environment, const NatOptions& options) {
  MessageFormat format = MessageFormat::Classic;
  if (const int code =
          ReadFormat(environment, options.common, false, MessageFormat::Classic, format);
      code != ExitDone) {
    return code;
  }
  // Checked after ReadFormat so that the message can name the format really chosen.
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
  // The probe takes its own address type. The IPv4-only lookup above guarantees a family that
  // type's wire formats can carry.
  ToEndpointAddress(server, probeServer);

  // The probe itself cannot tell a closed port or a missing route from a
  // server that stays silent: its sockets do not hear the platform's error
  // reports. So the command asks first, from a socket of its own that does,
  // and keeps that socket through the probe to read a report that comes late.
  SocketHandle check = NoSocket;
  const BindingTransactionReport reachability =
      RunBindingTransaction({.format = format,
                             .server = server,
                             .local = IpEndpoint{MakeIpv4Address(0), 0},
                             .budgetMilliseconds = ReachabilityCheckMilliseconds},
                            &check);
  // Closes the kept socket, so a caller must return its result at once and not touch check again.
  // With --json the document goes to stdout before the error line goes to stderr, so a script
  // still has something to parse.
  const auto unreachable = [&](const BindingTransactionReport& failed) {
    CloseSocket(check);
    if (options.common.json) {
      environment.out << NatUnreachableJson(format, server, failed.failure).dump(2) << "\n";
      environment.out.flush();
    }
    ReportUnreachable(environment, server, failed);
    return ExitUnreachable;
  };
  // The other ends go on. An error response, for one, shows that the server is there, and the
  // probe can then judge for itself.
  if (reachability.end == TransactionEnd::Unreachable ||
      reachability.end == TransactionEnd::NotSent) {
    return unreachable(reachability);
  }
  // A server that answers another format looks silent to the probe, which
  // would call that UDP blocked after its 3 s. When another format is answered
  // at once, the chosen one gets a second, longer chance first: a slow server
  // of the right format must not be taken for one of another.
  if (reachability.end == TransactionEnd::NoAnswer) {
    // The default IpAddress has family None, which FindAnsweringFormats turns into the wildcard of
    // the server's family.
    std::vector<MessageFormat> answering = FindAnsweringFormats(server, format, IpAddress{});
    if (!answering.empty()) {
      // No socket is asked for here: check still holds the one from the first transaction, which
      // is the one read for a late report after the probe.
      const BindingTransactionReport again =
          RunBindingTransaction({.format = format,
                                 .server = server,
                                 .local = IpEndpoint{MakeIpv4Address(0), 0},
                                 .budgetMilliseconds = FormatConfirmMilliseconds});
      if (again.end == TransactionEnd::Unreachable || again.end == TransactionEnd::NotSent)
        return unreachable(again);
      // Whatever came back in the chosen format, an error response included, proves that the
      // server speaks it. Clearing the list skips the wrong-format exit and lets the probe run.
      if (again.end != TransactionEnd::NoAnswer) answering.clear();
    }
    if (!answering.empty()) {
      // From here the command ends without running the probe, so the socket kept for it has to be
      // released on this path too.
      CloseSocket(check);
      if (options.common.json) {
        // The server counts as reachable but not as answering, and natType is null rather than a
        // blocked type, since no classification took place.
        nlohmann::ordered_json json = {{"command", "nat"},
                                       {"format", FormatName(format)},
                                       {"family", FamilyKey(server.address.family)},
                                       {"server", EndpointJson(server)},
                                       {"reachable", true},
                                       {"unreachable", nullptr},
                                       {"answered", false},
                                       {"otherFormatsAnswered", FormatsJson(answering)},
                                       {"natType", nullptr},
                                       {"publicEndpoint", nullptr}};
        environment.out << json.dump(2) << "\n";
        environment.out.flush();
      }
      // Looks for a format this subcommand can be rerun with. After classic met silence, answers
      // in modern and extended suggest -f extended; an answer in modern alone points to the other
      // subcommands, because nat would refuse -f modern.
      const auto usable = std::find_if(answering.begin(), answering.end(),
                                       [](MessageFormat f) { return f != MessageFormat::Modern; });
      PrintError(environment,
                 AnsweringFormatsText(server, answering, format) +
                     (usable != answering.end()
                          ? std::string("; use -f ") + FormatName(*usable)
                          : std::string("; the NAT probe needs the classic or extended format "
                                        "(natprobe mapped and natprobe behavior speak the "
                                        "modern one)")));
      return ExitUnreachable;
    }
  }

  ProbeReport report{};
  {
    // The inner block ends the progress line's life before the report or an error is written, so
    // the two do not mix on a terminal.
    ProgressLine progress(environment.err, environment.stderrIsTerminal && !options.common.quiet);
    // The wire format is a template parameter of the probe, so the choice made at run time has to
    // become one of two instantiations here.
    report = format == MessageFormat::Extended
                 ? RunNatProbe<ExtendedWire>(probeServer, progress.Observer())
                 : RunNatProbe<ClassicWire>(probeServer, progress.Observer());
  }
  // Looks for a late error report only when neither the first check nor the probe's first test was
  // answered. One answer already proves the server reachable, and a report read afterwards must
  // not overturn that result.
  if (!report.tests[ProbeTest1].answered && reachability.end != TransactionEnd::Answered) {
    // A copy, because reachability is const and TakeLateUnreachable writes the failure it finds
    // into the record that unreachable then prints.
    BindingTransactionReport late = reachability;
    if (TakeLateUnreachable(check, server, late.failure)) {
      late.end = TransactionEnd::Unreachable;
      return unreachable(late);
    }
  }
  CloseSocket(check);
  const WireChoice wire = WireOf(format);
  // The report is written before the two failure checks below, so output appears on stdout even
  // when the exit code is ExitUnreachable.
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
  // With no request sent, silence says nothing about the path. Without this check, a host that
  // cannot send would exit as if UDP blocked had been properly established.
  if (report.tests[ProbeTest1].requestsSent == 0) {
    PrintError(environment, "no request could be sent to " + FormatEndpoint(probeServer));
    return ExitUnreachable;
  }
  return ExitDone;
}

// Settles format, local endpoint and address family before the lookup, so that contradictions end
// with ExitUsage and no network traffic. Then it runs the library's query, writes the library's
// report with the command's additions, and turns the way the query ended into an exit code and at
// most one error line.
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
  // The classic and extended formats have room for IPv4 alone, so this flag overrides the family
  // choices below.
  const bool ipv4Only = format != MessageFormat::Modern;
  if (ipv4Only && options.common.ipv6) {
    PrintError(environment, "-6: " + IpOnlyReason(format) + " (IPv6 needs --format modern)");
    return ExitUsage;
  }
  struct {
    IpEndpoint server;
    bool localGiven;
    IpEndpoint requestedLocal;
  } run{{}, !options.local.empty(), {}};
  if (run.localGiven) {
    const ArgumentResult result = ParseLocalArgument(options.local, run.requestedLocal);
    if (result.status != ArgumentStatus::Ok) {
      PrintError(environment, result.message);
      return ExitUsage;
    }
    const IpFamily localFamily = run.requestedLocal.address.family;
    // Caught here rather than at the lookup, where the complaint would be about the server and not
    // about the local address that is at fault.
    if (ipv4Only && localFamily == IpFamily::V6) {
      PrintError(environment, "local address '" + options.local + "' is an IPv6 address, but " +
                                  IpOnlyReason(format) + " (IPv6 needs --format modern)");
      return ExitUsage;
    }
    // A contradiction such as -4 with --local [::1]:0 has no server that would satisfy both, so it
    // ends before a name is looked up.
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
  // why is the second half of the message for a server literal of the wrong family. It stays empty
  // for LookupFamily::Both, which excludes neither family.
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
  // The wildcard must have the server's family, which for a name without -4, -6 or --local is
  // known only after the lookup.
  if (!run.localGiven) local.address.family = run.server.address.family;  // the wildcard
  // Port 0 asks for a random port in 16384..32767, as the exports' query draws
  // it. A drawn port that another socket holds is drawn again: only a port the
  // user named is worth the error.
  // The end of the budget is kept for asking in the other formats, should the
  // chosen one go unanswered.
  const std::uint32_t formatCheck = FormatCheckTotal(format, run.server.address.family);
  // The init call has to come before the fields are set, because it fills the struct with the
  // defaults for this kind of job.
  natprobe_config config{};
  natprobe_config_init(&config, NATPROBE_JOB_MAPPED);
  config.server = PublicEndpoint(run.server);
  config.format = format == MessageFormat::Modern     ? NATPROBE_FORMAT_MODERN
                  : format == MessageFormat::Extended ? NATPROBE_FORMAT_EXTENDED
                                                      : NATPROBE_FORMAT_CLASSIC;
  // Query and format checks together stay within MappedBudgetMilliseconds, the figure the
  // no-answer error names. The checks' total must stay below that budget, since the difference is
  // taken in unsigned numbers.
  config.budget_ms = MappedBudgetMilliseconds - formatCheck;
  natprobe_mapped_result result{};
  natprobe_mapped_result_init(&result);
  // Remembered before the loop, which overwrites port 0 with a drawn port; testing local.port
  // later would take a drawn port for one the user named.
  const bool drawn = local.port == 0;
  int status = NATPROBE_OK;
  for (int draw = 0; draw < LocalPortDraws; ++draw) {
    if (drawn) local.port = DrawRandomPort();
    config.local = PublicEndpoint(local);
    status = natprobe_mapped_query(&config, nullptr, &result);
    // A named port gets a single try. A drawn one is tried again only after a bind failure, so
    // silence or an error response from the server does not send the query again from another
    // port.
    if (!drawn || result.end != NATPROBE_END_BIND_FAILED) break;
  }
  // These statuses mean that the library refused the call, so there is no report to print. Other
  // statuses go on, and result.end says what happened.
  if (status == NATPROBE_E_INVALID_ARGUMENT || status == NATPROBE_E_STRUCT_SIZE ||
      status == NATPROBE_E_UNSUPPORTED) {
    PrintError(environment,
               std::string("the query could not run: ") + natprobe_status_text(status));
    return ExitUnreachable;
  }
  std::vector<MessageFormat> answering;
  if (result.end == NATPROBE_END_NO_ANSWER)
    answering = FindAnsweringFormats(run.server, format, local.address);

  if (options.common.json) {
    // The library's document, with what only the command knows: whether the
    // local endpoint was the user's, and the formats it asked in besides.
    nlohmann::ordered_json json =
        nlohmann::ordered_json::parse(LibraryReport(natprobe_mapped_json, result));
    // ordered_json keeps the library's key order through parse and dump. null tells a reader that
    // the endpoint in the report was chosen by the command.
    json["requestedLocal"] = run.localGiven ? EndpointJson(run.requestedLocal) : nullptr;
    json["otherFormatsAnswered"] = FormatsJson(answering);
    environment.out << json.dump(2) << "\n";
  } else {
    environment.out << LibraryReport(natprobe_mapped_text, result);
  }
  // Flushed before an error line goes to stderr, so that on a shared terminal the report comes
  // first.
  environment.out.flush();
  const std::string server = FormatEndpoint(run.server);
  // An answer can name an address of the other family, which does not count as the result but is
  // worth showing in the error for a completed query.
  const IpEndpoint otherFamily = EngineEndpoint(result.other_family_mapped);
  switch (result.end) {
    case NATPROBE_END_COMPLETED:
      // Completed means that an answer arrived, not that it was useful: success also needs a
      // mapped address with a port other than 0.
      if (result.mapped_from != NATPROBE_MAPPED_FROM_NONE && result.mapped.port != 0)
        return ExitDone;
      PrintError(environment,
                 "the answer from " + server + " carried no usable " +
                     (format == MessageFormat::Modern ? "XOR-MAPPED-ADDRESS or MAPPED-ADDRESS"
                                                      : "MAPPED-ADDRESS") +
                     (otherFamily.address.family != IpFamily::None
                          ? " (it named " + FormatEndpoint(otherFamily) +
                                ", an address of the other family)"
                          : std::string()));
      return ExitUnreachable;
    case NATPROBE_END_ERROR_RESPONSE: {
      // The reason phrase is text the server chose, so it goes through QuoteServerText before it
      // is printed. An empty one leaves out the brackets as well.
      const std::string_view reason = ResultText(result.error_reason, result.error_reason_length);
      PrintError(environment,
                 "server " + server + " answered with an error response: error " +
                     std::to_string(result.error_code) +
                     (!reason.empty() ? " (" + QuoteServerText(reason) + ")" : std::string()));
      return ExitUnreachable;
    }
    case NATPROBE_END_UNUSABLE_ANSWER:
      PrintError(environment,
                 "the answer from " + server +
                     " carried comprehension-required attributes this client does not know, "
                     "so it was discarded");
      return ExitUnreachable;
    // The two ends share the exit code and differ in the wording, which the notSent argument
    // selects.
    case NATPROBE_END_UNREACHABLE:
    case NATPROBE_END_NOT_SENT:
      ReportUnreachable(environment, run.server, result.end == NATPROBE_END_NOT_SENT,
                        DescribeFailure(result.failure));
      return ExitUnreachable;
    case NATPROBE_END_NO_ANSWER:
      // Suggests the first format in OtherFormats order. After modern met silence, answers in
      // classic and extended suggest -f classic. Each format is valid for mapped, so no further
      // choice is needed as in RunNat.
      if (!answering.empty()) {
        PrintError(environment, AnsweringFormatsText(run.server, answering, format) + "; use -f " +
                                    FormatName(answering.front()));
        return ExitUnreachable;
      }
      // Names the whole budget, since the time for the format checks was spent waiting for this
      // server too. A server that sent the requests back unchanged gets its own explanation,
      // because something did arrive.
      PrintError(environment, "no answer from " + server + " within " +
                                  std::to_string(MappedBudgetMilliseconds / 1000) + " seconds" +
                                  (result.echoed_requests > 0 ? ": it echoed our request (an echo "
                                                                "service, not a binding server)"
                                                              : ""));
      return ExitUnreachable;
    // local holds the port of the last attempt, so after LocalPortDraws failed draws the message
    // names the last one drawn.
    case NATPROBE_END_BIND_FAILED:
      PrintError(environment, "cannot bind the local endpoint " + FormatEndpoint(local));
      return ExitUnreachable;
    default:  // a local failure, or a cancel (the command never cancels)
      break;
  }
  // The cases that return have their own message; this line serves the ends that fall to default.
  PrintError(environment, "the query could not wait on its socket or draw a transaction ID");
  return ExitUnreachable;
}

// Both spellings of the subcommand bind their options to one object of this type, so it does not
// matter to RunBehavior which of them was used.
struct BehaviorCommandOptions {
  std::string server;
  std::string local;
  std::string timeout;   // empty: the default budget
  std::string lifetime;  // the text of --lifetime=MAX; empty with --lifetime alone
  // Not filled by CLI11 but by RunCommandLine after parsing: lifetime is empty both when the
  // option is absent and when it stands alone, so the text cannot tell the two apart.
  bool lifetimeGiven = false;
  bool ipv4 = false;
  bool ipv6 = false;
  bool json = false;
  bool quiet = false;
  bool noHairpin = false;
};

// The bounds of --timeout and --lifetime, in seconds.
constexpr long MaxLifetimeSeconds = 3600;
// Used for --lifetime without a value. The help and the error text spell out 60 and 3600
// themselves, so they have to be changed together with these two constants.
constexpr long DefaultLifetimeSeconds = 60;

// Reads --lifetime[=MAX] (whole seconds) into milliseconds, 0 when not given.
int ReadLifetime(const CliEnvironment& environment, const BehaviorCommandOptions& options,
                 std::uint32_t& milliseconds) {
  milliseconds = 0;
  if (!options.lifetimeGiven) return ExitDone;
  long seconds = DefaultLifetimeSeconds;
  if (!options.lifetime.empty()) {
    // Four digits at most keep strtol far from overflow, and the digits-only test shuts out signs
    // and spaces that strtol would accept. "120" gives 120; "9999" passes here but fails the range
    // check; "-5" becomes 0 and fails there too.
    const bool digits = options.lifetime.size() <= 4 &&
                        options.lifetime.find_first_not_of("0123456789") == std::string::npos;
    seconds = digits ? std::strtol(options.lifetime.c_str(), nullptr, 10) : 0;
    if (seconds < 1 || seconds > MaxLifetimeSeconds) {
      PrintError(environment, "--lifetime '" + options.lifetime +
                                  "' is not a whole number of seconds from 1 to 3600 (such as "
                                  "--lifetime=120; --lifetime alone tries up to 60)");
      return ExitUsage;
    }
  }
  // The largest value, 3600 seconds, is 3,600,000 ms and fits easily in 32 bits.
  milliseconds = static_cast<std::uint32_t>(seconds) * 1000u;
  return ExitDone;
}

// The server of behavior, of the family -4/-6 asks for.
int ReadBehaviorServer(const CliEnvironment& environment, const BehaviorCommandOptions& options,
                       IpEndpoint& server) {
  return ReadServerOfFamily(environment, options.server, options.ipv4, options.ipv6, server);
}

// behavior's JSON when the server answers only formats other than the modern
// one: the library's short document of a run that stopped (its keys and
// order), with the formats the command found.
nlohmann::ordered_json WrongFormatJson(const IpEndpoint& server, const IpEndpoint* requested,
                                       const std::vector<MessageFormat>& answering) {
  // bound and reachable can be fixed at true because the caller gets here only after a run that
  // had its sockets and an answer in another format. A null requested means that the user gave no
  // --local.
  return {{"command", "behavior"},
          {"format", FormatName(MessageFormat::Modern)},
          {"family", FamilyKey(server.address.family)},
          {"server", EndpointJson(server)},
          {"requestedLocal", requested != nullptr ? EndpointJson(*requested) : nullptr},
          {"bound", true},
          {"reachable", true},
          {"unreachable", nullptr},
          {"answered", false},
          {"otherFormatsAnswered", FormatsJson(answering)},
          {"publicEndpoint", nullptr},
          {"findings", nullptr}};
}

// Reads the options into run, copies them into the library's config and starts the discovery. The
// result then passes through a fixed order of checks: refused call, early end, wrong format, and
// last the full report. A NAT behaviour found is ExitDone, whatever it is.
int RunBehavior(const CliEnvironment& environment, const BehaviorCommandOptions& options) {
  if (options.ipv4 && options.ipv6) {
    PrintError(environment, "-4 and -6 exclude each other");
    return ExitUsage;
  }
  BehaviorOptions run;
  if (const int code = ReadTimeout(environment, options.timeout, run.budgetMilliseconds);
      code != ExitDone)
    return code;
  if (const int code = ReadLifetime(environment, options, run.lifetimeMaxMilliseconds);
      code != ExitDone)
    return code;
  IpEndpoint server{};
  // Comes before --local, whose family is compared with the resolved server's.
  if (const int code = ReadBehaviorServer(environment, options, server); code != ExitDone)
    return code;
  if (!options.local.empty()) {
    ServerText local{};
    // Requires an address literal, so a host name is refused and not looked up for the local side.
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
    // Port 0 when the text had none leaves the choice of port to the system, unlike mapped, which
    // draws one itself.
    run.local = IpEndpoint{local.address, local.hasPort ? local.port : std::uint16_t{0}};
  }
  natprobe_config config{};
  natprobe_config_init(&config, NATPROBE_JOB_BEHAVIOR);
  config.server = PublicEndpoint(server);
  config.budget_ms = run.budgetMilliseconds;
  config.lifetime_max_ms = run.lifetimeMaxMilliseconds;
  config.skip_hairpin = options.noHairpin ? 1u : 0u;
  // Without --local the field keeps what natprobe_config_init put there, so run.local is not
  // copied unset.
  if (!options.local.empty()) config.local = PublicEndpoint(run.local);
  natprobe_behavior_result result{};
  natprobe_behavior_result_init(&result);
  int status = NATPROBE_OK;
  {
    // config points at this object, so the discovery has to run inside the block. After it the
    // pointer is stale, and config must not be used for another run. Ending the block also
    // finishes with the progress line before the report is written.
    BehaviorProgress progress(environment.err, environment.stderrIsTerminal && !options.quiet);
    config.progress = progress.Callback();
    config.progress_context = &progress;
    status = natprobe_behavior_discover(&config, nullptr, &result);
  }
  if (status == NATPROBE_E_INVALID_ARGUMENT || status == NATPROBE_E_STRUCT_SIZE ||
      status == NATPROBE_E_UNSUPPORTED) {
    PrintError(environment,
               std::string("the discovery could not run: ") + natprobe_status_text(status));
    return ExitUnreachable;
  }
  // Points into run, which lives as long as this function; null stands for no --local and becomes
  // null in the JSON.
  const IpEndpoint* requested = options.local.empty() ? nullptr : &run.local;
  // These end the run before it found anything: one error line, no report;
  // the JSON is the library's short document, with the local endpoint as the
  // user gave it.
  if (result.end == NATPROBE_END_BIND_FAILED || result.end == NATPROBE_END_UNREACHABLE) {
    if (options.json) {
      nlohmann::ordered_json json =
          nlohmann::ordered_json::parse(LibraryReport(natprobe_behavior_json, result));
      json["requestedLocal"] = requested != nullptr ? EndpointJson(*requested) : nullptr;
      environment.out << json.dump(2) << "\n";
    }
    environment.out.flush();
    // Without --local there is no endpoint to name, so the message speaks of the server's family
    // instead.
    if (result.end == NATPROBE_END_BIND_FAILED) {
      PrintError(environment, "cannot bind the local endpoint " +
                                  (options.local.empty() ? std::string("of the server's family")
                                                         : FormatEndpoint(run.local)));
    } else {
      ReportUnreachable(environment, server, false, DescribeFailure(result.failure));
    }
    return ExitUnreachable;
  }
  // A local failure does not return here: the report is still written further down, and this flag
  // keeps the format check from blaming the server for it.
  const bool localFailed = result.end == NATPROBE_END_LOCAL_FAILURE;
  // Silence in the modern format from a server that answers another one is a
  // wrong server, not blocked UDP. The check keeps to what is left of the budget.
  if (result.udp_answered == 0 && !localFailed &&
      result.tests[NATPROBE_TEST_MAPPING_1].state == NATPROBE_TEST_SILENT &&
      result.elapsed_ms + FormatCheckTotal(MessageFormat::Modern, server.address.family) <=
          run.budgetMilliseconds) {
    // Without --local, run.local has no address set, which selects the wildcard. Over IPv6 no
    // other format fits, so the total in the condition is 0, nothing is sent and the normal report
    // follows.
    const std::vector<MessageFormat> answering =
        FindAnsweringFormats(server, MessageFormat::Modern, run.local.address);
    if (!answering.empty()) {
      if (options.json)
        environment.out << WrongFormatJson(server, requested, answering).dump(2) << "\n";
      environment.out.flush();
      // front() is classic or extended, as modern was the one tried, so the suggested nat -f
      // command will accept it.
      PrintError(environment, AnsweringFormatsText(server, answering, MessageFormat::Modern) +
                                  "; behaviour discovery needs an RFC 5780 server of the modern "
                                  "format (natprobe nat -f " +
                                  FormatName(answering.front()) + " classifies the NAT with it)");
      return ExitUnreachable;
    }
  }
  // A line end is added for JSON only; the text report is written as the library returns it.
  environment.out << LibraryReport(options.json ? natprobe_behavior_json : natprobe_behavior_text,
                                   result)
                  << (options.json ? "\n" : "");
  environment.out.flush();
  if (localFailed) {
    PrintError(environment, "cannot open or wait on the local sockets");
    return ExitUnreachable;
  }
  // Requests that left and met silence are a finding and end with ExitDone. With none sent there
  // is nothing to conclude, hence the error.
  if (result.tests[NATPROBE_TEST_MAPPING_1].requests_sent == 0) {
    PrintError(environment, "no request could be sent to " + FormatEndpoint(server));
    return ExitUnreachable;
  }
  return ExitDone;
}

// The subcommands a user may name (behaviour is the second spelling of behavior).
constexpr const char* SubcommandNames[] = {"nat",   "mapped",  "behavior", "behaviour",
                                           "check", "predict", "punch",    "demo"};
// Shown to the user, so it leaves out the hidden spelling behaviour. A new subcommand must go into
// SubcommandNames as well as here: RunCommandLine refuses a first word not in that array before
// CLI11 sees it.
constexpr const char* SubcommandList = "nat, mapped, behavior, check, predict, punch or demo";

// CLI11's words for a usage error, in the command's own: the unknown word and
// what would have been right.
std::string PlainUsageMessage(const CLI::App* app, const CLI::Error& error) {
  std::string message = error.what();
  // A missing SERVER is a RequiredError too. The empty subcommand list and the word in the message
  // single out the case where no subcommand was given; the other falls through to CLI11's own
  // text.
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
      app->get_subcommands().empty() && message.find("subcommand") != std::string::npos) {
    return std::string("a subcommand is required: ") + SubcommandList;
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    // "The following argument(s) was/were not expected: c b a", the words in
    // reverse order: the last is the first one given.
    const std::size_t colon = message.find(": ");
    const std::string extras = colon == std::string::npos ? message : message.substr(colon + 2);
    // For "c b a" this takes "a". With a single word rfind returns npos, and npos + 1 wraps to 0,
    // so the whole text is taken.
    const std::string first = extras.substr(extras.rfind(' ') + 1);
    if (!first.empty() && first[0] == '-') return "unknown option '" + first + "'";
    // demo has no SERVER argument, so the hint would mislead there. The empty test has to come
    // before back().
    const bool takesServer =
        !app->get_subcommands().empty() && app->get_subcommands().back()->get_name() != "demo";
    return "unexpected argument '" + first + "'" + (takesServer ? " (one SERVER only)" : "");
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // "--format: 1 required FORMAT missing", "--local: At Most 1 required but received 2"
    const std::string option = message.substr(0, message.find_first_of(": "));
    // These tests depend on CLI11's wording. A mismatch that matches neither phrase is taken as a
    // value given to a flag.
    if (message.find(" missing") != std::string::npos) return option + " needs a value";
    if (message.find("At Most") != std::string::npos) return option + " is given more than once";
    return option + " takes no value";
  }
  // Other errors keep CLI11's text, line breaks included; OneLineFailure turns those into spaces.
  return message;
}

// CLI11 reports a usage error over several lines; one line is easier to read
// in a script's log, with the pointer to the help.
std::string OneLineFailure(const CLI::App* app, const CLI::Error& error) {
  std::string message = PlainUsageMessage(app, error);
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  // Builds the path to the most specific help: an error inside nat ends with "(see natprobe nat
  // --help)", one before a subcommand was recognised with "(see natprobe --help)".
  std::string command = app->get_name();
  for (const CLI::App* sub : app->get_subcommands()) command += " " + sub->get_name();
  return "natprobe: " + message + " (see " + command + " --help)\n";
}

}  // namespace

// Declares the subcommands, checks the first word itself, lets CLI11 parse, then runs the one
// subcommand that was parsed. The options structs are locals here because CLI11 writes into them
// during parse and the Run functions read them afterwards.
int RunCommandLine(int argc, const char* const* argv, const CliEnvironment& environment) {
  CLI::App app{
      "natprobe: learn how this host can be reached over UDP, using a STUN server (RFC 8489 or "
      "RFC 3489).",
      "natprobe"};
  app.set_version_flag("--version", std::string("natprobe ") + ProgramVersion);
  // Exactly one subcommand has to be given; the dispatch at the end relies on it.
  app.require_subcommand(1);
  // Called by app.exit for errors, so a usage error is printed as the single line built by
  // OneLineFailure.
  app.failure_message(OneLineFailure);
  app.footer(
      "Examples:\n"
      "  natprobe demo                       everything against a built-in reflector on " +
      FormatAddress(LoopbackPrimaryAddress) + "/" + FormatAddress(LoopbackAlternateAddress) +
      "\n"
      "  natprobe nat stun.example.net       classify the NAT on the path\n"
      "  natprobe check stun.example.net     can peers reach this host, and why\n"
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
      ->type_name("")
      ->required();
  AddCommonOptions(*natCommand, nat.common, false);
  natCommand->footer(
      std::string("Sends five kinds of binding test from two local sockets for a few seconds and\n"
                  "shows the NAT type, the public endpoint and one line per test. On a terminal a\n"
                  "progress line is drawn on stderr. A server the platform reports unreachable\n"
                  "(port or host unreachable, no route) ends the command with exit code 1 and no\n"
                  "NAT type; UDP blocked means that requests left and nothing came back.\n\n"
                  "Examples:\n"
                  "  natprobe nat 127.0.0.1                   classic format, port ") +
      ClassicPortText + "\n  natprobe nat 127.0.0.1:" + ExtendedPortText +
      " -f extended  extended format\n"
      "  natprobe nat stun.example.net --json     machine-readable result\n\n" +
      ExitCodeHelp);

  MappedOptions mapped;
  CLI::App* mappedCommand =
      app.add_subcommand("mapped", "Ask SERVER which public endpoint it sees for a local endpoint");
  mappedCommand
      ->add_option("SERVER", mapped.server,
                   "Host name, IPv4 address a.b.c.d with an optional :PORT, or IPv6 address "
                   "(bare, or [ADDR]:PORT)")
      ->type_name("")
      ->required();
  mappedCommand
      ->add_option("-l,--local", mapped.local,
                   "Local ADDR[:PORT] or [IPv6]:PORT to send from (default: all addresses of the "
                   "server's family, a random port in 16384-32767)")
      ->type_name("ADDR[:PORT]");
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
      ExtendedPortText +
      " --format extended --local 127.0.0.1:25000\n"
      "                                               extended format, from 127.0.0.1 port "
      "25000\n\n" +
      ExitCodeHelp);

  // behavior, and behaviour as a second spelling: its own (hidden) subcommand
  // rather than a CLI11 alias, so that the help lists one name per line for the
  // completion and the manual page.
  BehaviorCommandOptions behavior;
  // Called once per spelling. Both subcommands write to the same behavior object, which works
  // because just one subcommand can be parsed in a run.
  const auto addBehavior = [&](const char* name, const std::string& description) {
    CLI::App* command = app.add_subcommand(name, description);
    command
        ->add_option("SERVER", behavior.server,
                     "Host name, IPv4 address or [IPv6] address, with an optional :PORT "
                     "(default " +
                         ClassicPortText + ")")
        ->type_name("")
        ->required();
    command
        ->add_option("-l,--local", behavior.local,
                     "Local ADDR[:PORT] to send from (default: all addresses of the "
                     "server's family, a system-chosen port)")
        ->type_name("ADDR[:PORT]");
    command
        ->add_option("-t,--timeout", behavior.timeout,
                     "Time budget for the whole run, 0.1 to 60 seconds (default " +
                         std::to_string(BehaviorBudgetMilliseconds / 1000) + ")")
        ->type_name("SECONDS");
    command->add_flag("-4", behavior.ipv4, "IPv4 only");
    command->add_flag("-6", behavior.ipv6, "IPv6 only");
    // Zero or one value: given alone, the option leaves the text empty, and ReadLifetime then uses
    // its default.
    command
        ->add_option("--lifetime", behavior.lifetime,
                     "Also measure how long an idle binding lives, trying idle times up to MAX\n"
                     "seconds, 1 to 3600 (--lifetime=MAX, or --lifetime alone for 60); the run\n"
                     "then lasts about MAX seconds")
        ->option_text("[=MAX]")
        ->expected(0, 1);
    command->add_flag("--no-hairpin", behavior.noHairpin,
                      "Send nothing to this host's own public endpoint (some firewalls take\n"
                      "that for an attack): hairpinning is then not tested");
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
        "  natprobe behavior 127.0.0.1              a reflector on loopback (two addresses)\n"
        "  natprobe behavior [::1]:3478 -6 --json   over IPv6, machine-readable\n\n" +
        std::string(ExitCodeHelp));
    // Returned so that the dispatch can ask which spelling was parsed.
    return command;
  };
  CLI::App* behaviorCommand =
      addBehavior("behavior", "Discover the NAT's RFC 4787 behaviour towards SERVER (RFC 5780)");
  CLI::App* behaviourCommand = addBehavior("behaviour", "");
  behaviourCommand->group("");  // hidden: one name in the help

  // Like the structs above, check, predict and punch are handed by reference to the functions that
  // add their options, so they must live until their Run call.
  CheckCommandOptions check;
  CLI::App* checkCommand = AddCheckCommand(app, check);
  PredictOptions predict;
  CLI::App* predictCommand = AddPredictCommand(app, predict);
  PunchOptions punch;
  CLI::App* punchCommand = AddPunchCommand(app, punch);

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
                      "  natprobe demo    every operation, both formats, on loopback\n\n" +
                      ExitCodeHelp);

  // A word where the subcommand belongs that names none: CLI11 would only say
  // that a subcommand is required.
  if (argc > 1 && argv[1][0] != '-' &&
      std::none_of(std::begin(SubcommandNames), std::end(SubcommandNames),
                   [&](const char* name) { return std::string(argv[1]) == name; })) {
    // An empty first argument ends here too, since it neither starts with a dash nor matches a
    // name.
    PrintError(environment, std::string("'") + argv[1] + "' is not a subcommand: use " +
                                SubcommandList + " (see natprobe --help)");
    return ExitUsage;
  }
  // An option before any subcommand other than the program's own: CLI11 would
  // again ask for a subcommand rather than name the option.
  const std::string first = argc > 1 ? argv[1] : "";
  // Looks at the first argument only; an unknown option after the subcommand is left to CLI11.
  // With no arguments first is empty, the test is skipped, and the parse reports that a subcommand
  // is required.
  if (!first.empty() && first[0] == '-' && first != "-h" && first != "--help" &&
      first != "--version") {
    PrintError(environment, "unknown option '" + first + "': the options follow the subcommand (" +
                                SubcommandList + "; see natprobe --help)");
    return ExitUsage;
  }
  try {
    // Throws for --help and --version as well, since CLI11 treats these as a successful early end;
    // the handler below prints what they ask for.
    app.parse(argc, argv);
  } catch (const CLI::Error& error) {
    const int code = app.exit(error, environment.out, environment.err);
    // CLI11 has a code of its own for each kind of error. They are folded into ExitUsage, so that
    // the exit codes stay those the help promises, while 0 from help or version becomes ExitDone.
    return code == 0 ? ExitDone : ExitUsage;
  }

  if (natCommand->parsed()) return RunNat(environment, nat);
  if (mappedCommand->parsed()) return RunMapped(environment, mapped);
  if (behaviorCommand->parsed() || behaviourCommand->parsed()) {
    // The shared struct does not show which spelling was used, but each subcommand has its own
    // --lifetime option, and only the one on the parsed subcommand has counted its uses.
    const CLI::App* used = behaviorCommand->parsed() ? behaviorCommand : behaviourCommand;
    behavior.lifetimeGiven = used->get_option("--lifetime")->count() > 0;
    return RunBehavior(environment, behavior);
  }
  if (checkCommand->parsed()) return RunCheck(environment, check);
  if (predictCommand->parsed()) return RunPredict(environment, predict);
  if (punchCommand->parsed()) return RunPunch(environment, punch);
  // No test is needed here: one subcommand was required, and demo is the one left.
  return RunDemo(environment, demo);
}

}  // namespace natprobe::cli
