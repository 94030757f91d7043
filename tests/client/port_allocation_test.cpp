// The port-allocation rule (port_allocation.h) by table: observations as a
// translator would give them, the class and the ports predicted next.
#include "client/port_allocation.h"

#include <gtest/gtest.h>

#include <vector>

namespace natprobe {
namespace {

TEST(PortAllocation, ClassifiesAndPredicts) {
  struct Case {
    const char* name;
    std::vector<PortObservation> observations;  // {local, public}, in the order made
    int predictions;
    PortAllocation allocation;
    bool reused;
    int step;
    std::vector<std::uint16_t> predicted;
  } const cases[] = {
      {"nothing observed", {}, 3, PortAllocation::Unknown, false, 0, {}},
      {"one observation says nothing", {{5000, 5000}}, 3, PortAllocation::Unknown, false, 0, {}},
      {"fresh sockets, ports kept",
       {{5000, 5000}, {5001, 5001}, {6200, 6200}},
       3,
       PortAllocation::Preserved,
       false,
       0,
       {7000}},
      {"one socket, one mapping everywhere",
       {{5000, 40000}, {5000, 40000}, {5000, 40000}},
       3,
       PortAllocation::Unknown,
       true,
       0,
       {}},
      {"step 1",
       {{5000, 40000}, {5000, 40001}, {5000, 40002}},
       3,
       PortAllocation::Sequential,
       false,
       1,
       {40003, 40004, 40005}},
      {"step 2 with another host's mapping in between",
       {{5000, 40000}, {5000, 40002}, {5000, 40006}, {5000, 40008}},
       2,
       PortAllocation::Sequential,
       false,
       2,
       {40010, 40012}},
      {"a tie takes the smaller step",
       {{5000, 40000}, {5000, 40001}, {5000, 40004}},
       1,
       PortAllocation::Sequential,
       false,
       1,
       {40005}},
      {"going down",
       {{5000, 40010}, {5000, 40009}, {5000, 40008}},
       2,
       PortAllocation::Sequential,
       false,
       -1,
       {40007, 40006}},
      {"stops at the top of the range",
       {{5000, 65532}, {5000, 65533}, {5000, 65534}},
       3,
       PortAllocation::Sequential,
       false,
       1,
       {65535}},
      {"stops at 1024 going down",
       {{5000, 1027}, {5000, 1026}, {5000, 1025}},
       3,
       PortAllocation::Sequential,
       false,
       -1,
       {1024}},
      {"a step too long", {{5000, 40000}, {5000, 40017}}, 3, PortAllocation::Random, false, 0, {}},
      {"steps of both signs",
       {{5000, 40000}, {5000, 40002}, {5000, 40001}},
       3,
       PortAllocation::Random,
       false,
       0,
       {}},
      {"the same port again after a new one",
       {{5000, 40000}, {5000, 40001}, {5000, 40001}},
       3,
       PortAllocation::Random,
       false,
       0,
       {}},
      {"scattered",
       {{5000, 40000}, {5000, 12345}, {5000, 61000}},
       3,
       PortAllocation::Random,
       false,
       0,
       {}},
      {"asks for more than it may predict",
       {{5000, 40000}, {5000, 40001}},
       MaxPredictedPorts + 5,
       PortAllocation::Sequential,
       false,
       1,
       {40002, 40003, 40004, 40005, 40006, 40007, 40008, 40009}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PortAllocationResult result =
        ClassifyPortAllocation(c.observations.empty() ? nullptr : c.observations.data(),
                               static_cast<int>(c.observations.size()), 7000, c.predictions);
    EXPECT_EQ(result.allocation, c.allocation);
    EXPECT_EQ(result.reused, c.reused);
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(
        std::vector<std::uint16_t>(result.predicted, result.predicted + result.predictedCount),
        c.predicted);
  }
}

// Mappings made at once come back in any order: put away from the first
// one's port, a sequential translator's read as sequential again.
TEST(PortAllocation, OrdersSimultaneousMappingsAwayFromTheFirst) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> ports;  // the first one made alone, the rest at once
    std::vector<std::uint16_t> ordered;
    PortAllocation allocation;
  } const cases[] = {
      {"rising, shuffled",
       {40004, 40006, 40005, 40007},
       {40004, 40005, 40006, 40007},
       PortAllocation::Sequential},
      {"falling, shuffled",
       {50010, 50007, 50009, 50008},
       {50010, 50009, 50008, 50007},
       PortAllocation::Sequential},
      {"random stays random",
       {40004, 61234, 1234, 33000},
       {40004, 1234, 33000, 61234},
       PortAllocation::Random},
      {"two are left alone", {40005, 40004}, {40005, 40004}, PortAllocation::Sequential},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PortObservation> observations;
    for (const std::uint16_t port : c.ports) observations.push_back({3000, port});
    OrderAwayFromFirst(observations.data(), static_cast<int>(observations.size()));
    std::vector<std::uint16_t> ordered;
    for (const PortObservation& o : observations) ordered.push_back(o.publicPort);
    EXPECT_EQ(ordered, c.ordered);
    EXPECT_EQ(
        ClassifyPortAllocation(observations.data(), static_cast<int>(observations.size()), 3000, 0)
            .allocation,
        c.allocation);
  }
}

}  // namespace
}  // namespace natprobe
