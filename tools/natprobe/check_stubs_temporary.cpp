// TEMPORARY: weak stand-ins for the check's steps until their branches are
// merged; each goes as its branch lands.
#include <cstdio>

#include "check/check_report.h"
#include "check/check_verdict.h"
#include "check/hop_probe.h"
#include "check/mapping_proof.h"
#include "check/port_mapping.h"
#include "check/tcp_probe.h"
#include "net/local_network.h"

// A weak definition gives way to an ordinary one of the same function at link time, so a real step
// can be linked beside these without a duplicate-symbol error.
#define WEAK __attribute__((weak))

namespace natprobe {
WEAK PcpClient::PcpClient(const PortMappingAsk& ask) : ask_(ask) {}
WEAK PcpClient::~PcpClient() {}
WEAK void PcpClient::Map(const StopFlag&, MappingOutcome&) {}
// Sends nothing and marks the outcome deleted. Map above leaves its outcome untouched, so a caller
// reads back whatever it put there before the call.
WEAK void PcpClient::Delete(MappingOutcome& o) { o.deleted = true; }
WEAK NatPmpClient::NatPmpClient(const PortMappingAsk& ask) : ask_(ask) {}
WEAK NatPmpClient::~NatPmpClient() {}
WEAK void NatPmpClient::Map(const StopFlag&, MappingOutcome&) {}
WEAK void NatPmpClient::Delete(MappingOutcome& o) { o.deleted = true; }
WEAK UpnpClient::UpnpClient(const UpnpAsk& ask) : ask_(ask) {}
WEAK UpnpClient::~UpnpClient() {}
WEAK void UpnpClient::Map(const StopFlag&, MappingOutcome&) {}
WEAK void UpnpClient::Delete(MappingOutcome& o) { o.deleted = true; }
}  // namespace natprobe
