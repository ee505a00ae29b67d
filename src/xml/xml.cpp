// SPDX-License-Identifier: MIT
// The escaping and the writing of the XML tree of xml.h.

#include "xml/xml.h"

#include <algorithm>
#include <cstring>

namespace xml {

// A plain scan that inlines: std::string_view::find_first_of searches the set once per byte.
static std::size_t findSpecial(const std::string_view text) {
  const auto special = std::find_if(text.begin(), text.end(), [](const char c) {
    // A plain char may be signed, so a byte of a UTF-8 sequence could be negative; the cast keeps
    // the index within 0 to 255.
    return kEscapedBytes[static_cast<unsigned char>(c)];
  });
  // Without a special character this is text.size(), the value by which escape and escaped tell
  // that nothing is left to replace.
  return static_cast<std::size_t>(special - text.begin());
}

static std::string_view entityFor(const char c) {
  switch (c) {
  case '&':
    return "&amp;";
  case '"':
    return "&quot;";
  case '\'':
    return "&apos;";
  case '<':
    return "&lt;";
  // Correct only because escape passes nothing but bytes that findSpecial stopped at; a byte added
  // to kEscapedBytes needs its own case here, or it would be written as "&gt;".
  default: // '>'
    return "&gt;";
  }
}

// Writes the escaped form of `text` through `append`, a piece at a time.
template <class Append> static void escape(std::string_view text, Append append) {
  // For "a<b" the loop appends "a" and "&lt;" and cuts the text down to "b", which the append
  // after the loop writes.
  for (std::size_t special = findSpecial(text); special != text.size();
       special = findSpecial(text)) {
    append(text.substr(0, special));
    append(entityFor(text[special]));
    text.remove_prefix(special + 1);
  }
  append(text);
}

void appendEscaped(std::string& out, std::string_view text) {
  escape(text, [&out](std::string_view piece) { out.append(piece); });
}

char* writeEscapedInPieces(char* out, std::string_view text) noexcept {
  // The lambda holds `out` by reference, so each piece moves this function's own pointer and the
  // return value is the end of the last one.
  escape(text, [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  });
  return out;
}

std::string& Attributes::operator[](const std::string_view name) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [name](const Entry& entry) { return entry.first == name; });
  if (found != entries_.end())
    return found->second;
  // Adding an entry may move the vector's storage, so a reference returned earlier must not be
  // used after a new name is added.
  return entries_.emplace_back(std::string(name), std::string()).second;
}

std::string Item::toString() const {
  std::string out;
  writeTo(out);
  return out;
}

// Most texts hold no special character and are kept without a copy.
static std::string escaped(std::string content) {
  if (findSpecial(content) == content.size())
    return content;
  std::string out;
  // A quarter more is only a first guess: five "&" become 25 bytes, and the string then grows by
  // itself.
  out.reserve(content.size() + content.size() / 4);
  appendEscaped(out, content);
  return out;
}

Text::Text(std::string content) : content_(escaped(std::move(content))) {}

void Text::writeTo(std::string& out) const {
  out.append(content_);
}

Element::Element(const std::string_view name, std::string interior) : tag_{std::string(name), {}} {
  // An empty interior adds no child, so that the element still counts as empty and is written in
  // the short form.
  if (!interior.empty())
    append(Text(std::move(interior)));
}

Element::Element(Tag tag) : tag_(std::move(tag)) {}

void Element::writeNameAndAttributes(std::string& out) const {
  out += '<';
  out.append(tag_.name);
  for (const auto& [name, value] : tag_.attributes) {
    out += ' ';
    out.append(name);
    out.append("=\"");
    // Values are kept raw in the tag and escaped at each write, unlike a Text, which is escaped
    // once when built.
    appendEscaped(out, value);
    out += '"';
  }
}

void Element::writeStartTag(std::string& out) const {
  writeNameAndAttributes(out);
  out += '>';
}

void Element::writeEndTag(std::string& out) const {
  out.append("</");
  out.append(tag_.name);
  out += '>';
}

void Element::writeTo(std::string& out) const {
  if (isEmptyXML()) {
    writeNameAndAttributes(out);
    out.append(" />");
    return;
  }
  writeStartTag(out);
  for (const auto& child : children_)
    child->writeTo(out);
  writeEndTag(out);
}

void Document::writeTo(std::string& out) const {
  out.append(prolog_);
  // The qualified name calls the base version directly; a plain writeTo would be this override
  // again and never end.
  Element::writeTo(out);
}

} // namespace xml
