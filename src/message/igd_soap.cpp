// The SOAP texts of the IGD connection services. A request is one envelope
// whose body holds an element named after the action, in the service's
// namespace, with one child per argument in the order the service defines:
//
//   <?xml version="1.0"?>
//   <s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"
//       s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
//     <s:Body>
//       <u:DeletePortMapping xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1">
//         <NewRemoteHost></NewRemoteHost>
//         <NewExternalPort>40000</NewExternalPort>
//         <NewProtocol>UDP</NewProtocol>
//       </u:DeletePortMapping>
//     </s:Body>
//   </s:Envelope>
//
// A success answers with <u:ActionResponse> holding the out arguments; an
// error with HTTP 500 and a Fault:
//
//   <s:Fault>
//     <faultcode>s:Client</faultcode>
//     <faultstring>UPnPError</faultstring>
//     <detail>
//       <UPnPError xmlns="urn:schemas-upnp-org:control-1-0">
//         <errorCode>718</errorCode>
//         <errorDescription>ConflictInMappingEntry</errorDescription>
//       </UPnPError>
//     </detail>
//   </s:Fault>
#include "message/igd_soap.h"

#include <cstring>

#include "message/xml_scan.h"
#include "net/ip_text.h"

namespace natprobe {
namespace {

// A bounded text cursor: once something does not fit, nothing more is
// written and the length is reported as 0. The text stays terminated.
struct TextWriter {
  char* out;
  std::size_t capacity;
  std::size_t length = 0;
  bool overflow = false;

  void Put(std::string_view text) {
    if (overflow) return;
    if (capacity == 0 || text.size() >= capacity - length) {
      overflow = true;
      return;
    }
    for (const char c : text) out[length++] = c;
    out[length] = '\0';
  }
  void PutNumber(std::uint32_t value) {
    char digits[10];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char text[10];
    for (std::size_t i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    Put(std::string_view(text, count));
  }
  // Text that goes into an element: the five characters XML reserves escaped.
  void PutEscaped(std::string_view text) {
    for (const char c : text) {
      switch (c) {
        case '<':
          Put("&lt;");
          break;
        case '>':
          Put("&gt;");
          break;
        case '&':
          Put("&amp;");
          break;
        case '"':
          Put("&quot;");
          break;
        case '\'':
          Put("&apos;");
          break;
        default:
          Put(std::string_view(&c, 1));
          break;
      }
    }
  }
  void PutAddress(const IpAddress& address) {
    if (address.family == IpFamily::None) return;
    char text[IpAddressTextSize];
    FormatIpAddress(address, text);
    Put(text);
  }
  void Argument(std::string_view name, std::string_view value) {
    Put("<");
    Put(name);
    Put(">");
    PutEscaped(value);
    Put("</");
    Put(name);
    Put(">\r\n");
  }
  void NumberArgument(std::string_view name, std::uint32_t value) {
    Put("<");
    Put(name);
    Put(">");
    PutNumber(value);
    Put("</");
    Put(name);
    Put(">\r\n");
  }
  void AddressArgument(std::string_view name, const IpAddress& address) {
    Put("<");
    Put(name);
    Put(">");
    PutAddress(address);
    Put("</");
    Put(name);
    Put(">\r\n");
  }
  // On overflow the text is emptied: a cut request must not be sent by mistake.
  std::size_t Result() {
    if (!overflow) return length;
    if (capacity > 0) out[0] = '\0';
    return 0;
  }
};

constexpr bool IsConnectionService(SsdpTarget type) {
  return type == SsdpTarget::WanIpConnection1 || type == SsdpTarget::WanIpConnection2 ||
         type == SsdpTarget::WanPppConnection1;
}

void PutHost(TextWriter& writer, const IpEndpoint& endpoint) {
  char text[IpEndpointTextSize];
  FormatIpEndpoint(endpoint, text);
  writer.Put("HOST: ");
  writer.Put(text);
  writer.Put("\r\n");
}

bool ParseBoolean(std::string_view text, std::uint8_t& value) {
  constexpr std::string_view Yes[] = {"1", "true", "yes"};
  constexpr std::string_view No[] = {"0", "false", "no"};
  for (const std::string_view word : Yes) {
    if (EqualsIgnoringCase(text, word)) {
      value = 1;
      return true;
    }
  }
  for (const std::string_view word : No) {
    if (EqualsIgnoringCase(text, word)) {
      value = 0;
      return true;
    }
  }
  return false;
}

bool ParseAddressText(std::string_view text, IpAddress& address) {
  char literal[IpAddressTextSize] = {};
  if (text.size() >= sizeof literal) return false;
  for (std::size_t i = 0; i < text.size(); ++i) literal[i] = text[i];
  return ParseIpLiteral(literal, address);
}

// Reads tokens until the element just opened (at depth) is closed.
bool SkipElement(XmlScanner& scanner, std::size_t depth) {
  for (;;) {
    const XmlToken token = scanner.Next();
    if (token.kind == XmlTokenKind::Error || token.kind == XmlTokenKind::End) return false;
    if (token.kind == XmlTokenKind::EndTag && scanner.Depth() < depth) return true;
  }
}

IgdSoapResult FromTextRead(XmlTextRead read) {
  return read == XmlTextRead::TooLong ? IgdSoapResult::TooLong : IgdSoapResult::Malformed;
}

// The out arguments this client reads, by action.
enum ArgumentBit : std::uint32_t {
  ArgExternalAddress = 1u << 0,
  ArgInternalPort = 1u << 1,
  ArgInternalClient = 1u << 2,
  ArgEnabled = 1u << 3,
  ArgDescription = 1u << 4,
  ArgLease = 1u << 5,
};

std::uint32_t RequiredArguments(IgdAction action) {
  switch (action) {
    case IgdAction::GetExternalIPAddress:
      return ArgExternalAddress;
    case IgdAction::GetSpecificPortMappingEntry:
      return ArgInternalPort | ArgInternalClient | ArgEnabled | ArgLease;
    case IgdAction::AddPortMapping:
    case IgdAction::DeletePortMapping:
      break;
  }
  return 0;
}

// One out argument of the answer element, its StartTag just read.
IgdSoapResult ReadArgument(XmlScanner& scanner, std::string_view name, std::uint32_t& seen,
                           IgdSoapResponse& response) {
  FixedText<MaxUpnpErrorDescriptionLength> value;
  const std::size_t depth = scanner.Depth();
  struct Known {
    std::string_view name;
    ArgumentBit bit;
  };
  constexpr Known Arguments[] = {
      {"NewExternalIPAddress", ArgExternalAddress},  {"NewInternalPort", ArgInternalPort},
      {"NewInternalClient", ArgInternalClient},      {"NewEnabled", ArgEnabled},
      {"NewPortMappingDescription", ArgDescription}, {"NewLeaseDuration", ArgLease},
  };
  ArgumentBit bit{};
  for (const Known& known : Arguments) {
    if (known.name == name) bit = known.bit;
  }
  if (bit == 0) {
    return SkipElement(scanner, depth) ? IgdSoapResult::Accepted : IgdSoapResult::Malformed;
  }
  const XmlTextRead read = ReadXmlElementText(scanner, value);
  if (read != XmlTextRead::Read) return FromTextRead(read);
  if ((seen & bit) != 0) return IgdSoapResult::Malformed;  // which of two would be meant?
  seen |= bit;
  std::uint32_t number = 0;
  switch (bit) {
    case ArgExternalAddress:
      if (value.length == 0) return IgdSoapResult::Accepted;  // not connected: no address
      return ParseAddressText(value.View(), response.externalAddress) ? IgdSoapResult::Accepted
                                                                      : IgdSoapResult::BadArgument;
    case ArgInternalPort:
      if (!ParseDecimal(value.View(), 65535, number) || number == 0) {
        return IgdSoapResult::BadArgument;
      }
      response.internalPort = static_cast<std::uint16_t>(number);
      return IgdSoapResult::Accepted;
    case ArgInternalClient:
      return ParseAddressText(value.View(), response.internalClient) ? IgdSoapResult::Accepted
                                                                     : IgdSoapResult::BadArgument;
    case ArgEnabled:
      return ParseBoolean(value.View(), response.enabled) ? IgdSoapResult::Accepted
                                                          : IgdSoapResult::BadArgument;
    case ArgDescription:
      response.description = value;
      return IgdSoapResult::Accepted;
    case ArgLease:
      if (!ParseDecimal(value.View(), 0xFFFFFFFFu, response.leaseSeconds)) {
        return IgdSoapResult::BadArgument;
      }
      return IgdSoapResult::Accepted;
  }
  return IgdSoapResult::Malformed;
}

}  // namespace

std::string_view IgdActionName(IgdAction action) {
  switch (action) {
    case IgdAction::GetExternalIPAddress:
      return "GetExternalIPAddress";
    case IgdAction::AddPortMapping:
      return "AddPortMapping";
    case IgdAction::DeletePortMapping:
      return "DeletePortMapping";
    case IgdAction::GetSpecificPortMappingEntry:
      return "GetSpecificPortMappingEntry";
  }
  return "";
}

std::size_t WriteIgdSoapBody(const IgdRequest& request, char* out, std::size_t capacity) {
  if (capacity > 0) out[0] = '\0';
  if (!IsConnectionService(request.service) || IgdActionName(request.action).empty()) return 0;
  const std::string_view action = IgdActionName(request.action);
  const IgdPortMapping& m = request.mapping;
  TextWriter w{out, capacity};
  w.Put(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
      "<s:Body>\r\n<u:");
  w.Put(action);
  w.Put(" xmlns:u=\"");
  w.Put(SsdpTargetUrn(request.service));
  w.Put("\">\r\n");
  if (request.action != IgdAction::GetExternalIPAddress) {
    w.AddressArgument("NewRemoteHost", m.remoteHost);
    w.NumberArgument("NewExternalPort", m.externalPort);
    w.Argument("NewProtocol", m.tcp ? "TCP" : "UDP");
  }
  if (request.action == IgdAction::AddPortMapping) {
    w.NumberArgument("NewInternalPort", m.internalPort);
    w.AddressArgument("NewInternalClient", m.internalClient);
    w.NumberArgument("NewEnabled", m.enabled ? 1 : 0);
    w.Argument("NewPortMappingDescription", m.description.View());
    w.NumberArgument("NewLeaseDuration", m.leaseSeconds);
  }
  w.Put("</u:");
  w.Put(action);
  w.Put(">\r\n</s:Body>\r\n</s:Envelope>\r\n");
  return w.Result();
}

std::size_t WriteIgdSoapRequest(const IgdRequest& request, const GatewayUrl& control, char* out,
                                std::size_t capacity) {
  // The body first, to know its length for the head. The largest body (an
  // AddPortMapping with every field at its longest) is under 1 KiB.
  char body[2048];
  const std::size_t bodyLength = WriteIgdSoapBody(request, body, sizeof body);
  if (bodyLength == 0) {
    if (capacity > 0) out[0] = '\0';
    return 0;
  }
  TextWriter w{out, capacity};
  w.Put("POST ");
  w.Put(control.target.View());
  w.Put(" HTTP/1.1\r\n");
  PutHost(w, control.endpoint);
  w.Put("CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONTENT-LENGTH: ");
  w.PutNumber(static_cast<std::uint32_t>(bodyLength));
  w.Put("\r\nSOAPACTION: \"");
  w.Put(SsdpTargetUrn(request.service));
  w.Put("#");
  w.Put(IgdActionName(request.action));
  w.Put("\"\r\nConnection: close\r\n\r\n");
  w.Put(std::string_view(body, bodyLength));
  return w.Result();
}

std::size_t WriteHttpGet(const GatewayUrl& url, char* out, std::size_t capacity) {
  TextWriter w{out, capacity};
  if (capacity > 0) out[0] = '\0';
  w.Put("GET ");
  w.Put(url.target.View());
  w.Put(" HTTP/1.1\r\n");
  PutHost(w, url.endpoint);
  w.Put("Connection: close\r\n\r\n");
  return w.Result();
}

HttpResponseSplit SplitHttpResponse(std::string_view received, bool connectionClosed,
                                    std::uint32_t& status, std::string_view& body) {
  constexpr std::size_t MaxHead = 8 * 1024;
  constexpr std::size_t MaxBody = MaxXmlDocumentSize;
  status = 0;
  body = {};
  // The head ends at the first empty line (CRLF CRLF, or a bare LF LF).
  std::size_t headEnd = std::string_view::npos;
  std::size_t bodyStart = 0;
  for (std::size_t i = 0; i < received.size() && i <= MaxHead; ++i) {
    if (received[i] != '\n') continue;
    if (i + 1 < received.size() && received[i + 1] == '\n') {
      headEnd = i;
      bodyStart = i + 2;
      break;
    }
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') {
      headEnd = i;
      bodyStart = i + 3;
      break;
    }
  }
  if (headEnd == std::string_view::npos) {
    if (received.size() > MaxHead) return HttpResponseSplit::TooLong;
    return connectionClosed ? HttpResponseSplit::Malformed : HttpResponseSplit::Incomplete;
  }
  const std::string_view head = received.substr(0, headEnd);

  std::size_t lineStart = 0;
  bool first = true;
  bool haveLength = false;
  bool chunked = false;
  std::uint32_t contentLength = 0;
  while (lineStart <= head.size()) {
    std::size_t lineEnd = head.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart = lineEnd + 1;
    if (first) {
      first = false;
      // "HTTP/1.x NNN reason"
      if (!StartsWithIgnoringCase(line, "HTTP/1.") || line.size() < 12 || line[7] < '0' ||
          line[7] > '9' || line[8] != ' ' || (line.size() > 12 && line[12] != ' ') ||
          !ParseDecimal(line.substr(9, 3), 999, status) || status < 100) {
        status = 0;
        return HttpResponseSplit::Malformed;
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HttpResponseSplit::Malformed;
    const std::string_view name = TrimAsciiSpace(line.substr(0, colon));
    const std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
    if (EqualsIgnoringCase(name, "Content-Length")) {
      std::uint32_t length = 0;
      // Two different lengths are the classic way to smuggle a second answer.
      if (!ParseDecimal(value, 0xFFFFFFFFu, length) || (haveLength && length != contentLength)) {
        return HttpResponseSplit::Malformed;
      }
      haveLength = true;
      contentLength = length;
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      if (!EqualsIgnoringCase(value, "chunked")) return HttpResponseSplit::Malformed;
      chunked = true;
    }
  }
  const std::string_view rest = received.substr(bodyStart);
  // Chunked framing wins over a length (RFC 9112 section 6.3), which a sender
  // must not send with it: both together are refused as a smuggling attempt.
  if (chunked && haveLength) return HttpResponseSplit::Malformed;
  if (chunked) {
    body = rest;
    return HttpResponseSplit::Chunked;
  }
  if (haveLength) {
    if (contentLength > MaxBody) return HttpResponseSplit::TooLong;
    if (rest.size() < contentLength) {
      return connectionClosed ? HttpResponseSplit::Malformed : HttpResponseSplit::Incomplete;
    }
    body = rest.substr(0, contentLength);
    return HttpResponseSplit::Complete;
  }
  if (rest.size() > MaxBody) return HttpResponseSplit::TooLong;
  if (!connectionClosed) return HttpResponseSplit::Incomplete;
  body = rest;
  return HttpResponseSplit::Complete;
}

ChunkedBody DecodeChunkedBody(char* bytes, std::size_t length, std::size_t& decoded) {
  decoded = 0;
  // Two passes: the first only reads, so that an incomplete body stays as it
  // was received; the second moves each chunk's data down behind the last.
  for (int pass = 0; pass < 2; ++pass) {
    const std::string_view text(bytes, length);
    std::size_t offset = 0;
    std::size_t written = 0;
    for (;;) {
      // The size line: hex digits, then extensions after ';', then CRLF or LF.
      const std::size_t lineEnd = text.find('\n', offset);
      if (lineEnd == std::string_view::npos) {
        // No size line, extensions and all, is that long.
        return length - offset > 1024 ? ChunkedBody::Malformed : ChunkedBody::Incomplete;
      }
      std::string_view line = text.substr(offset, lineEnd - offset);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = line.substr(0, line.find(';'));
      line = TrimAsciiSpace(line);
      if (line.empty() || line.size() > 8) return ChunkedBody::Malformed;
      std::size_t size = 0;
      for (const char c : line) {
        const char lower = AsciiLower(c);
        std::size_t digit = 0;
        if (c >= '0' && c <= '9') {
          digit = static_cast<std::size_t>(c - '0');
        } else if (lower >= 'a' && lower <= 'f') {
          digit = static_cast<std::size_t>(lower - 'a' + 10);
        } else {
          return ChunkedBody::Malformed;
        }
        size = size * 16 + digit;
      }
      offset = lineEnd + 1;
      if (size == 0) break;
      if (size > MaxXmlDocumentSize - written) return ChunkedBody::TooLong;
      if (length - offset < size) return ChunkedBody::Incomplete;
      if (pass == 1 && size > 0) std::memmove(bytes + written, bytes + offset, size);
      written += size;
      offset += size;
      // The chunk's data ends with CRLF (or a bare LF).
      if (offset < length && bytes[offset] == '\r') ++offset;
      if (offset >= length) return ChunkedBody::Incomplete;
      if (bytes[offset] != '\n') return ChunkedBody::Malformed;
      ++offset;
    }
    // Trailer fields, if any, up to an empty line.
    for (;;) {
      const std::size_t lineEnd = text.find('\n', offset);
      if (lineEnd == std::string_view::npos) return ChunkedBody::Incomplete;
      std::string_view line = text.substr(offset, lineEnd - offset);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      offset = lineEnd + 1;
      if (line.empty()) break;
    }
    decoded = written;
  }
  return ChunkedBody::Complete;
}

IgdSoapResult ParseIgdSoapResponse(std::string_view body, IgdAction action,
                                   IgdSoapResponse& response) {
  response = IgdSoapResponse{};
  response.action = action;
  response.description.Clear();
  response.errorDescription.Clear();
  if (body.size() > MaxXmlDocumentSize) return IgdSoapResult::TooLong;
  XmlScanner scanner(body);

  // Down to the first element inside Body.
  std::size_t bodyDepth = 0;
  XmlToken token{};
  for (;;) {
    token = scanner.Next();
    if (token.kind == XmlTokenKind::Error || token.kind == XmlTokenKind::End) {
      return IgdSoapResult::Malformed;
    }
    if (bodyDepth == 0 && token.kind == XmlTokenKind::StartTag && token.name == "Body") {
      bodyDepth = scanner.Depth();
      continue;
    }
    if (bodyDepth != 0 &&
        (token.kind == XmlTokenKind::StartTag || token.kind == XmlTokenKind::EmptyTag)) {
      break;
    }
    if (bodyDepth != 0 && token.kind != XmlTokenKind::Text) return IgdSoapResult::Malformed;
  }
  // Some devices close an answer without arguments at once: <u:AddPortMappingResponse/>.
  const bool emptyAnswer = token.kind == XmlTokenKind::EmptyTag;
  const std::size_t answerDepth = scanner.Depth();
  IgdSoapResult result = IgdSoapResult::Accepted;

  if (token.name == "Fault" && emptyAnswer) {
    result = IgdSoapResult::UpnpError;
  } else if (token.name == "Fault") {
    bool haveCode = false;
    FixedText<MaxUpnpErrorDescriptionLength> faultString;
    faultString.Clear();
    for (;;) {
      token = scanner.Next();
      if (token.kind == XmlTokenKind::Error || token.kind == XmlTokenKind::End) {
        return IgdSoapResult::Malformed;
      }
      if (token.kind == XmlTokenKind::EndTag && scanner.Depth() < answerDepth) break;
      if (token.kind != XmlTokenKind::StartTag) continue;
      if (token.name == "errorCode") {
        FixedText<16> code;
        const XmlTextRead read = ReadXmlElementText(scanner, code);
        if (read != XmlTextRead::Read) return FromTextRead(read);
        if (!ParseDecimal(code.View(), 9999, response.errorCode)) return IgdSoapResult::BadArgument;
        haveCode = true;
      } else if (token.name == "errorDescription" || token.name == "faultstring") {
        auto& target = token.name == "faultstring" ? faultString : response.errorDescription;
        const XmlTextRead read = ReadXmlElementText(scanner, target);
        if (read != XmlTextRead::Read) return FromTextRead(read);
      }
    }
    // A Fault without UPnPError still says no: its faultstring is all there is.
    if (!haveCode && response.errorDescription.length == 0) response.errorDescription = faultString;
    result = IgdSoapResult::UpnpError;
  } else {
    const std::string_view name = token.name;
    const std::string_view expected = IgdActionName(action);
    constexpr std::string_view Suffix = "Response";
    if (name.size() != expected.size() + Suffix.size() ||
        name.substr(0, expected.size()) != expected || name.substr(expected.size()) != Suffix) {
      return name.size() > Suffix.size() && name.substr(name.size() - Suffix.size()) == Suffix
                 ? IgdSoapResult::WrongAction
                 : IgdSoapResult::Malformed;
    }
    std::uint32_t seen = 0;
    while (!emptyAnswer) {
      token = scanner.Next();
      if (token.kind == XmlTokenKind::Error || token.kind == XmlTokenKind::End) {
        return IgdSoapResult::Malformed;
      }
      if (token.kind == XmlTokenKind::EndTag) break;  // the answer element closes
      if (token.kind == XmlTokenKind::StartTag) {
        const IgdSoapResult read = ReadArgument(scanner, token.name, seen, response);
        if (read != IgdSoapResult::Accepted) return read;
      } else if (token.kind == XmlTokenKind::EmptyTag) {
        // <NewExternalIPAddress/>: an empty value
        if (token.name == "NewExternalIPAddress") seen |= ArgExternalAddress;
        if (token.name == "NewPortMappingDescription") seen |= ArgDescription;
      }
    }
    const std::uint32_t required = RequiredArguments(action);
    if ((seen & required) != required) return IgdSoapResult::MissingArgument;
  }
  // The rest must still be a well-formed end of the document.
  for (;;) {
    token = scanner.Next();
    if (token.kind == XmlTokenKind::Error) return IgdSoapResult::Malformed;
    if (token.kind == XmlTokenKind::End) return result;
  }
}

const char* UpnpErrorText(std::uint32_t code) {
  switch (code) {
    case 401:
      return "Invalid Action: the service has no such action";
    case 402:
      return "Invalid Args: an argument is missing, extra or of the wrong type";
    case 501:
      return "Action Failed";
    case 600:
      return "Argument Value Invalid";
    case 601:
      return "Argument Value Out of Range";
    case 602:
      return "Optional Action Not Implemented";
    case 603:
      return "Out of Memory";
    case 604:
      return "Human Intervention Required";
    case 605:
      return "String Argument Too Long";
    case 606:
      return "Action not authorized";
    case 713:
      return "SpecifiedArrayIndexInvalid: no mapping at that index";
    case 714:
      return "NoSuchEntryInArray: no such mapping";
    case 715:
      return "WildCardNotPermittedInSrcIP: the remote host must be named";
    case 716:
      return "WildCardNotPermittedInExtPort: the external port must be named";
    case 718:
      return "ConflictInMappingEntry: the external port is mapped to another client";
    case 724:
      return "SamePortValuesRequired: internal and external port must be the same";
    case 725:
      return "OnlyPermanentLeasesSupported: the lease duration must be 0";
    case 726:
      return "RemoteHostOnlySupportsWildcard: the remote host must be the wildcard";
    case 727:
      return "ExternalPortOnlySupportsWildcard: the external port must be the wildcard";
    case 728:
      return "NoPortMapsAvailable: no more mappings now";
    case 729:
      return "ConflictWithOtherMechanisms: another mechanism holds the port";
    case 732:
      return "WildCardNotPermittedInIntPort: the internal port must be named";
  }
  return "unknown error code";
}

}  // namespace natprobe
