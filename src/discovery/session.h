// The sans-IO session behind natprobe_session_*: one engine of src/client
// (BehaviorMachine, LifetimeMachine or, for the mapped query,
// TransactionMachine) placed in the caller's memory after a small header, and
// the translation between the engines' ProbeAction calls and the C API's
// poll / sent / receive / cancel. The blocking calls drive the same session
// over real sockets (blocking.cpp), so the two kinds of call cannot drift apart.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "client/behavior_machine.h"
#include "client/binding_transaction.h"
#include "client/lifetime_machine.h"
#include "client/punch_machine.h"
#include "client/transaction_machine.h"
#include "natprobe_discovery.h"

namespace natprobe {

// The bytes a session of job needs in the caller's memory, alignment slack
// included; 0 for a job this build does not run.
std::size_t SessionBytes(std::uint32_t job);

// At least what a session of Engine needs (the header is smaller than the
// allowance): the blocking calls keep their session in a block this size on
// the stack.
inline constexpr std::size_t SessionHeaderAllowance = 2048;
template <class Engine>
inline constexpr std::size_t SessionBlockFor = sizeof(Engine) + SessionHeaderAllowance;

// natprobe_session_init with the transaction IDs from ids (the exports pass
// the secure source; the fuzz target and tests a deterministic one).
int InitSession(void* memory, std::size_t size, const natprobe_config* config, std::uint64_t now,
                TransactionIdSource ids, natprobe_session** session);

// natprobe_punch_session_init once the config is read and both lists
// verified: the session on the one socket setup.local.
int InitPunchSession(void* memory, std::size_t size, const PunchSetup& setup, std::uint64_t now,
                     TransactionIdSource ids, natprobe_session** session);

// The punch machine's report and the session's NATPROBE_END_* once done; the
// status natprobe_punch_result returns otherwise.
int SessionPunchReport(const natprobe_session* session, const PunchReport*& report,
                       std::uint32_t& end);

// The blocking calls' check whether a public address is this host's (they
// try to bind to it), used where the caller gave no is_local_address.
void SetSessionLocalQuery(natprobe_session& session, LocalAddressQuery query, void* context);

// Ends the session at now as cancel does, but with end (NATPROBE_END_*) as its
// verdict: the blocking calls' unreachable server or failed wait.
void EndSession(natprobe_session& session, std::uint64_t now, std::uint32_t end);

// The platform reported the server unreachable: the mapped query keeps the
// report; the other jobs end with NATPROBE_END_UNREACHABLE.
void SessionUnreachable(natprobe_session& session, std::uint64_t now,
                        const TransactionFailure& failure);
// A send the platform refused for another reason than reachability (the
// mapped query reports it when no request at all went out).
void SessionSendFailure(natprobe_session& session, std::uint64_t now,
                        const TransactionFailure& failure);

// Where the session stands, for natprobe_progress.
void SessionProgress(const natprobe_session& session, std::uint64_t now,
                     natprobe_progress& progress);

// The behaviour engine's report (null for another job), for the lifetime test
// that a blocking discovery runs after it.
const BehaviorReport* SessionBehaviorReport(const natprobe_session& session);

bool SessionDone(const natprobe_session& session);

}  // namespace natprobe
