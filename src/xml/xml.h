// SPDX-License-Identifier: MIT
// The XML tree the document is built from: Tag, Item, Text, Element, Document, and the one
// escaping routine. Used by kml, the reference conversion and its own tests.

#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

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

// Whether a byte of `first` or `second` is one that escaping writes as an entity; the zero bytes
// that fill up a shorter move are not. With SSE, the sixteen bytes are compared at once: & and '
// differ in the lowest bit only, < and > in the one above it, so three comparisons find the five.
template <class Word> inline bool anyEscaped(const Word first, const Word second) noexcept {
#if defined(__x86_64__)
  const __m128i bytes =
      _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
  const __m128i ampersandOrApostrophe =
      _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x01)), _mm_set1_epi8('\''));
  const __m128i angle =
      _mm_cmpeq_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(ampersandOrApostrophe, angle), quote)) != 0;
#else
  bool special = false;
  for (std::size_t shift = 0; shift < 8 * sizeof(Word); shift += 8)
    special |= kEscapedBytes[static_cast<std::size_t>(first >> shift & 0xFFU)] ||
               kEscapedBytes[static_cast<std::size_t>(second >> shift & 0xFFU)];
  return special;
#endif
}

// The common short text that needs no escaping, up to 16 bytes, copied in two moves of one of
// the sizes 8, 4 and 2, which may overlap; false, with nothing written, when a byte needs
// escaping.
template <class Word>
inline bool copiedUnescaped(char* out, const char* from, const std::size_t size) noexcept {
  Word first;
  Word last;
  std::memcpy(&first, from, sizeof first);
  std::memcpy(&last, from + size - sizeof last, sizeof last);
  if (anyEscaped(first, last))
    return false;
  std::memcpy(out, &first, sizeof first);
  std::memcpy(out + size - sizeof last, &last, sizeof last);
  return true;
}

// writeEscapedInPieces, with the common short text that needs no escaping copied here: the
// labels and polarisations of placemarks are such texts, and a call of memcpy, or a look-up
// per byte, would cost more than they.
inline char* writeEscaped(char* out, const std::string_view text) noexcept {
  const std::size_t size = text.size();
  const char* const from = text.data();
  bool copied = true;
  if (size > 16)
    copied = false;
  else if (size >= 8)
    copied = copiedUnescaped<std::uint64_t>(out, from, size);
  else if (size >= 4)
    copied = copiedUnescaped<std::uint32_t>(out, from, size);
  else if (size >= 2)
    copied = copiedUnescaped<std::uint16_t>(out, from, size);
  else if (size == 1 && !kEscapedBytes[static_cast<unsigned char>(*from)])
    *out = *from;
  else if (size == 1)
    copied = false;
  if (!copied)
    return writeEscapedInPieces(out, text);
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
