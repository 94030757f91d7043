/*
 * Runs one probing job without doing any I/O: the host polls for an action, sends or waits as
 * told, and feeds back the outcome and the datagrams. The session header and the job's engine
 * share one block of the caller's memory; the header keeps the clock, the unconfirmed send, the
 * current wait and the end code, while the engine decides what comes next. After one of the init
 * functions, poll, sent, receive and cancel drive the session with a clock that may not run
 * backwards. Finish settles the end once, and the C result calls answer only after that.
 */
#include "discovery/session.h"

#include <cstring>
#include <new>

#include "client/transaction_machine.h"
#include "discovery/api_convert.h"
#include "discovery/punch_engine.h"
#include "net/socket_layer.h"

// The session header. C sees only the name; the engine follows it in the same
// block, at EngineOffset<Engine>().
struct natprobe_session {
  // Checked by Valid before a C entry point uses the rest of the block.
  std::uint32_t magic;
  // Decides which engine type EngineOf reads behind the header, so it must not change after init.
  std::uint32_t job;
  std::uint32_t format;  // the mapped query's NATPROBE_FORMAT_*
  natprobe::IpEndpoint server;
  std::uint32_t socketCount;
  // Indexed by the socket number in a SEND action and in natprobe_session_receive; only the first
  // socketCount entries are in use.
  natprobe::IpEndpoint sockets[NATPROBE_MAX_SOCKETS];
  natprobe_local_address_fn isLocal;  // the caller's, may be null
  void* isLocalContext;
  natprobe::LocalAddressQuery localQuery;  // the blocking calls', may be null
  void* localQueryContext;
  std::uint64_t start;
  // The newest time accepted from the host; TakeTime refuses anything earlier.
  std::uint64_t lastNow;
  std::uint64_t wakeAt;              // waiting: when the engine's wait ends
  std::uint64_t finishedAt;          // done
  // Borrowed from the engine's action, not copied; AnswersPending reads it only while pendingSend
  // is set.
  const std::uint8_t* pendingBytes;  // a SEND the host has not confirmed yet
  std::size_t pendingLength;
  std::uint32_t end;  // done: NATPROBE_END_*
  bool pendingSend;
  // A WAIT was handed out and neither its end nor a datagram of ours has come since.
  bool waiting;
  bool done;
};

namespace natprobe {
namespace {

constexpr std::uint32_t SessionMagic = 0x4E505331;  // "NPS1"

// Rounds the header's size up to the next multiple of the engine's alignment: a header of 100
// bytes and an alignment of 16 give (100 + 15) / 16 * 16 = 112.
template <class Engine>
constexpr std::size_t EngineOffset() {
  return (sizeof(natprobe_session) + alignof(Engine) - 1) / alignof(Engine) * alignof(Engine);
}

// The stricter of the two alignments: with the header at such an address, the engine at
// EngineOffset is aligned as well.
template <class Engine>
constexpr std::size_t BlockAlignment() {
  return std::max(alignof(natprobe_session), alignof(Engine));
}

// The last term is slack for a caller's memory that starts at any address: with an alignment of 8,
// up to 7 bytes are skipped before the header.
template <class Engine>
constexpr std::size_t BytesFor() {
  return EngineOffset<Engine>() + sizeof(Engine) + BlockAlignment<Engine>() - 1;
}

// An engine or header that outgrows the block constant declared for it stops the build here
// instead of overrunning a block of that size.
static_assert(BytesFor<BehaviorMachine>() <= SessionBlockFor<BehaviorMachine>);
static_assert(BytesFor<LifetimeMachine>() <= SessionBlockFor<LifetimeMachine>);
static_assert(BytesFor<TransactionMachine>() <= SessionBlockFor<TransactionMachine>);
static_assert(BytesFor<PunchEngine>() <= SessionBlockFor<PunchEngine>);

// The engine was made by placement new in raw bytes, so the computed pointer goes through
// std::launder before use. Nothing here compares Engine with session.job; the caller must name the
// type that belongs to the job.
template <class Engine>
Engine& EngineOf(natprobe_session& session) {
  return *std::launder(reinterpret_cast<Engine*>(reinterpret_cast<unsigned char*>(&session) +
                                                 EngineOffset<Engine>()));
}

template <class Engine>
const Engine& EngineOf(const natprobe_session& session) {
  return *std::launder(reinterpret_cast<const Engine*>(
      reinterpret_cast<const unsigned char*>(&session) + EngineOffset<Engine>()));
}

// Calls visit with the session's engine, whichever it is.
template <class Session, class Visit>
decltype(auto) WithEngine(Session& session, Visit&& visit) {
  // The visitor is compiled for all four engines, so each must offer the methods it calls, and all
  // the returns must deduce to the same type. BehaviorMachine needs no test because InitSession
  // lets no other job through to the last line.
  if (session.job == NATPROBE_JOB_LIFETIME) return visit(EngineOf<LifetimeMachine>(session));
  if (session.job == NATPROBE_JOB_MAPPED) return visit(EngineOf<TransactionMachine>(session));
  if (session.job == NATPROBE_JOB_PUNCH) return visit(EngineOf<PunchEngine>(session));
  return visit(EngineOf<BehaviorMachine>(session));
}

bool Valid(const natprobe_session* session) {
  return session != nullptr && session->magic == SessionMagic;
}

// Whether address is this host's: the blocking calls' check, else the
// caller's, else one of the session's own sockets.
bool IsLocalAddressOf(const natprobe_session& session, const IpAddress& address) {
  // The first source that is set answers alone: its "no" is final and the later ones are not
  // asked.
  if (session.localQuery != nullptr) return session.localQuery(session.localQueryContext, address);
  if (session.isLocal != nullptr) {
    // Only the address is in question, so the port is passed as 0.
    const natprobe_endpoint endpoint = ToCEndpoint(IpEndpoint{address, 0});
    // Exactly 1 means local; any other value the callback returns counts as no.
    return session.isLocal(session.isLocalContext, &endpoint) == 1;
  }
  // A socket bound to the unspecified address says nothing about which addresses the host has, so
  // it is skipped.
  for (std::uint32_t i = 0; i < session.socketCount; ++i) {
    if (!IsUnspecifiedAddress(session.sockets[i].address) && session.sockets[i].address == address)
      return true;
  }
  return false;
}

// Gives IsLocalAddressOf the shape the behavior engine calls, with the session itself as the
// context.
bool QueryLocal(void* context, const IpAddress& address) {
  return IsLocalAddressOf(*static_cast<const natprobe_session*>(context), address);
}

// Whether a datagram repeats the transaction of the request handed out in the
// last SEND (not yet taken as sent): the ID's place in the header (the modern
// format's cookie with it), and the format's lead bits.
bool AnswersPending(const natprobe_session& session, const std::uint8_t* bytes,
                    std::size_t length) {
  // A punch answer proves itself by its signature (PunchEngine::Owns), never
  // by an ID alone.
  if (!session.pendingSend || session.job == NATPROBE_JOB_PUNCH) return false;
  const bool extended =
      session.job == NATPROBE_JOB_MAPPED && session.format == NATPROBE_FORMAT_EXTENDED;
  const std::size_t idAt = extended ? 8 : 4;  // after type and length
  const std::size_t end = idAt + TransactionIdSize;
  // Both lengths are checked before bytes[0] is read and before memcmp runs up to end in both
  // buffers.
  if (session.pendingLength < end || length < end) return false;
  // Outside the extended format the two top bits of a message must be zero: a first byte of 0x01
  // passes (0x01 & 0xC0 is 0), 0x80 does not.
  if (extended ? bytes[0] != 0xFF : (bytes[0] & 0xC0) != 0) return false;
  return std::memcmp(bytes + idAt, session.pendingBytes + idAt, TransactionIdSize) == 0;
}

// Values that are neither classic nor extended fall to Modern; CheckConfig has already refused
// those above NATPROBE_FORMAT_EXTENDED.
MessageFormat FormatOf(std::uint32_t format) {
  return format == NATPROBE_FORMAT_CLASSIC    ? MessageFormat::Classic
         : format == NATPROBE_FORMAT_EXTENDED ? MessageFormat::Extended
                                              : MessageFormat::Modern;
}

// Reads the state the run stopped in, cancels what still runs, lets the machine decide its report,
// and only then derives the end code. A cancelled or failed run gets a decided report too.
void FinishBehavior(natprobe_session& session, std::uint64_t now, bool cancelled) {
  BehaviorMachine& machine = EngineOf<BehaviorMachine>(session);
  // Refers to the machine's live report, so running and mappedIsLocal are worked out before Cancel
  // or Decide can change it.
  const BehaviorReport& before = machine.Report();
  // A run that stopped with tests running did so because the random source failed.
  bool running = false;
  for (const BehaviorTestRecord& record : before.tests)
    running = running || record.state == BehaviorTestState::Running;
  const BehaviorTestRecord& first = before.tests[BehaviorMapping1];
  // The mapping is local if it equals the first socket's address and port, or if a callback knows
  // its address. Without a callback IsLocalAddressOf is not asked, because its fallback ignores
  // ports: the socket's own address seen with port 61000 instead of 4000 would pass as local.
  const bool mappedIsLocal = first.state == BehaviorTestState::Answered &&
                             (first.mapped == session.sockets[0] ||
                              ((session.localQuery != nullptr || session.isLocal != nullptr) &&
                               IsLocalAddressOf(session, first.mapped.address)));
  // Finish has already cancelled the machine when cancelled is set; here only the failed run still
  // needs it, and before Decide.
  if (!cancelled && running) {
    machine.Cancel(now);
    session.end = NATPROBE_END_LOCAL_FAILURE;
  } else if (cancelled) {
    session.end = NATPROBE_END_CANCELLED;
  }
  const BehaviorReport& report = machine.Decide(now, mappedIsLocal);
  // These runs have their end code from above, which the switch must not overwrite.
  if (cancelled || running) return;
  // The first mapping test alone picks the end: if it was answered and other tests stayed silent,
  // the run still counts as completed, or as cut by the budget if that was reached.
  switch (report.tests[BehaviorMapping1].state) {
    case BehaviorTestState::Answered:
      session.end = report.budgetReached ? NATPROBE_END_BUDGET : NATPROBE_END_COMPLETED;
      break;
    case BehaviorTestState::Unsupported:
      session.end = NATPROBE_END_ERROR_RESPONSE;
      break;
    default:
      session.end = NATPROBE_END_NO_ANSWER;
      break;
  }
}

void FinishLifetime(natprobe_session& session, std::uint64_t now, bool cancelled) {
  LifetimeMachine& machine = EngineOf<LifetimeMachine>(session);
  bool unfinished = false;
  bool opened = false;
  for (int i = 0; i < machine.ProbeCount(); ++i) {
    const LifetimeStep step = machine.Probe(i).step;
    unfinished = unfinished || step == LifetimeStep::Opening || step == LifetimeStep::Idle ||
                 step == LifetimeStep::Asking;
    // One probe that got past Opening without failing is enough: steps of Failed, Failed and Dead
    // leave opened true.
    opened = opened || (step != LifetimeStep::Opening && step != LifetimeStep::Failed);
  }
  const LifetimeReport& report = machine.Finish(now);
  // This finding also counts as having opened, so that it ends as completed rather than as no
  // answer.
  opened = opened || report.responsePortIgnored;
  // The order of the tests matters: a run cut by its budget can leave probes unfinished too, and
  // would be reported as a local failure if unfinished were asked first.
  if (cancelled) {
    session.end = NATPROBE_END_CANCELLED;
  } else if (report.budgetReached) {
    session.end = NATPROBE_END_BUDGET;
  } else if (unfinished) {
    session.end = NATPROBE_END_LOCAL_FAILURE;  // the random source failed
  } else if (!opened) {
    session.end = report.limit == ServerLimit::ErrorResponse ? NATPROBE_END_ERROR_RESPONSE
                                                             : NATPROBE_END_NO_ANSWER;
  } else {
    session.end = NATPROBE_END_COMPLETED;
  }
}

// For a punch cut while Running, the value returned here does not last: EndSession writes its own
// code over it after Finish.
std::uint32_t EndOfPunch(PunchEnd end) {
  switch (end) {
    case PunchEnd::Succeeded:
      return NATPROBE_END_COMPLETED;
    case PunchEnd::LocalFailure:
      return NATPROBE_END_LOCAL_FAILURE;
    case PunchEnd::Cancelled:
      return NATPROBE_END_CANCELLED;
    case PunchEnd::Running:  // cut by EndSession before the machine decided
    case PunchEnd::NoAnswer:
    case PunchEnd::NoCandidates:
      break;
  }
  return NATPROBE_END_NO_ANSWER;
}

// The one place that sets done. The first call wins and later ones change nothing, so callers need
// not check beforehand. A cancelled run tells its engine first, so that the reports read below
// already include the cancel.
void Finish(natprobe_session& session, std::uint64_t now, bool cancelled) {
  if (session.done) return;
  if (cancelled) WithEngine(session, [&](auto& engine) { engine.Cancel(now); });
  if (session.job == NATPROBE_JOB_LIFETIME) {
    FinishLifetime(session, now, cancelled);
  } else if (session.job == NATPROBE_JOB_MAPPED) {
    // The transaction's report carries its own end, cancelled or not, so no separate branch is
    // needed.
    session.end = EndOfTransaction(EngineOf<TransactionMachine>(session).Report().end);
  } else if (session.job == NATPROBE_JOB_PUNCH) {
    session.end = EndOfPunch(EngineOf<PunchEngine>(session).Report().end);
  } else {
    FinishBehavior(session, now, cancelled);
  }
  // With this cleared, a late natprobe_session_sent gets NATPROBE_E_BAD_STATE and a later poll
  // reports no send to a finished engine.
  session.pendingSend = false;
  session.waiting = false;
  session.done = true;
  // Freezes the elapsed time that SessionProgress shows.
  session.finishedAt = now;
}

// Whether the host's clock went backwards; otherwise notes now.
bool TakeTime(natprobe_session& session, std::uint64_t now) {
  // A refused time leaves lastNow as it was. An equal time is accepted, so several calls may share
  // one clock reading.
  if (now < session.lastNow) return false;
  session.lastNow = now;
  return true;
}

// Tells the engine how the last SEND went, once: the flag is cleared first, and without a pending
// send the call does nothing. Callers use it before any other event so that the engine hears of
// the send before what followed it.
void TakePendingAsSent(natprobe_session& session, std::uint64_t now, bool accepted) {
  if (!session.pendingSend) return;
  session.pendingSend = false;
  WithEngine(session, [&](auto& engine) { engine.OnSent(now, accepted); });
}

// Checks the fields that do not depend on the sockets. A zero lifetime_max_ms passes because
// InitSession replaces it with its default.
int CheckConfig(const natprobe_config& config) {
  IpEndpoint server{};
  if (!ToIpEndpoint(config.server, server) || server.address.family == IpFamily::None ||
      server.port == 0 || IsUnspecifiedAddress(server.address))
    return NATPROBE_E_INVALID_ARGUMENT;
  if (config.format > NATPROBE_FORMAT_EXTENDED) return NATPROBE_E_INVALID_ARGUMENT;
  if (config.format != NATPROBE_FORMAT_MODERN && server.address.family != IpFamily::V4)
    return NATPROBE_E_UNSUPPORTED;  // RFC 3489 carries IPv4 only
  // Both bounds are included: 1000 and 3600000 pass, 999 does not.
  if (config.lifetime_max_ms != 0 &&
      (config.lifetime_max_ms < 1000 || config.lifetime_max_ms > 3600000))
    return NATPROBE_E_INVALID_ARGUMENT;
  if (config.skip_hairpin > 1) return NATPROBE_E_INVALID_ARGUMENT;  // kept for later meanings
  return NATPROBE_OK;
}

// Checks the count for the job and converts the endpoints in the same pass. Entries past
// socket_count are left as the caller initialised them.
int CheckSessionSockets(const natprobe_config& config, IpEndpoint* sockets) {
  std::uint32_t least = 1;
  std::uint32_t most = 1;
  // Exactly two, since the behavior engine is given sockets[0] and sockets[1].
  if (config.job == NATPROBE_JOB_BEHAVIOR) least = most = 2;
  if (config.job == NATPROBE_JOB_LIFETIME) {
    // Probes and the sender: one readiness wait of the blocking call takes them all.
    least = 2;
    most = MaxLifetimeProbes + 1;
  }
  // Must come before the loop, which indexes both arrays up to socket_count.
  if (config.socket_count < least || config.socket_count > most) return NATPROBE_E_INVALID_ARGUMENT;
  for (std::uint32_t i = 0; i < config.socket_count; ++i) {
    if (!ToIpEndpoint(config.sockets[i], sockets[i])) return NATPROBE_E_INVALID_ARGUMENT;
  }
  return NATPROBE_OK;
}

}  // namespace

// The size includes the slack for alignment, so a block of this many bytes will do at any address.
// 0 means an unknown job, which InitSession relies on. Punch is included although InitSession
// refuses it, because InitPunchSession needs its size.
std::size_t SessionBytes(std::uint32_t job) {
  switch (job) {
    case NATPROBE_JOB_BEHAVIOR:
      return BytesFor<BehaviorMachine>();
    case NATPROBE_JOB_LIFETIME:
      return BytesFor<LifetimeMachine>();
    case NATPROBE_JOB_MAPPED:
      return BytesFor<TransactionMachine>();
    case NATPROBE_JOB_PUNCH:
      return BytesFor<PunchEngine>();
    default:
      return 0;
  }
}

// Every check comes before the first write, so a failed call leaves both memory and *out
// untouched.
int InitSession(void* memory, std::size_t size, const natprobe_config* given, std::uint64_t now,
                TransactionIdSource ids, natprobe_session** out) {
  if (memory == nullptr || given == nullptr || out == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  // The caller's struct_size is judged before ReadConfig reads the struct. From then on only the
  // copy is used, so the config itself may go away after the call.
  if (!StructSizeFits(*given)) return NATPROBE_E_STRUCT_SIZE;
  const natprobe_config copy = ReadConfig(*given);
  const natprobe_config* config = &copy;
  if (config->job == NATPROBE_JOB_PUNCH)
    return NATPROBE_E_WRONG_JOB;  // natprobe_punch_session_init
  const std::size_t needed = SessionBytes(config->job);
  if (needed == 0) return NATPROBE_E_INVALID_ARGUMENT;
  if (const int status = CheckConfig(*config); status != NATPROBE_OK) return status;
  IpEndpoint sockets[NATPROBE_MAX_SOCKETS] = {};
  if (const int status = CheckSessionSockets(*config, sockets); status != NATPROBE_OK)
    return status;
  // Tested last, so a bad config is reported as such even when the block is also too small.
  if (size < needed) return NATPROBE_E_BUFFER_TOO_SMALL;

  // Must be the same alignment BytesFor used for this job, or the slack counted in needed might
  // not cover the bytes skipped below.
  const std::size_t alignment =
      config->job == NATPROBE_JOB_LIFETIME ? BlockAlignment<LifetimeMachine>()
      : config->job == NATPROBE_JOB_MAPPED ? BlockAlignment<TransactionMachine>()
                                           : BlockAlignment<BehaviorMachine>();
  const auto address = reinterpret_cast<std::uintptr_t>(memory);
  // Rounds up: address 1003 with alignment 8 gives (1003 + 7) / 8 * 8 = 1008. The session may
  // therefore start past memory, and the host must use the pointer from *out.
  const std::uintptr_t aligned = (address + alignment - 1) / alignment * alignment;
  // The braces zero the header, so no send is pending, no wait is running and localQuery is null
  // until SetSessionLocalQuery.
  auto* session = new (reinterpret_cast<void*>(aligned)) natprobe_session{};
  session->magic = SessionMagic;
  session->job = config->job;
  session->format = config->format;
  ToIpEndpoint(config->server, session->server);
  session->socketCount = config->socket_count;
  std::memcpy(session->sockets, sockets, sizeof sockets);
  // Both are kept as pointers, so the callback's context must outlive the session.
  session->isLocal = config->is_local_address;
  session->isLocalContext = config->is_local_context;
  session->start = now;
  session->lastNow = now;

  // The engines are built after the header is filled in, since they take the server from it.
  auto* engineMemory = reinterpret_cast<unsigned char*>(session);
  if (config->job == NATPROBE_JOB_MAPPED) {
    const BindingTransactionSetup setup{.format = FormatOf(config->format),
                                        .server = session->server,
                                        .local = sockets[0],
                                        .budgetMilliseconds = config->budget_ms != 0
                                                                  ? config->budget_ms
                                                                  : MappedBudgetMilliseconds};
    auto* machine =
        new (engineMemory + EngineOffset<TransactionMachine>()) TransactionMachine(setup, now, ids);
    machine->SetLocal(sockets[0]);
  } else if (config->job == NATPROBE_JOB_LIFETIME) {
    // One socket is the sender, so the number of probes is one less: five sockets make four
    // probes.
    const std::uint32_t maxMillis = config->lifetime_max_ms != 0 ? config->lifetime_max_ms : 60000u;
    new (engineMemory + EngineOffset<LifetimeMachine>())
        LifetimeMachine(session->server, now, static_cast<int>(config->socket_count) - 1, maxMillis,
                        config->round_trip_us, ids);
  } else {
    const std::uint32_t budget =
        config->budget_ms != 0 ? config->budget_ms : BehaviorBudgetMilliseconds;
    auto* machine = new (engineMemory + EngineOffset<BehaviorMachine>())
        BehaviorMachine(session->server, now, budget, ids);
    machine->SetLocalSockets(sockets[0], sockets[1]);
    // The engine keeps the session's address, so the block must not be moved or copied after init.
    machine->SetLocalAddressQuery(QueryLocal, session);
    machine->SetHairpinSkipped(config->skip_hairpin != 0);
  }
  *out = session;
  return NATPROBE_OK;
}

// Checks only the pointers and the size; setup goes to the engine as it is, so the caller must
// have validated it. The header's server and format stay zero.
int InitPunchSession(void* memory, std::size_t size, const PunchSetup& setup, std::uint64_t now,
                     TransactionIdSource ids, natprobe_session** out) {
  if (memory == nullptr || out == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (size < SessionBytes(NATPROBE_JOB_PUNCH)) return NATPROBE_E_BUFFER_TOO_SMALL;
  const std::size_t alignment = BlockAlignment<PunchEngine>();
  const auto address = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t aligned = (address + alignment - 1) / alignment * alignment;
  auto* session = new (reinterpret_cast<void*>(aligned)) natprobe_session{};
  session->magic = SessionMagic;
  session->job = NATPROBE_JOB_PUNCH;
  // With a count of one, poll ends the session on a send from any socket but 0, and receive
  // refuses any other index.
  session->socketCount = 1;
  session->sockets[0] = setup.local;
  session->start = now;
  session->lastNow = now;
  new (reinterpret_cast<unsigned char*>(session) + EngineOffset<PunchEngine>())
      PunchEngine(setup, now, ids);
  *out = session;
  return NATPROBE_OK;
}

// Sets report and end only on NATPROBE_OK. The report is not a copy: it points into the session's
// block and lives no longer than that.
int SessionPunchReport(const natprobe_session* session, const PunchReport*& report,
                       std::uint32_t& end) {
  if (!Valid(session)) return NATPROBE_E_INVALID_ARGUMENT;
  if (session->job != NATPROBE_JOB_PUNCH) return NATPROBE_E_WRONG_JOB;
  if (!session->done) return NATPROBE_E_BAD_STATE;
  report = &EngineOf<PunchEngine>(*session).Report();
  end = session->end;
  return NATPROBE_OK;
}

// May be called after init, since IsLocalAddressOf looks the query up each time it is asked; once
// set, it takes the place of the caller's callback.
void SetSessionLocalQuery(natprobe_session& session, LocalAddressQuery query, void* context) {
  session.localQuery = query;
  session.localQueryContext = context;
}

// Ends the session from outside the engine with a code the caller chooses; a session already done
// keeps the end it has.
void EndSession(natprobe_session& session, std::uint64_t now, std::uint32_t end) {
  if (session.done) return;
  // A time older than the last one is raised to it, since this function has no status to refuse it
  // with.
  now = std::max(now, session.lastNow);
  // The transaction machine records a local failure in its own report, so Finish reads the end
  // from there and must not cancel the machine on top.
  if (session.job == NATPROBE_JOB_MAPPED && end == NATPROBE_END_LOCAL_FAILURE) {
    EngineOf<TransactionMachine>(session).OnLocalFailure(now);
    Finish(session, now, false);
    return;
  }
  Finish(session, now, true);
  // Finish has just stored the engine's own code for a cancel, so the caller's code has to be
  // written after it.
  session.end = end;
}

// Only a mapped query takes in the details of the failure; the other jobs just end as unreachable.
void SessionUnreachable(natprobe_session& session, std::uint64_t now,
                        const TransactionFailure& failure) {
  if (session.done) return;
  now = std::max(now, session.lastNow);
  if (session.job != NATPROBE_JOB_MAPPED) {
    EndSession(session, now, NATPROBE_END_UNREACHABLE);
    return;
  }
  // The pending request is settled as not accepted before the engine hears that the server is
  // unreachable.
  TakePendingAsSent(session, now, false);
  EngineOf<TransactionMachine>(session).OnUnreachable(now, failure);
  Finish(session, now, false);
}

// Only passes the details to the engine: the session goes on and pendingSend stays set, so a later
// call still settles that send.
void SessionSendFailure(natprobe_session& session, std::uint64_t now,
                        const TransactionFailure& failure) {
  if (session.done || session.job != NATPROBE_JOB_MAPPED) return;
  EngineOf<TransactionMachine>(session).OnSendFailure(std::max(now, session.lastNow), failure);
}

bool SessionDone(const natprobe_session& session) { return session.done; }

// Does not ask for done, so during a run this is the report as it stands; null for any other job.
const BehaviorReport* SessionBehaviorReport(const natprobe_session& session) {
  if (session.job != NATPROBE_JOB_BEHAVIOR) return nullptr;
  return &EngineOf<BehaviorMachine>(session).Report();
}

void SessionProgress(const natprobe_session& session, std::uint64_t now,
                     natprobe_progress& progress) {
  // struct_size belongs to the caller and has to survive the reset on the next line.
  const std::uint32_t size = progress.struct_size;
  progress = natprobe_progress{};
  progress.struct_size = size;
  progress.job = session.job;
  // Raising now to start keeps the unsigned subtraction below from wrapping.
  const std::uint64_t at = session.done ? session.finishedAt : std::max(now, session.start);
  // Microseconds to whole milliseconds, rounded down: 1234567 becomes 1234.
  progress.elapsed_ms = static_cast<std::uint32_t>((at - session.start) / 1000u);
  if (session.job == NATPROBE_JOB_MAPPED || session.job == NATPROBE_JOB_PUNCH) return;
  if (session.job == NATPROBE_JOB_BEHAVIOR) {
    const BehaviorReport& report = EngineOf<BehaviorMachine>(session).Report();
    for (int i = 0; i < BehaviorTestCount; ++i) {
      const BehaviorTestState state = report.tests[i].state;
      // The enum's numeric value goes out to C, so renumbering BehaviorTestState would change what
      // hosts read.
      progress.test_states[i] = static_cast<std::uint8_t>(state);
      if (state == BehaviorTestState::Running) ++progress.tests_running;
      // A test in any other state, Running included, does not count as decided.
      if (state == BehaviorTestState::Answered || state == BehaviorTestState::Silent ||
          state == BehaviorTestState::Unsupported)
        ++progress.tests_decided;
    }
    return;
  }
  // Brackets the lifetime between the longest delay survived and the shortest that was not: probes
  // alive at 10000 and 20000 and dead at 40000 and 60000 give 20000 and 40000. A zero
  // lifetime_dead_ms means no probe has died yet, hence the test for it.
  const LifetimeMachine& machine = EngineOf<LifetimeMachine>(session);
  for (int i = 0; i < machine.ProbeCount(); ++i) {
    const LifetimeProbe& probe = machine.Probe(i);
    progress.lifetime_max_ms = std::max(progress.lifetime_max_ms, probe.delayMillis);
    if (probe.step == LifetimeStep::Alive)
      progress.lifetime_alive_ms = std::max(progress.lifetime_alive_ms, probe.delayMillis);
    if (probe.step == LifetimeStep::Dead &&
        (progress.lifetime_dead_ms == 0 || probe.delayMillis < progress.lifetime_dead_ms))
      progress.lifetime_dead_ms = probe.delayMillis;
  }
  // Capped at the longest delay: 70000 ms elapsed with a longest probe of 60000 shows 60000.
  progress.lifetime_idle_ms = std::min(progress.elapsed_ms, progress.lifetime_max_ms);
}

}  // namespace natprobe

using natprobe::IpEndpoint;

extern "C" {

size_t natprobe_session_size(uint32_t job) noexcept { return natprobe::SessionBytes(job); }

int natprobe_session_init(void* memory, size_t size, const natprobe_config* config, uint64_t now_us,
                          natprobe_session** session) noexcept {
  return natprobe::InitSession(memory, size, config, now_us, natprobe::FillSecureRandom, session);
}

// Returns one action per call: it settles the last send, repeats a wait that is still running, or
// else asks the engine. Once the session is done, each further poll with valid arguments answers
// DONE.
int natprobe_session_poll(natprobe_session* session, uint64_t now_us,
                          natprobe_action* action) noexcept {
  if (!natprobe::Valid(session) || action == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::StructSizeFits(*action)) return NATPROBE_E_STRUCT_SIZE;
  if (!natprobe::TakeTime(*session, now_us)) return NATPROBE_E_INVALID_ARGUMENT;
  // A host that polls without having called natprobe_session_sent is taken to have sent the
  // datagram.
  natprobe::TakePendingAsSent(*session, now_us, true);
  const uint32_t size = action->struct_size;
  *action = natprobe_action{};
  action->struct_size = size;
  // Polling early does not restart the wait: with wakeAt at 500000, a poll at 499999 gets the same
  // WAIT again and one at 500000 ends it.
  if (!session->done && session->waiting) {
    if (now_us < session->wakeAt) {
      action->kind = NATPROBE_ACTION_WAIT;
      action->wake_at_us = session->wakeAt;
      return NATPROBE_OK;
    }
    // Having ended the wait, the call goes on to NextAction, so the host gets the follow-up at
    // once.
    session->waiting = false;
    natprobe::WithEngine(*session, [&](auto& engine) { engine.OnWaitTimedOut(now_us); });
  }
  if (!session->done) {
    const natprobe::ProbeAction<IpEndpoint> next =
        natprobe::WithEngine(*session, [&](auto& engine) { return engine.NextAction(now_us); });
    switch (next.kind) {
      case natprobe::ProbeActionKind::Send:
        // The sign is tested before the cast, which would turn a negative index into a large
        // unsigned one.
        if (next.socket < 0 || static_cast<uint32_t>(next.socket) >= session->socketCount) {
          // Never asked by the engines for the socket counts init accepts.
          natprobe::EndSession(*session, now_us, NATPROBE_END_LOCAL_FAILURE);
          break;
        }
        // Remembered so that AnswersPending can recognise a reply that arrives before the host
        // confirms the send.
        session->pendingSend = true;
        session->pendingBytes = next.bytes;
        session->pendingLength = next.length;
        action->kind = NATPROBE_ACTION_SEND;
        action->socket = static_cast<uint32_t>(next.socket);
        action->destination = natprobe::ToCEndpoint(next.destination);
        action->bytes = next.bytes;
        action->length = next.length;
        return NATPROBE_OK;
      // Both become the same WAIT; a datagram of ours cuts either short, because receive clears
      // waiting.
      case natprobe::ProbeActionKind::Wait:
      case natprobe::ProbeActionKind::Sleep:
        session->waiting = true;
        // The engine gives a duration, the host gets a point in time: 500000 asked for at 2000000
        // becomes 2500000.
        session->wakeAt = now_us + next.microseconds;
        action->kind = NATPROBE_ACTION_WAIT;
        action->wake_at_us = session->wakeAt;
        return NATPROBE_OK;
      case natprobe::ProbeActionKind::Done:
        natprobe::Finish(*session, now_us, false);
        break;
    }
  }
  // Reached by a session that was already done, one that finished in this call, and one ended over
  // its socket index.
  action->kind = NATPROBE_ACTION_DONE;
  return NATPROBE_OK;
}

int natprobe_session_sent(natprobe_session* session, uint64_t now_us, int accepted) noexcept {
  if (!natprobe::Valid(session)) return NATPROBE_E_INVALID_ARGUMENT;
  // Tested before the time is taken, so a second confirmation, or one after a poll has settled the
  // send, does not move the clock.
  if (!session->pendingSend) return NATPROBE_E_BAD_STATE;
  if (!natprobe::TakeTime(*session, now_us)) return NATPROBE_E_INVALID_ARGUMENT;
  natprobe::TakePendingAsSent(*session, now_us, accepted != 0);
  return NATPROBE_OK;
}

// Changes nothing in the session, so a host that shares its sockets with other traffic can ask
// about each datagram first.
int natprobe_session_owns(const natprobe_session* session, const uint8_t* bytes, size_t length,
                          int* owned) noexcept {
  if (!natprobe::Valid(session) || (bytes == nullptr && length != 0) || owned == nullptr)
    return NATPROBE_E_INVALID_ARGUMENT;
  *owned = 0;
  // An empty datagram is nobody's, and returning here keeps a null bytes away from the checks
  // below.
  if (length == 0) return NATPROBE_OK;
  // The pending request is compared here because the engine has not yet been told that it was
  // sent.
  const bool ours = natprobe::AnswersPending(*session, bytes, length) ||
                    natprobe::WithEngine(
                        *session, [&](const auto& engine) { return engine.Owns(bytes, length); });
  *owned = ours ? 1 : 0;
  return NATPROBE_OK;
}

int natprobe_session_receive(natprobe_session* session, uint64_t now_us, uint32_t socket,
                             const natprobe_endpoint* sender, const uint8_t* bytes,
                             size_t length) noexcept {
  if (!natprobe::Valid(session) || sender == nullptr || (bytes == nullptr && length != 0))
    return NATPROBE_E_INVALID_ARGUMENT;
  IpEndpoint from{};
  // The time is only compared here and noted further down, so a datagram that is not ours leaves
  // the clock alone.
  if (!natprobe::ToIpEndpoint(*sender, from) || from.address.family == natprobe::IpFamily::None ||
      socket >= session->socketCount || now_us < session->lastNow)
    return NATPROBE_E_INVALID_ARGUMENT;
  if (session->done) return NATPROBE_E_BAD_STATE;
  int owned = 0;
  // The status can be ignored: the arguments it would refuse were ruled out above.
  natprobe_session_owns(session, bytes, length, &owned);
  if (owned == 0) return NATPROBE_E_NOT_OURS;
  natprobe::TakeTime(*session, now_us);
  // An answer may overtake the host's confirmation; the send is settled first so that the engine
  // sees request and reply in that order.
  natprobe::TakePendingAsSent(*session, now_us, true);
  natprobe::WithEngine(*session, [&](auto& engine) {
    engine.OnDatagram(now_us, static_cast<int>(socket), from, bytes, length);
  });
  // The engine says anew what it waits for.
  session->waiting = false;
  return NATPROBE_OK;
}

// Cancelling a finished session returns NATPROBE_OK and keeps its end, though the time must still
// not run backwards.
int natprobe_session_cancel(natprobe_session* session, uint64_t now_us) noexcept {
  if (!natprobe::Valid(session)) return NATPROBE_E_INVALID_ARGUMENT;
  if (!natprobe::TakeTime(*session, now_us)) return NATPROBE_E_INVALID_ARGUMENT;
  natprobe::TakePendingAsSent(*session, now_us, true);
  natprobe::Finish(*session, now_us, true);
  return NATPROBE_OK;
}

// The checks run in the order arguments, job, struct size, state, and *result is written only
// after all four pass.
int natprobe_session_mapped_result(const natprobe_session* session,
                                   natprobe_mapped_result* result) noexcept {
  if (!natprobe::Valid(session) || result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (session->job != NATPROBE_JOB_MAPPED) return NATPROBE_E_WRONG_JOB;
  if (!natprobe::StructSizeFits(*result)) return NATPROBE_E_STRUCT_SIZE;
  if (!session->done) return NATPROBE_E_BAD_STATE;
  // The end comes from the header rather than the report, since EndSession can set a code of its
  // own.
  natprobe::FillMappedResult(natprobe::EngineOf<natprobe::TransactionMachine>(*session).Report(),
                             session->end, session->format, session->server, session->sockets[0],
                             *result);
  return NATPROBE_OK;
}

// Same order of checks as for the mapped result; a session that is still running gets
// NATPROBE_E_BAD_STATE, not a partial result.
int natprobe_session_behavior_result(const natprobe_session* session,
                                     natprobe_behavior_result* result) noexcept {
  if (!natprobe::Valid(session) || result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (session->job != NATPROBE_JOB_BEHAVIOR) return NATPROBE_E_WRONG_JOB;
  if (!natprobe::StructSizeFits(*result)) return NATPROBE_E_STRUCT_SIZE;
  if (!session->done) return NATPROBE_E_BAD_STATE;
  natprobe::FillBehaviorResult(natprobe::EngineOf<natprobe::BehaviorMachine>(*session).Report(),
                               session->end, *result);
  return NATPROBE_OK;
}

// Needs a finished session as well; SessionProgress gives the figures of a running one.
int natprobe_session_lifetime_result(const natprobe_session* session,
                                     natprobe_lifetime_result* result) noexcept {
  if (!natprobe::Valid(session) || result == nullptr) return NATPROBE_E_INVALID_ARGUMENT;
  if (session->job != NATPROBE_JOB_LIFETIME) return NATPROBE_E_WRONG_JOB;
  if (!natprobe::StructSizeFits(*result)) return NATPROBE_E_STRUCT_SIZE;
  if (!session->done) return NATPROBE_E_BAD_STATE;
  natprobe::FillLifetimeResult(natprobe::EngineOf<natprobe::LifetimeMachine>(*session).Report(),
                               session->end, *result);
  return NATPROBE_OK;
}

}  // extern "C"
