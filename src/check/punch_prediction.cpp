#include "check/punch_prediction.h"

#include <cstdarg>
#include <cstdio>

namespace natprobe {
namespace {

void Reason(PunchPrediction& prediction, const char* format, ...) {
  if (prediction.reasonCount >= MaxPredictionReasons) return;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(prediction.reasons[prediction.reasonCount++], PredictionReasonBytes, format,
                 arguments);
  va_end(arguments);
}

// Anyone may send in once the host has sent out: no translator and no
// filter beyond that, or a full cone.
bool LetsAnyoneIn(const PeerProfile& peer) {
  return peer.filtering == PeerFiltering::EndpointIndependent &&
         (peer.mapping == PeerMapping::None || peer.mapping == PeerMapping::EndpointIndependent);
}

// One public endpoint for every destination.
bool KeepsItsEndpoint(const PeerProfile& peer) {
  return peer.mapping == PeerMapping::None || peer.mapping == PeerMapping::EndpointIndependent;
}

// Every new mapping keeps the local port (measured, or, without a measurement,
// seen in behaviour discovery).
bool KeepsLocalPort(const PeerProfile& peer) {
  return peer.allocation == PortAllocation::Preserved ||
         (peer.allocation == PortAllocation::Unknown && peer.portPreservation == Tri::Yes);
}

// Whether the next public port of a destination-dependent mapping can be
// guessed from the ones seen.
bool Predictable(const PeerProfile& peer) {
  return KeepsLocalPort(peer) || peer.allocation == PortAllocation::Sequential;
}

bool SameNetwork(const PeerProfile& a, const PeerProfile& b) {
  for (int i = 0; i < a.localAddressCount; ++i) {
    for (int k = 0; k < b.localAddressCount; ++k) {
      const IpAddress& x = a.localAddresses[i];
      const IpAddress& y = b.localAddresses[k];
      if (x.family != IpFamily::V4 || y.family != IpFamily::V4) continue;
      // A /24 is what home networks hand out; a wider LAN still meets through
      // the translator when it hairpins.
      if (x.bytes[0] == y.bytes[0] && x.bytes[1] == y.bytes[1] && x.bytes[2] == y.bytes[2]) {
        return true;
      }
    }
  }
  return false;
}

const char* Side(int index) { return index == 0 ? "A" : "B"; }

}  // namespace

const char* PunchForecastKey(PunchForecast forecast) {
  switch (forecast) {
    case PunchForecast::Direct:
      return "direct";
    case PunchForecast::DirectWithPrediction:
      return "direct-with-port-prediction";
    case PunchForecast::ViaPortMapping:
      return "via-port-mapping";
    case PunchForecast::RelayNeeded:
      return "relay-needed";
    case PunchForecast::Unknown:
      return "unknown";
  }
  return "unknown";
}

PunchPrediction PredictPunch(const PeerProfile& a, const PeerProfile& b) {
  PunchPrediction prediction;
  const PeerProfile* sides[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    if (sides[i]->udp == Tri::No) {
      prediction.forecast = PunchForecast::RelayNeeded;
      Reason(prediction, "%s: UDP to the server is blocked, so no direct UDP path exists", Side(i));
      return prediction;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (sides[i]->udp != Tri::Yes || sides[i]->mapping == PeerMapping::Unknown ||
        sides[i]->filtering == PeerFiltering::Unknown) {
      prediction.forecast = PunchForecast::Unknown;
      Reason(prediction, "%s: the report does not tell its mapping and filtering", Side(i));
      return prediction;
    }
  }

  // Behind one translator: the public endpoints meet only if it hairpins;
  // otherwise the local addresses do, when the two share a network.
  if (a.publicAddress.family != IpFamily::None && a.publicAddress == b.publicAddress &&
      a.mapping != PeerMapping::None) {
    const bool hairpins = a.hairpinning == Tri::Yes || b.hairpinning == Tri::Yes;
    const bool local = SameNetwork(a, b);
    if (hairpins || local) {
      prediction.forecast = PunchForecast::Direct;
      Reason(prediction, "both hosts are behind the same public address");
      if (local) Reason(prediction, "they share a local network: their local addresses meet");
      if (hairpins) Reason(prediction, "the translator hairpins: their public endpoints meet too");
      return prediction;
    }
    Reason(prediction,
           "both hosts are behind the same public address, the translator does not hairpin and "
           "the reports name no local network they share");
  }

  for (int i = 0; i < 2; ++i) {
    if (LetsAnyoneIn(*sides[i])) {
      prediction.forecast = PunchForecast::Direct;
      Reason(prediction,
             "%s lets anyone in once it has sent (%s): the other side's first datagram gets "
             "through, whatever its own translator does",
             Side(i), sides[i]->mapping == PeerMapping::None ? "no translator" : "full cone");
      return prediction;
    }
  }
  if (KeepsItsEndpoint(a) && KeepsItsEndpoint(b)) {
    prediction.forecast = PunchForecast::Direct;
    Reason(prediction,
           "both keep one public endpoint for every destination: when both send at once, each "
           "opens its filter for the other");
    return prediction;
  }
  // One side keeps its endpoint, the other's changes with the destination:
  // the first learns the second's new port only from what arrives.
  for (int i = 0; i < 2; ++i) {
    const PeerProfile& steady = *sides[i];
    const PeerProfile& moving = *sides[1 - i];
    if (!KeepsItsEndpoint(steady) || KeepsItsEndpoint(moving)) continue;
    if (steady.filtering == PeerFiltering::AddressDependent) {
      prediction.forecast = PunchForecast::Direct;
      Reason(prediction,
             "%s filters by address only: its datagrams to %s's address open the way for any "
             "port %s's translator picks",
             Side(i), Side(1 - i), Side(1 - i));
      return prediction;
    }
    Reason(prediction,
           "%s's mapping changes with the destination and %s lets in only the exact endpoint it "
           "sent to: %s must guess the port %s's translator will pick",
           Side(1 - i), Side(i), Side(i), Side(1 - i));
    if (Predictable(moving)) {
      prediction.forecast = PunchForecast::DirectWithPrediction;
      Reason(prediction, "%s's ports can be predicted (%s)", Side(1 - i),
             moving.allocation == PortAllocation::Sequential ? "sequential" : "preserved");
    }
    break;
  }
  if (prediction.forecast == PunchForecast::Unknown && !KeepsItsEndpoint(a) &&
      !KeepsItsEndpoint(b)) {
    // Two sequential translators do not meet: the port each must guess belongs
    // to a mapping the other's own checks have not made yet, and every check
    // toward another guess moves it on (in the lab, two sequential symmetric
    // routers never connected). Two that keep the local port do.
    Reason(prediction,
           "both mappings change with the destination: each side must guess the other's port");
    if (KeepsLocalPort(a) && KeepsLocalPort(b)) {
      // Every new mapping keeps the local port: the guess does not depend on
      // the order in which the two sides' mappings are made.
      prediction.forecast = PunchForecast::DirectWithPrediction;
      Reason(prediction, "both translators keep the local port in every new mapping");
    } else if (Predictable(a) && Predictable(b)) {
      Reason(prediction,
             "both translators' ports are predictable, but each guess is of a mapping the other "
             "side has yet to make toward a port it must guess too");
    }
  }
  // A proven port mapping lets the other side in without any guess.
  for (int i = 0; i < 2; ++i) {
    if (sides[i]->portMappingWorks && prediction.forecast != PunchForecast::Direct) {
      prediction.forecast = PunchForecast::ViaPortMapping;
      Reason(prediction,
             "%s's gateway grants port mappings that reach it from outside: the other side "
             "sends to the mapped port",
             Side(i));
      return prediction;
    }
  }
  if (prediction.forecast == PunchForecast::Unknown) {
    prediction.forecast = PunchForecast::RelayNeeded;
    Reason(prediction, "no port can be predicted and neither side has a working port mapping");
  }
  return prediction;
}

}  // namespace natprobe
