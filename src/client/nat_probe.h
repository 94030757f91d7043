// The NAT type probe: five kinds of binding test from two local sockets, and the
// decision that turns their answers into a NatType. The exports return only the
// NatType; RunNatProbe also returns what was learnt on the way, for the tool.
// The tests are listed in probe_plan.h, the schedule and the crediting of answers
// live in probe_machine.h, and RunNatProbe drives that machine on real sockets.
#pragma once

#include <cstdint>

#include "client/probe_plan.h"
#include "client/timing.h"
#include "message/wire_format.h"
#include "net/endpoint.h"

namespace natprobe {

// Most requests one test can send in a run: tests 2 and 3 are due in up to six
// cycles before test 1 is answered (its answer can come no later than the wait
// after cycle 6) and in all seven after it; tests 1, 10 and 11 send at most seven.
inline constexpr int MaxRequestsPerTest = 2 * ProbeCycles - 1;

struct TestReport {
  std::uint8_t testId;          // 1, 10, 2, 3 or 11
  int requestsSent;             // requests the platform accepted
  EndpointAddress destination;  // where the last request went (0 when never due)
  bool answered;
  EndpointAddress answeredFrom;  // sender of the first accepted answer
  EndpointAddress mapped;        // MAPPED-ADDRESS of that answer (0 when absent)
  int wrongSource;  // answers with a matching ID from a source the change did not ask for
  int unmatched;    // datagrams with this TestId but no transaction ID this run sent
};

struct ProbeReport {
  int natType;  // a NatType value
  EndpointAddress server;
  EndpointAddress primaryLocal;  // where the two sockets were bound
  EndpointAddress secondaryLocal;
  TestReport tests[ProbeTestCount];
  EndpointAddress mappedAddress;   // from the first answer to test 1
  EndpointAddress changedAddress;  // CHANGED-ADDRESS of that answer (0 when absent)
  bool mappedIsLocal;              // the mapped address could be bound here
  bool sameMapping;                // test 10 saw the mapping test 1 saw (true when not run)
  bool hairpin;                    // test 11 came back
  bool changeIgnored;              // a change test was answered from the wrong source
  bool deadlineReached;            // the run was ended by the overall deadline
  int cycles;                      // empty waits counted since the last restart
  std::uint32_t elapsedMilliseconds;
  int datagramsRead;  // every datagram received, credited or not
  // Datagrams with one of our transaction IDs from the server that answer
  // nothing: an error response, our own request echoed, a success response
  // without a MAPPED-ADDRESS that decodes.
  int errorAnswers;
  int echoedRequests;
  int unusableAnswers;
  int strayDatagrams;  // another sender, another ID, or no test of ours
};

// Called after each cycle's requests went out, for a live progress line.
struct ProbeObserver {
  void (*onCycle)(void* context, const ProbeReport& soFar);
  void* context;
};

// The decision, apart from the loop: which tests were answered, whether the
// mapped address is local, and whether test 10 saw the same mapping.
int DecideNatType(bool test1Answered, bool test2Answered, bool test3Answered, bool mappedIsLocal,
                  bool sameMapping);

// Runs the whole probe in the format Wire against server; observer may be null.
// deadlineMilliseconds bounds the whole run (tests pass a shorter one).
template <class Wire>
ProbeReport RunNatProbe(EndpointAddress server, const ProbeObserver* observer,
                        std::uint32_t deadlineMilliseconds = ProbeDeadlineMilliseconds);

extern template ProbeReport RunNatProbe<ClassicWire>(EndpointAddress, const ProbeObserver*,
                                                     std::uint32_t);
extern template ProbeReport RunNatProbe<ExtendedWire>(EndpointAddress, const ProbeObserver*,
                                                      std::uint32_t);

}  // namespace natprobe
