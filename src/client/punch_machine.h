// The connectivity checks of `natprobe punch` as a sans-IO machine: both hosts
// run one at once on the socket they met at the rendezvous from, and each
// proves a direct UDP path when its own signed check is answered. No clock and
// no sockets of its own: Poll(now) says what to send or until when to wait,
// Receive hands it what arrived; the command drives it on its socket, and the
// discovery library's C API can drive it on a host's.
//
// In the manner of RFC 8445's checks, with one local candidate (the socket):
// - a pair for each of the other host's candidates of the socket's family
//   (host first, then port-mapped, server-reflexive, predicted), and one for
//   its source as the rendezvous server saw it when that is not listed;
// - a new check every PunchPacingMicroseconds, each pair's check sent again
//   on the schedule of timing.h until the budget ends;
// - a signed request of the other host is answered at once, and its source,
//   when no pair has it, becomes a peer-reflexive candidate checked next (a
//   triggered check; a request from a known pair moves that pair up alike);
// - a pair succeeds when a signed answer to one of its checks comes from its
//   remote endpoint; after the first success only that pair is checked,
//   every PunchFirstRetransmitMicroseconds, and requests are still answered,
//   for PunchGraceMicroseconds, so that the other host succeeds too.
// Nothing unsigned is answered or believed. A signed request seen before from
// another source is a replay and is refused: otherwise anyone who saw one check
// could send it from an address of its choice, and have this host answer and
// then check that address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "client/behavior_machine.h"
#include "client/timing.h"
#include "message/candidate_list.h"
#include "message/punch_check.h"
#include "net/ip_endpoint.h"

namespace natprobe {

struct PunchSetup {
  PunchSession session;   // the role, both nonces and the peer key
  IpEndpoint local;       // this host's socket as bound; its family chooses the pairs
  CandidateList own;      // what this host published: names the local side of the pair
  CandidateList peer;     // the other host's list, verified (VerifyCandidateList)
  IpEndpoint peerSource;  // the other host's source as the server saw it (None: not known)
  std::uint32_t budgetMilliseconds = PunchBudgetMilliseconds;
};

enum class PunchActionKind : std::uint8_t { Send, Wait, Done };

struct PunchAction {
  PunchActionKind kind;
  IpEndpoint destination;     // Send
  const std::uint8_t* bytes;  // Send: the machine's, valid until its next call
  std::size_t length;         // Send
  std::uint64_t until;        // Wait: until this time (microseconds, the caller's clock)
};

enum class PunchEnd : std::uint8_t {
  Running,
  Succeeded,     // a pair worked (PunchReport::pair)
  NoAnswer,      // the budget ended with no check answered
  NoCandidates,  // the budget ended, and there was never a pair to check
  LocalFailure,  // no transaction ID could be drawn
  Cancelled,
};

struct PunchPair {
  CandidateKind localKind;   // which of this host's candidates the other host saw
  IpEndpoint local;          // this host as the other saw it (its answer's XOR-MAPPED-ADDRESS)
  CandidateKind remoteKind;  // the other host's candidate, as listed or learnt
  IpEndpoint remote;
  std::uint32_t roundTripMicros;  // from the answered check to its answer
};

struct PunchReport {
  PunchEnd end;
  PunchPair pair;                    // Succeeded
  std::uint32_t firstSuccessMillis;  // Succeeded: since the start
  std::uint32_t elapsedMillis;       // the whole run, grace included
  int pairs;                         // remote candidates checked or to check
  int peerReflexive;                 // of them, learnt from a request's source
  int checksSent;
  int checksAnswered;    // signed answers to our checks from the pair's endpoint
  int requestsAnswered;  // the other host's checks answered
  bool peerHeard;        // a signed check of the other host arrived
  int refusedSignature;  // no or a wrong MESSAGE-INTEGRITY-SHA256
  int refusedDirection;  // signed, but not the other host's check in this session
  int refusedReplays;    // a signed check seen before from another source
  int ignored;           // not a check; an answer to no check of ours, or from elsewhere
};

inline constexpr int MaxPunchPeerReflexive = 4;
inline constexpr int MaxPunchPairs = MaxCandidates + 1 + MaxPunchPeerReflexive;

class PunchMachine {
 public:
  // The budget starts at startMicroseconds; ids draws every transaction ID
  // (the library's secure source; tests pass a counter).
  PunchMachine(const PunchSetup& setup, std::uint64_t startMicroseconds, TransactionIdSource ids);

  PunchAction Poll(std::uint64_t now);
  void Receive(std::uint64_t now, const IpEndpoint& from, const std::uint8_t* bytes,
               std::size_t length);
  // Ends the run now, as Cancelled (unless it has ended already).
  void Cancel(std::uint64_t now);

  bool Finished() const { return report_.end != PunchEnd::Running; }
  const PunchReport& Report() const { return report_; }

 private:
  // A check's transaction is remembered this many sends back: an answer to
  // an older one (over 5 s late at the longest interval) no longer counts.
  static constexpr int RememberedChecks = 8;
  static constexpr int MaxPendingAnswers = 8;
  static constexpr int RememberedRequests = 32;

  struct Remote {
    IpEndpoint endpoint;
    CandidateKind kind;
    bool started;
    bool triggered;
    bool succeeded;
    int sends;
    std::uint64_t nextDue;
    std::uint32_t interval;
    std::uint8_t ids[RememberedChecks][ModernTransactionIdSize];
    std::uint64_t sentAt[RememberedChecks];
    bool answered[RememberedChecks];
  };
  struct PendingAnswer {
    IpEndpoint to;
    std::uint8_t transactionId[ModernTransactionIdSize];
  };
  struct SeenRequest {
    IpEndpoint from;
    std::uint8_t transactionId[ModernTransactionIdSize];
  };

  void AddRemote(const IpEndpoint& endpoint, CandidateKind kind);
  int FindRemote(const IpEndpoint& endpoint) const;
  bool PairFamily(const IpEndpoint& endpoint) const;
  PunchAction SendCheck(int index, std::uint64_t now);
  void OnRequest(std::uint64_t now, const IpEndpoint& from, const PunchMessage& message);
  void OnAnswer(std::uint64_t now, const IpEndpoint& from, const PunchMessage& message);
  std::uint64_t EndAt() const;
  void Finish(PunchEnd end, std::uint64_t now);
  CandidateKind LocalKindOf(const IpEndpoint& mapped) const;

  PunchSetup setup_;
  std::uint64_t start_;
  std::uint64_t deadline_;
  TransactionIdSource ids_;
  PunchReport report_{};
  Remote remotes_[MaxPunchPairs] = {};
  int remoteCount_ = 0;
  std::uint64_t nextPaced_;
  bool succeeded_ = false;
  std::uint64_t successAt_ = 0;
  int successIndex_ = 0;        // the remote whose check succeeded first
  std::uint64_t nextKeep_ = 0;  // when that pair is checked again in the grace
  PendingAnswer pending_[MaxPendingAnswers] = {};
  int pendingCount_ = 0;
  SeenRequest seen_[RememberedRequests] = {};
  int seenCount_ = 0;  // all requests remembered so far; the ring keeps the last RememberedRequests
  std::uint8_t out_[MaxPunchCheckSize] = {};
};

// Hosts keep it in memory of their own, placement-new'ed and never destroyed.
static_assert(std::is_trivially_destructible_v<PunchMachine>);

}  // namespace natprobe
