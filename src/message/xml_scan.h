// A small bounded scanner for the XML that UPnP devices send (their
// description documents and SOAP answers): it walks tags and text one token
// at a time without building a tree and without allocating. It is no XML
// parser: it skips the prolog, processing instructions and comments, keeps
// attributes unread, refuses a document type declaration (UPnP and SOAP have
// none, and its entities would be the only way to make text expand), and
// tracks the nesting depth only, up to MaxXmlDepth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message/fixed_text.h"

namespace natprobe {

inline constexpr std::size_t MaxXmlDepth = 32;
inline constexpr std::size_t MaxXmlDocumentSize = 64 * 1024;

enum class XmlTokenKind : int {
  Error = 0,     // malformed here: the rest of the document is not read
  StartTag = 1,  // <name ...>
  EndTag = 2,    // </name>
  EmptyTag = 3,  // <name ... />
  Text = 4,      // characters between tags, entities not yet decoded
  CData = 5,     // the inside of <![CDATA[...]]>, taken as it stands
  End = 6,       // the whole document was read and every element closed
};

struct XmlToken {
  XmlTokenKind kind;
  std::string_view name;  // tags: the local name, after any "prefix:"
  std::string_view text;  // Text and CData
};

class XmlScanner {
 public:
  // A document longer than MaxXmlDocumentSize gives Error at once.
  explicit XmlScanner(std::string_view document);
  XmlToken Next();
  std::size_t Depth() const { return depth_; }

 private:
  XmlToken Fail();
  std::string_view document_;
  std::size_t offset_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
};

// Appends raw text with its entities decoded (the five XML names and the
// numeric forms of ASCII characters) to out. False for an unknown or
// unterminated entity, a numeric one beyond ASCII, or no room.
template <std::size_t N>
bool AppendXmlText(std::string_view raw, FixedText<N>& out);

enum class XmlTextRead : int {
  NotText = 0,  // the element holds another element, a bad entity, or the document ends
  Read = 1,
  TooLong = 2,
};

// After a StartTag: reads the element's text up to its EndTag (text and CDATA
// pieces joined, entities decoded, surrounding spaces dropped) into out.
template <std::size_t N>
XmlTextRead ReadXmlElementText(XmlScanner& scanner, FixedText<N>& out);

// The pieces the templates above are made of.
bool DecodeXmlEntity(std::string_view& raw, char& decoded);

template <std::size_t N>
bool AppendXmlText(std::string_view raw, FixedText<N>& out) {
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    if (!out.Append(raw.substr(0, amp))) return false;
    if (amp == std::string_view::npos) return true;
    raw.remove_prefix(amp);
    char decoded = 0;
    if (!DecodeXmlEntity(raw, decoded) || !out.Append(std::string_view(&decoded, 1))) return false;
  }
  return true;
}

template <std::size_t N>
XmlTextRead ReadXmlElementText(XmlScanner& scanner, FixedText<N>& out) {
  // Room for the spaces around the text, which are dropped at the end.
  FixedText<N + 64> joined;
  joined.Clear();
  out.Clear();
  for (;;) {
    const XmlToken token = scanner.Next();
    bool fits = true;
    if (token.kind == XmlTokenKind::Text) {
      std::string_view raw = token.text;
      // An entity that fails to decode is malformed whatever the room.
      for (std::size_t amp = raw.find('&'); amp != std::string_view::npos;
           amp = raw.find('&', amp + 1)) {
        std::string_view entity = raw.substr(amp);
        char decoded = 0;
        if (!DecodeXmlEntity(entity, decoded)) return XmlTextRead::NotText;
      }
      fits = AppendXmlText(raw, joined);
    } else if (token.kind == XmlTokenKind::CData) {
      fits = joined.Append(token.text);
    } else if (token.kind == XmlTokenKind::EndTag) {
      return out.Assign(TrimAsciiSpace(joined.View())) ? XmlTextRead::Read : XmlTextRead::TooLong;
    } else {
      return XmlTextRead::NotText;
    }
    if (!fits) return XmlTextRead::TooLong;
  }
}

}  // namespace natprobe
