// SPDX-License-Identifier: MIT
// Invariants shared by the fuzz targets, and the check of a failure the program raised. Used by
// every fuzz target.

#pragma once

#include "failure/failure.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// Invariants shared by the fuzz targets. A broken one prints what broke, with the text it broke
// on, and aborts, so that libFuzzer keeps the input as a crash.
namespace fuzz {

// Aborts with `what` and `text` when `condition` is false.
void require(bool condition, std::string_view what, std::string_view text = {});

// A failure the program raised: one of `kinds` and a non-empty message; its report's first line
// starts with its kind (or is the form of its own of UTFException).
void requireFailure(const failure::Throwable& failure,
                    std::initializer_list<std::string_view> kinds, std::string_view input);

// Every kind of failure the program has.
inline constexpr std::initializer_list<std::string_view> kAnyKind = {
    "Exception",        "FileException", "ConvException", "ConvOverflowException",
    "UnicodeException", "UTFException",  "RangeError",    "AssertError"};

// The code point of the well-formed UTF-8 character at `text[at]` and its length, or none.
// Written here again rather than taken from the program, so that it checks the program.
std::optional<std::pair<char32_t, std::size_t>> decodeUtf8(std::string_view text, std::size_t at);

// Whether `text` is well-formed UTF-8 throughout.
bool isUtf8(std::string_view text);

// A document as the program writes it: well-formed UTF-8 of characters XML 1.0 allows, the XML
// prolog, then one element whose tags nest and match, attribute values quoted, and '<' and '&'
// in texts only as the five predefined entities.
void requireDocument(std::string_view document);

// The document in a KMZ archive as the program writes it, read by a reader of its own, written
// from the ZIP format rather than taken from the program: a local header of the one entry
// doc.kml, deflated, with the CRC-32 and both sizes of the document and no data descriptor; a
// raw deflate stream that ends where the central directory begins; a central directory of that
// one entry that agrees with them, at the offset the end record names (or its ZIP64 records),
// and nothing after the end record. The ZIP64 form, whole (the local header's ZIP64 extra field,
// the central directory's, the ZIP64 end records), exactly where a size or offset of the plain
// form would reach `limit`, the tuning's archiveLimit; the plain form, without any ZIP64 record,
// everywhere else.
std::string requireKmz(std::string_view archive, std::uint64_t limit = 0xFFFFFFFF);

// Aborts where `text`, what the program wrote on standard error, holds a control character other
// than a line feed: C0, DEL or C1, as UTF-8 or as a byte outside a character. Input that a report
// echoes is shown visibly.
void requireVisible(std::string_view text);

// A failure report as the program writes it on standard error: "Kind@source(line): message",
// the separator line and a line feed, or the form of UTFException; any kind of the program and
// a non-empty message.
void requireReport(std::string_view report);

} // namespace fuzz
