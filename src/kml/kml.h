// SPDX-License-Identifier: MIT
// The KML document: its styles and the chunked Writer of the link records (spoj). Used by the
// run (its workers and its writing stage), the reference conversion, the tests and the benchmark.

#pragma once

#include "spoj/spoj.h"
#include "xml/xml.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kml {

// The one line style of every placemark, id "radio": opaque red, two pixels wide.
class Style : public xml::Element {
public:
  Style();
};

// Style "mapradio", which uses "radio" for normal and highlighted placemarks alike.
class StyleMap : public xml::Element {
public:
  StyleMap();
};

// A buffer of document bytes, filled by a Writer and emptied by a Sink. Passed back and
// forth rather than copied, and never zero-filled.
struct Chunk {
  std::unique_ptr<char[]> bytes;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

// Where a Writer's document goes, in order, one chunk at a time.
class Sink {
public:
  virtual ~Sink() = default;

  // Takes the `chunk.size` bytes of `chunk`, the next part of the document, and leaves an
  // empty chunk (size 0) in its place: the same one, or another of any capacity.
  // May throw; the Writer is then not to be used further.
  virtual void take(Chunk& chunk) = 0;
};

// Chunks a Writer fills before handing them on, unless one placemark needs more.
inline constexpr std::size_t kChunkSize = std::size_t{1} << 20;

// Writes the KML document into chunks of about `chunkSize` bytes and hands each to `sink` as
// it fills: begin(), then put() for the links in their order, in as many calls as suit,
// then end(). The document never needs to exist whole in memory. A Writer that is never begun
// writes placemarks only: with flush(), runs of them can be written apart, by another thread,
// and put in their place among the chunks of the Writer that begins and ends the document.
// A call that throws std::bad_alloc for its own buffer leaves the Writer usable: what came
// before the piece that found no room is written, and the next call goes on after it. A Writer
// whose Sink threw is not to be used further.
class Writer {
public:
  explicit Writer(Sink& sink, std::size_t chunkSize = kChunkSize);

  // Everything before the first placemark.
  void begin();

  // One placemark per link of `spoje`, in their order.
  void put(std::span<const spoj::Spoj> spoje);

  // Hands on the bytes written since the last chunk was handed on, if there are any.
  void flush();

  // The end of the document; hands on the last chunk.
  void end();

private:
  char* room(std::size_t bytes);
  char* newChunk(std::size_t bytes);
  void append(std::string_view text);

  Sink& sink_;
  std::size_t chunkSize_;
  Chunk chunk_;
  std::string tail_;
};

} // namespace kml
