// Which candidates punch lists (punch_candidates.h), by table: what was
// gathered on the socket in, the list in the order the other host gets it out.
#include "client/punch_candidates.h"

#include <gtest/gtest.h>

#include <vector>

namespace natprobe {
namespace {

IpEndpoint V4(std::uint32_t address, std::uint16_t port) {
  return IpEndpoint{MakeIpv4Address(address), port};
}

constexpr std::uint32_t Lan = 0x0A000002;      // 10.0.0.2
constexpr std::uint32_t Public = 0xCB007107;   // 203.0.113.7
constexpr std::uint32_t Gateway = 0xC6336407;  // 198.51.100.7

// Predicts count ports in a row: Sequential(40003, 8) gives 40003 to 40010. Nothing checks count
// against the size of the predicted array, and the cast wraps a port past 65535 round to 0, so
// callers must keep both in range.
PortAllocationResult Sequential(std::uint16_t first, int count) {
  PortAllocationResult result{};
  result.allocation = PortAllocation::Sequential;
  result.step = 1;
  for (int i = 0; i < count; ++i)
    result.predicted[result.predictedCount++] = static_cast<std::uint16_t>(first + i);
  return result;
}

TEST(PunchCandidates, ChoosesWhatFitsInOrder) {
  using K = CandidateKind;
  PortAllocationResult reused{};
  reused.reused = true;
  reused.predictedCount = 1;  // never read when reused
  reused.predicted[0] = 40001;
  // Predicts port 5000, which in both rows that use it is the port of the reflexive endpoint, so
  // the prediction must not add an entry of its own.
  PortAllocationResult preserved{};
  preserved.allocation = PortAllocation::Preserved;
  preserved.predictedCount = 1;
  preserved.predicted[0] = 5000;
  std::vector<IpEndpoint> eightHosts;
  for (std::uint32_t i = 0; i < 8; ++i) eightHosts.push_back(V4(Lan + i, 5000));

  // Expected lists hold at most eight entries. Sequential(40003, 8) after one host and the
  // reflexive endpoint leaves six places, so 40009 and 40010 drop out. Two distinct mappings and
  // the reflexive endpoint cut eight hosts to five; one mapping and a place kept for an unknown
  // reflexive endpoint cut them to six, seven entries in all. In the last row, prediction 40001
  // repeats the reflexive endpoint and only 40002 is added.
  struct Case {
    const char* name;
    std::vector<IpEndpoint> hosts;
    IpEndpoint reflexive;
    std::vector<IpEndpoint> mapped;
    PortAllocationResult allocation;
    std::vector<Candidate> expected;
  } const cases[] = {
      {"sequential: the predicted ports fill the list after host and reflexive",
       {V4(Lan, 5000)},
       V4(Public, 40002),
       {},
       Sequential(40003, 8),
       {{K::Host, V4(Lan, 5000)},
        {K::ServerReflexive, V4(Public, 40002)},
        {K::Predicted, V4(Public, 40003)},
        {K::Predicted, V4(Public, 40004)},
        {K::Predicted, V4(Public, 40005)},
        {K::Predicted, V4(Public, 40006)},
        {K::Predicted, V4(Public, 40007)},
        {K::Predicted, V4(Public, 40008)}}},
      {"one mapping for every destination: nothing predicted",
       {V4(Lan, 5000)},
       V4(Public, 40001),
       {V4(Gateway, 5000)},
       reused,
       {{K::Host, V4(Lan, 5000)},
        {K::ServerReflexive, V4(Public, 40001)},
        {K::PortMapped, V4(Gateway, 5000)}}},
      {"a mapping at the reflexive endpoint is listed once, as the mapping",
       {V4(Lan, 5000)},
       V4(Public, 5000),
       {V4(Public, 5000), V4(Public, 5000)},
       preserved,
       {{K::Host, V4(Lan, 5000)}, {K::PortMapped, V4(Public, 5000)}}},
      {"preserved: the prediction is the reflexive endpoint, listed once",
       {V4(Lan, 5000)},
       V4(Public, 5000),
       {},
       preserved,
       {{K::Host, V4(Lan, 5000)}, {K::ServerReflexive, V4(Public, 5000)}}},
      {"many hosts leave room for the reflexive and each distinct mapping",
       eightHosts,
       V4(Public, 40001),
       {V4(Public, 5000), V4(Public, 5000), V4(Gateway, 6000)},
       Sequential(40002, 8),
       {{K::Host, V4(Lan, 5000)},
        {K::Host, V4(Lan + 1, 5000)},
        {K::Host, V4(Lan + 2, 5000)},
        {K::Host, V4(Lan + 3, 5000)},
        {K::Host, V4(Lan + 4, 5000)},
        {K::ServerReflexive, V4(Public, 40001)},
        {K::PortMapped, V4(Public, 5000)},
        {K::PortMapped, V4(Gateway, 6000)}}},
      {"reflexive not known yet: its place stays free, nothing is predicted",
       eightHosts,
       IpEndpoint{},
       {V4(Gateway, 6000)},
       Sequential(40002, 8),
       {{K::Host, V4(Lan, 5000)},
        {K::Host, V4(Lan + 1, 5000)},
        {K::Host, V4(Lan + 2, 5000)},
        {K::Host, V4(Lan + 3, 5000)},
        {K::Host, V4(Lan + 4, 5000)},
        {K::Host, V4(Lan + 5, 5000)},
        {K::PortMapped, V4(Gateway, 6000)}}},
      {"endpoints that cannot be listed are left out",
       {V4(0, 5000), V4(Lan, 5000), V4(Lan, 5000)},
       V4(Public, 40001),
       {V4(0xE0000001, 5000), V4(Gateway, 0), V4(0xFFFFFFFF, 5000)},
       Sequential(40001, 2),
       {{K::Host, V4(Lan, 5000)},
        {K::ServerReflexive, V4(Public, 40001)},
        {K::Predicted, V4(Public, 40002)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Value-initialised so that both counts start at zero; the loops below use them as the next
    // free index.
    CandidateSources sources{};
    for (const IpEndpoint& host : c.hosts) sources.hosts[sources.hostCount++] = host;
    sources.serverReflexive = c.reflexive;
    for (const IpEndpoint& mapped : c.mapped) sources.mapped[sources.mappedCount++] = mapped;
    sources.allocation = c.allocation;
    CandidateList list{};
    list.nonce[0] = 0x5A;
    // The new count must replace this one: appending after it would leave three empty candidates
    // at the front.
    list.count = 3;  // whatever was there is replaced
    ChooseCandidates(sources, list);
    // Only the first count entries are compared, so length and order matter, but whatever lies
    // beyond them in the array does not.
    EXPECT_EQ(std::vector<Candidate>(list.candidates, list.candidates + list.count), c.expected);
    // The nonce belongs to the caller, and choosing candidates must leave it as it was.
    EXPECT_EQ(list.nonce[0], 0x5A);
  }
}

}  // namespace
}  // namespace natprobe
