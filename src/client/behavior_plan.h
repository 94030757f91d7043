// What the NAT behaviour discovery's tests are (RFC 5780 section 4, in RFC 4787's
// terms), in one table: the socket each leaves from, where it goes, the
// CHANGE-REQUEST it carries and the address its answer must come from. The
// machine sends and checks by this table, and the command names each test from it.
#pragma once

#include <cstdint>

namespace natprobe {

// An index into BehaviorPlan and BehaviorReport::tests. The mapping tests and the
// hairpin test share the mapping socket; the filtering tests run on a fresh
// socket of their own, so that the pinholes the mapping tests open (towards the
// server's other address) cannot let a filtering answer in.
enum BehaviorTestIndex : int {
  BehaviorMapping1 = 0,    // mapping socket to the server: the first exchange
  BehaviorMapping2 = 1,    // mapping socket to the other address, primary port
  BehaviorMapping3 = 2,    // mapping socket to the other address and port
  BehaviorFiltering1 = 3,  // filtering socket to the server: its own mapping
  BehaviorFiltering2 = 4,  // filtering socket to the server, change IP and port
  BehaviorFiltering3 = 5,  // filtering socket to the server, change port
  BehaviorHairpin = 6,     // mapping socket to its own public endpoint
  BehaviorTestCount = 7
};

enum class BehaviorSocket : std::uint8_t {
  Mapping = 0,  // the transport's socket 0
  Filtering = 1,
};

// The server's four transport addresses (RFC 5780: primary and alternate
// address, primary and alternate port), and this host's own public endpoint.
enum class BehaviorAddress : std::uint8_t {
  Primary,             // the server the caller named
  OtherIpPrimaryPort,  // OTHER-ADDRESS's address, the primary port
  Other,               // OTHER-ADDRESS itself
  PrimaryIpOtherPort,  // the primary address, OTHER-ADDRESS's port
  Mapped,              // the first exchange's XOR-MAPPED-ADDRESS
};

struct BehaviorTestPlan {
  const char* key;   // stable name, e.g. "mapping-2"
  const char* name;  // e.g. "mapping II"
  BehaviorSocket socket;
  BehaviorAddress destination;
  bool changeIp;
  bool changePort;
  BehaviorAddress answerFrom;  // where a valid answer comes from (hairpin: not checked)
  bool needsOtherAddress;      // runs only once the server named a usable other address
};

inline constexpr BehaviorTestPlan BehaviorPlan[BehaviorTestCount] = {
    {.key = "mapping-1",
     .name = "mapping I",
     .socket = BehaviorSocket::Mapping,
     .destination = BehaviorAddress::Primary,
     .changeIp = false,
     .changePort = false,
     .answerFrom = BehaviorAddress::Primary,
     .needsOtherAddress = false},
    {.key = "mapping-2",
     .name = "mapping II",
     .socket = BehaviorSocket::Mapping,
     .destination = BehaviorAddress::OtherIpPrimaryPort,
     .changeIp = false,
     .changePort = false,
     .answerFrom = BehaviorAddress::OtherIpPrimaryPort,
     .needsOtherAddress = true},
    {.key = "mapping-3",
     .name = "mapping III",
     .socket = BehaviorSocket::Mapping,
     .destination = BehaviorAddress::Other,
     .changeIp = false,
     .changePort = false,
     .answerFrom = BehaviorAddress::Other,
     .needsOtherAddress = true},
    {.key = "filtering-1",
     .name = "filtering I",
     .socket = BehaviorSocket::Filtering,
     .destination = BehaviorAddress::Primary,
     .changeIp = false,
     .changePort = false,
     .answerFrom = BehaviorAddress::Primary,
     .needsOtherAddress = false},
    {.key = "filtering-2",
     .name = "filtering II",
     .socket = BehaviorSocket::Filtering,
     .destination = BehaviorAddress::Primary,
     .changeIp = true,
     .changePort = true,
     .answerFrom = BehaviorAddress::Other,
     .needsOtherAddress = true},
    {.key = "filtering-3",
     .name = "filtering III",
     .socket = BehaviorSocket::Filtering,
     .destination = BehaviorAddress::Primary,
     .changeIp = false,
     .changePort = true,
     .answerFrom = BehaviorAddress::PrimaryIpOtherPort,
     .needsOtherAddress = true},
    {.key = "hairpin",
     .name = "hairpin",
     .socket = BehaviorSocket::Mapping,
     .destination = BehaviorAddress::Mapped,
     .changeIp = false,
     .changePort = false,
     .answerFrom = BehaviorAddress::Mapped,
     .needsOtherAddress = false},
};

}  // namespace natprobe
