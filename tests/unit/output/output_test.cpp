// SPDX-License-Identifier: MIT
// The output file: replaced or created atomically, what a replaced file keeps, objects swapped
// meanwhile, stop signals, the fallbacks, the spool of devices, FIFOs and given descriptors;
// inside its work through the seam of output/seam.h.

#include "common/expect_failure.h"
#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"
#include "output/seam.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <linux/fs.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using output::Output;
using output::OutputSeam;
using output::OutputStep;
using testing_support::Account;
using testing_support::ChildResult;
using testing_support::errorText;
using testing_support::inChild;
using testing_support::nobody;
using testing_support::TempDir;

// Writes `text` through an Output; the message of its FileException, or "" on success.
std::string replaceWith(const std::string& name, std::string_view text, OutputSeam seam = {}) {
  try {
    Output output(name, std::move(seam));
    output.write(text);
    output.commit();
  } catch (const failure::FileException& e) {
    return e.message();
  }
  return {};
}

struct stat statOf(const std::string& path) {
  struct stat info {};

  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// The runner itself.
Account self() {
  return {::geteuid(), ::getegid()};
}

// Whether setfacl works on a file of the temporary directory.
bool aclsWork() {
  const TempDir dir;
  dir.write("probe", "");
  return std::system(
             ("setfacl -m u:0:r '" + dir.file("probe") + "' 2>'" + dir.file("probe.err") + "'")
                 .c_str()) == 0;
}

// What a test needs of the machine besides a temporary directory.
struct Needs {
  bool nobody = false; // a root runner, to act as the user nobody, and that user
  bool acls = false;   // ACLs that setfacl can set
};

// Why a test with `needs` cannot run here; empty where it can.
std::string unmet(Needs needs) {
  if (needs.nobody && (::geteuid() != 0 || !nobody()))
    return "needs root and the user nobody";
  if (needs.acls && !aclsWork())
    return "no ACLs here";
  return {};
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
      const std::string message = replaceWith(name, "new", {[&](OutputStep at) {
                                                if (at != c.at)
                                                  return;
                                                ::unlink(name.c_str());
                                                if (::symlink(link.c_str(), name.c_str()) != 0)
                                                  ::_exit(123);
                                              }});
      const std::string expected = name + ": " + errorText(EAGAIN);
      return message == expected ? "" : "message \"" + message + "\"";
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

TEST(Output, OutputSwappedForALinkIsRefused) {
  // As root, the output belongs to another user, whose swap root must not follow.
  const Account other = ::geteuid() == 0 ? nobody().value_or(self()) : self();
  expectSwapForALinkRefused(std::nullopt, other);
}

TEST(Output, OutputSwappedForALinkIsRefusedAsAnotherUser) {
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  expectSwapForALinkRefused(user, Account{0, 0});
}

// SIGINT, SIGTERM or SIGHUP while the document is written or about to be renamed: the
// temporary file is removed and the process ends by that signal, the output as it was. An
// ignored signal stays ignored and the run goes on. The same with a named temporary file, as
// where O_TMPFILE is not available.
TEST(Output, StopSignalLeavesNoTemporaryFile) {
  struct Case {
    int signal;
    bool existing;
    OutputStep at;
    bool ignored;
    bool named; // a named temporary file while writing
  };

  constexpr Case kCases[] = {
      {SIGTERM, true, OutputStep::Opened, false, false},
      {SIGINT, false, OutputStep::Opened, false, false},
      {SIGHUP, true, OutputStep::Committing, false, false},
      {SIGTERM, false, OutputStep::Committing, false, false},
      {SIGTERM, true, OutputStep::Opened, true, false},
      {SIGINT, true, OutputStep::Opened, false, true},
      {SIGTERM, false, OutputStep::Opened, false, true},
      {SIGHUP, true, OutputStep::Opened, false, true},
      {SIGTERM, true, OutputStep::Committing, false, true},
      {SIGTERM, true, OutputStep::Opened, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing") +
                 (c.at == OutputStep::Opened ? ", while writing" : ", before the rename") +
                 (c.ignored ? ", ignored" : "") + (c.named ? ", named temporary" : ""));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      if (c.ignored)
        std::signal(c.signal, SIG_IGN);
      OutputSeam seam{[&](OutputStep at) {
        if (at == c.at)
          ::kill(::getpid(), c.signal);
      }};
      seam.namedTemporary = c.named;
      const std::string message = replaceWith(name, "new", std::move(seam));
      return message.empty() ? "" : "message \"" + message + "\"";
    });
    if (c.ignored) {
      EXPECT_EQ(result.status, 0) << result.said;
      EXPECT_EQ(dir.read("out.kml"), "new");
    } else {
      EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    }
    if (!c.ignored && c.existing) {
      EXPECT_EQ(dir.read("out.kml"), "old");
    }
    EXPECT_EQ(dir.list(), c.existing || c.ignored ? std::vector<std::string>{"out.kml"}
                                                  : std::vector<std::string>{});
  }
}

// A stop signal that comes while the document is exchanged for the old file is held until the
// commit is done: sent just after the exchange, while the old file still stands at the temporary
// name, it must neither end the run there (leaving the old file under that name, which the
// handler does not remove as it is not the document) nor be lost. The new document stays, no
// temporary name is left, and the process then ends by that signal, as a shell expects. A
// missing output has no old file to stand anywhere: signalled once the document has its name.
TEST(Output, StopSignalDuringTheRenameEndsTheRunAfterIt) {
  struct Case {
    int signal;
    bool existing;
    bool named;
  };

  constexpr Case kCases[] = {
      {SIGTERM, true, false}, {SIGINT, true, false},  {SIGHUP, true, true},
      {SIGINT, true, true},   {SIGINT, false, false}, {SIGTERM, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing") +
                 (c.named ? ", named temporary" : ""));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const OutputStep when = c.existing ? OutputStep::Exchanged : OutputStep::Renamed;
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      OutputSeam seam{[&](OutputStep at) {
        if (at == when)
          ::kill(::getpid(), c.signal);
      }};
      seam.namedTemporary = c.named;
      const std::string message = replaceWith(name, "new", std::move(seam));
      return "not ended by the signal; message \"" + message + "\"";
    });
    EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    EXPECT_EQ(dir.read("out.kml"), "new");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
  }
}

// The value of extended attribute `attribute` of `path`, or none.
std::optional<std::string> attributeOf(const std::string& path, const char* attribute) {
  std::string value(4096, '\0');
  const ssize_t size = ::getxattr(path.c_str(), attribute, value.data(), value.size());
  if (size < 0)
    return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// An ACL that lets another user write must survive, and its mask must not become group bits;
// other extended attributes come along too.
TEST(Output, ReplacementKeepsAclAndExtendedAttributes) {
  const TempDir dir;
  dir.write("out.kml", "old");
  const std::string name = dir.file("out.kml");
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  const std::string setfacl = "setfacl -m u:nobody:rw,g::r '" + name + "'";
  if (std::system(setfacl.c_str()) != 0)
    return testing_support::skipForMissing("no ACLs here: " + setfacl + " failed");
  const std::string setfattr = "setfattr -n user.origin -v survey '" + name + "'";
  if (std::system(setfattr.c_str()) != 0)
    return testing_support::skipForMissing("no extended attributes here: " + setfattr + " failed");
  const std::optional<std::string> acl = attributeOf(name, "system.posix_acl_access");
  ASSERT_TRUE(acl.has_value());
  const mode_t mode = statOf(name).st_mode & 07777;

  EXPECT_EQ(replaceWith(name, "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(attributeOf(name, "system.posix_acl_access"), acl);
  EXPECT_EQ(attributeOf(name, "user.origin"), std::optional<std::string>("survey"));
  EXPECT_EQ(statOf(name).st_mode & 07777, mode);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

// A user who may write another user's file but not give it away keeps its group where it
// belongs to that group; otherwise the group's rights go rather than pass to its own group.
TEST(Output, GroupKeptOrItsRightsDropped) {
  if (const std::string why = unmet({.nobody = true, .acls = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  constexpr gid_t kGroup = 100; // any group other than nobody's own

  struct Case {
    const char* title;
    std::vector<gid_t> groups; // of the runner, besides its own
    mode_t mode;
    bool acl; // the file also lets nobody write through an ACL entry
    gid_t group;
    mode_t expectedMode;
    int error; // 0, or the failure's error number
  };

  const Case cases[] = {
      {"runner in the file's group", {kGroup}, 0664, false, kGroup, 0664, 0},
      {"runner not in the file's group", {}, 02666, false, user->gid, 0606, 0},
      {"an ACL entry for a group that cannot be kept", {}, 0644, true, kGroup, 0664, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    ASSERT_EQ(::chown(name.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
    if (c.acl) {
      ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + name + "'").c_str()), 0);
    }
    const ChildResult result = inChild(user, c.groups, [&]() -> std::string {
      const std::string message = replaceWith(name, "new");
      const std::string expected = c.error == 0 ? "" : name + ": " + errorText(c.error);
      return message == expected ? "" : "message \"" + message + "\"";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(dir.read("out.kml"), c.error == 0 ? "new" : "old");
    const struct stat info = statOf(name);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, c.expectedMode);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
  }
}

// A file with another mounted over it (a bind mount, as containers get theirs) cannot be
// renamed over: reported as busy, everything left as it was.
TEST(Output, BindMountedOutputIsReportedBusy) {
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
    const std::string message = replaceWith(name, "new");
    const std::string expected = name + ": " + errorText(EBUSY);
    return message == expected ? "" : "message \"" + message + "\"";
  });
  if (result.status == 122)
    return testing_support::skipForMissing("cannot bind-mount in a private mount namespace here");
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("out.kml"), "old");
  EXPECT_EQ(dir.read("mounted.kml"), "mounted");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"mounted.kml", "out.kml"}));
}

// Without /proc (a chroot, a container) files are still replaced with their attributes, and
// devices written, through the names the kernel resolves, checked against what it found.
TEST(Output, WorksWithoutProc) {
  const TempDir dir;
  dir.write("old.kml", "old");
  ASSERT_EQ(::chmod(dir.file("old.kml").c_str(), 0604), 0);
  const bool attributes =
      ::setxattr(dir.file("old.kml").c_str(), "user.origin", "survey", 6, 0) == 0;
  const bool device = testing_support::makeFullDevice(dir.file("full")).empty();
  const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
    // A mount namespace of this process alone, so that the system's /proc stays.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0)
      ::_exit(122);
    std::string said;
    for (const char* name : {"old.kml", "new.kml"}) {
      if (const std::string message = replaceWith(dir.file(name), "new"); !message.empty())
        said += message + "\n";
    }
    const std::string full = replaceWith(dir.file("full"), "new");
    if (device && full != dir.file("full") + ": " + errorText(ENOSPC))
      said += "device: \"" + full + "\"\n";
    return said;
  });
  if (result.status == 122)
    return testing_support::skipForMissing(
        "cannot unmount /proc in a private mount namespace here");
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("old.kml"), "new");
  EXPECT_EQ(dir.read("new.kml"), "new");
  EXPECT_EQ(statOf(dir.file("old.kml")).st_mode & 07777, 0604U);
  if (attributes) {
    EXPECT_EQ(attributeOf(dir.file("old.kml"), "user.origin"),
              std::optional<std::string>("survey"));
  }
  if (device) {
    EXPECT_TRUE(S_ISCHR(statOf(dir.file("full")).st_mode));
  }
  EXPECT_EQ(dir.list().size(), device ? 3U : 2U) << "a temporary file is left";
}

mode_t modeOf(const std::string& path) {
  return statOf(path).st_mode & 07777;
}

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

TEST(Output, ReplacementKeepsPermissionBits) {
  const TempDir dir;
  dir.write("out.kml", "old content that is longer");
  ASSERT_EQ(::chmod(dir.file("out.kml").c_str(), 0604), 0);
  EXPECT_EQ(replaceWith(dir.file("out.kml"), "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(modeOf(dir.file("out.kml")), 0604U);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

TEST(Output, SymbolicLinkStaysAndItsTargetIsReplaced) {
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

TEST(Output, DanglingLinkCreatesItsTarget) {
  const TempDir dir;
  ASSERT_EQ(::symlink("made.kml", dir.file("link.kml").c_str()), 0);
  EXPECT_EQ(replaceWith(dir.file("link.kml"), "new"), "");
  EXPECT_EQ(dir.read("made.kml"), "new");
}

// Reader and writer are children with watchdogs: a FIFO that nobody reads or writes never
// blocks the suite.
TEST(Output, FifoIsWrittenDirectly) {
  const TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string document(100000, 'k');
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::alarm(20);
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::_exit(got == document ? 0 : 1);
  }
  const ChildResult writer = inChild(std::nullopt, {}, [&]() -> std::string {
    const std::string message = replaceWith(fifo, document);
    return message.empty() ? "" : "message \"" + message + "\"";
  });
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(writer.status, 0) << writer.said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other bytes";
  EXPECT_EQ(dir.list(), std::vector<std::string>{"pipe"});
}

// A rename gives the name a new file: another hard link keeps the old document.
TEST(Output, HardLinkKeepsTheOldDocument) {
  const TempDir dir;
  dir.write("out.kml", "old");
  ASSERT_EQ(::link(dir.file("out.kml").c_str(), dir.file("other.kml").c_str()), 0);
  EXPECT_EQ(replaceWith(dir.file("out.kml"), "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(dir.read("other.kml"), "old");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"other.kml", "out.kml"}));
}

TEST(Output, FailuresNameTheOutputAndLeaveNothingBehind) {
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
      return message == name + ": " + errorText(EFBIG) ? "" : "message \"" + message + "\"";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(dir.list(),
              c.existing ? std::vector<std::string>{"out.kml"} : std::vector<std::string>{});
    if (c.existing) {
      EXPECT_EQ(dir.read("out.kml"), old);
    }
  }
}

// A private "disk full" device: every write fails with ENOSPC.
TEST(Output, FullDeviceReportsNoSpace) {
  const TempDir dir;
  if (const std::string why = testing_support::makeFullDevice(dir.file("full")); !why.empty())
    return testing_support::skipForMissing(why);
  EXPECT_EQ(replaceWith(dir.file("full"), "text"), dir.file("full") + ": " + errorText(ENOSPC));
}

// A third user, with no passwd entry: uids need none.
constexpr uid_t kThirdUser = 2002;

// All the names in `directory`, sorted.
std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything that can be read from `fd` now, without waiting (it is O_NONBLOCK).
std::string readAvailable(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

// A document in chunks of a few sizes, smaller than a pipe holds, so that a test can read it
// after the commit on its own thread.
std::string writeDocument(Output& output) {
  std::string document;
  for (int chunk = 0; chunk < 40; ++chunk) {
    const std::string piece(static_cast<std::size_t>(chunk * 23 + 1),
                            static_cast<char>('a' + chunk % 26));
    output.write(piece);
    document += piece;
  }
  return document;
}

enum class Target {
  Fifo,         // a FIFO in the test's directory, its reader open before the run
  Pipe,         // a given pipe, /dev/fd/N
  File,         // a given file, at its end
  AppendedFile, // a given file opened with O_APPEND, which sendfile refuses
};

// The object an Output is made for, and what has reached it.
class Receiver {
public:
  Receiver(const TempDir& dir, Target target) : dir_(dir), target_(target) {
    switch (target) {
    case Target::Fifo:
      name_ = dir.file("fifo");
      EXPECT_EQ(::mkfifo(name_.c_str(), 0600), 0);
      reader_ = ::open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      break;
    case Target::Pipe: {
      int ends[2];
      // The writing end without O_CLOEXEC: a descriptor the program was given.
      EXPECT_EQ(::pipe2(ends, 0), 0);
      reader_ = ends[0];
      given_ = ends[1];
      EXPECT_EQ(::fcntl(reader_, F_SETFL, O_NONBLOCK), 0);
      EXPECT_EQ(::fcntl(reader_, F_SETFD, FD_CLOEXEC), 0);
      break;
    }
    case Target::File:
    case Target::AppendedFile:
      dir.write("given.txt", kBefore);
      given_ = ::open(dir.file("given.txt").c_str(),
                      O_WRONLY | (target == Target::AppendedFile ? O_APPEND : 0));
      EXPECT_EQ(::lseek(given_, 0, SEEK_END), static_cast<off_t>(kBefore.size()));
      break;
    }
    if (given_ >= 0)
      name_ = "/dev/fd/" + std::to_string(given_);
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() {
    for (const int fd : {reader_, given_})
      if (fd >= 0)
        ::close(fd);
  }

  const std::string& name() const { return name_; }

  int given() const { return given_; }

  bool file() const { return target_ == Target::File || target_ == Target::AppendedFile; }

  // What the receiver holds so far: a file's whole content, or what a reader gets now.
  std::string received() {
    if (file())
      return dir_.read("given.txt");
    got_ += readAvailable(reader_);
    return got_;
  }

  // What stood in a file before the run.
  static constexpr std::string_view kBefore = "before\n";

private:
  const TempDir& dir_;
  Target target_;
  std::string name_;
  int reader_ = -1;
  int given_ = -1;
  std::string got_;
};

// A device, FIFO or given descriptor gets nothing while the document is written, all of it at
// the commit (a file at its own offset, so that what is written after follows the document),
// and nothing at all from an Output dropped without a commit.
TEST(Output, DirectAndGivenOutputsGetTheDocumentOnlyAtTheCommit) {
  struct Case {
    const char* title;
    Target target;
    bool commit;
  };

  constexpr Case kCases[] = {
      {"FIFO", Target::Fifo, true},
      {"FIFO, no commit", Target::Fifo, false},
      {"given pipe", Target::Pipe, true},
      {"given pipe, no commit", Target::Pipe, false},
      {"given file", Target::File, true},
      {"given file, no commit", Target::File, false},
      {"given file with O_APPEND", Target::AppendedFile, true},
      {"given file with O_APPEND, no commit", Target::AppendedFile, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, c.target);
    const std::string before(receiver.file() ? Receiver::kBefore : "");
    std::string document;
    {
      Output output(receiver.name());
      document = writeDocument(output);
      EXPECT_TRUE(testing_support::sameBytes(before, receiver.received()))
          << "sent before the commit";
      if (c.commit)
        output.commit();
    }
    const std::string sent = c.commit ? document : "";
    if (receiver.file()) {
      ASSERT_EQ(::write(receiver.given(), "after\n", 6), 6);
      EXPECT_TRUE(testing_support::sameBytes(before + sent + "after\n", receiver.received()));
    } else {
      EXPECT_TRUE(testing_support::sameBytes(sent, receiver.received()));
    }
  }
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

// An Output on a FIFO that nobody reads is made at once and dropped without a trace; it would
// wait for a reader only at the commit. The child's watchdog ends a wait.
TEST(Output, FifoWithoutAReaderDoesNotHoldTheConstruction) {
  const TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ChildResult result = inChild(
      std::nullopt, {},
      [&]() -> std::string {
        Output output(fifo);
        output.write("text");
        return "";
      },
      5);
  EXPECT_EQ(result.status, 0) << result.said;
  // No writer has it open: a reader gets the end at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(readAvailable(reader), "");
  ::close(reader);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"fifo"});
}

// A private "disk full" device: it is opened and written only at the commit, so the writes
// succeed and the commit reports the failure; dropped without a commit, nothing fails.
TEST(Output, DeviceIsWrittenOnlyAtTheCommit) {
  const TempDir dir;
  if (const std::string why = testing_support::makeFullDevice(dir.file("full")); !why.empty())
    return testing_support::skipForMissing(why);
  const std::string name = dir.file("full");
  {
    Output dropped(name);
    EXPECT_NO_THROW(dropped.write("text"));
  }
  Output output(name);
  EXPECT_NO_THROW(output.write("text"));
  testing_support::expectFailure<failure::FileException>([&] { output.commit(); },
                                                         name + ": " + errorText(ENOSPC));
}

// The targets of every descriptor this process has open, as /proc shows them.
std::vector<std::string> openFiles() {
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error)
      targets.push_back(target.string());
  }
  return targets;
}

bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
}

// The spool is a file without a name in $TMPDIR when that is an absolute path to a directory
// where one can be made, else in /tmp; in memory where the directory is missing. Wherever it
// is, it has no name, and the document arrives whole.
TEST(Output, SpoolIsInTmpdirOrInMemory) {
  struct Case {
    const char* title;
    const char* tmpdir; // relative to the test's directory; nullptr: unset
    bool absolute;
    const char* where; // the spool's descriptor leads here (the directory's path if "dir")
  };

  constexpr Case kCases[] = {
      {"TMPDIR a directory", "spool", true, "dir"},
      {"TMPDIR missing", "missing", true, "/memfd:trasomap"},
      {"TMPDIR a file", "file", true, "/memfd:trasomap"},
      {"TMPDIR relative", "spool", false, "/tmp/"},
      {"TMPDIR unset", nullptr, false, "/tmp/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("spool").c_str(), 0700), 0);
    dir.write("file", "");
    Receiver receiver(dir, Target::Pipe);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      if (c.tmpdir == nullptr)
        ::unsetenv("TMPDIR");
      else
        ::setenv("TMPDIR", c.absolute ? dir.file(c.tmpdir).c_str() : c.tmpdir, 1);
      const std::vector<std::string> before = openFiles();
      Output output(receiver.name());
      output.write("document");
      std::vector<std::string> opened = openFiles();
      std::erase_if(opened, [&](const std::string& target) {
        return std::find(before.begin(), before.end(), target) != before.end();
      });
      const std::string where = c.where == std::string_view("dir") ? dir.file("spool/") : c.where;
      if (!anyStartsWith(opened, where))
        return "no spool at " + where;
      output.commit();
      return "";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(receiver.received(), "document");
    EXPECT_EQ(entriesOf(dir.file("spool")), std::vector<std::string>{});
  }
}

// A write to the spool that fails (here past the limit on a file's size, which holds for
// memory files too) is reported at once, and nothing is sent.
TEST(Output, SpoolWriteFailureSendsNothing) {
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "in TMPDIR");
    const TempDir dir;
    Receiver receiver(dir, Target::Pipe);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      ::setenv("TMPDIR", inMemory ? dir.file("missing").c_str() : dir.path().c_str(), 1);
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      const std::string message = replaceWith(receiver.name(), std::string(5000, 'n'));
      const std::string expected = receiver.name() + ": " + errorText(EFBIG);
      return message == expected ? "" : "message \"" + message + "\"";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(receiver.received(), "");
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
  }
}

// A document of `size` bytes that differ from step to step, so that a part sent twice or out of
// place shows.
std::string varied(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i)
    text += static_cast<char>('a' + (i * 7 + i / 512) % 26);
  return text;
}

// A regular file behind a given descriptor gets the whole document or stays as it was: a send
// that fails part way (here at the limit on a file's size) cuts it back to the size it had and
// puts its offset back, so that what is written after follows what stood before.
TEST(Output, GivenFileIsCutBackWhenTheSendFails) {
  for (const Target target : {Target::File, Target::AppendedFile}) {
    SCOPED_TRACE(target == Target::File ? "at its offset" : "with O_APPEND");
    const TempDir dir;
    Receiver receiver(dir, target);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      ::setenv("TMPDIR", dir.path().c_str(), 1);
      std::signal(SIGXFSZ, SIG_IGN);
      Output output(receiver.name(), 512);
      output.write(varied(5000));
      // Past the spool's writes: only the send meets the limit, after a few steps.
      const rlimit limit{2000, 2000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        output.commit();
      } catch (const failure::FileException& e) {
        const std::string expected = receiver.name() + ": " + errorText(EFBIG);
        return e.message() == expected ? "" : "message \"" + e.message() + "\"";
      }
      return "sent whole";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    ASSERT_EQ(::write(receiver.given(), "after\n", 6), 6);
    EXPECT_TRUE(testing_support::sameBytes(std::string(Receiver::kBefore) + "after\n",
                                           receiver.received()));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"given.txt"});
  }
}

// A signal that ends the process while the document is sent: a regular file behind a
// descriptor is cut back to what it held before (every signal that would end the process waits
// for the step under way); a pipe keeps what it got, which cannot be taken back, and the status
// says that the document is not whole.
TEST(Output, SignalDuringTheSendCutsAFileBackAndLeavesAPipeWhatItGot) {
  struct Case {
    const char* title;
    Target target;
    int signal;
  };

  constexpr Case kCases[] = {
      {"given file, SIGTERM", Target::File, SIGTERM},
      {"given file with O_APPEND, SIGINT", Target::AppendedFile, SIGINT},
      {"given file, SIGUSR1", Target::File, SIGUSR1},
      {"given pipe, SIGHUP", Target::Pipe, SIGHUP},
  };
  constexpr std::size_t kStep = 512;
  const std::string document = varied(5000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, c.target);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      const OutputSeam seam{[&](OutputStep at) {
        if (at == OutputStep::Sent)
          ::kill(::getpid(), c.signal);
      }};
      Output output(receiver.name(), seam, kStep);
      output.write(document);
      output.commit();
      return "not ended by the signal";
    });
    EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    if (receiver.file()) {
      ASSERT_EQ(::write(receiver.given(), "after\n", 6), 6);
      EXPECT_TRUE(testing_support::sameBytes(std::string(Receiver::kBefore) + "after\n",
                                             receiver.received()));
    } else {
      EXPECT_TRUE(testing_support::sameBytes(document.substr(0, kStep), receiver.received()));
    }
  }
}

// A regular file behind a given descriptor that is append-only (`>> log` after chattr +a) or
// immutable could not be cut back should the send fail: it is refused when the Output is made,
// before anything is sent, and says why; the file stays as it was.
TEST(Output, GivenFileThatCannotBeCutBackIsRefusedAtOnce) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    Target target;
    int flag;
    const char* why;
  };

  constexpr Case kCases[] = {
      {"append-only, >>", Target::AppendedFile, FS_APPEND_FL,
       "an append-only file: a send that failed could not be cut back"},
      {"immutable, opened before", Target::File, FS_IMMUTABLE_FL, "an immutable file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, c.target);
    const testing_support::AttributesCleared cleared(dir.file("given.txt"));
    ASSERT_EQ(testing_support::setAttribute(dir.file("given.txt"), c.flag), "");
    testing_support::expectFailure<failure::FileException>(
        [&] { Output output(receiver.name()); },
        receiver.name() + ": " + errorText(EPERM) + " (" + c.why + ")");
    EXPECT_EQ(receiver.received(), Receiver::kBefore);
  }
}

// Where a file behind a given descriptor cannot be cut back after all (it became append-only
// after the Output was made), the report says how much of the document stays in it, and the
// offset stays after that part; a signal that ends the send then ends the run by that report
// rather than without a word.
TEST(Output, GivenFileNotCutBackIsReportedWithWhatRemains) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    int signal;          // 0: the send fails at the limit on a file's size
    std::size_t remains; // bytes of the document left in the file
    const char* message; // after the name
  };

  // The limit of 2000 bytes takes 1993 after the 7 that stood there; a signal comes after the
  // first step of 512.
  constexpr Case kCases[] = {
      {"file size limit", 0, 1993,
       ": File too large (not cut back: Operation not permitted; 1993 bytes of the document "
       "remain in the file)"},
      {"SIGTERM", SIGTERM, 512,
       ": Interrupted system call (ended by SIGTERM; not cut back: Operation not permitted; 512 "
       "bytes of the document remain in the file)"},
  };
  const std::string document = varied(5000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, Target::AppendedFile);
    const testing_support::AttributesCleared cleared(dir.file("given.txt"));
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      ::setenv("TMPDIR", dir.path().c_str(), 1);
      std::signal(SIGXFSZ, SIG_IGN);
      const OutputSeam seam{[&](OutputStep at) {
        if (at == OutputStep::Sent && c.signal != 0)
          ::kill(::getpid(), c.signal);
      }};
      Output output(receiver.name(), seam, 512);
      output.write(document);
      if (const std::string why =
              testing_support::setAttribute(dir.file("given.txt"), FS_APPEND_FL);
          !why.empty())
        return "chattr +a: " + why;
      const rlimit limit{2000, 2000};
      if (c.signal == 0)
        ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        output.commit();
      } catch (const failure::FileException& e) {
        const std::string expected = receiver.name() + c.message;
        return e.message() == expected ? "" : "message \"" + e.message() + "\"";
      }
      return "sent whole";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    ASSERT_EQ(::write(receiver.given(), "after\n", 6), 6);
    EXPECT_TRUE(testing_support::sameBytes(std::string(Receiver::kBefore) +
                                               document.substr(0, c.remains) + "after\n",
                                           receiver.received()));
  }
}

// An output whose place would keep something of the run's is refused before the work, saying
// why: an append-only or immutable file (no rename may take its name), an immutable directory
// (no file can be made there), an append-only one where the output exists (no name can be
// removed or renamed there) or where the document could have only a temporary name. A new output
// in an append-only directory is made without a name before its own, and nothing else is left.
TEST(Output, AppendOnlyOrImmutablePlaceIsRefusedBeforeTheWork) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    bool directory; // the directory's attribute, else the output's
    int flag;
    bool existing;
    bool named;      // a named temporary file, as without O_TMPFILE
    const char* why; // nullptr: the document is written
  };

  constexpr Case kCases[] = {
      {"append-only directory, existing output", true, FS_APPEND_FL, true, false,
       "an append-only directory: the output could not be replaced"},
      {"append-only directory, new output", true, FS_APPEND_FL, false, false, nullptr},
      {"append-only directory, new output, named temporary", true, FS_APPEND_FL, false, true,
       "an append-only directory: a temporary file could not be removed"},
      {"immutable directory, new output", true, FS_IMMUTABLE_FL, false, false,
       "an immutable directory"},
      {"immutable directory, existing output", true, FS_IMMUTABLE_FL, true, true,
       "an immutable directory"},
      {"append-only output", false, FS_APPEND_FL, true, false,
       "an append-only file cannot be replaced"},
      {"immutable output", false, FS_IMMUTABLE_FL, true, true,
       "an immutable file cannot be replaced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    const std::string place = dir.file("place");
    ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
    if (c.existing)
      dir.write("place/out.kml", "old");
    const std::string name = place + "/out.kml";
    const testing_support::AttributesCleared cleared(c.directory ? place : name);
    ASSERT_EQ(testing_support::setAttribute(c.directory ? place : name, c.flag), "");
    bool opened = false;
    OutputSeam seam{[&](OutputStep at) { opened = opened || at == OutputStep::Opened; }};
    seam.namedTemporary = c.named;
    const std::string message = replaceWith(name, "new", std::move(seam));
    if (c.why == nullptr) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(dir.read("place/out.kml"), "new");
    } else {
      EXPECT_EQ(message, name + ": " + errorText(EPERM) + " (" + c.why + ")");
      EXPECT_FALSE(opened) << "refused only after the document was written";
    }
    if (c.existing) {
      EXPECT_EQ(dir.read("place/out.kml"), "old");
    }
    EXPECT_EQ(entriesOf(place), c.existing || c.why == nullptr ? std::vector<std::string>{"out.kml"}
                                                               : std::vector<std::string>{});
  }
}

// A descriptor handed over non-blocking (as some supervisors do) is waited on when its pipe is
// full, never failed with EAGAIN: a slow reader gets the whole document.
TEST(Output, NonBlockingPipeIsWaitedOn) {
  const TempDir dir;
  Receiver receiver(dir, Target::Pipe);
  ASSERT_EQ(::fcntl(receiver.given(), F_SETFL, O_WRONLY | O_NONBLOCK), 0);
  // The least a pipe holds: the document fills it many times over.
  ASSERT_GE(::fcntl(receiver.given(), F_SETPIPE_SZ, 4096), 4096);
  const std::string document = varied(200000);
  Output output(receiver.name());
  output.write(document);
  std::string got;
  std::thread reader([&] {
    for (int wait = 0; wait < 10000 && got.size() < document.size(); ++wait) {
      ::usleep(100);
      got = receiver.received();
    }
  });
  EXPECT_NO_THROW(output.commit());
  reader.join();
  EXPECT_TRUE(testing_support::sameBytes(document, got));
}

// Where the temporary file has a name (no O_TMPFILE), SIGINT, SIGTERM and SIGHUP end the run at
// once, whatever it waits for (here input that never comes), and remove the file first.
TEST(Output, StopSignalEndsARunWithANamedTemporaryFileAtOnce) {
  struct Case {
    int signal;
    bool existing;
  };

  constexpr Case kCases[] = {{SIGINT, true}, {SIGTERM, false}, {SIGHUP, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing"));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const ChildResult result = inChild(
        std::nullopt, {},
        [&]() -> std::string {
          OutputSeam seam;
          seam.namedTemporary = true;
          Output output(name, std::move(seam));
          output.write("new");
          int never[2];
          if (::pipe(never) != 0)
            return "no pipe";
          // Another thread, with every signal blocked, signals the process: the signal reaches
          // this one, which waits in a read.
          std::thread([signal = c.signal] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            ::usleep(20000);
            ::kill(::getpid(), signal);
          }).detach();
          char byte = 0;
          const ssize_t got = ::read(never[0], &byte, 1);
          return "the read ended (" + std::to_string(got) + ") before the signal did";
        },
        5);
    EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    EXPECT_EQ(dir.list(),
              c.existing ? std::vector<std::string>{"out.kml"} : std::vector<std::string>{});
    if (c.existing) {
      EXPECT_EQ(dir.read("out.kml"), "old");
    }
  }
}

// What could never take the document is refused when the Output is made, before the work: a
// socket's node, which no one can open, and a descriptor given only for reading.
TEST(Output, UnwritableDirectOutputsAreRefusedAtOnce) {
  const TempDir dir;
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string node = dir.file("socket");
  ASSERT_LT(node.size(), sizeof address.sun_path);
  std::copy(node.begin(), node.end(), address.sun_path);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  dir.write("readable.txt", "kept");
  const int readable = ::open(dir.file("readable.txt").c_str(), O_RDONLY);
  ASSERT_GE(readable, 0);

  struct Case {
    std::string name;
    int error;
  };

  const Case cases[] = {
      {node, ENXIO},
      {"/dev/fd/" + std::to_string(readable), EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::expectFailure<failure::FileException>([&] { Output output(c.name); },
                                                           c.name + ": " + errorText(c.error));
  }
  ::close(readable);
  ::close(socket);
  EXPECT_EQ(dir.read("readable.txt"), "kept");
}

enum class Planted { File, Fifo, Link };

// In a sticky directory that others may write, an object another user planted at the output's
// name is refused whatever the runner's capabilities and the sysctls: its file or FIFO with
// EPERM, its link with EACCES, and it stays untouched. A FIFO would otherwise hold the run
// until a reader came: the child's watchdog ends that.
TEST(Output, PlantedObjectInAStickyDirectoryIsRefused) {
  // Root, to plant as another user.
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();

  struct Case {
    const char* title;
    Planted planted;
    bool asNobody;
    mode_t directoryMode;
    int error;
  };

  constexpr Case kCases[] = {
      {"file, root", Planted::File, false, 01777, EPERM},
      {"FIFO, root", Planted::Fifo, false, 01777, EPERM},
      {"link, root", Planted::Link, false, 01777, EACCES},
      {"file, nobody", Planted::File, true, 01777, EPERM},
      {"FIFO, nobody", Planted::Fifo, true, 01777, EPERM},
      {"link, nobody", Planted::Link, true, 01777, EACCES},
      {"file, root, group-writable directory", Planted::File, false, 01770, EPERM},
      {"FIFO, root, group-writable directory", Planted::Fifo, false, 01770, EPERM},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, user->gid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.directoryMode), 0);
    const std::string name = shared + "/report.kml";
    switch (c.planted) {
    case Planted::File:
      dir.write("shared/report.kml", "theirs");
      ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
      break;
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
      break;
    case Planted::Link:
      ASSERT_EQ(::symlink("taken.kml", name.c_str()), 0);
      break;
    }
    ASSERT_EQ(::lchown(name.c_str(), kThirdUser, kThirdUser), 0);
    const struct stat before = statOf(name);
    const ChildResult result = inChild(
        c.asNobody ? user : std::nullopt, {},
        [&]() -> std::string {
          const std::string message = replaceWith(name, "mine");
          const std::string expected = name + ": " + errorText(c.error);
          return message == expected ? "" : "message \"" + message + "\"";
        },
        5);
    EXPECT_EQ(result.status, 0) << result.said;
    const struct stat after = statOf(name);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kThirdUser);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.planted == Planted::File) {
      EXPECT_EQ(dir.read("shared/report.kml"), "theirs");
    }
    EXPECT_EQ(entriesOf(shared), std::vector<std::string>{"report.kml"});
  }
}

// Objects of the runner or of the directory's owner in a sticky shared directory are theirs to
// replace or follow, as any file of theirs; here the runner is root and the directory nobody's.
TEST(Output, OwnObjectsInAStickyDirectoryAreUsed) {
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();

  struct Case {
    const char* title;
    uid_t owner; // of the object at the output's name
    bool link;
  };

  const Case cases[] = {
      {"the runner's file", 0, false},
      {"the directory owner's file", user->uid, false},
      {"the runner's link", 0, true},
      {"the directory owner's link", user->uid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), user->uid, user->gid), 0);
    const std::string name = shared + "/report.kml";
    if (c.link) {
      ASSERT_EQ(::symlink("made.kml", name.c_str()), 0);
    } else {
      dir.write("shared/report.kml", "old");
    }
    ASSERT_EQ(::lchown(name.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(replaceWith(name, "new"), "");
    EXPECT_EQ(testing_support::readWhole(c.link ? shared + "/made.kml" : name), "new");
  }
}

// The replacement carries exactly the old file's access ACL, whatever default ACL the directory
// hands its new files: none when the old file had none, so that nothing widens.
TEST(Output, AclIsTheOldFilesOnly) {
  if (const std::string why = unmet({.acls = true}); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    bool oldAcl;
    bool defaultAcl;
  };

  constexpr Case kCases[] = {
      {"no ACL, no default ACL", false, false},
      {"no ACL, a default ACL", false, true},
      {"an ACL, no default ACL", true, false},
      {"an ACL, a default ACL", true, true},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.title) + (named ? ", named temporary" : ""));
      const TempDir dir;
      const std::string name = dir.file("out.kml");
      dir.write("out.kml", "old");
      ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
      if (c.oldAcl) {
        ASSERT_EQ(std::system(("setfacl -m u:2003:rw '" + name + "'").c_str()), 0);
      }
      if (c.defaultAcl) {
        ASSERT_EQ(std::system(("setfacl -d -m u:2002:r '" + dir.path() + "'").c_str()), 0);
      }
      const std::optional<std::string> acl = attributeOf(name, "system.posix_acl_access");
      const mode_t mode = modeOf(name);
      OutputSeam seam;
      seam.namedTemporary = named;
      EXPECT_EQ(replaceWith(name, "new", std::move(seam)), "");
      EXPECT_EQ(dir.read("out.kml"), "new");
      EXPECT_EQ(attributeOf(name, "system.posix_acl_access"), acl);
      EXPECT_EQ(modeOf(name), mode);
      EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
    }
  }
}

// A default ACL of the runner's own directory does not stop it from replacing another user's
// file that has no ACL: only the old file's ACL can hand an entry to the runner's group.
TEST(Output, DefaultAclDoesNotRefuseAnotherUsersFile) {
  if (const std::string why = unmet({.nobody = true, .acls = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string own = dir.file("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), user->uid, user->gid), 0);
  const std::string name = own + "/out.kml";
  dir.write("own/out.kml", "old");
  ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:2002:r '" + own + "'").c_str()), 0);
  const ChildResult result = inChild(user, {}, [&]() -> std::string {
    const std::string message = replaceWith(name, "new");
    return message.empty() ? "" : "message \"" + message + "\"";
  });
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("own/out.kml"), "new");
  EXPECT_EQ(attributeOf(name, "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(modeOf(name), 0606U); // root's group lost its rights rather than pass them on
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

// Another user of a shared directory acts just before the rename: the run refuses with EAGAIN
// and leaves every object where that user put it, the runner's old file untouched. Without the
// exchange, the check that comes before the rename still catches a swap made before it.
TEST(Output, CommitRaceIsRefused) {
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

// Signals that the program does not catch, SIGKILL and the OOM killer among them, end it at
// once: while the document is written it has no name, so nothing is left behind.
TEST(Output, FatalSignalWhileWritingLeavesNoTemporaryFile) {
  constexpr int kSignals[] = {SIGKILL, SIGQUIT, SIGALRM, SIGUSR1, SIGXCPU};
  for (const bool existing : {true, false}) {
    for (const int signal : kSignals) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (existing ? ", existing" : ", missing"));
      const TempDir dir;
      if (existing)
        dir.write("out.kml", "old");
      const std::string name = dir.file("out.kml");
      const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        Output output(name);
        output.write("new");
        ::kill(::getpid(), signal);
        return "survived the signal";
      });
      EXPECT_EQ(result.status, 128 + signal) << result.said;
      EXPECT_EQ(dir.list(),
                existing ? std::vector<std::string>{"out.kml"} : std::vector<std::string>{});
      if (existing) {
        EXPECT_EQ(dir.read("out.kml"), "old");
      }
    }
  }
}

// A chain of 40 links is followed, as the kernel follows it for `cat >`; one more is a loop.
TEST(Output, FortyLinksAreFollowed) {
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

// Only a descriptor the program was given counts as one: a number it opened itself is refused as
// a closed one is, a file that another process holds open after it was deleted has no name to
// be replaced at, and a name that the kernel reads as no number (a leading zero, a sign, too
// many digits) names no descriptor.
TEST(Output, OnlyGivenDescriptorsAreWritten) {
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
      const std::string message = replaceWith(c.name, "new");
      const std::string expected = c.name + ": " + errorText(c.error);
      return message == expected ? "" : "message \"" + message + "\"";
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

namespace {

// With only a few descriptors left, the run either succeeds or fails with EMFILE, wherever the
// shortage strikes (the directory, the old file, the unnamed file, its pin in /proc, the named
// file): never with a file left behind or the old output changed.
TEST(Output, DescriptorShortageLeavesNoFile) {
  constexpr int kMostFree = 10;
  for (const bool existing : {true, false}) {
    for (const bool named : {false, true}) {
      for (int free = 0; free <= kMostFree; ++free) {
        SCOPED_TRACE(std::to_string(free) + " descriptors free" +
                     (existing ? ", existing" : ", missing") + (named ? ", named temporary" : ""));
        const TempDir dir;
        if (existing)
          dir.write("out.kml", "old");
        const std::string name = dir.file("out.kml");
        const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
          const rlimit few{64, 64};
          if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
            return "setrlimit: " + errorText(errno);
          std::vector<int> taken;
          for (int fd; (fd = ::open(dir.path().c_str(), O_PATH | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
          for (int i = 0; i < free && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
          }
          OutputSeam seam;
          seam.namedTemporary = named;
          std::string message;
          try {
            Output output(name, std::move(seam));
            output.write("new");
            output.commit();
          } catch (const failure::FileException& e) {
            // The descriptors go back first: UBSan's check of the member call needs one.
            for (const int fd : taken)
              ::close(fd);
            taken.clear();
            message = e.message();
          }
          if (message.empty() || message == name + ": " + errorText(EMFILE))
            return "";
          return "message \"" + message + "\"";
        });
        EXPECT_EQ(result.status, 0) << result.said;
        const std::vector<std::string> entries = dir.list();
        if (existing || entries.size() == 1) {
          EXPECT_EQ(entries, std::vector<std::string>{"out.kml"});
        } else {
          EXPECT_EQ(entries, std::vector<std::string>{});
        }
        if (existing) {
          const std::string now = dir.read("out.kml");
          EXPECT_TRUE(now == "old" || now == "new") << now;
        }
      }
    }
  }
}

// Another process takes the old file's temporary name away right after the exchange: the
// check fails and nothing can be swapped back, but the output holds the new document, so the
// run has succeeded, and says so.
TEST(Output, DocumentThatStandsAfterTheExchangeIsASuccess) {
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

// A user who owns neither the file nor the sticky directory cannot rename over the file, even
// where its mode lets everyone write it: refused with the kernel's own EPERM before the document
// is written, and the file left as it was.
TEST(Output, StickyRuleRefusesBeforeTheDocumentIsWritten) {
  // Root, to own the directory and the file.
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  dir.write("shared/out.kml", "root's");
  const std::string name = shared + "/out.kml";
  ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
  const ChildResult result = inChild(user, {}, [&]() -> std::string {
    bool opened = false;
    const std::string message = replaceWith(
        name, "new", {[&](OutputStep at) { opened = opened || at == OutputStep::Opened; }});
    const std::string expected = name + ": " + errorText(EPERM);
    if (message != expected)
      return "message \"" + message + "\"";
    return opened ? "refused only after the document was written" : "";
  });
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("shared/out.kml"), "root's");
  EXPECT_EQ(entriesOf(shared), std::vector<std::string>{"out.kml"});
}

// A signal that would end the process while the document or the old file stands at a temporary
// name (just before and just after the exchange) waits for the commit: the new document is in
// place, no temporary name is left, and then the signal ends the process.
TEST(Output, FatalSignalDuringTheCommitWaitsForIt) {
  constexpr int kSignals[] = {SIGQUIT, SIGUSR1, SIGALRM};
  for (const OutputStep step : {OutputStep::Committing, OutputStep::Exchanged}) {
    for (const int signal : kSignals) {
      SCOPED_TRACE(std::string(strsignal(signal)) +
                   (step == OutputStep::Committing ? ", before the exchange" : ", after it"));
      const TempDir dir;
      dir.write("out.kml", "old");
      const std::string name = dir.file("out.kml");
      const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const std::string message = replaceWith(name, "new", {[&](OutputStep at) {
                                                  if (at == step)
                                                    ::kill(::getpid(), signal);
                                                }});
        return "not ended by the signal; message \"" + message + "\"";
      });
      EXPECT_EQ(result.status, 128 + signal) << result.said;
      EXPECT_EQ(dir.read("out.kml"), "new");
      EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
    }
  }
}

} // namespace
