// One binding transaction of the command (and of the discovery library's
// mapped-address query) as an engine for DriveProbe over IpEndpoint: the
// schedule of its requests in any of the three formats and either family, and
// every decision on what comes back, with no clock and no sockets of its own.
// RunBindingTransaction drives it over a real socket; a host's session drives
// it on the host's socket and clock; tests drive it on a fake network.
//
// What it decides: an answer counts only from the server's own address and port
// and only with the whole transaction ID of a request it sent; a success
// response ends the transaction with its mapped address (XOR-MAPPED-ADDRESS
// first), an error response with its code, a success response with
// comprehension-required attributes it does not know as unusable. Our own
// request sent back, datagrams from anyone else and anything malformed are
// counted and waited past: they never end the transaction or move its schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "client/behavior_machine.h"
#include "client/binding_transaction.h"
#include "client/probe_driver.h"
#include "client/timing.h"
#include "message/wire_format.h"
#include "net/ip_endpoint.h"

namespace natprobe {

class TransactionMachine {
 public:
  using Endpoint = IpEndpoint;

  // The schedule is the format's (RetransmitsFor), cut at the setup's budget,
  // which starts at startMicroseconds. ids draws every transaction ID; when it
  // fails the transaction ends as LocalFailure before that request goes out.
  TransactionMachine(const BindingTransactionSetup& setup, std::uint64_t startMicroseconds,
                     TransactionIdSource ids);

  // The socket as bound (its port read back), for the report.
  void SetLocal(const IpEndpoint& bound) { report_.local = bound; }

  // The ProbeEngine calls; the transaction uses socket index 0 only.
  ProbeAction<IpEndpoint> NextAction(std::uint64_t now);
  void OnSent(std::uint64_t now, bool accepted);
  void OnWaitTimedOut(std::uint64_t now);
  void OnDatagram(std::uint64_t now, int socket, const IpEndpoint& from, const std::uint8_t* bytes,
                  std::size_t length);

  // The platform reported that the server cannot be reached: the transaction
  // ends as Unreachable with failure, unless it has ended already with
  // anything but silence (NoAnswer, NotSent), which the report then explains.
  void OnUnreachable(std::uint64_t now, const TransactionFailure& failure);
  // What the platform said about a send it refused for another reason than
  // reachability; should not one request go out, the report gives it (NotSent).
  void OnSendFailure(std::uint64_t now, const TransactionFailure& failure);
  // The socket could not be waited on: the transaction ends as LocalFailure.
  void OnLocalFailure(std::uint64_t now);
  // Ends the transaction now, as Cancelled (unless it has ended already).
  void Cancel(std::uint64_t now);

  bool Finished() const { return done_; }
  const BindingTransactionReport& Report() const { return report_; }

  // Whether a datagram is a message of this transaction's format that carries
  // the transaction ID of one of the requests sent so far: for the classic and
  // modern formats the first two bits zero (and for the modern one the magic
  // cookie), for the extended one its 0xFF lead byte. Whoever sent it: a host
  // that shares its socket hands such datagrams over, and OnDatagram judges them.
  bool Owns(const std::uint8_t* bytes, std::size_t length) const;

  // The largest request any format sends (a binding request with FINGERPRINT
  // in the modern format, a bare one in the others).
  static constexpr std::size_t MaxRequestSize = 64;

 private:
  std::uint64_t DueAt(int request) const;
  bool PrepareRequest(int request);
  bool IsOurId(const std::uint8_t* id) const;
  void Finish(TransactionEnd end, std::uint64_t now);
  void FinishUnanswered(std::uint64_t now);

  BindingTransactionSetup setup_;
  RetransmitSchedule schedule_;
  std::uint64_t start_;
  std::uint64_t deadline_;
  TransactionIdSource ids_;
  BindingTransactionReport report_{};
  int attempts_ = 0;  // requests handed to the driver
  bool done_ = false;
  bool sendFailed_ = false;
  TransactionFailure lastSendFailure_{};
  std::size_t idSize_;  // the format's: 12 bytes modern, 16 classic and extended
  std::uint8_t sentIds_[MaxTransactionRequests][TransactionIdSize] = {};
  std::uint8_t request_[MaxRequestSize] = {};
  std::size_t requestSize_ = 0;
};

static_assert(ProbeEngine<TransactionMachine>);
// Hosts keep it in memory of their own, placement-new'ed and never destroyed.
static_assert(std::is_trivially_destructible_v<TransactionMachine>);

}  // namespace natprobe
