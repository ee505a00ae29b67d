/*
 * Writes through output::Output into a fresh temporary directory per test and checks what is left
 * there: bytes, mode bits, links and directory entries. The tests go through writeFailure, which
 * constructs, writes and commits, so an empty string means success and other text is the error to
 * compare. Two tests fork a child, whose exit status carries its result back to the parent.
 */
#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing_support::TempDir;

// Expected messages are built from the C library's own wording, so the tests do not depend on how
// a system phrases an error.
std::string errorText(int error) {
  return std::strerror(error);
}

// Writes `text` as the whole output `name` and returns the message of its FileException, or ""
// when it succeeded.
std::string writeFailure(const std::string& name, std::string_view text) {
  // All three steps are inside the try, so it does not matter which one reports the failure. An
  // exception of another type passes through and fails the test.
  try {
    output::Output output(name);
    output.write(text);
    output.commit();
  } catch (const failure::FileException& e) {
    return e.message();
  }
  return {};
}

mode_t modeOf(const std::string& path) {
  struct stat info {};

  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits. After a failed
  // stat the zeroed struct gives 0.
  return info.st_mode & 07777;
}

TEST(WriteFile, CreatesNewFileWithUmaskedMode) {
  const TempDir dir;
  // The umask belongs to the whole process, so it is put back before the checks run. Clearing 027
  // from 0666 gives the 0640 expected below.
  const mode_t old = ::umask(027);
  const std::string failureText = writeFailure(dir.file("out.kml"), "<kml/>");
  ::umask(old);
  EXPECT_EQ(failureText, "");
  EXPECT_EQ(dir.read("out.kml"), "<kml/>");
  EXPECT_EQ(modeOf(dir.file("out.kml")), 0640U);
  // The listing would also show a temporary file left behind.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

TEST(WriteFile, ReplacementKeepsPermissionBits) {
  const TempDir dir;
  // The old text is longer than the new one, so an overwrite without truncation would leave a
  // visible tail.
  dir.write("out.kml", "old content that is longer");
  ASSERT_EQ(::chmod(dir.file("out.kml").c_str(), 0604), 0);
  EXPECT_EQ(writeFailure(dir.file("out.kml"), "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(modeOf(dir.file("out.kml")), 0604U);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

TEST(WriteFile, SymbolicLinkStaysAndItsTargetIsReplaced) {
  const TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
  dir.write("real/target.kml", "old");
  // A relative target is resolved from the directory of the link, not from the working directory
  // of the test.
  ASSERT_EQ(::symlink("real/target.kml", dir.file("link.kml").c_str()), 0);
  ASSERT_EQ(::symlink("link.kml", dir.file("link2.kml").c_str()), 0);
  // Two links are followed here: link2.kml to link.kml to real/target.kml.
  EXPECT_EQ(writeFailure(dir.file("link2.kml"), "new"), "");
  EXPECT_EQ(dir.read("real/target.kml"), "new");

  struct stat info {};

  // lstat looks at the link itself, where stat would follow it and report the target.
  ASSERT_EQ(::lstat(dir.file("link.kml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  ASSERT_EQ(::lstat(dir.file("link2.kml").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"link.kml", "link2.kml", "real"}));
}

TEST(WriteFile, DanglingLinkCreatesItsTarget) {
  const TempDir dir;
  ASSERT_EQ(::symlink("made.kml", dir.file("link.kml").c_str()), 0);
  EXPECT_EQ(writeFailure(dir.file("link.kml"), "new"), "");
  EXPECT_EQ(dir.read("made.kml"), "new");
}

TEST(WriteFile, FifoIsWrittenDirectly) {
  const TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, and 100000 bytes exceed the default
  // 64 KiB pipe buffer on Linux. The reader therefore has to run at the same time as the writer.
  const pid_t reader = ::fork();
  if (reader == 0) {
    const int fd = ::open(dir.file("pipe").c_str(), O_RDONLY);
    std::string got;
    char buffer[4096];
    ssize_t n = 0;
    // The loop ends when read returns 0, which happens once the writing end is closed.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      got.append(buffer, static_cast<std::size_t>(n));
    ::_exit(got == std::string(100000, 'k') ? 0 : 1);
  }
  const std::string failureText = writeFailure(dir.file("pipe"), std::string(100000, 'k'));
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(failureText, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other bytes";
  EXPECT_EQ(dir.list(), std::vector<std::string>{"pipe"});
}

TEST(WriteFile, FailuresNameTheOutputAndLeaveNothingBehind) {
  const TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  dir.write("file", "kept");
  // A descriptor this process does not hold.
  ASSERT_EQ(::symlink("/proc/self/fd/999999", dir.file("closed").c_str()), 0);
  // The link names itself, so resolving it ends in ELOOP.
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);

  struct Case {
    std::string name;
    std::string message;
  };

  // Each message starts with the name exactly as given, trailing slash included, so the empty name
  // leaves just the colon and the error text.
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
    EXPECT_EQ(writeFailure(c.name, "text"), c.message);
  }
  EXPECT_EQ(dir.read("file"), "kept");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"closed", "file", "loop", "sub"}));
}

// A rename gives the name a new file: another hard link keeps the old document, as with sed -i.
TEST(WriteFile, HardLinkKeepsTheOldDocument) {
  const TempDir dir;
  dir.write("out.kml", "old");
  ASSERT_EQ(::link(dir.file("out.kml").c_str(), dir.file("other.kml").c_str()), 0);
  EXPECT_EQ(writeFailure(dir.file("out.kml"), "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(dir.read("other.kml"), "old");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"other.kml", "out.kml"}));
}

// A private "disk full" device: every write fails with ENOSPC.
TEST(WriteFile, FullDeviceReportsNoSpace) {
  const TempDir dir;
  // Making a device node usually needs privileges, so without them the test is skipped rather than
  // failed.
  if (::mknod(dir.file("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << errorText(errno);
  EXPECT_EQ(writeFailure(dir.file("full"), "text"), dir.file("full") + ": " + errorText(ENOSPC));
}

TEST(WriteFile, FileSizeLimitKeepsTheExistingFile) {
  const TempDir dir;
  const std::string old(100, 'o');
  dir.write("out.kml", old);
  // The limit would apply to the whole test process; a child takes it alone.
  const pid_t child = ::fork();
  if (child == 0) {
    // As the program's entry does: past the limit a write fails instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // The old 100 bytes fit under the limit of 1000 and the new 5000 do not, so the write has to
    // fail partway.
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const std::string message = writeFailure(dir.file("out.kml"), std::string(5000, 'n'));
    ::_exit(message == dir.file("out.kml") + ": " + errorText(EFBIG) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit status has a meaning only after a normal exit, so this check must stop the test
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "the writer died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no EFBIG failure";
  EXPECT_EQ(dir.read("out.kml"), old);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

} // namespace
