// SPDX-License-Identifier: MIT
// The invariants of check.h, with a reader of the program's documents that aborts on any
// defect.

#include "check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <zlib.h>

namespace fuzz {

// Control characters and bytes beyond ASCII shown as \xNN, so the text fits on a terminal.
static std::string printable(std::string_view text) {
  // Counts bytes of the input, not of the output: an escaped byte takes four characters, so 400
  // control bytes print as 1600.
  static constexpr std::size_t kShown = 400;
  std::string out;
  for (const char c : text.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so that an escape in the output can't be mistaken for
    // the same characters standing in the text.
    if (byte >= 0x20U && byte < 0x7FU && c != '\\') {
      out += c;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  }
  if (text.size() > kShown)
    out += "...";
  return out;
}

// An ordinary function, so its arguments are evaluated even when the condition holds: a condition
// that reads a field moves its reader on either way, and a message must be valid to build in both
// cases. Code after a call may rely on the condition.
void require(bool condition, std::string_view what, std::string_view text) {
  if (condition)
    return;
  // A string_view need not end in a NUL, hence the explicit length for `what`.
  std::fprintf(stderr, "broken invariant: %.*s\n  text: \"%s\"\n", static_cast<int>(what.size()),
               what.data(), printable(text).c_str());
  std::abort();
}

// Checks a caught failure in three steps: its kind is one of `kinds`, its message is not empty,
// and its report opens as that kind's reports do. `input` is printed for the first two, the report
// itself for the last.
void requireFailure(const failure::Throwable& failure,
                    std::initializer_list<std::string_view> kinds, std::string_view input) {
  const std::string kind(failure.kind());
  require(std::find(kinds.begin(), kinds.end(), failure.kind()) != kinds.end(),
          "unexpected kind " + kind + ": " + failure.message(), input);
  require(!failure.message().empty(), "empty message of a " + kind, input);
  const std::string report = failure.toString();
  if (kind == "UTFException")
    require(report.starts_with("Invalid UTF sequence: "), "report of a UTFException", report);
  else
    require(report.starts_with(kind + "@"), "report of a " + kind, report);
}

// Decodes the one sequence that starts at `at`, giving the code point and its length in bytes.
// `at` must be less than the size, as the lead byte is read before any check. Example: C3 A9 has
// lead bits 0x03 and continuation bits 0x29, so (0x03 << 6) | 0x29 = 0xE9, length 2.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text, std::size_t at) {
  // Where char is signed, a byte from 0x80 up would be negative and spoil the masks and
  // comparisons below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80U)
    return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t length = 0;
  char32_t value = 0;
  // The least code point that needs this many bytes. C0 80 decodes to 0, below 0x80, and is
  // refused as overlong.
  char32_t smallest = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2;
    value = lead & 0x1FU;
    smallest = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3;
    value = lead & 0x0FU;
    smallest = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4;
    value = lead & 0x07U;
    smallest = 0x10000;
  } else {
    // Continuation bytes (80 to BF) and F8 to FF can't start a sequence.
    return std::nullopt;
  }
  if (text.size() - at < length)
    return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0U) != 0x80U)
      return std::nullopt;
    value = (value << 6U) | (byte(at + i) & 0x3FU);
  }
  // Overlong forms, surrogates and values past the last code point are not UTF-8.
  if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
    return std::nullopt;
  return std::pair{value, length};
}

// Empty text passes. Each step moves by the length decoded, so a continuation byte is looked at as
// a lead only if it is out of place.
bool isUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = decodeUtf8(text, at);
    if (!decoded)
      return false;
    at += decoded->second;
  }
  return true;
}

// The Char production of XML 1.0.
static bool isXmlChar(char32_t c) {
  // Of the controls below 0x20 just tab, line feed and carriage return pass. DEL and the C1
  // controls are allowed here, though requireVisible() refuses them in reports.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

namespace {

// Reads a document of the program's form; every defect aborts through require().
class DocumentReader {
public:
  explicit DocumentReader(std::string_view document) : text_(document) {}

  // Nothing may stand between the prolog and the root element or after it, not even a line end.
  // The position starts at the prolog's end and moves forward through the other methods.
  void read() {
    static constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    require(text_.starts_with(kProlog), "document without its prolog", text_);
    pos_ = kProlog.size();
    require(peek() == '<', "no root element after the prolog", rest());
    element();
    require(pos_ == text_.size(), "text after the root element", rest());
  }

private:
  // '\0' stands for the end of the text, so callers can compare without a bounds check. It can't
  // be confused with a character of the document, as requireDocument() has refused NUL before.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  std::string_view rest() const { return text_.substr(pos_); }

  // ASCII letters alone, a smaller set than XML allows: a name with an accented letter aborts.
  static bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }

  static bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  }

  std::string_view name() {
    const std::size_t start = pos_;
    require(isNameStart(peek()), "not a name", rest());
    while (isNameChar(peek()))
      ++pos_;
    return text_.substr(start, pos_ - start);
  }

  void expect(char c) {
    require(peek() == c, std::string("expected '") + c + "'", rest());
    ++pos_;
  }

  // "&name;" for one of the predefined entities; the '&' is at pos_.
  void entity() {
    // Numeric references such as "&#10;" are refused along with unknown names.
    for (const std::string_view known : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
      if (rest().starts_with(known)) {
        pos_ += known.size();
        return;
      }
    }
    require(false, "'&' that starts no predefined entity", rest());
  }

  // Character data up to the next '<' or, in an attribute value, the closing quote.
  void characters(char end) {
    // The size test is needed although peek() marks the end: '\0' is neither `end` nor '<', so the
    // loop would run on past the text. The stopping character is left for the caller; a '<' inside
    // an attribute value therefore fails at the expect('"') that follows.
    while (pos_ < text_.size() && peek() != end && peek() != '<') {
      if (peek() == '&')
        entity();
      else
        ++pos_;
    }
  }

  void attributes() {
    while (peek() == ' ') {
      ++pos_;
      name();
      // No spaces around the '=', and double quotes alone are accepted.
      expect('=');
      expect('"');
      characters('"');
      expect('"');
    }
  }

  // Reads the root and everything in it, one tag and the text after it per round, with the open
  // names on a vector instead of recursion, so deep nesting can't exhaust the call stack. For
  // <a><b>x</b></a> the stack goes a; a, b; a; empty, which ends the loop.
  void element() {
    std::vector<std::string_view> open;
    do {
      expect('<');
      if (peek() == '/') {
        ++pos_;
        const std::string_view closing = name();
        expect('>');
        require(!open.empty() && open.back() == closing, "end tag without its start tag", closing);
        open.pop_back();
      } else {
        const std::string_view opening = name();
        attributes();
        if (rest().starts_with(" />")) {
          pos_ += 3;
        } else {
          expect('>');
          open.push_back(opening);
        }
      }
      // Once the root is closed no text is consumed, so read() still sees whatever follows it.
      if (!open.empty())
        characters('<');
    } while (!open.empty() && pos_ < text_.size());
    // Reached with names still open when the text ends early. The last argument is evaluated even
    // on success, and back() on an empty vector is undefined, hence the choice.
    require(open.empty(), "element not closed", open.empty() ? "" : open.back());
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

} // namespace

// Characters are checked before structure. After that the reader can go byte by byte: in valid
// UTF-8 the ASCII bytes of markup don't occur inside a longer sequence.
void requireDocument(std::string_view document) {
  for (std::size_t at = 0; at < document.size();) {
    const auto decoded = decodeUtf8(document, at);
    require(decoded.has_value(), "document not UTF-8", document.substr(at));
    require(isXmlChar(decoded->first), "character XML 1.0 forbids", document.substr(at));
    at += decoded->second;
  }
  DocumentReader(document).read();
}

// The kind and the message of a report in the common form; aborts on any other form.
static void requireCommonReport(std::string_view report) {
  static constexpr std::string_view kSeparator = "\n----------------\n";
  // The form taken apart here is KIND@csv(12): MESSAGE, then the separator line. The first '@'
  // ends the kind, and the first "): " after it ends the place, so the message may hold either
  // itself.
  const std::size_t at = report.find('@');
  require(at != std::string_view::npos, "report without '@'", report);
  const std::string_view kind = report.substr(0, at);
  require(std::find(kAnyKind.begin(), kAnyKind.end(), kind) != kAnyKind.end(),
          "report of an unknown kind", report);
  const std::size_t open = report.find('(', at);
  const std::size_t close = report.find("): ", at);
  require(open != std::string_view::npos && close != std::string_view::npos && open < close,
          "report without its place", report);
  const std::string_view source = report.substr(at + 1, open - at - 1);
  require(source == "trasomap" || source == "csv", "report from an unknown source", report);
  const std::string_view line = report.substr(open + 1, close - open - 1);
  // all_of is true for an empty range, so emptiness needs its own test.
  require(!line.empty() &&
              std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }),
          "report with a bad line number", report);
  // The trace has no entries: the report ends with the separator line.
  require(report.ends_with(kSeparator), "report without its separator line", report);
  const std::size_t message = close + 3;
  // Strictly greater, so at least one byte lies between the place and the separator.
  require(report.size() > message + kSeparator.size(), "report with an empty message", report);
}

// The text need not be valid UTF-8: a byte that doesn't decode is stepped over alone, unless it
// lies in 80 to 9F, where a terminal may take it as a control.
void requireVisible(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = decodeUtf8(text, i);
    if (!decoded) {
      const auto byte = static_cast<unsigned char>(text[i]);
      require(byte < 0x80U || byte > 0x9FU, "a C1 control byte in a report", text);
      ++i;
      continue;
    }
    const char32_t c = decoded->first;
    // The line feed is the one control allowed; tab and carriage return abort. C1 controls are
    // refused in their encoded form too, as C2 85 for U+0085.
    require(c == U'\n' || (c >= 0x20U && c != 0x7FU && (c < 0x80U || c > 0x9FU)),
            "a control character in a report", text);
    i += decoded->second;
  }
}

// The heading decides which form is checked; visibility is required of both.
void requireReport(std::string_view report) {
  requireVisible(report);
  if (!report.starts_with("Invalid UTF sequence:"))
    return requireCommonReport(report);
  require(report.find(" - ") != std::string_view::npos && report.ends_with(")\n"),
          "UTF report without its message", report);
}

namespace {

// Little-endian fields of an archive, each read checked against its end.
class Fields {
public:
  Fields(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}

  // Reads the next `width` bytes, lowest first, and moves past them: 50 4B 03 04 gives 0x04034B50.
  // The order of calls is thus the layout of the record.
  std::uint64_t take(std::size_t width) {
    require(width <= 8, "a field wider than 8 bytes");
    // The position is compared first, so that the subtraction can't wrap around.
    require(at_ <= bytes_.size() && bytes_.size() - at_ >= width, "archive cut short");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    at_ += width;
    return value;
  }

  std::string_view text(std::size_t size) {
    require(at_ <= bytes_.size() && bytes_.size() - at_ >= size, "archive cut short");
    const std::string_view text = bytes_.substr(at_, size);
    at_ += size;
    return text;
  }

  std::size_t at() const noexcept { return at_; }

private:
  std::string_view bytes_;
  std::size_t at_;
};

constexpr std::string_view kEntry = "doc.kml";
// A four-byte field with this value says that the real one stands in the ZIP64 extra field.
constexpr std::uint64_t kMarker = 0xFFFFFFFF;

// The raw deflate stream from `at`: its bytes inflated, and where it ends.
std::pair<std::string, std::size_t> inflateFrom(std::string_view archive, std::size_t at) {
  // Zeroed, as zlib reads the allocator pointers (null selects its own) and the input fields
  // during initialisation.
  z_stream z{};
  // Negative window bits select raw deflate, without zlib's header and checksum, which is how ZIP
  // stores it.
  require(inflateInit2(&z, -MAX_WBITS) == Z_OK, "inflateInit2");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data() + at));
  z.avail_in = static_cast<uInt>(archive.size() - at);
  int status = Z_OK;
  // When the input runs out before the final block, inflate() can make no progress and returns
  // Z_BUF_ERROR, so a stream cut short ends the loop too.
  while (status == Z_OK) {
    char buffer[65536];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  // The input offered runs to the archive's end and zlib stops right after the final block, so
  // what is left over gives the end: 80 bytes left of 1000 put it at 920.
  const std::size_t end = archive.size() - z.avail_in;
  inflateEnd(&z);
  require(status == Z_STREAM_END, "deflate stream broken or cut short", archive);
  return {std::move(out), end};
}

} // namespace

// Walks the archive front to back: local header, data, central directory, end records. Sizes, CRC
// and offsets are measured from the inflated data and the readers' positions, then compared with
// the fields. `limit` is the value from which the ZIP64 form is demanded, so a small one demands
// it of small archives. Returns the document.
std::string requireKmz(std::string_view archive, std::uint64_t limit) {
  Fields local(archive, 0);
  require(local.take(4) == 0x04034b50, "no local header", archive);
  const std::uint64_t version = local.take(2);
  require(local.take(2) == 0, "flags in the local header (a data descriptor?)", archive);
  require(local.take(2) == 8, "not deflated", archive);
  local.take(4); // time and date
  const std::uint64_t localCrc = local.take(4);
  std::uint64_t localCompressed = local.take(4);
  std::uint64_t localSize = local.take(4);
  const std::size_t nameSize = local.take(2);
  const std::size_t extraSize = local.take(2);
  require(local.text(nameSize) == kEntry, "the entry is not doc.kml", archive);
  // Twenty bytes of extra field in either form: the ZIP64 form's ZIP64 extra field with both
  // sizes, marked in the header's own fields, under version 4.5; the plain form's growth hint
  // (0xA220: its signature, the padding's length, the padding of zeros) under version 2.0.
  require(extraSize == 20, "a local extra field of other than 20 bytes", archive);
  const std::uint64_t extraId = local.take(2);
  // The 20 bytes are an id and a size of 2 each, then 16: two sizes of 8, or 2 + 2 + 12 in the
  // growth hint.
  require(local.take(2) == 16, "the local extra field's own size", archive);
  const bool zip64Form = extraId == 1;
  if (zip64Form) {
    require(version == 45 && localCompressed == kMarker && localSize == kMarker,
            "a ZIP64 local header without its version or marked sizes", archive);
    // The extra field has the uncompressed size first, the reverse of the header's own order.
    localSize = local.take(8);
    localCompressed = local.take(8);
  } else {
    // && goes left to right, so the fields are read in their order in the file; swapping operands
    // would read the wrong bytes.
    require(version == 20 && extraId == 0xA220 && local.take(2) == 0xA028 && local.take(2) == 12 &&
                local.text(12) == std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12),
            "the plain form's growth hint", archive);
  }
  // Both branches have consumed the whole extra field, so the data start here.
  const std::size_t data = local.at();
  auto [document, dataEnd] = inflateFrom(archive, data);
  const std::uint64_t compressed = dataEnd - data;
  const auto crc = static_cast<std::uint32_t>(crc32(
      0, reinterpret_cast<const Bytef*>(document.data()), static_cast<uInt>(document.size())));
  require(localCrc == crc, "the local header's CRC-32 is not the document's", archive);
  require(localCompressed == compressed && localSize == document.size(), "the local header's sizes",
          archive);
  // No data descriptor: the central directory follows the data.
  const std::size_t directory = dataEnd;

  Fields central(archive, directory);
  require(central.take(4) == 0x02014b50, "no central directory header", archive);
  // The version made by and the version needed, in that order.
  require(central.take(2) == version && central.take(2) == version,
          "the central directory's versions are not the local header's", archive);
  require(central.take(2) == 0, "flags in the central directory", archive);
  require(central.take(2) == 8, "not deflated in the central directory", archive);
  central.take(4); // time and date
  require(central.take(4) == crc, "the central directory's CRC-32", archive);
  const std::uint64_t compressed32 = central.take(4);
  const std::uint64_t size32 = central.take(4);
  require(central.take(2) == kEntry.size(), "central name size", archive);
  const std::size_t centralExtra = central.take(2);
  require(central.take(2) == 0, "a comment", archive);
  central.take(8); // disk, attributes
  const std::uint64_t offset32 = central.take(4);
  require(central.text(kEntry.size()) == kEntry, "the central entry is not doc.kml", archive);
  // The ZIP64 extra field holds, in this order, the values whose four-byte fields are marked.
  Fields extra(archive, central.at());
  // `extra` reads the same bytes that `central` still stands before; a value not marked keeps its
  // four-byte field.
  std::uint64_t size = size32;
  std::uint64_t compressedSize = compressed32;
  std::uint64_t offset = offset32;
  require(zip64Form == (size32 == kMarker && compressed32 == kMarker),
          "the central directory's sizes not marked in the ZIP64 form, or marked outside it",
          archive);
  if (size32 == kMarker || compressed32 == kMarker || offset32 == kMarker) {
    require(centralExtra >= 4 && extra.take(2) == 1, "no ZIP64 extra field", archive);
    extra.take(2);
    if (size32 == kMarker)
      size = extra.take(8);
    if (compressed32 == kMarker)
      compressedSize = extra.take(8);
    if (offset32 == kMarker)
      offset = extra.take(8);
  }
  // Skips the extra field by its declared length, however much of it `extra` has read, which puts
  // `central` at the directory's end.
  central.text(centralExtra);
  require(size == document.size() && compressedSize == compressed && offset == 0,
          "the central directory's sizes or offset", archive);
  const std::uint64_t directorySize = central.at() - directory;

  Fields end(archive, central.at());
  // Holds the ZIP64 record's signature or the plain end record's; in the first case it is read
  // again after the locator, so the checks at the end serve both forms.
  std::uint64_t signature = end.take(4);
  const bool zip64 = signature == 0x06064b50;
  require(zip64 == zip64Form, "ZIP64 end records outside the ZIP64 form, or missing in it",
          archive);
  // The ZIP64 form exactly where a value of the plain form would reach the limit.
  const std::uint64_t plainDirectorySize = 46 + kEntry.size();
  // A value equal to the limit counts as reaching it: with a limit of 100 a document of 100 bytes
  // needs ZIP64, one of 99 does not by its size.
  const bool reached = document.size() >= limit || compressed >= limit || directory >= limit ||
                       plainDirectorySize >= limit;
  require(zip64Form == reached,
          "the ZIP64 form where no value reached the limit, or not where one did", archive);
  if (zip64) {
    // The signature has been taken already, so the record starts four bytes back; the locator must
    // point there.
    const std::size_t record = end.at() - 4;
    end.text(8 + 2 + 2 + 4 + 4); // record size, versions, disks
    require(end.take(8) == 1 && end.take(8) == 1, "ZIP64 entry counts", archive);
    require(end.take(8) == directorySize && end.take(8) == directory,
            "ZIP64 directory size or offset", archive);
    require(end.take(4) == 0x07064b50, "no ZIP64 end locator", archive);
    end.take(4);
    require(end.take(8) == record, "the locator's offset", archive);
    end.take(4);
    signature = end.take(4);
  }
  require(signature == 0x06054b50, "no end record", archive);
  end.take(4); // disks
  require(end.take(2) == 1 && end.take(2) == 1, "entry counts", archive);
  // The ZIP64 form marks size and offset here even if they would fit, while the entry counts stay
  // 1.
  require(end.take(4) == (zip64 ? kMarker : directorySize), "the directory's size", archive);
  require(end.take(4) == (zip64 ? kMarker : directory), "the directory's offset", archive);
  require(end.take(2) == 0, "an archive comment", archive);
  require(end.at() == archive.size(), "bytes after the end record", archive);
  // A structured binding isn't moved implicitly on return; without std::move the document would be
  // copied.
  return std::move(document);
}

} // namespace fuzz
