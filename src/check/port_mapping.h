// The port-mapping clients of the reachability check: PCP (RFC 6887), NAT-PMP
// (RFC 6886) and UPnP IGD (SSDP, then the WANIPConnection or WANPPPConnection
// service). Each asks the gateway for a UDP mapping of one socket the caller
// bound, reports what the gateway said, and deletes the mapping again. Every
// answer is checked before it is believed: its source (the gateway's address
// and port, or the SSDP responder's address for every URL that follows), its
// length and fields, the nonce, the port asked.
//
// Map() blocks for at most ask.budgetMilliseconds and sees a raised stop flag
// within StopSliceMicroseconds. Delete() is never cut short by the flag (it is
// the cleanup after Ctrl-C) and is bounded by DeleteBudgetMilliseconds; it
// deletes whatever a request may have made, even when Map() was stopped
// before its answer came.
#pragma once

#include <cstddef>
#include <cstdint>

#include "check/stop_flag.h"
#include "net/ip_endpoint.h"
#include "net/socket_layer.h"

namespace natprobe {

enum class MappingProtocol : std::uint8_t {
  Pcp = 0,
  NatPmp = 1,
  Upnp = 2,
};
inline constexpr int MappingProtocolCount = 3;

// "pcp", "natpmp", "upnp" (JSON) and "PCP", "NAT-PMP", "UPnP IGD" (text).
const char* MappingProtocolKey(MappingProtocol protocol);
const char* MappingProtocolName(MappingProtocol protocol);

inline constexpr std::uint32_t DeleteBudgetMilliseconds = 1000;
// The lifetime asked for: long enough for the proof, short enough that a
// mapping left behind by a crash does not outlive the check by much.
inline constexpr std::uint32_t CheckMappingLifetimeSeconds = 120;

// What one protocol came to. Texts are zero-terminated, cut to fit.
struct MappingOutcome {
  MappingProtocol protocol = MappingProtocol::Pcp;
  bool tried = false;     // a request went out
  bool answered = false;  // a valid answer came from the gateway (an error answer counts)
  // The protocol's own result code of the mapping request (or of the last
  // request answered): PCP's and NAT-PMP's result codes, UPnP's errorCode
  // (0 on success); -1 when none came.
  int resultCode = -1;
  char resultText[96] = {};      // in words, e.g. "success", "ADDRESS_MISMATCH: ..."
  bool granted = false;          // a mapping exists: external port and lifetime given
  bool addressMismatch = false;  // PCP said ADDRESS_MISMATCH: a NAT between us and it
  IpAddress externalAddress{};   // as the gateway reports it (family None: not given)
  bool epochPresent = false;
  std::uint32_t epochSeconds = 0;
  std::uint16_t internalPort = 0;
  std::uint16_t askedExternalPort = 0;
  std::uint16_t grantedExternalPort = 0;
  std::uint32_t askedLifetimeSeconds = 0;
  std::uint32_t grantedLifetimeSeconds = 0;
  bool deleted = false;  // Delete() removed it (or there was nothing to remove)
  // Where the answers came from: the gateway endpoint, or for UPnP the
  // control URL's host and port.
  IpEndpoint gateway{};
  // One line on what happened when it is not plain from the fields: "no
  // answer in 750 ms", "port unreachable", "device 'X' at http://...", ...
  char detail[160] = {};
  std::uint32_t elapsedMilliseconds = 0;  // from Map()'s start to its end
  // Datagrams Map() did not believe: from another sender or port, malformed,
  // or naming another request (nonce, opcode, protocol, port).
  std::uint32_t ignoredDatagrams = 0;
};

// What the caller asks of each protocol.
struct PortMappingAsk {
  // PCP and NAT-PMP: the gateway's address, port 5351 (tests: a loopback port).
  IpEndpoint gateway{};
  // This host's address toward the gateway (PCP's client address, UPnP's
  // NewInternalClient, the address the request sockets bind to).
  IpAddress clientAddress{};
  std::uint16_t internalPort = 0;           // the caller's socket to map (already bound)
  std::uint16_t suggestedExternalPort = 0;  // 0: the same as internalPort
  std::uint32_t lifetimeSeconds = CheckMappingLifetimeSeconds;
  std::uint32_t budgetMilliseconds = 900;  // Map() in all
};

class PcpClient {
 public:
  explicit PcpClient(const PortMappingAsk& ask);
  PcpClient(const PcpClient&) = delete;
  PcpClient& operator=(const PcpClient&) = delete;
  ~PcpClient();
  void Map(const StopFlag& stop, MappingOutcome& outcome);
  void Delete(MappingOutcome& outcome);

 private:
  PortMappingAsk ask_;
  std::uint8_t nonce_[12] = {};
  bool requestSent_ = false;
  // A request went out and no answer said that nothing was made (an error
  // result, the version refused, nothing listening): Delete() must send.
  bool mappingMayExist_ = false;
  SocketHandle socket_ = NoSocket;
};

class NatPmpClient {
 public:
  explicit NatPmpClient(const PortMappingAsk& ask);
  NatPmpClient(const NatPmpClient&) = delete;
  NatPmpClient& operator=(const NatPmpClient&) = delete;
  ~NatPmpClient();
  void Map(const StopFlag& stop, MappingOutcome& outcome);
  void Delete(MappingOutcome& outcome);

 private:
  PortMappingAsk ask_;
  bool requestSent_ = false;
  bool mappingMayExist_ = false;  // as PcpClient's
  SocketHandle socket_ = NoSocket;
};

// UPnP needs more than the gateway: where SSDP's M-SEARCH goes and how long
// discovery waits for an answer.
struct UpnpAsk {
  PortMappingAsk mapping;
  // 239.255.255.250:1900 on a real LAN; tests point it at a loopback port,
  // where a scripted device answers by unicast.
  IpEndpoint ssdpDestination{};
  std::uint32_t discoveryMilliseconds = 700;  // part of mapping.budgetMilliseconds
};

// The HTTP side's fixed sizes: a description or SOAP answer longer than
// UpnpMaxHttpBytes is refused, not cut.
inline constexpr std::size_t UpnpMaxHttpBytes = 32768;
inline constexpr std::size_t UpnpMaxUrlBytes = 256;

class UpnpClient {
 public:
  explicit UpnpClient(const UpnpAsk& ask);
  UpnpClient(const UpnpClient&) = delete;
  UpnpClient& operator=(const UpnpClient&) = delete;
  ~UpnpClient();
  void Map(const StopFlag& stop, MappingOutcome& outcome);
  void Delete(MappingOutcome& outcome);

 private:
  UpnpAsk ask_;
  bool requestSent_ = false;
  IpEndpoint controlHost_{};
  char controlPath_[UpnpMaxUrlBytes] = {};
  char serviceType_[96] = {};
  std::uint16_t externalPort_ = 0;
};

}  // namespace natprobe
