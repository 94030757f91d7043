// The mapped-address query's reports: the JSON document and the text that
// `natprobe mapped` prints, written from the public result into the caller's
// buffer.
#include "discovery/render_failure.h"
#include "discovery/report_writer.h"
#include "natprobe_discovery.h"

namespace natprobe {
namespace {

bool HasEndpoint(const natprobe_endpoint& endpoint) {
  return endpoint.family == NATPROBE_FAMILY_IPV4 || endpoint.family == NATPROBE_FAMILY_IPV6;
}

const char* FormatName(std::uint32_t format) {
  switch (format) {
    case NATPROBE_FORMAT_MODERN:
      return "modern";
    case NATPROBE_FORMAT_EXTENDED:
      return "extended";
    default:
      break;
  }
  return "classic";
}

const char* MappedSourceName(std::uint32_t source) {
  switch (source) {
    case NATPROBE_MAPPED_FROM_XOR_MAPPED_ADDRESS:
      return "XOR-MAPPED-ADDRESS";
    case NATPROBE_MAPPED_FROM_MAPPED_ADDRESS:
      return "MAPPED-ADDRESS";
    default:
      break;
  }
  return nullptr;
}

// An answer arrived and named the public endpoint.
bool Succeeded(const natprobe_mapped_result& result) {
  return result.end == NATPROBE_END_COMPLETED && MappedSourceName(result.mapped_from) != nullptr &&
         result.mapped.port != 0;
}

// The server answered, whether or not the answer could be used.
bool Answered(const natprobe_mapped_result& result) {
  return result.end == NATPROBE_END_COMPLETED || result.end == NATPROBE_END_ERROR_RESPONSE ||
         result.end == NATPROBE_END_UNUSABLE_ANSWER;
}

std::uint32_t UnknownCount(const natprobe_mapped_result& result) {
  return result.unknown_attribute_count < NATPROBE_MAX_UNKNOWN_ATTRIBUTES
             ? result.unknown_attribute_count
             : NATPROBE_MAX_UNKNOWN_ATTRIBUTES;
}

void UnknownAttributesJson(JsonWriter& json, const natprobe_mapped_result& result) {
  json.BeginArray();
  for (std::uint32_t i = 0; i < UnknownCount(result); ++i)
    json.Unsigned(result.unknown_attributes[i]);
  json.EndArray();
}

// "error 420 (server says: "...")", and the attributes it did not know.
void PutErrorText(ReportWriter& out, const natprobe_mapped_result& result) {
  out.Put("error ");
  out.PutUnsigned(result.error_code);
  const std::string_view reason = ResultText(result.error_reason, result.error_reason_length);
  if (!reason.empty()) {
    out.Put(" (");
    WriteQuotedServerText(out, reason);
    out.Put(')');
  }
  if (UnknownCount(result) == 0) return;
  out.Put(", unknown attributes ");
  for (std::uint32_t i = 0; i < UnknownCount(result); ++i) {
    if (i > 0) out.Put(", ");
    out.Put("0x");
    const char digits[] = "0123456789ABCDEF";
    for (int shift = 12; shift >= 0; shift -= 4)
      out.Put(digits[(result.unknown_attributes[i] >> shift) & 0xF]);
  }
}

void WriteMappedJson(ReportWriter& out, const natprobe_mapped_result& result) {
  const bool bound = result.end != NATPROBE_END_BIND_FAILED;
  const bool answered = Answered(result);
  const bool failed = result.end == NATPROBE_END_UNREACHABLE || result.end == NATPROBE_END_NOT_SENT;
  const bool succeeded = Succeeded(result);
  const std::string_view software = ResultText(result.software, result.software_length);
  JsonWriter json(out);
  json.BeginObject();
  json.Key("command");
  json.String("mapped");
  json.Key("format");
  json.String(FormatName(result.format));
  json.Key("family");
  json.String(result.server.family == NATPROBE_FAMILY_IPV6 ? "ipv6" : "ipv4");
  json.Key("server");
  json.Endpoint(result.server);
  json.Key("requestedLocal");
  json.Endpoint(result.requested_local);
  json.Key("bound");
  json.Bool(bound);
  json.Key("localEndpoint");
  if (bound) {
    json.Endpoint(result.local);
  } else {
    json.Null();
  }
  json.Key("requestsSent");
  json.Unsigned(result.requests_sent);
  json.Key("reachable");
  json.Bool(result.end != NATPROBE_END_UNREACHABLE);
  json.Key("unreachable");
  if (failed) {
    WriteFailureJson(json, result.failure);
  } else {
    json.Null();
  }
  json.Key("answered");
  json.Bool(answered);
  json.Key("answeredFrom");
  if (answered) {
    json.Endpoint(result.answered_from);
  } else {
    json.Null();
  }
  json.Key("publicEndpoint");
  if (succeeded) {
    json.Endpoint(result.mapped);
  } else {
    json.Null();
  }
  json.Key("mappedAttribute");
  if (succeeded) {
    json.String(MappedSourceName(result.mapped_from));
  } else {
    json.Null();
  }
  json.Key("errorResponse");
  if (result.end == NATPROBE_END_ERROR_RESPONSE) {
    json.BeginObject();
    json.Key("code");
    json.Unsigned(result.error_code);
    json.Key("reason");
    json.ServerText(ResultText(result.error_reason, result.error_reason_length));
    json.Key("unknownAttributes");
    UnknownAttributesJson(json, result);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("unknownRequiredAttributes");
  if (result.end == NATPROBE_END_UNUSABLE_ANSWER) {
    UnknownAttributesJson(json, result);
  } else {
    json.BeginArray();
    json.EndArray();
  }
  json.Key("software");
  if (!software.empty()) {
    json.ServerText(software);
  } else {
    json.Null();
  }
  json.Key("otherFamilyMapped");
  json.Endpoint(result.other_family_mapped);
  json.Key("echoedRequests");
  json.Unsigned(result.echoed_requests);
  json.Key("ignoredDatagrams");
  json.Unsigned(result.ignored_datagrams);
  json.Key("elapsedMilliseconds");
  json.Unsigned(result.elapsed_ms);
  // The library asks in no other format; the command fills this in when it did.
  json.Key("otherFormatsAnswered");
  json.BeginArray();
  json.EndArray();
  json.EndObject();
}

void WriteMappedText(ReportWriter& out, const natprobe_mapped_result& result) {
  const bool bound = result.end != NATPROBE_END_BIND_FAILED;
  out.Put("Public endpoint: ");
  if (Succeeded(result)) {
    WriteEndpoint(out, result.mapped);
    out.Put(" (");
    out.Put(MappedSourceName(result.mapped_from));
    out.Put(')');
  } else if (result.end == NATPROBE_END_ERROR_RESPONSE) {
    out.Put("unknown (the server answered ");
    PutErrorText(out, result);
    out.Put(')');
  } else if (HasEndpoint(result.other_family_mapped)) {
    out.Put("unknown (the server named ");
    WriteEndpoint(out, result.other_family_mapped);
    out.Put(", an address of the other family)");
  } else if (result.end == NATPROBE_END_NO_ANSWER && result.echoed_requests > 0) {
    out.Put("unknown (the server echoed our request: an echo service, not a binding server)");
  } else {
    out.Put("unknown");
  }
  out.Put("\nLocal endpoint:  ");
  if (bound) {
    WriteEndpoint(out, result.local);
  } else {
    WriteEndpoint(out, result.requested_local);
    out.Put(" (could not be bound)");
  }
  out.Put("\nServer:          ");
  WriteEndpoint(out, result.server);
  out.Put(", ");
  out.Put(FormatName(result.format));
  out.Put(" format, ");
  out.Put(result.server.family == NATPROBE_FAMILY_IPV6 ? "IPv6" : "IPv4");
  if (Answered(result)) {
    out.Put("; answered by ");
    WriteEndpoint(out, result.answered_from);
    out.Put(" after ");
    out.PutUnsigned(result.requests_sent);
    out.Put(result.requests_sent == 1 ? " request" : " requests");
  }
  out.Put('\n');
  const std::string_view software = ResultText(result.software, result.software_length);
  if (!software.empty()) {
    out.Put("Software:        ");
    WriteQuotedServerText(out, software);
    out.Put('\n');
  }
}

}  // namespace
}  // namespace natprobe

extern "C" {

int natprobe_mapped_json(const natprobe_mapped_result* result, char* buffer, size_t size,
                         size_t* written) noexcept {
  const int status = natprobe::CheckReportCall(result, result ? result->struct_size : 0,
                                               sizeof(natprobe_mapped_result), buffer, size);
  if (status != NATPROBE_OK) return status;
  natprobe::ReportWriter out(buffer, size);
  natprobe::WriteMappedJson(out, *result);
  return out.Finish(written);
}

int natprobe_mapped_text(const natprobe_mapped_result* result, char* buffer, size_t size,
                         size_t* written) noexcept {
  const int status = natprobe::CheckReportCall(result, result ? result->struct_size : 0,
                                               sizeof(natprobe_mapped_result), buffer, size);
  if (status != NATPROBE_OK) return status;
  natprobe::ReportWriter out(buffer, size);
  natprobe::WriteMappedText(out, *result);
  return out.Finish(written);
}

}  // extern "C"
