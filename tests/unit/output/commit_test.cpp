// SPDX-License-Identifier: MIT
// The commit (output/commit.cpp): the document exchanged or placed at the output's name, checked
// against objects another process swapped meanwhile.

#include "common/harness.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace output_testing;

// The runner itself.
Account self() {
  return {::geteuid(), ::getegid()};
}

struct SwapCase {
  const char* title;
  bool existing; // the output exists at first
  OutputStep at;
};

constexpr SwapCase kSwaps[] = {
    {"existing output, swapped after the look", true, OutputStep::Opened},
    {"existing output, swapped before the rename", true, OutputStep::Committing},
    {"missing output, link made meanwhile", false, OutputStep::Opened},
    {"missing output, link made before the rename", false, OutputStep::Committing},
};

// Another user swaps the output for a link to a file of the runner's that it cannot reach
// (for root: in a root-only directory), while the run is between its steps. The run must
// notice and refuse rather than replace the file behind the link with the old output's owner
// and mode, or create one there. `runner` runs the program (a switch when not the test's own
// user), `other` owns the output.
void expectSwapForALinkRefused(const std::optional<Account>& runAs, const Account& other) {
  const Account runner = runAs.value_or(self());
  for (const SwapCase& c : kSwaps) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.file("secret").c_str(), 0700), 0);
    dir.write("secret/target.kml", "secret");
    ASSERT_EQ(::chmod(dir.file("secret/target.kml").c_str(), 0600), 0);
    ASSERT_EQ(::chown(dir.file("secret").c_str(), runner.uid, runner.gid), 0);
    ASSERT_EQ(::chown(dir.file("secret/target.kml").c_str(), runner.uid, runner.gid), 0);
    if (c.existing) {
      dir.write("out.kml", "old");
      ASSERT_EQ(::chmod(dir.file("out.kml").c_str(), 0666), 0);
      ASSERT_EQ(::chown(dir.file("out.kml").c_str(), other.uid, other.gid), 0);
    }
    const std::string name = dir.file("out.kml");
    const std::string link = c.existing ? "secret/target.kml" : "secret/new.kml";
    const ChildResult result = inChild(runAs, {}, [&]() -> std::string {
      const OutputSeam swap{[&](OutputStep at) {
        if (at != c.at)
          return;
        ::unlink(name.c_str());
        if (::symlink(link.c_str(), name.c_str()) != 0)
          ::_exit(123);
      }};
      return unexpectedMessage(replaceWith(name, "new", swap), name + ": " + errorText(EAGAIN));
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(dir.read("secret/target.kml"), "secret");
    const struct stat target = statOf(dir.file("secret/target.kml"));
    EXPECT_EQ(target.st_mode & 07777, 0600U);
    EXPECT_EQ(target.st_uid, runner.uid);
    EXPECT_FALSE(dir.exists("secret/new.kml"));
    EXPECT_TRUE(S_ISLNK(statOf(name).st_mode));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.kml", "secret"}));
  }
}

enum class Race { SwapOutput, SwapForLink, SubstituteTemporary };

// The only temporary name in `directory`, or "".
std::string temporaryIn(const std::string& directory) {
  for (const std::string& name : entriesOf(directory)) {
    if (name.rfind(".trasomap-", 0) == 0)
      return directory + "/" + name;
  }
  return {};
}

TEST(OutputCommit, OutputSwappedForALinkIsRefused) {
  // As root, the output belongs to another user, whose swap root must not follow.
  const Account other = ::geteuid() == 0 ? nobody().value_or(self()) : self();
  expectSwapForALinkRefused(std::nullopt, other);
}

TEST(OutputCommit, OutputSwappedForALinkIsRefusedAsAnotherUser) {
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  expectSwapForALinkRefused(user, Account{0, 0});
}

// Another user of a shared directory acts just before the rename: the run refuses with EAGAIN
// and leaves every object where that user put it, the runner's old file untouched. Without the
// exchange, the check that comes before the rename still catches a swap made before it.
TEST(OutputCommit, CommitRaceIsRefused) {
  struct Case {
    const char* title;
    Race race;
    bool withoutExchange;
    bool named;
  };

  constexpr Case kCases[] = {
      {"output swapped", Race::SwapOutput, false, false},
      {"output swapped for a link", Race::SwapForLink, false, false},
      {"temporary name substituted", Race::SubstituteTemporary, false, false},
      {"temporary name substituted, named temporary", Race::SubstituteTemporary, false, true},
      {"output swapped, without the exchange", Race::SwapOutput, true, false},
      {"output swapped for a link, without the exchange", Race::SwapForLink, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("out.kml", "old");
    dir.write("target.kml", "target");
    const std::string name = dir.file("out.kml");
    OutputSeam seam{[&](OutputStep at) {
      if (at != OutputStep::Committing)
        return;
      const std::string temporary = temporaryIn(dir.path());
      ASSERT_NE(temporary, "");
      switch (c.race) {
      case Race::SwapOutput:
        ASSERT_EQ(::rename(name.c_str(), dir.file("stash").c_str()), 0);
        dir.write("out.kml", "THEIRS");
        break;
      case Race::SwapForLink:
        ASSERT_EQ(::rename(name.c_str(), dir.file("stash").c_str()), 0);
        ASSERT_EQ(::symlink("target.kml", name.c_str()), 0);
        break;
      case Race::SubstituteTemporary:
        ASSERT_EQ(::rename(temporary.c_str(), dir.file("stash").c_str()), 0);
        ASSERT_EQ(::symlink("target.kml", temporary.c_str()), 0);
        break;
      }
    }};
    seam.withoutExchange = c.withoutExchange;
    seam.namedTemporary = c.named;
    EXPECT_EQ(replaceWith(name, "new", std::move(seam)), name + ": " + errorText(EAGAIN));
    EXPECT_EQ(dir.read("target.kml"), "target");
    switch (c.race) {
    case Race::SwapOutput:
      EXPECT_EQ(dir.read("out.kml"), "THEIRS");
      EXPECT_EQ(dir.read("stash"), "old");
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.kml", "stash", "target.kml"}));
      break;
    case Race::SwapForLink:
      EXPECT_TRUE(S_ISLNK(statOf(name).st_mode));
      EXPECT_EQ(dir.read("stash"), "old");
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.kml", "stash", "target.kml"}));
      break;
    case Race::SubstituteTemporary:
      EXPECT_EQ(dir.read("out.kml"), "old");
      EXPECT_EQ(dir.list().size(), 4U) << "the other's link at the temporary name stays";
      break;
    }
  }
}

// Another process takes the old file's temporary name away right after the exchange: the
// check fails and nothing can be swapped back, but the output holds the new document, so the
// run has succeeded, and says so.
TEST(OutputCommit, DocumentThatStandsAfterTheExchangeIsASuccess) {
  struct Case {
    const char* title;
    bool moved; // moved to another name rather than removed
    bool named;
  };

  constexpr Case kCases[] = {
      {"old file's name removed", false, false},
      {"old file moved away", true, false},
      {"old file's name removed, named temporary", false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    OutputSeam seam{[&](OutputStep at) {
      if (at != OutputStep::Exchanged)
        return;
      const std::string temporary = temporaryIn(dir.path());
      ASSERT_NE(temporary, "");
      if (c.moved) {
        ASSERT_EQ(::rename(temporary.c_str(), dir.file("stash").c_str()), 0);
      } else {
        ASSERT_EQ(::unlink(temporary.c_str()), 0);
      }
    }};
    seam.namedTemporary = c.named;
    EXPECT_EQ(replaceWith(name, "new", std::move(seam)), "");
    EXPECT_EQ(dir.read("out.kml"), "new");
    if (c.moved) {
      EXPECT_EQ(dir.read("stash"), "old");
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.kml", "stash"}));
    } else {
      EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
    }
  }
}

// A rename gives the name a new file: another hard link keeps the old document.
TEST(OutputCommit, HardLinkKeepsTheOldDocument) {
  const TempDir dir;
  dir.write("out.kml", "old");
  ASSERT_EQ(::link(dir.file("out.kml").c_str(), dir.file("other.kml").c_str()), 0);
  EXPECT_EQ(replaceWith(dir.file("out.kml"), "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(dir.read("other.kml"), "old");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"other.kml", "out.kml"}));
}

// A file with another mounted over it (a bind mount, as containers get theirs) cannot be
// renamed over: reported as busy, everything left as it was.
TEST(OutputCommit, BindMountedOutputIsReportedBusy) {
  const TempDir dir;
  dir.write("out.kml", "old");
  dir.write("mounted.kml", "mounted");
  const std::string name = dir.file("out.kml");
  const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
    // A mount namespace of this process alone: the mount goes when the process ends.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.file("mounted.kml").c_str(), name.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(122);
    return unexpectedMessage(replaceWith(name, "new"), name + ": " + errorText(EBUSY));
  });
  if (result.status == 122)
    return testing_support::skipForMissing("cannot bind-mount in a private mount namespace here");
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("out.kml"), "old");
  EXPECT_EQ(dir.read("mounted.kml"), "mounted");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"mounted.kml", "out.kml"}));
}

} // namespace
