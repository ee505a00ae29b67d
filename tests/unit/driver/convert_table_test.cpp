// SPDX-License-Identifier: MIT
// convertTable: whole files read over many pieces, and the input's read failures.

#include "common/examples.h"
#include "common/harness.h"
#include "descriptor/descriptor.h"
#include "driver/run.h"
#include "failure/failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::kBadRow1407;
using testing_support::kHeader1407;

const std::string kGood = "14,4;14,5;50,0;50,1;32;18;38;37;10501;10851;7;7;-2;0;V\n";

struct TableCase {
  const char* title;
  std::string table;
  bool reset; // the reading fails with ECONNRESET once the table is read
  std::string kind;
  std::string message;
};

// The table comes through a socket whose other end, when `reset`, closes with a byte it has
// not read: the reading then gets the table and after it ECONNRESET, a failure to read the
// input that comes after its rows. It is reported rather than a bad row before it.
const TableCase kTableCases[] = {
    {"read failure after a bad first row", kHeader1407 + kBadRow1407 + kGood, true, "FileException",
     "in.csv: " + testing_support::errorText(ECONNRESET)},
    {"read failure after good rows", kHeader1407 + kGood + kGood, true, "FileException",
     "in.csv: " + testing_support::errorText(ECONNRESET)},
    {"read failure after an unknown layout", "a;b\nc;d\n", true, "FileException",
     "in.csv: " + testing_support::errorText(ECONNRESET)},
    {"the same bad row read to the end", kHeader1407 + kBadRow1407 + kGood, false, "ConvException",
     "Chyba vstupu na řádku 3: Unexpected 'O' when converting from type string to type float"},
};

TEST(ConvertTable, ReadFailureWinsOverTheRowsBeforeIt) {
  for (const TableCase& c : kTableCases) {
    SCOPED_TRACE(c.title);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_EQ(::write(ends[1], c.table.data(), c.table.size()),
              static_cast<ssize_t>(c.table.size()));
    if (c.reset) {
      ASSERT_EQ(::write(ends[0], "x", 1), 1);
    }
    ::close(ends[1]);
    std::string kind = "none";
    std::string message;
    try {
      trasomap::convertTable("in.csv", ends[0], [](std::string_view) {});
    } catch (const failure::Throwable& e) {
      kind = e.kind();
      message = e.message();
    }
    ::close(ends[0]);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(message, c.message);
  }
}

// Rows that run over many pieces of the input and bytes of every kind in a column that no
// layout reads all come through, one placemark each in order; the file's failures name it.
TEST(ConvertTable, ReadsWholeFilesAndNamesFailures) {
  const testing_support::TempDir dir;
  std::string big = kHeader1407;
  constexpr std::size_t kRows = 40000;
  for (std::size_t row = 0; row < kRows; ++row)
    big += kGood.substr(0, kGood.size() - 1) + ";" + std::string(row % 97, '\0') + "\n";
  dir.write("big.csv", big);
  const auto convert = [](const std::string& name) {
    const descriptor::Descriptor fd(
        descriptor::retryOnSignal([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (fd.get() < 0)
      return "FileException: " + name + ": " + testing_support::errorText(errno);
    std::string document;
    try {
      trasomap::convertTable(name, fd.get(),
                             [&](const std::string_view bytes) { document += bytes; });
    } catch (const failure::Exception& e) {
      return std::string(e.kind()) + ": " + e.message();
    }
    return document;
  };
  const std::string document = convert(dir.file("big.csv"));
  const std::string_view kName = "<Placemark><name>#";
  std::size_t names = 0;
  for (std::size_t at = document.find(kName); at != std::string::npos;
       at = document.find(kName, at + 1)) {
    const std::string label = std::to_string(++names) + " ";
    ASSERT_EQ(document.compare(at + kName.size(), label.size(), label), 0) << names;
  }
  EXPECT_EQ(names, kRows);

  dir.write("empty.csv", "");
  EXPECT_EQ(convert(dir.file("empty.csv")), "Exception: neznámý obsah CSV souboru");
  EXPECT_EQ(convert(dir.path()),
            "FileException: " + dir.path() + ": " + testing_support::errorText(EISDIR));
  EXPECT_EQ(convert(dir.file("none.csv")),
            "FileException: " + dir.file("none.csv") + ": " + testing_support::errorText(ENOENT));
}

} // namespace
