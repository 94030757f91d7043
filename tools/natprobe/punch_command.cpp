#include "punch_command.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "check/stop_flag.h"
#include "client/punch_candidates.h"
#include "client/punch_machine.h"
#include "endpoint_args.h"
#include "interrupt.h"
#include "message/candidate_list.h"
#include "message/rendezvous_codec.h"
#include "natprobe_discovery.h"
#include "net/ip_endpoint.h"
#include "net/ip_text.h"
#include "net/local_network.h"
#include "net/resolver.h"
#include "net/socket_layer.h"
#include "net/unique_socket.h"
#include "punch_gather.h"
#include "server_args.h"

namespace natprobe::cli {
namespace {

constexpr std::uint32_t DefaultWaitMilliseconds = 60000;
constexpr std::uint32_t DefaultPunchMilliseconds = 5000;
// The meeting request is sent again this often until the answer names the
// other host: both learn of each other within one interval of the second's
// arrival, and the reflector's per-source limit is far above five a second.
constexpr std::uint32_t RendezvousIntervalMicroseconds = 200000;
// Answers to the last few requests still count: one that comes a little late
// (a loaded host, a slow path) is as good as the next.
constexpr int RememberedRequests = 4;

constexpr const char* PunchExitCodeHelp =
    "Exit codes:\n"
    "  0    a direct path to the other host was proven\n"
    "  1    the server could not be resolved, gave no answer or refused the meeting, or\n"
    "       the local endpoint could not be bound\n"
    "  2    the command line was wrong (a malformed code among it)\n"
    "  3    no direct path: the other host did not come within --wait, or no pair\n"
    "       answered within --timeout\n"
    "  130  stopped by Ctrl-C\n";

// Seconds from low to high, as "5" or "0.5", in milliseconds.
int ReadSeconds(const CliEnvironment& environment, const char* option, const std::string& text,
                double low, double high, std::uint32_t fallback, std::uint32_t& milliseconds) {
  milliseconds = fallback;
  if (text.empty()) return ExitDone;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  const bool number = end != text.c_str() && *end == '\0' &&
                      text.find_first_not_of("0123456789.") == std::string::npos;
  if (!number || seconds < low || seconds > high) {
    std::ostringstream message;
    message << option << " '" << text << "' is not a time in seconds from " << low << " to "
            << high;
    PrintError(environment, message.str());
    return ExitUsage;
  }
  milliseconds = static_cast<std::uint32_t>(seconds * 1000.0 + 0.5);
  return ExitDone;
}

bool IsLoopback(const IpAddress& address) {
  if (address.family == IpFamily::V4) return address.bytes[0] == 127;
  if (address.family != IpFamily::V6) return false;
  for (int i = 0; i < 15; ++i)
    if (address.bytes[i] != 0) return false;
  return address.bytes[15] == 1;
}

bool IsWildcard(const IpAddress& address) {
  for (const std::uint8_t byte : address.bytes)
    if (byte != 0) return false;
  return true;
}

// The host candidates: the socket's own address when it is bound to one, else
// every address of the family with the socket's port (ListLocalAddresses
// leaves loopback out). Toward a loopback server the other host is on this
// one, and loopback is the only path to offer it.
void ListHostCandidates(CandidateSources& sources, const IpEndpoint& bound,
                        const IpEndpoint& server) {
  sources.hostCount = 0;
  if (!IsWildcard(bound.address)) {
    sources.hosts[sources.hostCount++] = bound;
    return;
  }
  if (IsLoopback(server.address)) {
    sources.hosts[sources.hostCount++] = IpEndpoint{server.address, bound.port};
    return;
  }
  IpAddress addresses[MaxCandidates];
  const int count = ListLocalAddresses(bound.address.family, addresses, MaxCandidates);
  for (int i = 0; i < count; ++i)
    sources.hosts[sources.hostCount++] = IpEndpoint{addresses[i], bound.port};
}

const char* KindName(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Host:
      return "host";
    case CandidateKind::ServerReflexive:
      return "server-reflexive";
    case CandidateKind::PortMapped:
      return "port-mapped";
    case CandidateKind::Predicted:
      return "predicted";
    case CandidateKind::PeerReflexive:
      return "peer-reflexive";
  }
  return "unknown";
}

const char* RoleName(RendezvousRole role) {
  return role == RendezvousRole::Maker ? "maker" : "taker";
}

const char* RefusalText(std::uint16_t code) {
  switch (code) {
    case 400:
      return "the request was malformed";
    case 401:
      return "the request's signature was refused";
    case 403:
      return "the meeting's place is held by another source (is the code in use elsewhere?)";
    case 486:
      return "this address has too many meetings open";
    case 508:
      return "the server's meeting table is full";
    default:
      return "an error answer";
  }
}

nlohmann::json EndpointJson(const IpEndpoint& endpoint) {
  if (endpoint.address.family == IpFamily::None) return nullptr;
  char text[IpAddressTextSize];
  FormatIpAddress(endpoint.address, text);
  return nlohmann::json{{"address", text}, {"port", endpoint.port}};
}

nlohmann::json ListJson(const CandidateList& list) {
  nlohmann::json candidates = nlohmann::json::array();
  for (int i = 0; i < list.count; ++i) {
    nlohmann::json candidate = EndpointJson(list.candidates[i].endpoint);
    candidate["kind"] = KindName(list.candidates[i].kind);
    candidates.push_back(candidate);
  }
  return candidates;
}

std::string ListText(const CandidateList& list) {
  if (list.count == 0) return "none";
  std::string text;
  for (int i = 0; i < list.count; ++i) {
    if (i > 0) text += ", ";
    text += std::string(KindName(list.candidates[i].kind)) + " " +
            FormatEndpoint(list.candidates[i].endpoint);
  }
  return text;
}

// A granted mapping's external endpoint: at the address the gateway named,
// else (a gateway that did not say) at the address the server saw.
IpEndpoint MappedEndpoint(const MappingOutcome& outcome, const IpEndpoint& reflexive) {
  if (!outcome.granted || outcome.grantedExternalPort == 0) return IpEndpoint{};
  const IpAddress address =
      outcome.externalAddress.family == IpFamily::V4 ? outcome.externalAddress : reflexive.address;
  if (address.family != IpFamily::V4) return IpEndpoint{};
  return IpEndpoint{address, outcome.grantedExternalPort};
}

nlohmann::json MappingJson(const PunchPortMapping& mapping, const IpEndpoint& reflexive) {
  nlohmann::json json;
  json["skipped"] = mapping.skipped ? nlohmann::json(mapping.skippedWhy) : nlohmann::json(nullptr);
  nlohmann::json protocols = nlohmann::json::array();
  if (!mapping.skipped) {
    for (const MappingOutcome& outcome : mapping.outcomes) {
      nlohmann::json entry;
      entry["protocol"] = MappingProtocolKey(outcome.protocol);
      entry["answered"] = outcome.answered;
      entry["granted"] = outcome.granted;
      entry["result"] = outcome.resultText;
      entry["external"] = EndpointJson(MappedEndpoint(outcome, reflexive));
      entry["lifetime_s"] = outcome.grantedLifetimeSeconds;
      entry["deleted"] = outcome.deleted;
      protocols.push_back(entry);
    }
  }
  json["gateway"] = mapping.gateway.family == IpFamily::None
                        ? nlohmann::json(nullptr)
                        : nlohmann::json(FormatAddress(mapping.gateway));
  json["protocols"] = protocols;
  json["elapsed_ms"] = mapping.elapsedMilliseconds;
  return json;
}

nlohmann::json AllocationJson(const AllocationMeasurement& m) {
  nlohmann::json json;
  json["kind"] = AllocationKey(m);
  json["step"] = m.result.allocation == PortAllocation::Sequential ? nlohmann::json(m.result.step)
                                                                   : nlohmann::json(nullptr);
  json["other_address"] = EndpointJson(m.otherAddress);
  nlohmann::json observations = nlohmann::json::array();
  for (int i = 0; i < m.probeCount; ++i) {
    nlohmann::json entry;
    entry["destination"] = EndpointJson(m.probes[i].destination);
    entry["name"] = m.probes[i].name;
    entry["mapped"] = m.probes[i].answered ? EndpointJson(m.probes[i].mapped) : nullptr;
    observations.push_back(entry);
  }
  json["observations"] = observations;
  nlohmann::json predicted = nlohmann::json::array();
  for (int i = 0; i < m.result.predictedCount; ++i) predicted.push_back(m.result.predicted[i]);
  json["predicted_ports"] = predicted;
  json["elapsed_ms"] = m.elapsedMilliseconds;
  return json;
}

// "UPnP IGD granted 198.51.100.7:40000", else why none did.
std::string MappingText(const PunchPortMapping& mapping, const IpEndpoint& reflexive) {
  if (mapping.skipped) return "skipped (" + mapping.skippedWhy + ")";
  std::string granted;
  std::string others;
  for (const MappingOutcome& outcome : mapping.outcomes) {
    if (outcome.granted) {
      if (!granted.empty()) granted += ", ";
      const IpEndpoint external = MappedEndpoint(outcome, reflexive);
      granted += std::string(MappingProtocolName(outcome.protocol)) + " granted " +
                 (external.address.family == IpFamily::None
                      ? "port " + std::to_string(outcome.grantedExternalPort)
                      : FormatEndpoint(external));
      continue;
    }
    if (!others.empty()) others += ", ";
    others += std::string(MappingProtocolName(outcome.protocol)) + ": " +
              (outcome.answered ? outcome.resultText : "no answer");
  }
  if (granted.empty()) return "none granted (" + others + ")";
  return others.empty() ? granted : granted + " (" + others + ")";
}

// What the run came to, for the report and the exit code.
enum class PunchOutcome { Proven, NoPeer, NoPair, Interrupted };

struct PunchRun {
  RendezvousRole role;
  IpEndpoint server;
  IpEndpoint bound;
  IpEndpoint mapped;  // None until the server answered
  CandidateList own;
  PunchPortMapping mapping;
  AllocationMeasurement allocation;
  CandidateList peer;
  bool peerCame = false;
  IpEndpoint peerSource;
  std::uint32_t meetingMillis = 0;  // from the start until the other host's list was verified
  int requestsSent = 0;
  int answersAccepted = 0;
  int answersRefused = 0;  // from the server's endpoint: unsigned, forged, or not to our requests
  int peerListsRefused = 0;
  PunchReport punch{};
  bool punchRan = false;
  PunchOutcome outcome = PunchOutcome::NoPeer;
};

const char* OutcomeName(PunchOutcome outcome) {
  switch (outcome) {
    case PunchOutcome::Proven:
      return "direct";
    case PunchOutcome::NoPeer:
      return "no-peer";
    case PunchOutcome::NoPair:
      return "no-pair";
    case PunchOutcome::Interrupted:
      return "interrupted";
  }
  return "unknown";
}

void WriteJson(const CliEnvironment& environment, const PunchRun& run) {
  nlohmann::json report;
  report["command"] = "punch";
  report["server"] = EndpointJson(run.server);
  report["role"] = RoleName(run.role);
  report["local"] = EndpointJson(run.bound);
  report["mapped"] = EndpointJson(run.mapped);
  report["candidates"] = ListJson(run.own);
  report["port_mapping"] = MappingJson(run.mapping, run.mapped);
  report["port_allocation"] =
      run.allocation.ran ? AllocationJson(run.allocation) : nlohmann::json(nullptr);
  report["peer"] = run.peerCame ? nlohmann::json{{"source", EndpointJson(run.peerSource)},
                                                 {"candidates", ListJson(run.peer)}}
                                : nlohmann::json(nullptr);
  report["outcome"] = OutcomeName(run.outcome);
  const PunchReport& p = run.punch;
  if (run.outcome == PunchOutcome::Proven) {
    nlohmann::json local = EndpointJson(p.pair.local);
    local["kind"] = KindName(p.pair.localKind);
    nlohmann::json remote = EndpointJson(p.pair.remote);
    remote["kind"] = KindName(p.pair.remoteKind);
    report["pair"] = {{"local", local},
                      {"remote", remote},
                      {"round_trip_us", p.pair.roundTripMicros},
                      {"first_success_ms", p.firstSuccessMillis}};
  } else {
    report["pair"] = nullptr;
  }
  report["meeting_ms"] = run.meetingMillis;
  report["rendezvous"] = {{"requests_sent", run.requestsSent},
                          {"answers", run.answersAccepted},
                          {"refused", run.answersRefused},
                          {"peer_lists_refused", run.peerListsRefused}};
  if (run.punchRan) {
    report["checks"] = {{"pairs", p.pairs},
                        {"peer_reflexive", p.peerReflexive},
                        {"sent", p.checksSent},
                        {"answered", p.checksAnswered},
                        {"requests_answered", p.requestsAnswered},
                        {"peer_heard", p.peerHeard},
                        {"refused_signature", p.refusedSignature},
                        {"refused_direction", p.refusedDirection},
                        {"refused_replays", p.refusedReplays},
                        {"ignored", p.ignored},
                        {"elapsed_ms", p.elapsedMillis}};
  } else {
    report["checks"] = nullptr;
  }
  environment.out << report.dump(2) << "\n";
}

void WriteText(const CliEnvironment& environment, const PunchRun& run) {
  std::ostringstream text;
  text << "Punch through " << FormatEndpoint(run.server) << ", as the code's " << RoleName(run.role)
       << "\n";
  text << "  this host:  " << ListText(run.own) << "\n";
  text << "  port mapping: " << MappingText(run.mapping, run.mapped) << "\n";
  if (run.allocation.ran) text << "  port allocation: " << AllocationText(run.allocation) << "\n";
  if (!run.peerCame && run.outcome == PunchOutcome::Interrupted) {
    text << "  the other:  had not come when stopped\n";
    text << "  stopped before the other host came\n";
    environment.out << text.str();
    return;
  }
  if (!run.peerCame) {
    text << "  the other:  did not come within --wait\n";
    text << "  no direct path: nobody else came with the code\n";
    environment.out << text.str();
    return;
  }
  text << "  the other:  " << ListText(run.peer) << " (seen by the server from "
       << FormatEndpoint(run.peerSource) << ")\n";
  const PunchReport& p = run.punch;
  if (run.outcome == PunchOutcome::Proven) {
    text << "  direct path: " << FormatEndpoint(p.pair.local) << " (" << KindName(p.pair.localKind)
         << ") <-> " << FormatEndpoint(p.pair.remote) << " (" << KindName(p.pair.remoteKind)
         << "), round trip " << p.pair.roundTripMicros / 1000 << "."
         << p.pair.roundTripMicros % 1000 / 100 << " ms, first success " << p.firstSuccessMillis
         << " ms after the checks began\n";
  } else if (run.outcome == PunchOutcome::NoPair) {
    text << "  no direct path: "
         << (p.end == PunchEnd::NoCandidates ? "no candidate of the other host to check"
                                             : "no pair answered within --timeout")
         << (p.peerHeard ? " (the other host's checks did arrive)" : "") << "\n";
  } else {
    text << "  stopped before a pair answered\n";
  }
  if (run.punchRan)
    text << "  checks: " << p.pairs << " pairs, " << p.checksSent << " sent, " << p.checksAnswered
         << " answered; " << p.requestsAnswered << " of the other host's answered\n";
  environment.out << text.str();
}

bool DrawTransactionId(void* bytes, std::size_t length) { return FillSecureRandom(bytes, length); }

}  // namespace

CLI::App* AddPunchCommand(CLI::App& app, PunchOptions& options) {
  CLI::App* command =
      app.add_subcommand("punch", "Prove a direct UDP path to another host that has the code");
  command->add_option("SERVER", options.server, "A reflector with --rendezvous, HOST[:PORT]")
      ->required();
  command->add_option("-c,--code", options.code,
                      "The code the other host shows (without it: make one, as its maker)");
  command->add_flag("--maker", options.maker,
                    "With --code: take the maker's role of a code made elsewhere");
  command->add_option("-l,--local", options.local,
                      "The socket to punch from, ADDR[:PORT] (default: any, a free port)");
  command->add_option("-w,--wait", options.wait,
                      "Seconds to wait for the other host, 0.1 to 600 (default 60)");
  command->add_option("-t,--timeout", options.timeout,
                      "Seconds for the checks once both are there, 0.1 to 60 (default 5)");
  command->add_flag("--no-port-mapping", options.noPortMapping,
                    "Ask the gateway for no mapping of the socket (PCP, NAT-PMP, UPnP IGD)");
  command->add_flag("-j,--json", options.json, "Write one JSON object instead of text");
  command->footer(
      "Without --code it makes a code and shows it on stderr; run the same command with\n"
      "--code on the other host. Both meet at the reflector from one UDP socket, learn each\n"
      "other's candidates (signed under a key from the code, which the server never\n"
      "learns), then check pairs from that socket until one answers. Before the meeting\n"
      "it asks the gateway for a mapping of the socket (deleted again before it ends)\n"
      "and measures the translator's port allocation to predict its next ports.\n\n"
      "Examples:\n"
      "  natprobe punch stun.example.net                    make a code and wait\n"
      "  natprobe punch stun.example.net --code 7KQ2M-X9D4F  the other host\n\n" +
      std::string(PunchExitCodeHelp));
  return command;
}

int RunPunch(const CliEnvironment& environment, const PunchOptions& options) {
  std::uint32_t waitMillis = 0;
  std::uint32_t budgetMillis = 0;
  if (const int code = ReadSeconds(environment, "--wait", options.wait, 0.1, 600,
                                   DefaultWaitMilliseconds, waitMillis);
      code != ExitDone)
    return code;
  if (const int code = ReadSeconds(environment, "--timeout", options.timeout, 0.1, 60,
                                   DefaultPunchMilliseconds, budgetMillis);
      code != ExitDone)
    return code;
  if (options.maker && options.code.empty()) {
    PrintError(environment, "--maker needs --code (without one the command is the maker)");
    return ExitUsage;
  }
  char canonical[CodeLetters + 1] = {};
  char shown[CodeTextSize] = {};
  const bool made = options.code.empty();
  if (made) {
    if (!MakeRendezvousCode(shown) || !NormalizeRendezvousCode(shown, canonical)) {
      PrintError(environment, "cannot draw a code from the secure random source");
      return ExitUnreachable;
    }
  } else if (!NormalizeRendezvousCode(options.code.c_str(), canonical)) {
    PrintError(environment, "--code '" + options.code +
                                "' is not a code (ten letters and digits, such as 7KQ2M-X9D4F)");
    return ExitUsage;
  }
  auto run = std::make_unique<PunchRun>();
  run->role = made || options.maker ? RendezvousRole::Maker : RendezvousRole::Taker;

  if (const int code = ReadServerOfFamily(environment, options.server, false, false, run->server);
      code != ExitDone)
    return code;
  IpEndpoint local{};
  local.address.family = run->server.address.family;
  if (!options.local.empty()) {
    ServerText text{};
    if (ParseServerText(options.local.c_str(), 0, 65535, text) != ServerTextError::None ||
        !text.literal) {
      PrintError(environment,
                 "--local '" + options.local + "': not an address literal ADDR[:PORT]");
      return ExitUsage;
    }
    if (text.address.family != run->server.address.family) {
      PrintError(environment, "--local '" + options.local + "' is not of the server's family");
      return ExitUsage;
    }
    local = IpEndpoint{text.address, text.hasPort ? text.port : std::uint16_t{0}};
  }
  EnsureSocketLayer();
  const UniqueSocket socket(BindUdpEndpoint(local));
  if (socket.get() == NoSocket || !GetBoundIpEndpoint(socket.get(), run->bound)) {
    PrintError(environment, "cannot bind the local endpoint " + FormatEndpoint(local));
    return ExitUnreachable;
  }
  if (made) {
    environment.err << "Code: " << shown << " — run `natprobe punch " << options.server
                    << " --code " << shown << "` on the other host\n";
    environment.err.flush();
  }

  const RendezvousKeys keys = DeriveRendezvousKeys(canonical);
  const RendezvousRole peerRole =
      run->role == RendezvousRole::Maker ? RendezvousRole::Taker : RendezvousRole::Maker;
  if (!FillSecureRandom(run->own.nonce, sizeof run->own.nonce)) {
    PrintError(environment, "cannot draw a nonce from the secure random source");
    return ExitUnreachable;
  }

  StopFlag stop;
  natprobe_cancel cancel{};
  natprobe_cancel_init(&cancel);
  const InterruptGuard interrupt(stop, cancel);

  // The candidates, all gathered before the first meeting request so that
  // the other host's copy of the list is whole. The mapping first: its
  // requests leave from sockets of their own, toward the gateway only.
  if (options.noPortMapping)
    run->mapping.Skip("--no-port-mapping");
  else
    run->mapping.Map(run->bound, run->server, stop);
  // The measurement last: the checks toward the other host make the next new
  // mapping, and nothing but the meeting (to the server, whose mapping
  // exists) leaves the socket between the two.
  MeasurePortAllocation(socket.get(), run->bound, run->server, stop, run->allocation);
  auto sources = std::make_unique<CandidateSources>();
  ListHostCandidates(*sources, run->bound, run->server);
  if (run->allocation.probes[0].answered) {
    run->mapped = run->allocation.probes[0].mapped;
    sources->serverReflexive = run->mapped;
  }
  for (const MappingOutcome& outcome : run->mapping.outcomes) {
    const IpEndpoint external = MappedEndpoint(outcome, run->mapped);
    if (external.address.family != IpFamily::None && sources->mappedCount < MaxMappedCandidates)
      sources->mapped[sources->mappedCount++] = external;
  }
  sources->allocation = run->allocation.result;
  ChooseCandidates(*sources, run->own);

  // --wait is the wait for the other host, from the first meeting request.
  const std::uint64_t start = SteadyMicrosecondsNow();
  const std::uint64_t waitEnd = start + std::uint64_t{waitMillis} * 1000u;

  // The meeting: the request from the socket that will punch, again every
  // interval, until a signed answer to one of ours names the other host.
  auto request = std::make_unique<RendezvousRequest>();
  std::memcpy(request->id, keys.id, sizeof request->id);
  request->role = run->role;
  std::uint8_t sent[RememberedRequests][12] = {};
  std::uint8_t packet[DatagramBufferSize];
  std::uint8_t buffer[DatagramBufferSize];
  auto answer = std::make_unique<RendezvousAnswer>();
  std::uint64_t nextSend = start;
  bool met = false;
  while (!met && !stop.Raised()) {
    std::uint64_t now = SteadyMicrosecondsNow();
    if (now >= waitEnd) break;
    if (now >= nextSend) {
      // The list again, with the server-reflexive endpoint once it is known.
      const std::size_t listLength = WriteCandidateList(
          run->own, run->role, keys.peerKey, request->candidates, sizeof request->candidates);
      if (listLength == 0 || !DrawTransactionId(request->transactionId, 12)) {
        PrintError(environment, "cannot write the candidate list or draw a transaction ID");
        return ExitUnreachable;
      }
      request->candidatesLength = static_cast<std::uint16_t>(listLength);
      std::memcpy(sent[run->requestsSent % RememberedRequests], request->transactionId, 12);
      const std::size_t length =
          WriteRendezvousRequest(*request, keys.serverKey, packet, sizeof packet);
      if (length != 0 && SendToEndpoint(socket.get(), packet, length, run->server))
        ++run->requestsSent;
      nextSend = now + RendezvousIntervalMicroseconds;
    }
    const std::uint64_t until = nextSend < waitEnd ? nextSend : waitEnd;
    IpEndpoint from{};
    const int received =
        ReceiveWithinSlice(socket.get(), until > now ? until - now : 0, buffer, from);
    if (received <= 0) continue;
    // Only the server, only signed, only an answer to a request of ours. The
    // other host's first checks may come before its list: they are left for
    // its retransmissions to the machine.
    if (from != run->server) continue;
    if (ParseRendezvousAnswer(buffer, static_cast<std::size_t>(received), keys.serverKey,
                              *answer) != RendezvousParse::Accepted) {
      ++run->answersRefused;
      continue;
    }
    bool ours = false;
    for (int i = 0; i < RememberedRequests && i < run->requestsSent; ++i)
      ours = ours || std::memcmp(sent[i], answer->transactionId, 12) == 0;
    if (!ours) {
      ++run->answersRefused;
      continue;
    }
    ++run->answersAccepted;
    if (!answer->success) {
      PrintError(environment, "the server refused the meeting (" +
                                  std::to_string(answer->errorCode) + ": " +
                                  RefusalText(answer->errorCode) + ")");
      return ExitUnreachable;
    }
    if (answer->mapped.address.family != IpFamily::None) {
      run->mapped = answer->mapped;
      AddCandidate(run->own, CandidateKind::ServerReflexive, answer->mapped);
    }
    if (!answer->peerPresent) continue;
    // The other host's list counts only under the peer key and its role.
    if (VerifyCandidateList(answer->peerCandidates, answer->peerCandidatesLength, peerRole,
                            keys.peerKey, run->peer) != CandidateListParse::Accepted) {
      ++run->peerListsRefused;
      continue;
    }
    run->peerCame = true;
    run->peerSource = answer->peerSource;
    met = true;
  }
  run->meetingMillis = static_cast<std::uint32_t>((SteadyMicrosecondsNow() - start) / 1000u);
  if (!met) {
    run->outcome = stop.Raised() ? PunchOutcome::Interrupted : PunchOutcome::NoPeer;
    if (!stop.Raised() && run->answersAccepted == 0) {
      PrintError(environment, "server " + FormatEndpoint(run->server) +
                                  " gave no rendezvous answer (is it a reflector with "
                                  "--rendezvous?)");
      return ExitUnreachable;
    }
  } else {
    // The checks, on the same socket, both hosts at once.
    PunchSetup setup{};
    setup.session.self = run->role;
    std::memcpy(setup.session.selfNonce, run->own.nonce, PunchNonceSize);
    std::memcpy(setup.session.peerNonce, run->peer.nonce, PunchNonceSize);
    std::memcpy(setup.session.peerKey, keys.peerKey, RendezvousKeySize);
    setup.local = run->bound;
    setup.own = run->own;
    setup.peer = run->peer;
    setup.peerSource = run->peerSource;
    setup.budgetMilliseconds = budgetMillis;
    auto machine =
        std::make_unique<PunchMachine>(setup, SteadyMicrosecondsNow(), DrawTransactionId);
    run->punchRan = true;
    for (;;) {
      std::uint64_t now = SteadyMicrosecondsNow();
      if (stop.Raised()) machine->Cancel(now);
      const PunchAction action = machine->Poll(now);
      if (action.kind == PunchActionKind::Done) break;
      if (action.kind == PunchActionKind::Send) {
        SendToEndpoint(socket.get(), action.bytes, action.length, action.destination);
        continue;
      }
      IpEndpoint from{};
      const int received = ReceiveWithinSlice(
          socket.get(), action.until > now ? action.until - now : 0, buffer, from);
      if (received > 0)
        machine->Receive(SteadyMicrosecondsNow(), from, buffer, static_cast<std::size_t>(received));
    }
    run->punch = machine->Report();
    run->outcome = run->punch.end == PunchEnd::Succeeded   ? PunchOutcome::Proven
                   : run->punch.end == PunchEnd::Cancelled ? PunchOutcome::Interrupted
                                                           : PunchOutcome::NoPair;
    if (run->punch.end == PunchEnd::LocalFailure) {
      PrintError(environment, "cannot draw a transaction ID for the checks");
      return ExitUnreachable;
    }
  }

  // Gone before the report, so that it can say so; the guard in PunchRun
  // deletes them too when an error returns early.
  run->mapping.DeleteAll();
  if (options.json)
    WriteJson(environment, *run);
  else
    WriteText(environment, *run);
  environment.out.flush();
  switch (run->outcome) {
    case PunchOutcome::Proven:
      return ExitDone;
    case PunchOutcome::Interrupted:
      PrintError(environment, "stopped (Ctrl-C)");
      return ExitInterrupted;
    default:
      return ExitNoPath;
  }
}

}  // namespace natprobe::cli
