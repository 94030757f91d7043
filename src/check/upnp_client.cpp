// The UPnP IGD client of the reachability check: SSDP's M-SEARCH over UDP,
// then over TCP the device description, GetExternalIPAddress and
// AddPortMapping, and DeletePortMapping in Delete(). A LAN device may lie:
// every URL it hands out must be plain http to the address that answered the
// search (itself on a private or link-local address, or the default gateway),
// every answer is read into one fixed buffer and refused when it would not
// fit, and every wait ends at the step's deadline or a raised stop flag.
#include <cstring>
#include <string_view>

#include "check/port_mapping.h"
#include "message/gateway_url.h"
#include "message/igd_description.h"
#include "message/igd_soap.h"
#include "message/ssdp_codec.h"
#include "message/xml_scan.h"
#include "net/ip_text.h"
#include "net/random.h"
#include "net/unique_socket.h"

namespace natprobe {
namespace {

// The searches go out three times in the discovery window (at its start, a
// third and two thirds in): SSDP is UDP, and one lost datagram must not hide
// the gateway. MX 1 s is the least a device may be told; it answers sooner.
constexpr int SsdpRounds = 3;
constexpr std::uint32_t SsdpMxSeconds = 1;
// The IGD device, and its WANIPConnection service for devices that answer
// only searches for a service (both lead to the same description).
constexpr SsdpTarget SsdpSearchTargets[] = {SsdpTarget::InternetGatewayDevice1,
                                            SsdpTarget::WanIpConnection1};
// Multicast no further than the gateway and one router behind it.
constexpr int SsdpMulticastHops = 2;
// The mapping's description as the gateway lists it.
constexpr std::string_view MappingDescription = "natprobe check";
// A whole HTTP answer is at most UpnpMaxHttpBytes; one byte more shows that
// the device sent more.
constexpr std::size_t HttpBufferSize = UpnpMaxHttpBytes + 1;
constexpr std::size_t HttpRequestSize = 2048;

// Words into a fixed char array, cut to fit, always terminated.
class Line {
 public:
  template <std::size_t N>
  explicit Line(char (&out)[N], bool append = false) : out_(out), capacity_(N) {
    if (!append) out_[0] = '\0';
    while (length_ + 1 < capacity_ && out_[length_] != '\0') ++length_;
  }
  Line& Put(std::string_view text) {
    for (const char c : text) {
      if (length_ + 1 >= capacity_) break;
      out_[length_++] = c;
    }
    out_[length_] = '\0';
    return *this;
  }
  // A device's own words: anything but printable ASCII becomes '?', so that
  // no control character reaches a terminal or a report.
  Line& PutForeign(std::string_view text) {
    for (const char c : text) {
      const bool printable = c >= 0x20 && c < 0x7F;
      Put(printable ? std::string_view(&c, 1) : std::string_view("?"));
    }
    return *this;
  }
  Line& Number(std::uint64_t value) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) Put(std::string_view(&digits[--count], 1));
    return *this;
  }
  Line& Address(const IpAddress& address) {
    char text[IpAddressTextSize];
    FormatIpAddress(address, text);
    return Put(text);
  }
  Line& Endpoint(const IpEndpoint& endpoint) {
    char text[IpEndpointTextSize];
    FormatIpEndpoint(endpoint, text);
    return Put(text);
  }
  bool Empty() const { return length_ == 0; }

 private:
  char* out_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

// The deadline of a step and the flag that cuts it short.
struct Clock {
  std::uint64_t deadline;
  const StopFlag& stop;

  bool Expired() const { return MicrosecondsUntil(deadline) == 0; }
  // The next wait: at most one stop slice, at most to the deadline.
  std::uint32_t Slice() const {
    const std::uint64_t left = MicrosecondsUntil(deadline);
    return static_cast<std::uint32_t>(left < StopSliceMicroseconds ? left : StopSliceMicroseconds);
  }
};

// The addresses a LAN device may answer from: private (RFC 1918, IPv6 unique
// local), shared (RFC 6598, where a carrier's gateway sits), link-local and
// loopback. A public address answering our search is not the LAN's gateway,
// unless it is the default gateway itself (checked by the caller).
bool IsLanAddress(const IpAddress& address) {
  if (address.family == IpFamily::V4) {
    const std::uint32_t v4 = Ipv4HostOrder(address);
    return (v4 >> 24) == 10 || (v4 >> 20) == 0xAC1 || (v4 >> 16) == 0xC0A8 || (v4 >> 22) == 0x191 ||
           (v4 >> 16) == 0xA9FE || (v4 >> 24) == 127;
  }
  if (address.family == IpFamily::V6) {
    const std::uint8_t* b = address.bytes;
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || loopback;
  }
  return false;
}

bool IsMulticast(const IpAddress& address) {
  if (address.family == IpFamily::V4) return (address.bytes[0] & 0xF0) == 0xE0;
  return address.family == IpFamily::V6 && address.bytes[0] == 0xFF;
}

// ---- SSDP ----

struct SsdpFound {
  IpAddress responder;   // the source of the answer taken: every URL must name it
  UrlText locationText;  // as the device sent it
  GatewayUrl location;   // checked
  SsdpValue server;
};

// Why one answer to the search was not taken; Accepted when it was.
enum class SsdpRefusal : std::uint8_t {
  Accepted,
  NotAnswer,    // not an SSDP answer, or one of a device type we did not ask for
  OtherSender,  // a unicast search answered from another address than asked
  NotLan,       // from a public address that is not the default gateway
  BadLocation,  // LOCATION fails CheckGatewayUrl against the sender
};

SsdpRefusal JudgeSsdpAnswer(const UpnpAsk& ask, const std::uint8_t* bytes, int count,
                            const IpEndpoint& from, SsdpFound& found, GatewayUrlCheck& urlCheck) {
  SsdpResponse response{};
  if (ParseSsdpResponse(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count),
                        response) != SsdpDecodeResult::Accepted ||
      response.target == SsdpTarget::Unknown) {
    return SsdpRefusal::NotAnswer;
  }
  if (!IsMulticast(ask.ssdpDestination.address) && !(from.address == ask.ssdpDestination.address)) {
    return SsdpRefusal::OtherSender;
  }
  const bool isGateway = ask.mapping.gateway.address.family != IpFamily::None &&
                         from.address == ask.mapping.gateway.address;
  if (!IsLanAddress(from.address) && !isGateway) return SsdpRefusal::NotLan;
  urlCheck = CheckGatewayUrl(response.location.View(), from.address, found.location);
  if (urlCheck != GatewayUrlCheck::Accepted) return SsdpRefusal::BadLocation;
  found.responder = from.address;
  found.locationText = response.location;
  found.server = response.server;
  return SsdpRefusal::Accepted;
}

// Searches until the first answer that passes JudgeSsdpAnswer, or the
// discovery deadline. detail says why nothing was found.
bool DiscoverDevice(const UpnpAsk& ask, const Clock& clock, std::uint32_t windowMilliseconds,
                    SsdpFound& found, bool& tried, Line& detail) {
  UniqueSocket socket(BindUdpEndpoint(IpEndpoint{ask.mapping.clientAddress, 0}));
  if (!socket) {
    detail.Put("cannot bind a UDP socket on ").Address(ask.mapping.clientAddress);
    return false;
  }
  if (IsMulticast(ask.ssdpDestination.address) &&
      ask.ssdpDestination.address.family == IpFamily::V4 &&
      !SetMulticastInterfaceV4(socket.get(), ask.mapping.clientAddress, SsdpMulticastHops)) {
    detail.Put("cannot send multicast from ").Address(ask.mapping.clientAddress);
    return false;
  }
  char searches[2][256];
  std::size_t searchLengths[2] = {};
  for (int t = 0; t < 2; ++t) {
    searchLengths[t] =
        WriteSsdpSearch(SsdpSearchTargets[t], SsdpMxSeconds, searches[t], sizeof searches[t]);
  }
  const std::uint64_t start = SteadyMicrosecondsNow();
  const std::uint64_t window = static_cast<std::uint64_t>(windowMilliseconds) * 1000u;
  const std::uint64_t end = start + window < clock.deadline ? start + window : clock.deadline;
  const Clock discovery{end, clock.stop};

  int rounds = 0;
  SsdpRefusal lastRefusal = SsdpRefusal::NotAnswer;
  GatewayUrlCheck lastUrlCheck = GatewayUrlCheck::Accepted;
  IpEndpoint lastRefused{};
  bool anyRefused = false;
  for (;;) {
    if (clock.stop.Raised()) {
      detail.Put("stopped during SSDP discovery");
      return false;
    }
    const std::uint64_t now = SteadyMicrosecondsNow();
    if (rounds < SsdpRounds &&
        now >= start + window * static_cast<std::uint64_t>(rounds) / SsdpRounds) {
      bool sent = false;
      for (int t = 0; t < 2; ++t) {
        sent = SendToEndpoint(socket.get(), reinterpret_cast<const std::uint8_t*>(searches[t]),
                              searchLengths[t], ask.ssdpDestination) ||
               sent;
      }
      tried = tried || sent;
      if (rounds == 0 && !sent) {
        detail.Put("cannot send M-SEARCH to ").Endpoint(ask.ssdpDestination);
        return false;
      }
      ++rounds;
    }
    if (discovery.Expired()) break;
    std::uint32_t wait = discovery.Slice();
    if (rounds < SsdpRounds) {
      const std::uint64_t due = start + window * static_cast<std::uint64_t>(rounds) / SsdpRounds;
      const std::uint64_t untilDue = MicrosecondsUntil(due);
      if (untilDue < wait) wait = static_cast<std::uint32_t>(untilDue);
    }
    SocketHandle handle = socket.get();
    bool readable = false;
    const int ready = WaitReadable(&handle, &readable, 1, wait);
    if (ready < 0) {
      detail.Put("the wait for SSDP answers failed");
      return false;
    }
    if (ready == 0 || !readable) continue;
    std::uint8_t buffer[DatagramBufferSize];
    IpEndpoint from{};
    const int count = ReceiveFromEndpoint(socket.get(), buffer, from);
    if (count <= 0) continue;
    GatewayUrlCheck urlCheck = GatewayUrlCheck::Accepted;
    const SsdpRefusal refusal = JudgeSsdpAnswer(ask, buffer, count, from, found, urlCheck);
    if (refusal == SsdpRefusal::Accepted) return true;
    if (refusal == SsdpRefusal::NotAnswer) continue;
    anyRefused = true;
    lastRefusal = refusal;
    lastUrlCheck = urlCheck;
    lastRefused = from;
  }
  if (!anyRefused) {
    detail.Put("no SSDP answer in ").Number((end - start) / 1000u).Put(" ms");
    return false;
  }
  detail.Put("SSDP answer from ").Endpoint(lastRefused).Put(" refused: ");
  switch (lastRefusal) {
    case SsdpRefusal::OtherSender:
      detail.Put("not the address searched");
      break;
    case SsdpRefusal::NotLan:
      detail.Put("a public address that is not the gateway");
      break;
    default:
      detail.Put("LOCATION: ").Put(GatewayUrlCheckText(lastUrlCheck));
      break;
  }
  return false;
}

// ---- HTTP ----

enum class HttpEnd : std::uint8_t {
  Answered,
  Stopped,
  Refused,       // the connect was refused
  NoConnection,  // the connect failed or did not complete in time
  SendFailed,
  ReceiveFailed,  // reset, or the wait failed
  TimedOut,       // connected, but the answer was not whole by the deadline
  TooLong,        // over UpnpMaxHttpBytes, or a part over the codec's limits
  Malformed,      // not HTTP, or its framing is broken
  ClosedEarly,    // the device closed before the answer was whole
};

struct HttpAnswer {
  std::uint32_t status = 0;
  std::string_view body;  // into the caller's buffer
};

// One request, one answer, on a connection of its own (Connection: close).
// The answer is taken as soon as its framing says it is whole, so a device
// that never closes holds us no longer than its answer takes.
HttpEnd ExchangeHttp(const IpEndpoint& host, const IpAddress& local, const char* request,
                     std::size_t length, const Clock& clock, char (&buffer)[HttpBufferSize],
                     HttpAnswer& answer, bool* sending = nullptr) {
  ConnectOutcome outcome = ConnectOutcome::Failed;
  const IpEndpoint from{local, 0};
  UniqueSocket socket(StartTcpConnect(host, &from, outcome));
  if (!socket) return outcome == ConnectOutcome::Refused ? HttpEnd::Refused : HttpEnd::NoConnection;
  while (outcome == ConnectOutcome::InProgress) {
    if (clock.stop.Raised()) return HttpEnd::Stopped;
    if (clock.Expired()) return HttpEnd::NoConnection;
    outcome = AwaitTcpConnect(socket.get(), clock.Slice());
  }
  if (outcome == ConnectOutcome::Refused) return HttpEnd::Refused;
  if (outcome != ConnectOutcome::Connected) return HttpEnd::NoConnection;

  // From here the request may reach the device.
  if (sending != nullptr) *sending = true;
  std::size_t sent = 0;
  while (sent < length) {
    if (clock.stop.Raised()) return HttpEnd::Stopped;
    if (clock.Expired()) return HttpEnd::TimedOut;
    const long count = SendStream(
        socket.get(), reinterpret_cast<const std::uint8_t*>(request) + sent, length - sent);
    if (count == StreamFailed) return HttpEnd::SendFailed;
    if (count == 0 && WaitWritable(socket.get(), clock.Slice()) < 0) return HttpEnd::SendFailed;
    sent += static_cast<std::size_t>(count);
  }

  std::size_t received = 0;
  for (;;) {
    if (clock.stop.Raised()) return HttpEnd::Stopped;
    if (clock.Expired()) return HttpEnd::TimedOut;
    SocketHandle handle = socket.get();
    bool readable = false;
    const int ready = WaitReadable(&handle, &readable, 1, clock.Slice());
    if (ready < 0) return HttpEnd::ReceiveFailed;
    if (ready == 0 || !readable) continue;
    const long count =
        ReceiveStream(socket.get(), reinterpret_cast<std::uint8_t*>(buffer) + received,
                      HttpBufferSize - received);
    if (count == StreamWouldBlock) continue;
    if (count == StreamFailed) return HttpEnd::ReceiveFailed;
    const bool closed = count == 0;
    received += static_cast<std::size_t>(count);
    if (received > UpnpMaxHttpBytes) return HttpEnd::TooLong;
    std::string_view body;
    switch (SplitHttpResponse(std::string_view(buffer, received), closed, answer.status, body)) {
      case HttpResponseSplit::Complete:
        answer.body = body;
        return HttpEnd::Answered;
      case HttpResponseSplit::Chunked: {
        const auto offset = static_cast<std::size_t>(body.data() - buffer);
        std::size_t decoded = 0;
        const ChunkedBody chunked = DecodeChunkedBody(buffer + offset, received - offset, decoded);
        if (chunked == ChunkedBody::Complete) {
          answer.body = std::string_view(buffer + offset, decoded);
          return HttpEnd::Answered;
        }
        if (chunked == ChunkedBody::TooLong) return HttpEnd::TooLong;
        if (chunked == ChunkedBody::Malformed) return HttpEnd::Malformed;
        if (closed) return HttpEnd::ClosedEarly;
        break;
      }
      case HttpResponseSplit::Incomplete:
        if (closed) return HttpEnd::ClosedEarly;
        break;
      case HttpResponseSplit::TooLong:
        return HttpEnd::TooLong;
      case HttpResponseSplit::Malformed: {
        // A close before the framing said the answer was whole reads as
        // malformed to the split; what was there may have been well-formed.
        std::uint32_t status = 0;
        const bool cut = closed && SplitHttpResponse(std::string_view(buffer, received), false,
                                                     status, body) == HttpResponseSplit::Incomplete;
        return cut ? HttpEnd::ClosedEarly : HttpEnd::Malformed;
      }
    }
  }
}

// "<what> from http://host:port/path: <why>" for an exchange that did not end
// with an answer.
void DescribeHttpEnd(Line& detail, HttpEnd end, const IpEndpoint& host, std::string_view target,
                     std::uint32_t budgetMilliseconds) {
  detail.Put("http://").Endpoint(host).PutForeign(target).Put(": ");
  switch (end) {
    case HttpEnd::Answered:
      detail.Put("answered");
      break;
    case HttpEnd::Stopped:
      detail.Put("stopped");
      break;
    case HttpEnd::Refused:
      detail.Put("connection refused");
      break;
    case HttpEnd::NoConnection:
      detail.Put("no connection");
      break;
    case HttpEnd::SendFailed:
      detail.Put("the request could not be sent");
      break;
    case HttpEnd::ReceiveFailed:
      detail.Put("the connection was reset");
      break;
    case HttpEnd::TimedOut:
      detail.Put("no whole answer within the ").Number(budgetMilliseconds).Put(" ms budget");
      break;
    case HttpEnd::TooLong:
      detail.Put("the answer is over ").Number(UpnpMaxHttpBytes).Put(" bytes");
      break;
    case HttpEnd::Malformed:
      detail.Put("not a well-formed HTTP answer");
      break;
    case HttpEnd::ClosedEarly:
      detail.Put("closed before the answer was whole");
      break;
  }
}

// ---- The description ----

struct DeviceService {
  GatewayUrl control;
  UrlText controlText;
  SsdpTarget type = SsdpTarget::Unknown;
  FixedText<63> friendlyName;
};

// The first friendlyName in the document (the root device's), if any.
void FindFriendlyName(std::string_view xml, FixedText<63>& name) {
  name.Clear();
  XmlScanner scanner(xml);
  for (int tokens = 0; tokens < 4096; ++tokens) {
    const XmlToken token = scanner.Next();
    if (token.kind == XmlTokenKind::Error || token.kind == XmlTokenKind::End) return;
    if (token.kind == XmlTokenKind::StartTag && token.name == "friendlyName") {
      if (ReadXmlElementText(scanner, name) != XmlTextRead::Read) name.Clear();
      return;
    }
  }
}

bool ReadDescription(const UpnpAsk& ask, const SsdpFound& found, const Clock& clock,
                     char (&buffer)[HttpBufferSize], DeviceService& service, Line& detail) {
  char request[HttpRequestSize];
  const std::size_t length = WriteHttpGet(found.location, request, sizeof request);
  const IpEndpoint& host = found.location.endpoint;
  const std::string_view target = found.location.target.View();
  if (length == 0) {
    detail.Put("the description's URL does not fit a request");
    return false;
  }
  HttpAnswer answer;
  const HttpEnd end =
      ExchangeHttp(host, ask.mapping.clientAddress, request, length, clock, buffer, answer);
  if (end != HttpEnd::Answered) {
    detail.Put("description at ");
    DescribeHttpEnd(detail, end, host, target, ask.mapping.budgetMilliseconds);
    return false;
  }
  if (answer.status != 200) {
    detail.Put("HTTP ").Number(answer.status).Put(" for the description at http://");
    detail.Endpoint(host).PutForeign(target);
    return false;
  }
  IgdDescription description{};
  const IgdDescriptionResult parsed =
      ParseIgdDescription(answer.body, found.locationText.View(), description);
  const IgdService* chosen =
      parsed == IgdDescriptionResult::Accepted ? PreferredIgdService(description) : nullptr;
  if (chosen == nullptr) {
    detail.Put("the description at http://").Endpoint(host).PutForeign(target);
    switch (parsed) {
      case IgdDescriptionResult::TooLong:
        detail.Put(" has a part too long");
        break;
      case IgdDescriptionResult::BadUrl:
        detail.Put(" has a controlURL that does not resolve");
        break;
      case IgdDescriptionResult::Malformed:
        detail.Put(" is not well-formed XML");
        break;
      default:
        detail.Put(" names no WANIPConnection or WANPPPConnection service");
        break;
    }
    return false;
  }
  const GatewayUrlCheck check =
      CheckGatewayUrl(chosen->controlUrl.View(), found.responder, service.control);
  if (check != GatewayUrlCheck::Accepted) {
    detail.Put("controlURL ").PutForeign(chosen->controlUrl.View()).Put(" refused: ");
    detail.Put(GatewayUrlCheckText(check));
    return false;
  }
  service.controlText = chosen->controlUrl;
  service.type = chosen->type;
  FindFriendlyName(answer.body, service.friendlyName);
  return true;
}

// ---- SOAP ----

struct SoapCall {
  HttpEnd end = HttpEnd::NoConnection;
  std::uint32_t status = 0;
  IgdSoapResult result = IgdSoapResult::Malformed;
  IgdSoapResponse response{};
  bool requestStarted = false;  // connected, and the request began to go out

  bool Succeeded() const { return end == HttpEnd::Answered && result == IgdSoapResult::Accepted; }
  bool UpnpError() const { return end == HttpEnd::Answered && result == IgdSoapResult::UpnpError; }
};

SoapCall CallSoap(const IgdRequest& request, const GatewayUrl& control, const IpAddress& local,
                  const Clock& clock, char (&buffer)[HttpBufferSize]) {
  SoapCall call;
  char bytes[HttpRequestSize];
  const std::size_t length = WriteIgdSoapRequest(request, control, bytes, sizeof bytes);
  if (length == 0) {
    call.end = HttpEnd::SendFailed;
    return call;
  }
  // Once the request began to go out, a mapping may exist even if no answer
  // comes back.
  HttpAnswer answer;
  call.end = ExchangeHttp(control.endpoint, local, bytes, length, clock, buffer, answer,
                          &call.requestStarted);
  if (call.end != HttpEnd::Answered) return call;
  call.status = answer.status;
  call.result = ParseIgdSoapResponse(answer.body, request.action, call.response);
  // A success must come with 200; a UPnP error comes with 500, but its Fault
  // says what it is whatever the status.
  if (call.result == IgdSoapResult::Accepted && call.status != 200) {
    call.result = IgdSoapResult::Malformed;
  }
  return call;
}

// "<Action>: <why>" for a call that brought no success.
void DescribeSoapFailure(Line& detail, IgdAction action, const SoapCall& call,
                         const GatewayUrl& control, std::uint32_t budgetMilliseconds) {
  detail.Put(IgdActionName(action)).Put(": ");
  if (call.end != HttpEnd::Answered) {
    DescribeHttpEnd(detail, call.end, control.endpoint, control.target.View(), budgetMilliseconds);
    return;
  }
  if (call.result == IgdSoapResult::UpnpError) {
    detail.Put("error ").Number(call.response.errorCode).Put(" ");
    detail.Put(UpnpErrorText(call.response.errorCode));
    return;
  }
  detail.Put("HTTP ").Number(call.status).Put(" ");
  switch (call.result) {
    case IgdSoapResult::WrongAction:
      detail.Put("answering another action");
      break;
    case IgdSoapResult::MissingArgument:
      detail.Put("without its arguments");
      break;
    case IgdSoapResult::BadArgument:
      detail.Put("with an argument that does not read");
      break;
    case IgdSoapResult::TooLong:
      detail.Put("with a part too long");
      break;
    default:
      detail.Put("without a SOAP answer");
      break;
  }
}

// The result of the last request the device answered, success or UPnP error;
// a call without a valid answer leaves what an earlier one set.
void SetResult(MappingOutcome& outcome, const SoapCall& call) {
  if (!call.Succeeded() && !call.UpnpError()) return;
  outcome.answered = true;
  outcome.resultCode = call.Succeeded() ? 0 : static_cast<int>(call.response.errorCode);
  Line(outcome.resultText)
      .Put(call.Succeeded() ? "success" : UpnpErrorText(call.response.errorCode));
}

IgdRequest MappingRequest(IgdAction action, SsdpTarget service, const PortMappingAsk& ask,
                          std::uint16_t externalPort, std::uint32_t leaseSeconds) {
  IgdRequest request{};
  request.action = action;
  request.service = service;
  request.mapping.remoteHost = IpAddress{};  // the wildcard: any peer
  request.mapping.externalPort = externalPort;
  request.mapping.tcp = false;
  request.mapping.internalPort = ask.internalPort;
  request.mapping.internalClient = ask.clientAddress;
  request.mapping.enabled = true;
  request.mapping.description.Assign(MappingDescription);
  request.mapping.leaseSeconds = leaseSeconds;
  return request;
}

// Another external port for a retry after ConflictInMappingEntry: one of the
// dynamic range (49152..65535), unlikely to be what another host holds.
std::uint16_t OtherExternalPort(std::uint16_t taken) {
  SeedOnce();
  for (int draw = 0; draw < 4; ++draw) {
    const auto port = static_cast<std::uint16_t>(49152 + DrawRandom() % 16384);
    if (port != taken) return port;
  }
  return static_cast<std::uint16_t>(taken == 65535 ? 49152 : taken + 1);
}

}  // namespace

UpnpClient::UpnpClient(const UpnpAsk& ask) : ask_(ask) {}

UpnpClient::~UpnpClient() = default;

void UpnpClient::Map(const StopFlag& stop, MappingOutcome& outcome) {
  const std::uint64_t started = SteadyMicrosecondsNow();
  const Clock clock{started + static_cast<std::uint64_t>(ask_.mapping.budgetMilliseconds) * 1000u,
                    stop};
  const PortMappingAsk& ask = ask_.mapping;
  outcome.protocol = MappingProtocol::Upnp;
  outcome.internalPort = ask.internalPort;
  outcome.askedExternalPort =
      ask.suggestedExternalPort != 0 ? ask.suggestedExternalPort : ask.internalPort;
  outcome.askedLifetimeSeconds = ask.lifetimeSeconds;
  externalPort_ = outcome.askedExternalPort;
  Line detail(outcome.detail);
  const auto finish = [&] {
    outcome.elapsedMilliseconds =
        static_cast<std::uint32_t>((SteadyMicrosecondsNow() - started) / 1000u);
  };

  if (ask.internalPort == 0 || ask.clientAddress.family == IpFamily::None ||
      ask_.ssdpDestination.address.family == IpFamily::None || ask_.ssdpDestination.port == 0) {
    detail.Put("nothing to ask: no internal port, client address or SSDP destination");
    finish();
    return;
  }
  SsdpFound found{};
  if (!DiscoverDevice(ask_, clock, ask_.discoveryMilliseconds, found, outcome.tried, detail)) {
    finish();
    return;
  }
  outcome.gateway = found.location.endpoint;

  static_assert(HttpBufferSize < 40000, "the HTTP buffer lives on the stack");
  char buffer[HttpBufferSize];
  DeviceService service{};
  if (!ReadDescription(ask_, found, clock, buffer, service, detail)) {
    finish();
    return;
  }
  outcome.gateway = service.control.endpoint;
  controlHost_ = service.control.endpoint;
  std::memcpy(controlPath_, service.control.target.text, service.control.target.length + 1u);
  const std::string_view urn = SsdpTargetUrn(service.type);
  const std::size_t urnLength = urn.size() < sizeof serviceType_ ? urn.size() : 0;
  std::memcpy(serviceType_, urn.data(), urnLength);
  serviceType_[urnLength] = '\0';

  // The external address as the gateway sees it: a private or shared one is
  // the sign of a second translator beyond it, which is why it is reported as
  // given. Its failure does not stop the mapping.
  IgdRequest external{};
  external.action = IgdAction::GetExternalIPAddress;
  external.service = service.type;
  const SoapCall address = CallSoap(external, service.control, ask.clientAddress, clock, buffer);
  SetResult(outcome, address);
  if (address.Succeeded()) outcome.externalAddress = address.response.externalAddress;
  if (address.end == HttpEnd::Stopped) {
    detail.Put("stopped");
    finish();
    return;
  }

  // AddPortMapping, again once after OnlyPermanentLeasesSupported (with 0) and
  // once after ConflictInMappingEntry (on another port).
  std::uint32_t lease = ask.lifetimeSeconds;
  bool permanentRetried = false;
  bool conflictRetried = false;
  SoapCall add;
  for (int attempt = 0; attempt < 3; ++attempt) {
    add =
        CallSoap(MappingRequest(IgdAction::AddPortMapping, service.type, ask, externalPort_, lease),
                 service.control, ask.clientAddress, clock, buffer);
    requestSent_ = requestSent_ || add.requestStarted;
    if (!add.UpnpError()) break;
    if (add.response.errorCode == 725 && !permanentRetried && lease != 0) {
      permanentRetried = true;
      lease = 0;
      continue;
    }
    if (add.response.errorCode == 718 && !conflictRetried) {
      conflictRetried = true;
      externalPort_ = OtherExternalPort(externalPort_);
      continue;
    }
    break;
  }
  outcome.askedExternalPort = externalPort_;
  outcome.askedLifetimeSeconds = lease;
  if (add.requestStarted) SetResult(outcome, add);

  if (add.Succeeded()) {
    outcome.granted = true;
    outcome.grantedExternalPort = externalPort_;
    outcome.grantedLifetimeSeconds = lease;
    detail.Put("device '");
    if (service.friendlyName.length > 0) {
      detail.PutForeign(service.friendlyName.View());
    } else if (found.server.length > 0) {
      detail.PutForeign(found.server.View());
    } else {
      detail.Put("unnamed");
    }
    detail.Put("' at http://").Endpoint(service.control.endpoint);
    detail.PutForeign(service.control.target.View());
  } else {
    DescribeSoapFailure(detail, IgdAction::AddPortMapping, add, service.control,
                        ask.budgetMilliseconds);
  }
  if (permanentRetried) detail.Put("; only permanent leases: asked with lease 0");
  if (conflictRetried) detail.Put("; port in use: asked another");
  if (!address.Succeeded()) {
    detail.Put("; ");
    DescribeSoapFailure(detail, IgdAction::GetExternalIPAddress, address, service.control,
                        ask.budgetMilliseconds);
  }
  finish();
}

void UpnpClient::Delete(MappingOutcome& outcome) {
  if (!requestSent_) {
    outcome.deleted = true;
    return;
  }
  // Never cut short: this is the cleanup after a stop.
  const StopFlag never;
  const Clock clock{SteadyMicrosecondsNow() + DeleteBudgetMilliseconds * 1000ull, never};
  GatewayUrl control{};
  control.endpoint = controlHost_;
  control.target.Assign(controlPath_);
  const IgdRequest request = MappingRequest(
      IgdAction::DeletePortMapping, SsdpTargetOf(serviceType_), ask_.mapping, externalPort_, 0);
  char buffer[HttpBufferSize];
  const SoapCall call = CallSoap(request, control, ask_.mapping.clientAddress, clock, buffer);
  // NoSuchEntryInArray: nothing is mapped there (the request that made it
  // never arrived, or the lease ran out), which is what deleting wants.
  outcome.deleted = call.Succeeded() || (call.UpnpError() && call.response.errorCode == 714);
  if (outcome.deleted) {
    requestSent_ = false;
    return;
  }
  Line detail(outcome.detail, true);
  detail.Put(detail.Empty() ? "" : "; ").Put("not deleted: ");
  DescribeSoapFailure(detail, IgdAction::DeletePortMapping, call, control,
                      DeleteBudgetMilliseconds);
}

}  // namespace natprobe
