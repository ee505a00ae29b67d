#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <pwd.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using output::Output;
using output::OutputSeam;
using output::OutputStep;
using testing_support::TempDir;

std::string errorText(int error) {
  return std::strerror(error);
}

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

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<Account> nobody() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr)
    return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string said; // what the child wrote about a broken expectation
};

// Runs `body` in a child process, as `user` with only `groups` when given (the test runs as
// root then). `body` returns "" when all went as expected, else what did not.
ChildResult inChild(const std::optional<Account>& user, const std::vector<gid_t>& groups,
                    const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0)
    return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    if (user && (::setgroups(groups.size(), groups.data()) != 0 ||
                 ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                 ::setresuid(user->uid, user->uid, user->uid) != 0))
      ::_exit(125);
    const std::string said = body();
    if (!said.empty() && ::write(channel[1], said.data(), said.size()) < 0)
      ::_exit(124);
    ::_exit(said.empty() ? 0 : 1);
  }
  ::close(channel[1]);
  ChildResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    result.said.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

struct stat statOf(const std::string& path) {
  struct stat info {};

  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Another user swaps the output for a link to a file of the runner's that it cannot reach
// (for root: in a root-only directory), while the run is between its steps. The run must
// notice and refuse rather than replace the file behind the link with the old output's owner
// and mode, or create one there.
TEST(Output, OutputSwappedForALinkIsRefused) {
  struct Case {
    const char* title;
    bool existing; // the output exists at first
    OutputStep at;
    bool asNobody;
  };

  constexpr Case kCases[] = {
      {"existing output, swapped after the look, as root", true, OutputStep::Opened, false},
      {"existing output, swapped before the rename, as root", true, OutputStep::Committing, false},
      {"missing output, link made meanwhile, as root", false, OutputStep::Opened, false},
      {"existing output, swapped after the look, as nobody", true, OutputStep::Opened, true},
      {"existing output, swapped before the rename, as nobody", true, OutputStep::Committing, true},
      {"missing output, link made before the rename, as nobody", false, OutputStep::Committing,
       true},
  };
  const std::optional<Account> user = nobody();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    if (c.asNobody && (::geteuid() != 0 || !user)) {
      std::cout << "[ SKIPPED  ] " << c.title << ": needs root and the user nobody\n";
      continue;
    }
    const TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.file("secret").c_str(), 0700), 0);
    dir.write("secret/target.kml", "secret");
    ASSERT_EQ(::chmod(dir.file("secret/target.kml").c_str(), 0600), 0);
    // The runner's own file; the output belongs to the other user.
    const Account runner = c.asNobody ? *user : Account{0, 0};
    const Account other = c.asNobody ? Account{0, 0} : user.value_or(Account{0, 0});
    ASSERT_EQ(::chown(dir.file("secret").c_str(), runner.uid, runner.gid), 0);
    ASSERT_EQ(::chown(dir.file("secret/target.kml").c_str(), runner.uid, runner.gid), 0);
    if (c.existing) {
      dir.write("out.kml", "old");
      ASSERT_EQ(::chmod(dir.file("out.kml").c_str(), 0666), 0);
      ASSERT_EQ(::chown(dir.file("out.kml").c_str(), other.uid, other.gid), 0);
    }
    const std::string name = dir.file("out.kml");
    const std::string link = c.existing ? "secret/target.kml" : "secret/new.kml";
    const ChildResult result = inChild(c.asNobody ? user : std::nullopt, {}, [&]() -> std::string {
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

// SIGINT, SIGTERM or SIGHUP while the document is written or about to be renamed: the
// temporary file is removed and the process ends by that signal, the output as it was. An
// ignored signal stays ignored and the run goes on.
TEST(Output, StopSignalLeavesNoTemporaryFile) {
  struct Case {
    int signal;
    bool existing;
    OutputStep at;
    bool ignored;
  };

  constexpr Case kCases[] = {
      {SIGTERM, true, OutputStep::Opened, false},
      {SIGINT, false, OutputStep::Opened, false},
      {SIGHUP, true, OutputStep::Committing, false},
      {SIGTERM, false, OutputStep::Committing, false},
      {SIGTERM, true, OutputStep::Opened, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing") +
                 (c.at == OutputStep::Opened ? ", while writing" : ", before the rename") +
                 (c.ignored ? ", ignored" : ""));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      if (c.ignored)
        std::signal(c.signal, SIG_IGN);
      const std::string message = replaceWith(name, "new", {[&](OutputStep at) {
                                                if (at == c.at)
                                                  ::kill(::getpid(), c.signal);
                                              }});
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
    GTEST_SKIP() << "no ACLs here: " << setfacl << " failed";
  const std::string setfattr = "setfattr -n user.origin -v survey '" + name + "'";
  if (std::system(setfattr.c_str()) != 0)
    GTEST_SKIP() << "no extended attributes here: " << setfattr << " failed";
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
  const std::optional<Account> user = nobody();
  if (::geteuid() != 0 || !user)
    GTEST_SKIP() << "needs root and the user nobody";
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
    if (c.acl && std::system(("setfacl -m u:nobody:rw '" + name + "'").c_str()) != 0) {
      std::cout << "[ SKIPPED  ] " << c.title << ": no ACLs here\n";
      continue;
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

// A dangling link of a third user in a sticky shared directory, such as /tmp: the program
// follows it exactly where the kernel would (fs.protected_symlinks), as `cat >` does.
TEST(Output, DanglingLinkInAStickyDirectoryFollowedAsTheKernelWould) {
  const std::optional<Account> user = nobody();
  if (::geteuid() != 0 || !user)
    GTEST_SKIP() << "needs root and the user nobody";
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("shared").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("shared").c_str(), 01777), 0);
  const std::string link = dir.file("shared/link.kml");
  const std::string made = dir.file("shared/made.kml");
  ASSERT_EQ(::symlink("made.kml", link.c_str()), 0);
  constexpr uid_t kThirdUser = 1;
  ASSERT_EQ(::lchown(link.c_str(), kThirdUser, kThirdUser), 0);
  const ChildResult result = inChild(user, {}, [&]() -> std::string {
    const int fd = ::open(link.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int kernelError = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
      ::close(fd);
      ::unlink(made.c_str());
    }
    const std::string message = replaceWith(link, "new");
    const std::string expected = kernelError == 0 ? "" : link + ": " + errorText(kernelError);
    return message == expected
               ? ""
               : "the kernel: \"" + errorText(kernelError) + "\", the program: \"" + message + "\"";
  });
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_TRUE(S_ISLNK(statOf(link).st_mode));
  const bool followed = std::filesystem::exists(made);
  if (followed) {
    EXPECT_EQ(testing_support::readWhole(made), "new");
  }
  std::vector<std::string> shared;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("shared")))
    shared.push_back(entry.path().filename().string());
  std::sort(shared.begin(), shared.end());
  const std::vector<std::string> expected = followed
                                                ? std::vector<std::string>{"link.kml", "made.kml"}
                                                : std::vector<std::string>{"link.kml"};
  EXPECT_EQ(shared, expected) << "a temporary file is left";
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
    GTEST_SKIP() << "cannot bind-mount in a private mount namespace here";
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
  const bool device = ::mknod(dir.file("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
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
    GTEST_SKIP() << "cannot unmount /proc in a private mount namespace here";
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

} // namespace
