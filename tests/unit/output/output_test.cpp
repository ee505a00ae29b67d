// SPDX-License-Identifier: MIT
// The output file as a whole (output/output.cpp): a new file's mode, bytes written over others
// in place, and a write that fails leaving the output as it was.

#include "common/expect_failure.h"
#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

using namespace output_testing;

TEST(Output, CreatesNewFileWithUmaskedMode) {
  const TempDir dir;
  const mode_t old = ::umask(027);
  const std::string message = replaceWith(dir.file("out.kml"), "<kml/>");
  ::umask(old);
  EXPECT_EQ(message, "");
  EXPECT_EQ(dir.read("out.kml"), "<kml/>");
  EXPECT_EQ(modeOf(dir.file("out.kml")), 0640U);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

// Bytes written over others land in place, in the document's file or in the spool, whatever the
// output (a given file with O_APPEND too: its spool has no append mode); the document keeps its
// length, and bytes past what was written are refused without a change.
TEST(Output, OverwriteReplacesWrittenBytesInPlace) {
  struct Case {
    const char* title;
    std::optional<Target> target; // none: a regular file replaced
    bool namedTemporary;
  };

  constexpr Case kCases[] = {
      {"replaced file", std::nullopt, false},
      {"replaced file, named temporary file", std::nullopt, true},
      {"FIFO", Target::Fifo, false},
      {"given file with O_APPEND", Target::AppendedFile, false},
  };
  const std::string expected = "ROOM of A header, then the data";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("out.kmz", "old");
    std::optional<Receiver> receiver;
    if (c.target)
      receiver.emplace(dir, *c.target);
    {
      OutputSeam seam;
      seam.namedTemporary = c.namedTemporary;
      Output output(receiver ? receiver->name() : dir.file("out.kmz"), std::move(seam));
      output.write("room of a header, ");
      output.write("then the data");
      output.overwrite(0, "ROOM");
      output.overwrite(8, "A");
      testing_support::expectFailure<failure::AssertError>(
          [&] { output.overwrite(30, "xy"); }, "Assertion failure: overwrite past the document");
      testing_support::expectFailure<failure::AssertError>(
          [&] { output.overwrite(32, ""); }, "Assertion failure: overwrite past the document");
      output.commit();
    }
    if (!receiver)
      EXPECT_EQ(dir.read("out.kmz"), expected);
    else if (receiver->file())
      EXPECT_EQ(receiver->received(), std::string(Receiver::kBefore) + expected);
    else
      EXPECT_EQ(receiver->received(), expected);
  }
}

// A write that fails leaves the output as it was and no temporary file. The limit on the file
// size would apply to the whole test process; a child takes it alone and, as the program's entry
// does, ignores SIGXFSZ, so that past the limit a write fails instead of ending the process.
TEST(Output, WriteFailureLeavesTheOutputAsItWas) {
  struct Case {
    const char* title;
    bool existing;
    bool named; // a named temporary file, as without O_TMPFILE
  };

  constexpr Case kCases[] = {
      {"file size limit, existing output", true, false},
      {"file size limit, new output", false, false},
      {"file size limit, existing output, named temporary", true, true},
  };
  const std::string old(100, 'o');
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", old);
    const std::string name = dir.file("out.kml");
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      OutputSeam seam;
      seam.namedTemporary = c.named;
      const std::string message = replaceWith(name, std::string(5000, 'n'), std::move(seam));
      return unexpectedMessage(message, name + ": " + errorText(EFBIG));
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(dir.list(),
              c.existing ? std::vector<std::string>{"out.kml"} : std::vector<std::string>{});
    if (c.existing) {
      EXPECT_EQ(dir.read("out.kml"), old);
    }
  }
}

} // namespace
