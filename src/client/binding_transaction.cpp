#include "client/binding_transaction.h"

#include "client/ip_socket_transport.h"
#include "client/probe_driver.h"
#include "client/transaction_machine.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

// A socket whose error reports keep failing the same way would make every wait
// end at once; after this many failed receives in a row the wait counts as failed.
constexpr int MaxFailedReceivesInARow = 64;
// TakeLateUnreachable reads at most this many queued items.
constexpr int MaxLateItems = 32;

bool SecureIds(void* bytes, std::size_t length) { return FillSecureRandom(bytes, length); }

// An error report concerns the server unless it names another destination;
// Windows names none for a port unreachable.
bool ConcernsServer(const NetReport& net, const IpEndpoint& server) {
  return net.peer.address.family == IpFamily::None || net.peer == server;
}

}  // namespace

BindingTransactionReport RunBindingTransaction(const BindingTransactionSetup& setup,
                                               SocketHandle* keptSocket) {
  if (keptSocket != nullptr) *keptSocket = NoSocket;
  SteadyProbeClock clock;
  // The budget runs from before the bind, as the command has always counted it.
  TransactionMachine machine(setup, clock.NowMicroseconds(), SecureIds);
  UniqueSocket owner{BindUdpEndpoint(setup.local)};
  const SocketHandle socket = owner.get();
  if (socket == NoSocket) {
    BindingTransactionReport failed{};
    failed.end = TransactionEnd::BindFailed;
    failed.local = setup.local;
    return failed;
  }
  IpEndpoint bound = setup.local;
  GetBoundIpEndpoint(socket, bound);
  machine.SetLocal(bound);
  // The transport enables the error reports. Without them a closed port looks
  // like a silent one; the transaction still runs, it just cannot tell them apart.
  IpSocketTransport transport(&socket, 1, &setup.server);
  transport.LimitFailedReceives(MaxFailedReceivesInARow);
  const bool driven = DriveProbe(machine, clock, transport);
  const std::uint64_t now = clock.NowMicroseconds();
  if (transport.Unreachable()) {
    // The wait was failed on purpose: a send or a receive said the server
    // cannot be reached.
    machine.OnUnreachable(now, transport.Failure());
  } else if (!driven) {
    machine.OnLocalFailure(now);
  }
  if (transport.LastSendFailure().outcome != NetOutcome::Ok)
    machine.OnSendFailure(now, transport.LastSendFailure());
  BindingTransactionReport report = machine.Report();
  // Longer than any answer: strangers' datagrams, dropped by the transport
  // like any other that is not the server's.
  report.ignored += transport.Truncated();
  if (keptSocket != nullptr) *keptSocket = owner.release();
  return report;
}

bool TakeLateUnreachable(SocketHandle socket, const IpEndpoint& server,
                         TransactionFailure& failure) {
  if (socket == NoSocket) return false;
  for (int item = 0; item < MaxLateItems; ++item) {
    bool readable = false;
    if (WaitReadable(&socket, &readable, 1, 0) <= 0) return false;
    std::uint8_t buffer[DatagramBufferSize];
    const NetReport received = ReceiveWithReport(socket, buffer);
    if (IsUnreachableOutcome(received.outcome) && ConcernsServer(received, server)) {
      failure = {.outcome = received.outcome,
                 .peer = received.peer,
                 .platformError = received.platformError,
                 .onSend = false};
      return true;
    }
  }
  return false;
}

}  // namespace natprobe
