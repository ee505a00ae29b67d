// SPDX-License-Identifier: MIT
// The XML tree the document is built from: Tag, Item, Text, Element, Document, and the one
// escaping routine. Used by kml and its tests.

#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xml {

// Appends `text` to `out` with & " ' < > written as entities; every other byte is copied.
void appendEscaped(std::string& out, std::string_view text);

// An escaped text takes at most this many bytes per byte of the text.
inline constexpr std::size_t kEscapedPerByte = 6;

// Writes `text` escaped as appendEscaped does at `out`, which has room for kEscapedPerByte
// bytes per byte of `text`; returns the end of what was written. writeEscaped below does the
// same, quicker on short texts.
char* writeEscapedInPieces(char* out, std::string_view text) noexcept;

// The bytes that escaping writes as entities: & " ' < >.
inline constexpr auto kEscapedBytes = [] {
  std::array<bool, 256> escaped{};
  for (const char c : {'&', '"', '\'', '<', '>'})
    escaped[static_cast<unsigned char>(c)] = true;
  return escaped;
}();

// writeEscapedInPieces, with the common short text that needs no escaping copied here: one
// look-up per byte with no branch on it, then at most two moves of a fixed size, which may
// overlap. The labels and polarisations of placemarks are such texts, and a call of memcpy
// would cost more than they.
inline char* writeEscaped(char* out, const std::string_view text) noexcept {
  const std::size_t size = text.size();
  if (size > 16)
    return writeEscapedInPieces(out, text);
  bool special = false;
  for (const char c : text)
    special |= kEscapedBytes[static_cast<unsigned char>(c)];
  if (special)
    return writeEscapedInPieces(out, text);
  const char* const from = text.data();
  if (size >= 8) {
    std::memcpy(out, from, 8);
    std::memcpy(out + size - 8, from + size - 8, 8);
  } else if (size >= 4) {
    std::memcpy(out, from, 4);
    std::memcpy(out + size - 4, from + size - 4, 4);
  } else if (size >= 2) {
    std::memcpy(out, from, 2);
    std::memcpy(out + size - 2, from + size - 2, 2);
  } else if (size == 1) {
    *out = *from;
  }
  return out + size;
}

// The attributes of one element, in the order in which their names were first set.
class Attributes {
public:
  using Entry = std::pair<std::string, std::string>;

  // The value of `name`, for reading or replacing; a missing name is added last with an empty
  // value.
  std::string& operator[](std::string_view name);

  auto begin() const { return entries_.begin(); }

  auto end() const { return entries_.end(); }

  std::size_t size() const { return entries_.size(); }

  bool operator==(const Attributes&) const = default;

private:
  // A handful of entries at most: a linear search beats any map here.
  std::vector<Entry> entries_;
};

// The name and the attributes of one element. Names are neither checked nor escaped.
struct Tag {
  std::string name;
  Attributes attributes;

  bool operator==(const Tag&) const = default;
};

// Anything that can be the child of an element.
class Item {
public:
  virtual ~Item() = default;

  // Appends the text form to `out`; a whole tree is written into one buffer this way.
  virtual void writeTo(std::string& out) const = 0;

  // True for an element without children and for a text without content.
  virtual bool isEmptyXML() const = 0;

  // The text form on its own.
  std::string toString() const;

protected:
  // Move-only, and only as a part of a derived object, so that no slicing copy can be made.
  Item() = default;
  Item(Item&&) = default;
  Item& operator=(Item&&) = default;
};

// Character data.
class Text : public Item {
public:
  // Escapes `content` once, here; writing copies the result unchanged.
  explicit Text(std::string content);

  const std::string& content() const { return content_; }

  void writeTo(std::string& out) const override;

  bool isEmptyXML() const override { return content_.empty(); }

private:
  std::string content_; // escaped
};

// An element owning its tag and its children.
class Element : public Item {
public:
  // A tag named `name` without attributes; a non-empty `interior` becomes the first child, a Text.
  explicit Element(std::string_view name, std::string interior = {});

  // A copy of `tag`: later changes to `tag` do not reach the element.
  explicit Element(Tag tag);

  Tag& tag() { return tag_; }

  const Tag& tag() const { return tag_; }

  const std::vector<std::unique_ptr<Item>>& children() const { return children_; }

  // Adds `child` after the existing children; the reference stays valid as long as the element.
  template <std::derived_from<Item> T> T& append(T child) {
    auto owned = std::make_unique<T>(std::move(child));
    T& added = *owned;
    children_.push_back(std::move(owned));
    return added;
  }

  // Without children the empty form "<name attrs />", otherwise start tag, children, end tag.
  void writeTo(std::string& out) const override;

  bool isEmptyXML() const override { return children_.empty(); }

  // "<name attrs>" and "</name>": for writing children that are made one at a time and never
  // held in the tree together. Together they equal writeTo only when at least one child is
  // written between them.
  void writeStartTag(std::string& out) const;
  void writeEndTag(std::string& out) const;

private:
  void writeNameAndAttributes(std::string& out) const;

  Tag tag_;
  std::vector<std::unique_ptr<Item>> children_;
};

// The root element of a document, written after the prolog.
class Document : public Element {
public:
  explicit Document(Tag tag) : Element(std::move(tag)) {}

  const std::string& prolog() const { return prolog_; }

  // Written unchanged before the root element; the caller makes it well-formed.
  void setProlog(std::string prolog) { prolog_ = std::move(prolog); }

  // The prolog directly followed by the root element.
  void writeTo(std::string& out) const override;

private:
  std::string prolog_;
};

} // namespace xml
