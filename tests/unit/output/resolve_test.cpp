// SPDX-License-Identifier: MIT
// The output's name resolved once (output/resolve.cpp): links followed to their target, the
// names that cannot be an output, and only the descriptors the program was given.

#include "common/harness.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace output_testing;

TEST(OutputResolve, SymbolicLinkStaysAndItsTargetIsReplaced) {
  const TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  dir.write("real/target.kml", "old");
  ASSERT_EQ(::symlink("real/target.kml", dir.file("link.kml").c_str()), 0);
  ASSERT_EQ(::symlink("link.kml", dir.file("link2.kml").c_str()), 0);
  EXPECT_EQ(replaceWith(dir.file("link2.kml"), "new"), "");
  EXPECT_EQ(dir.read("real/target.kml"), "new");
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("link.kml")).st_mode));
  EXPECT_TRUE(S_ISLNK(statOf(dir.file("link2.kml")).st_mode));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"link.kml", "link2.kml", "real"}));
}

TEST(OutputResolve, DanglingLinkCreatesItsTarget) {
  const TempDir dir;
  ASSERT_EQ(::symlink("made.kml", dir.file("link.kml").c_str()), 0);
  EXPECT_EQ(replaceWith(dir.file("link.kml"), "new"), "");
  EXPECT_EQ(dir.read("made.kml"), "new");
}

// A chain of 40 links is followed, as the kernel follows it for `cat >`; one more is a loop.
TEST(OutputResolve, FortyLinksAreFollowed) {
  struct Case {
    int links;
    int error; // 0 when the file at the chain's end is replaced
  };

  constexpr Case kCases[] = {{1, 0}, {40, 0}, {41, ELOOP}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.links) + " links");
    const TempDir dir;
    dir.write("end.kml", "old");
    for (int link = 1; link <= c.links; ++link) {
      const std::string target = link == 1 ? "end.kml" : "l" + std::to_string(link - 1);
      ASSERT_EQ(::symlink(target.c_str(), dir.file("l" + std::to_string(link)).c_str()), 0);
    }
    const std::string name = dir.file("l" + std::to_string(c.links));
    const int kernel = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(kernel >= 0 ? 0 : errno, c.error) << "the kernel disagrees";
    if (kernel >= 0)
      ::close(kernel);
    EXPECT_EQ(replaceWith(name, "new"), c.error == 0 ? "" : name + ": " + errorText(c.error));
    EXPECT_EQ(dir.read("end.kml"), c.error == 0 ? "new" : "old");
    EXPECT_EQ(dir.list().size(), static_cast<std::size_t>(c.links) + 1);
  }
}

TEST(OutputResolve, FailuresNameTheOutputAndLeaveNothingBehind) {
  const TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("file", "kept");
  // A descriptor this process does not hold.
  ASSERT_EQ(::symlink("/proc/self/fd/999999", dir.file("closed").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);

  struct Case {
    std::string name;
    std::string message;
  };

  const Case cases[] = {
      {"", ": " + errorText(ENOENT)},
      {dir.file("missing/out.kml"), dir.file("missing/out.kml") + ": " + errorText(ENOENT)},
      {dir.file("sub"), dir.file("sub") + ": " + errorText(EISDIR)},
      {dir.file("sub/"), dir.file("sub/") + ": " + errorText(EISDIR)},
      {dir.file("new/"), dir.file("new/") + ": " + errorText(ENOENT)},
      {dir.file("file/"), dir.file("file/") + ": " + errorText(ENOTDIR)},
      {dir.file("closed"), dir.file("closed") + ": " + errorText(ENOENT)},
      {dir.file("loop"), dir.file("loop") + ": " + errorText(ELOOP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaceWith(c.name, "text"), c.message);
  }
  EXPECT_EQ(dir.read("file"), "kept");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"closed", "file", "loop", "sub"}));
}

// Only a descriptor the program was given counts as one: a number it opened itself is refused as
// a closed one is, a file that another process holds open after it was deleted has no name to
// be replaced at, and a name that the kernel reads as no number (a leading zero, a sign, too
// many digits) names no descriptor.
TEST(OutputResolve, OnlyGivenDescriptorsAreWritten) {
  const TempDir dir;
  dir.write("own.kml", "own");
  dir.write("deleted.kml", "deleted");
  // Opened as the program opens its own: with O_CLOEXEC.
  const int own = ::open(dir.file("own.kml").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(own, 0);
  // Held by another process, the parent of the child that runs the output.
  const int held = ::open(dir.file("deleted.kml").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::unlink(dir.file("deleted.kml").c_str()), 0);
  const std::string parent = std::to_string(::getpid());

  struct Case {
    std::string name;
    int error;
  };

  // Given, but named as the kernel names nothing: with a leading zero or a sign.
  const int given = ::open(dir.file("given.kml").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(given, 0);
  const std::string number = std::to_string(given);

  const Case cases[] = {
      {"/dev/fd/" + std::to_string(own), ENOENT},
      {"/proc/self/fd/" + std::to_string(own), ENOENT},
      {"/proc/" + parent + "/fd/" + std::to_string(held), ENOENT},
      {"/dev/fd/0" + number, ENOENT},
      {"/proc/self/fd/00" + number, ENOENT},
      {"/dev/fd/+" + number, ENOENT},
      {"/dev/fd/" + number + "0000000000", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      return unexpectedMessage(replaceWith(c.name, "new"), c.name + ": " + errorText(c.error));
    });
    EXPECT_EQ(result.status, 0) << result.said;
  }
  ::close(own);
  ::close(held);
  ::close(given);
  EXPECT_EQ(dir.read("own.kml"), "own");
  EXPECT_EQ(dir.read("given.kml"), "");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"given.kml", "own.kml"}));
}

} // namespace
