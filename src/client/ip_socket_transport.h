// Sockets of either family, by index, for DriveProbe: the transport of the
// command's engines (behaviour discovery, the lifetime test, the binding
// transaction). It can also listen for the platform's reports that a server
// cannot be reached, which the exports' SocketTransport never asks for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/binding_transaction.h"
#include "client/probe_driver.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

// Given a server to watch, the transport enables the platform's error reports
// and listens for those that say the server cannot be reached, until a
// datagram from the server shows that it is there; the first such report stops
// the run, through a wait that fails on purpose. It also keeps what a caller
// that reports on one transaction needs: how many datagrams were longer than
// any answer (consumed, never handed on) and the last send that failed for a
// reason that is not about reachability.
class IpSocketTransport {
 public:
  IpSocketTransport(const SocketHandle* sockets, int count, const IpEndpoint* watched = nullptr)
      : sockets_(sockets), count_(count), watched_(watched), reports_(watched != nullptr) {
    for (int i = 0; reports_ && i < count_; ++i) EnableErrorReports(sockets_[i]);
  }
  int SocketCount() const { return count_; }
  int Wait(bool* readable, std::uint32_t timeoutMicroseconds) {
    if (unreachable_ || ReceivesFailed()) return -1;
    return WaitReadable(sockets_, readable, count_, timeoutMicroseconds);
  }
  int Receive(int socket, std::uint8_t (&buffer)[DatagramBufferSize], IpEndpoint& from) {
    if (!reports_) return ReceiveFromEndpoint(sockets_[socket], buffer, from);
    // Once enabled, the reports keep coming after the server answered (a
    // hairpin test's destination may be closed): each is read off here, so
    // that none stays queued and keeps the socket readable.
    const NetReport received = ReceiveWithReport(sockets_[socket], buffer);
    if (received.outcome != NetOutcome::Ok) {
      if (received.outcome == NetOutcome::Truncated) {
        ++truncated_;
      } else {
        ++failedInARow_;
      }
      Note(received, false);
      return -1;
    }
    failedInARow_ = 0;
    if (watched_ != nullptr && received.peer == *watched_) watched_ = nullptr;  // it is there
    from = received.peer;
    return received.count;
  }
  bool Send(int socket, const std::uint8_t* bytes, std::size_t length,
            const IpEndpoint& destination) {
    if (!reports_) return SendToEndpoint(sockets_[socket], bytes, length, destination);
    const NetReport sent = SendWithReport(sockets_[socket], bytes, length, destination);
    if (sent.outcome == NetOutcome::Ok) return true;
    if (!IsUnreachableOutcome(sent.outcome)) {
      lastSendFailure_ = {sent.outcome, sent.peer, sent.platformError, true};
    }
    Note(sent, true);
    return false;
  }
  // A socket whose error reports keep failing the same way would make every
  // wait end at once: with a limit, after that many failed receives in a row
  // (truncated datagrams apart) the next wait fails (only with reports).
  void LimitFailedReceives(int inARow) { failedLimit_ = inARow; }
  bool ReceivesFailed() const { return failedLimit_ > 0 && failedInARow_ >= failedLimit_; }
  bool Unreachable() const { return unreachable_; }
  const TransactionFailure& Failure() const { return failure_; }
  // Datagrams longer than the buffer (read and dropped; only with reports).
  int Truncated() const { return truncated_; }
  // The last send that failed for another reason than reachability (outcome
  // Ok while there was none; only with reports).
  const TransactionFailure& LastSendFailure() const { return lastSendFailure_; }

 private:
  // A report concerns the server unless it names another destination: Windows
  // names none for a port unreachable, nor does a send that fails with what an
  // earlier datagram brought back.
  void Note(const NetReport& report, bool onSend) {
    if (unreachable_ || watched_ == nullptr || !IsUnreachableOutcome(report.outcome)) return;
    if (report.peer.address.family != IpFamily::None && report.peer != *watched_) return;
    unreachable_ = true;
    failure_ = {report.outcome, report.peer, report.platformError, onSend};
  }

  const SocketHandle* sockets_;
  int count_;
  const IpEndpoint* watched_;  // null once the server has answered
  bool reports_;
  bool unreachable_ = false;
  TransactionFailure failure_{};
  int truncated_ = 0;
  int failedInARow_ = 0;
  int failedLimit_ = 0;  // 0: none
  TransactionFailure lastSendFailure_{};
};
static_assert(ProbeTransport<IpSocketTransport, IpEndpoint>);

}  // namespace natprobe
