// One binding transaction of the natprobe command, in any of the three formats and
// over either family: requests on its format's schedule within a time budget; the
// answer taken only from the server's address and port and only with the whole
// transaction ID; and the errors the platform reports about the server (port or
// host unreachable, no route) told apart from plain silence. The decisions are
// TransactionMachine's (transaction_machine.h); RunBindingTransaction drives it
// over a real socket. The exports keep their own query (mapped_query.h): this
// one reads XOR-MAPPED-ADDRESS, IPv6 and error responses, which they never see.
// Like the rest of the library it allocates nothing and starts no thread.
#pragma once

#include <cstdint>

#include "client/timing.h"
#include "message/message_format.h"
#include "message/modern_message.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

enum class TransactionEnd : std::uint8_t {
  Answered,        // a success response; mapped holds its address (family None if it had none)
  ErrorResponse,   // an error response: error holds its code and reason
  UnusableAnswer,  // a success response with comprehension-required attributes we do not
                   // know: RFC 8489 has it discarded and the transaction failed
  Unreachable,     // the platform reported that the server cannot be reached
  NoAnswer,        // requests went out and nothing that answers them came back in time
  NotSent,         // not one request could be sent, for a reason that is not about reachability
  BindFailed,      // the local endpoint could not be bound
  LocalFailure,    // the readiness wait or the secure random source failed
  Cancelled,       // the caller ended it before it was decided
};

enum class MappedSource : std::uint8_t { None, XorMappedAddress, MappedAddress };

// What the platform said about the server, for Unreachable and NotSent.
struct TransactionFailure {
  NetOutcome outcome;
  IpEndpoint peer;  // the destination the report names (family None when unnamed)
  int platformError;
  bool onSend;  // reported by a send rather than brought back by the network
};

struct BindingTransactionReport {
  TransactionEnd end;
  IpEndpoint local;  // as bound, the port read back
  int requestsSent;  // requests the platform accepted
  IpEndpoint answeredFrom;
  IpEndpoint mapped;
  MappedSource mappedSource;
  ModernError error;               // ErrorResponse: code and reason
  ModernTypeList unknownRequired;  // UnusableAnswer; for an error, its UNKNOWN-ATTRIBUTES
  ModernText software;             // SOFTWARE (modern) or SERVER (classic) of the answer
  TransactionFailure failure;
  int ignored;  // datagrams that answered nothing of ours: another sender, another ID, malformed
  int echoed;   // of those, our own request sent back (an echo service, not a binding server)
  // Answered: a mapped address of the other family than the server's, which
  // cannot be this socket's public endpoint (mapped then stays empty).
  IpEndpoint otherFamilyMapped;
  std::uint32_t elapsedMilliseconds;
};

struct BindingTransactionSetup {
  MessageFormat format;
  IpEndpoint server;                 // classic and extended: IPv4 only
  IpEndpoint local;                  // the same family as server; port 0 lets the system choose
  std::uint32_t budgetMilliseconds;  // the whole transaction, first request to giving up
};

// Runs one transaction. When keptSocket is not null and the socket was bound,
// it is not closed but handed over in *keptSocket (NoSocket otherwise), so that
// an error the network brings back later can still be read (TakeLateUnreachable);
// the caller closes it.
BindingTransactionReport RunBindingTransaction(const BindingTransactionSetup& setup,
                                               SocketHandle* keptSocket = nullptr);

// Reads, without waiting, what a kept socket holds and returns true with failure
// filled at the first report that server cannot be reached; answers and other
// datagrams are read and dropped. Reads at most a few dozen items.
bool TakeLateUnreachable(SocketHandle socket, const IpEndpoint& server,
                         TransactionFailure& failure);

// Whether an outcome says that the destination cannot be reached. OtherError
// does not: it is anything from a full buffer to a message too large.
constexpr bool IsUnreachableOutcome(NetOutcome outcome) {
  return outcome == NetOutcome::PortUnreachable || outcome == NetOutcome::HostUnreachable ||
         outcome == NetOutcome::NetworkUnreachable || outcome == NetOutcome::Prohibited ||
         outcome == NetOutcome::TimeExceeded;
}

}  // namespace natprobe
