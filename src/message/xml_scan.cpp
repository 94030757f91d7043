// The scanner's token rules. Every search for a closing sequence is bounded by
// the document, whose size was bounded when the scanner was made.
#include "message/xml_scan.h"

namespace natprobe {
namespace {

constexpr bool IsNameEnd(char c) { return IsAsciiSpace(c) || c == '/' || c == '>'; }

std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

XmlScanner::XmlScanner(std::string_view document) : document_(document) {
  failed_ = document.size() > MaxXmlDocumentSize;
}

XmlToken XmlScanner::Fail() {
  failed_ = true;
  return XmlToken{XmlTokenKind::Error, {}, {}};
}

XmlToken XmlScanner::Next() {
  for (;;) {
    if (failed_) return Fail();
    const std::string_view rest = document_.substr(offset_);
    if (rest.empty()) {
      if (depth_ != 0) return Fail();  // cut short: an element is still open
      return XmlToken{XmlTokenKind::End, {}, {}};
    }
    if (rest.front() != '<') {
      const std::size_t end = rest.find('<');
      const std::string_view text = rest.substr(0, end);
      offset_ += text.size();
      // Text outside the root element can only be white space.
      if (depth_ == 0 && !TrimAsciiSpace(text).empty()) return Fail();
      if (depth_ == 0) continue;
      return XmlToken{XmlTokenKind::Text, {}, text};
    }
    if (rest.substr(0, 2) == "<?") {  // the XML declaration, processing instructions
      const std::size_t end = rest.find("?>");
      if (end == std::string_view::npos) return Fail();
      offset_ += end + 2;
      continue;
    }
    if (rest.substr(0, 4) == "<!--") {
      const std::size_t end = rest.find("-->", 4);
      if (end == std::string_view::npos) return Fail();
      offset_ += end + 3;
      continue;
    }
    if (rest.substr(0, 9) == "<![CDATA[") {
      const std::size_t end = rest.find("]]>", 9);
      if (end == std::string_view::npos || depth_ == 0) return Fail();
      offset_ += end + 3;
      return XmlToken{XmlTokenKind::CData, {}, rest.substr(9, end - 9)};
    }
    if (rest.substr(0, 2) == "<!") return Fail();  // a DOCTYPE, or junk

    const bool closing = rest.substr(0, 2) == "</";
    std::size_t i = closing ? 2 : 1;
    const std::size_t nameStart = i;
    while (i < rest.size() && !IsNameEnd(rest[i])) ++i;
    const std::string_view name = rest.substr(nameStart, i - nameStart);
    if (name.empty() || name.find_first_of("<\"'=") != std::string_view::npos) return Fail();
    // Up to the '>' that closes the tag, stepping over quoted attribute values.
    char quote = 0;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '<') {
        return Fail();
      } else if (c == '>') {
        break;
      }
    }
    if (i >= rest.size()) return Fail();
    offset_ += i + 1;
    if (closing) {
      if (depth_ == 0) return Fail();
      --depth_;
      return XmlToken{XmlTokenKind::EndTag, LocalName(name), {}};
    }
    if (rest[i - 1] == '/') return XmlToken{XmlTokenKind::EmptyTag, LocalName(name), {}};
    if (depth_ >= MaxXmlDepth) return Fail();
    ++depth_;
    return XmlToken{XmlTokenKind::StartTag, LocalName(name), {}};
  }
}

bool DecodeXmlEntity(std::string_view& raw, char& decoded) {
  const std::size_t semicolon = raw.find(';');
  if (raw.empty() || raw.front() != '&' || semicolon == std::string_view::npos || semicolon > 12) {
    return false;
  }
  const std::string_view name = raw.substr(1, semicolon - 1);
  raw.remove_prefix(semicolon + 1);
  struct Named {
    std::string_view name;
    char value;
  };
  constexpr Named Names[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
  for (const Named& n : Names) {
    if (name == n.name) {
      decoded = n.value;
      return true;
    }
  }
  if (name.size() < 2 || name.front() != '#') return false;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') {
      digit = static_cast<std::uint32_t>(AsciiLower(c) - 'a' + 10);
    } else {
      return false;
    }
    value = value * (hex ? 16u : 10u) + digit;
    if (value > 0x7F) return false;
  }
  if (value == 0) return false;
  decoded = static_cast<char>(value);
  return true;
}

}  // namespace natprobe
