// The NAT type probe: five kinds of binding test from two local sockets, and the
// decision that turns their answers into a NatType. The exports return only the
// NatType; RunNatProbe also returns what was learnt on the way, for the tool.
#pragma once

#include <cstdint>

#include "net/endpoint.h"

namespace natprobe {

// The tests in the order their requests are sent in each cycle.
enum ProbeTestIndex : int {
  ProbeTest1 = 0,   // TestId 1: primary socket to the server
  ProbeTest10 = 1,  // TestId 10: primary socket to the changed address
  ProbeTest2 = 2,   // TestId 2: secondary socket to the server, change-IP
  ProbeTest3 = 3,   // TestId 3: secondary socket to the server, change-port
  ProbeTest11 = 4,  // TestId 11: primary socket to its own mapped address (hairpin)
  ProbeTestCount = 5
};

struct TestReport {
  std::uint8_t testId;          // 1, 10, 2, 3 or 11
  int requestsSent;             // requests the platform accepted
  EndpointAddress destination;  // where the last request went (0 when never due)
  bool answered;
  EndpointAddress answeredFrom;  // sender of the first accepted answer
  EndpointAddress mapped;        // MAPPED-ADDRESS of that answer (0 when absent)
  int wrongSource;  // answers with a matching ID from a source the change did not ask for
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
template <class Wire>
ProbeReport RunNatProbe(EndpointAddress server, const ProbeObserver* observer);

}  // namespace natprobe
