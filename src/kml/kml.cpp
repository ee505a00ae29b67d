// SPDX-License-Identifier: MIT
// Link records written as KML placemarks, their numbers in the bytes glibc's printf would
// give: a placemark of usual numbers from the texts usual.cpp makes of them, every other one
// the plain way.

#include "kml/kml.h"

#include "kml/fixed.h"
#include "kml/placemark.h"
#include "kml/placemark_seam.h"
#include "kml/usual.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kml {

using spoj::Poloha;
using spoj::Spoj;

static constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
static constexpr std::string_view kKmlNamespace = "http://www.opengis.net/kml/2.2";
static constexpr std::string_view kGxNamespace = "http://www.google.com/kml/ext/2.2";
static constexpr std::string_view kAtomNamespace = "http://www.w3.org/2005/Atom";

Style::Style() : Element("Style") {
  tag().attributes["id"] = "radio";
  Element& lineStyle = append(Element("LineStyle"));
  lineStyle.append(Element("color", "ff0000aa"));
  lineStyle.append(Element("width", "2"));
}

StyleMap::StyleMap() : Element("StyleMap") {
  tag().attributes["id"] = "mapradio";
  Element& normal = append(Element("Pair"));
  normal.append(Element("key", "normal"));
  normal.append(Element("styleUrl", "#radio"));
  Element& highlight = append(Element("Pair"));
  highlight.append(Element("key", "highlight"));
  highlight.append(Element("styleUrl", "#radio"));
}

// The pieces of a placemark are written through an output `out` of one of the kinds below:
// Room counts at compile time the most that a placemark can take, At writes it the plain way
// and Usual from the texts of its usual numbers. All run the same code (placemark.h), so the
// room cannot miss a byte of the fixed text, nor one way write other text than the other.
namespace {

// Counts bytes: the fixed text exactly, a number as the most a number can take, an escaped
// text as the most its escaping can make of it.
struct Room {
  std::size_t bytes = 0;

  template <std::size_t N> constexpr void text(const char (&)[N]) noexcept { bytes += N - 1; }

  constexpr void byte(char) noexcept { ++bytes; }

  constexpr void escaped(std::string_view piece) noexcept {
    bytes += xml::kEscapedPerByte * piece.size();
  }

  constexpr void fixed0(double) noexcept { bytes += kNumberSize; }

  constexpr void frequency(double) noexcept { bytes += kNumberSize; }

  constexpr void signedFixed0(double) noexcept { bytes += kNumberSize; }

  constexpr void fixed4(double) noexcept { bytes += kNumberSize; }
};

// Writes at a position with room enough. The position stays in a register; appended to a
// std::string, each of the forty-odd pieces of a placemark would have its capacity checked and
// a call of memcpy.
struct At {
  char* at;

  template <std::size_t N> void text(const char (&piece)[N]) noexcept { at = putText(at, piece); }

  void byte(char c) noexcept { at = put(at, c); }

  void escaped(std::string_view piece) noexcept { at = xml::writeEscaped(at, piece); }

  void fixed0(double x) noexcept { at = putFixed0(at, x); }

  void fixed0(float x) noexcept { at = putFloatFixed0<Sign::kWhenNegative>(at, x); }

  void frequency(double x) noexcept {
    at = putFixed0<Sign::kWhenNegative, Digits::kFiveFirst>(at, x);
  }

  void frequency(float x) noexcept {
    at = putFloatFixed0<Sign::kWhenNegative, Digits::kFiveFirst>(at, x);
  }

  void signedFixed0(float x) noexcept { at = putFloatFixed0<Sign::kAlways>(at, x); }

  void fixed4(float x) noexcept { at = putFloatFixed4(at, x); }
};

// Writes a placemark from the texts usualTexts made: the fixed text as At does, each number
// with one move of eight bytes, the bytes past its text written over by what follows (the room
// counted for a number is far more than eight bytes). The values handed to the number writers
// are not used: the numbers are taken in the order in which putPlacemark writes them.
struct Usual {
  char* at;
  const UsualTexts& texts;
  std::size_t taken = 0;

  template <std::size_t N> void text(const char (&piece)[N]) noexcept { at = putText(at, piece); }

  void byte(char c) noexcept { at = put(at, c); }

  void escaped(std::string_view piece) noexcept { at = xml::writeEscaped(at, piece); }

  void number() noexcept {
    const std::uint64_t word = texts.words[kUsualOrder[taken++]];
    std::memcpy(at, &word, sizeof word);
    at += word >> 56;
  }

  void fixed0(float) noexcept { number(); }

  void frequency(auto) noexcept { number(); }

  void signedFixed0(float) noexcept { number(); }

  void fixed4(float) noexcept {
    const std::size_t lane = kUsualOrder[taken++];
    std::memcpy(at, &texts.words[lane], sizeof texts.words[lane]);
    at += texts.coordinateSizes[lane];
  }
};

} // namespace

// A record with empty texts and zero numbers, to be counted at compile time: not every compiler
// can make the std::string of a Spoj there, or compute with NaN. Numbers are counted at their
// largest whatever their value.
struct EmptyTexts {
  Poloha a{0, 0};
  Poloha b{0, 0};
  float heightA = 0;
  float heightB = 0;
  float gainA = 0;
  float gainB = 0;
  float gainNoteA = 0;
  float gainNoteB = 0;
  float freqA = 0;
  float freqB = 0;
  float bandwidthA = 0;
  float bandwidthB = 0;
  std::string_view polarization;
  std::string_view label;
};

// The most a placemark takes besides its label and polarisation.
static constexpr std::size_t kPlacemarkRoom = [] {
  Room room;
  putPlacemark(room, EmptyTexts());
  return room.bytes;
}();

// Room for any placemark of `spoj`.
static std::size_t placemarkRoom(const Spoj& spoj) noexcept {
  return kPlacemarkRoom + xml::kEscapedPerByte * (spoj.label.size() + spoj.polarization.size());
}

Writer::Writer(Sink& sink, std::size_t chunkSize) : sink_(sink), chunkSize_(chunkSize) {}

// Makes room for `bytes` more in the chunk, handing its bytes on first when they would not
// fit; returns where the next byte goes.
char* Writer::room(std::size_t bytes) {
  if (chunk_.capacity - chunk_.size >= bytes)
    return chunk_.bytes.get() + chunk_.size;
  return newChunk(bytes);
}

// The rest of room(), apart so that the common case above is made where it is called.
char* Writer::newChunk(std::size_t bytes) {
  if (chunk_.size != 0)
    sink_.take(chunk_);
  if (chunk_.capacity < bytes || chunk_.capacity < chunkSize_) {
    // Not zeroed: every byte handed on is written first. The chunk changes only once the
    // buffer is had, so that a Writer whose allocation failed is still whole.
    const std::size_t capacity = std::max(bytes, chunkSize_);
    chunk_.bytes = std::make_unique_for_overwrite<char[]>(capacity);
    chunk_.capacity = capacity;
  }
  chunk_.size = 0;
  return chunk_.bytes.get();
}

void Writer::append(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  chunk_.size += text.size();
}

void Writer::begin() {
  xml::Tag tag{"kml", {}};
  tag.attributes["xmlns"] = kKmlNamespace;
  tag.attributes["xmlns:kml"] = kKmlNamespace;
  tag.attributes["xmlns:gx"] = kGxNamespace;
  tag.attributes["xmlns:atom"] = kAtomNamespace;
  xml::Document document(std::move(tag));
  document.setProlog(std::string(kProlog));
  xml::Element& body = document.append(xml::Element("Document"));
  body.append(xml::Element("name", "VO-R/23 spoje"));
  body.append(Style());
  body.append(StyleMap());

  // The tree of a million placemarks would take far more memory and time than their text, so
  // the placemarks are written straight after the fixed part. The bytes are those of the whole
  // tree: "Document" has children, so it is never in the empty form.
  std::string head(document.prolog());
  document.writeStartTag(head);
  body.writeStartTag(head);
  for (const auto& child : body.children())
    child->writeTo(head);
  std::string tail;
  body.writeEndTag(tail);
  document.writeEndTag(tail);
  append(head);
  tail_ = std::move(tail);
}

// Bytes beyond the room are already overwritten: going on would hand out a corrupt document or
// fail later somewhere unrelated, so every build stops here.
[[noreturn]] static void overran(const std::size_t written, const std::size_t bytes) {
  std::fprintf(stderr, "kml::Writer: a placemark of %zu bytes overran the %zu counted for it\n",
               written, bytes);
  std::abort();
}

char* putPlacemarkPlainly(char* at, const Spoj& spoj) noexcept {
  At out{at};
  putPlacemark(out, spoj);
  return out.at;
}

// The placemark from the texts of its usual numbers.
[[gnu::always_inline]] static inline char* putUsual(char* at, const Spoj& spoj,
                                                    const UsualTexts& texts) noexcept {
  Usual out{at, texts};
  putPlacemark(out, spoj);
  return out.at;
}

char* putUsualPlacemark(char* at, const Spoj& spoj) noexcept {
  UsualTexts texts;
  if (!usualWayAvailable() || !usualTexts(spoj, texts))
    return nullptr;
  return putUsual(at, spoj, texts);
}

void Writer::put(const std::span<const Spoj> spoje) {
  const bool usual = usualWayAvailable();
  // The texts of the next record's usual numbers are made before this record is written: their
  // long chain of dependent steps then runs beside the writing instead of before it.
  UsualTexts texts[2];
  UsualTexts* current = &texts[0];
  UsualTexts* next = &texts[1];
  bool taken = usual && !spoje.empty() && usualTexts(spoje.front(), *current);
  for (std::size_t i = 0; i < spoje.size(); ++i) {
    const Spoj& spoj = spoje[i];
    const bool thisTaken = taken;
    taken = usual && i + 1 < spoje.size() && usualTexts(spoje[i + 1], *next);
    const std::size_t bytes = placemarkRoom(spoj);
    char* const start = room(bytes);
    char* const end =
        thisTaken ? putUsual(start, spoj, *current) : putPlacemarkPlainly(start, spoj);
    std::swap(current, next);
    const auto written = static_cast<std::size_t>(end - start);
    // Counted by the same code that writes: more is a fault in this file.
    if (written > bytes) [[unlikely]]
      overran(written, bytes);
    chunk_.size += written;
  }
}

void Writer::flush() {
  if (chunk_.size != 0)
    sink_.take(chunk_);
}

void Writer::end() {
  append(tail_);
  sink_.take(chunk_);
}

} // namespace kml
