// SPDX-License-Identifier: MIT
// The test harness of harness.h.

#include "common/harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

// An unset or empty TMPDIR falls back to /tmp. The constructor throws when no directory can be
// made, so a TempDir that exists has a path that was really created.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/trasomap-test-XXXXXX";
  // mkdtemp replaces the six X's in the string's own buffer, so `pattern` names the directory only
  // after this call. It makes the directory with mode 0700, which is why findNobody() widens the
  // mode before another user runs there.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Both calls take an error code rather than throw, since an exception leaving a destructor would
  // end the test binary. A removal that fails therefore goes unreported.
  std::error_code ignored;
  // Tests may remove permissions; give them back so that removal works.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(std::string_view name, std::string_view content) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open ends up here too: it sets the stream's fail bit, and the write on such a stream
  // does nothing.
  if (!out)
    throw std::runtime_error("cannot write " + file(name));
}

std::string TempDir::read(std::string_view name) const {
  return readWhole(file(name));
}

// lstat() does not follow a final symbolic link, so a link counts as existing even when its target
// does not. A failure of any kind reads as "no".
bool TempDir::exists(std::string_view name) const {
  struct stat info {};

  return ::lstat(file(name).c_str(), &info) == 0;
}

std::vector<std::string> TempDir::list() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting lets a test compare a listing from before a
  // run with one from after it.
  std::sort(names.begin(), names.end());
  return names;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // This failure is not fatal: the caller goes on with an empty string, so a comparison that
    // follows may fail as well.
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The length of "@<source>(<digits>)" at `at` for one of our sources, or 0. Written out rather
// than as a std::regex, which was most of this file's compile time under the sanitizers.
static std::size_t placeLength(std::string_view text, std::size_t at, std::string_view source) {
  // `open` is where the "(" must stand. For "@csv(42)" at 0 it is 4; the digits end at 7, where
  // the ")" is, and the length returned is 8.
  const std::size_t open = at + 1 + source.size();
  // The order matters: substr() throws when it starts beyond the end of the text, and each match
  // proves that the next start is still within it or just at its end.
  if (text.substr(at, 1) != "@" || text.substr(at + 1, source.size()) != source ||
      text.substr(open, 1) != "(")
    return 0;
  std::size_t end = open + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9')
    ++end;
  // At least one digit is required, so "@csv()" is no place and stays as it is.
  if (end == open + 1 || text.substr(end, 1) != ")")
    return 0;
  return end + 1 - at;
}

// Turns "ConvException@csv(42): x" into "ConvException@csv(L): x". At each position it either
// replaces a whole place or copies one character, so the loop always moves on.
std::string withoutLines(const std::string& report) {
  std::string result;
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t length = 0;
    for (const std::string_view source : {"trasomap", "csv"}) {
      length = placeLength(report, at, source);
      if (length != 0) {
        result += '@';
        result += source;
        result += "(L)";
        break;
      }
    }
    if (length == 0)
      result += report[at++];
    at += length;
  }
  return result;
}

std::string driverReport(const std::string& kind, const std::string& message) {
  return kind + "@trasomap(L): " + message + "\n----------------\n";
}

std::string sourceDir() {
  const char* dir = std::getenv("TRASOMAP_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// Reads both pipes as data comes, because reading one to its end first could block for good while
// the child waits for room in the other. A pipe is closed here at its end or on a read error, so
// the caller must not close it again.
static void drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe's slot holds -1, which poll() ignores. Any event at all leads to a read,
      // since a hang-up without data must be seen as the end of the file.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR)
        continue;
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
}

// A result whose status is still -1 means that the program was never started; a test failure has
// then been recorded already.
RunResult runTrasomap(const std::vector<std::string>& args, const std::string& dir,
                      const RunOptions& options) {
  const char* exe = options.program.empty() ? std::getenv("TRASOMAP_EXE") : options.program.c_str();
  RunResult result;
  if (exe == nullptr) {
    ADD_FAILURE() << "TRASOMAP_EXE is not set";
    return result;
  }
  std::vector<std::string> argvText = options.prefix;
  // With a prefix, the prefix's first word is what gets executed and the program's path becomes
  // one of its arguments, so argv0 has no place to go.
  argvText.push_back(options.prefix.empty() ? options.argv0.value_or(exe) : exe);
  const std::string program = options.prefix.empty() ? exe : options.prefix.front();
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argvText`, which must not change or go away before
  // the exec.
  std::vector<char*> argv;
  for (std::string& text : argvText)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  for (const std::string& text : argvText)
    result.command += "'" + text + "' ";

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipes' original descriptors out of the program; the copies that dup2()
  // makes on 1 and 2 do not inherit the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(options.standardOutput >= 0 ? options.standardOutput : outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // The directory changes before the exec, so a relative program path is looked up from `dir`.
    // Status 126 stands for a failed setup step in the child, 127 for a failed exec.
    if (::chdir(dir.c_str()) != 0)
      ::_exit(126);
    // Limits are set in the child, so the test process keeps its own, and they survive the exec.
    // Soft and hard limit are equal, so an unprivileged program cannot raise them again.
    if (options.fileSizeLimit >= 0) {
      const auto limit = static_cast<rlim_t>(options.fileSizeLimit);
      const rlimit fileSize{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
        ::_exit(126);
    }
    if (options.addressSpaceLimit >= 0) {
      const auto limit = static_cast<rlim_t>(options.addressSpaceLimit);
      const rlimit addressSpace{limit, limit};
      if (::setrlimit(RLIMIT_AS, &addressSpace) != 0)
        ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Draining comes before waiting: a child blocked on a full pipe would never exit.
  drain(outPipe[0], errPipe[0], result.out, result.err);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by signal 9, for example, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.command += " (in " + dir + ")";
  return result;
}

std::string errorText(int error) {
  // The tests run threads of their own; strerror() may hand back a buffer that another thread
  // overwrites, GNU strerror_r the same text from one of ours.
  char buffer[128];
  // The GNU form may return a fixed text and leave `buffer` untouched, so only the returned
  // pointer counts. It is copied into the string before `buffer` goes away.
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::optional<Account> nobody() {
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr)
    return std::nullopt;
  // The entry lies in storage that a later lookup may overwrite, so the two numbers are copied out
  // at once.
  return Account{entry->pw_uid, entry->pw_gid};
}

// The child's status tells how it went: 0 when `body` returned "", 1 when it returned a text, 124
// when that text could not be written, 142 (128 + 14) when the watchdog fired. Without `user`,
// `groups` is ignored.
ChildResult inChild(const std::optional<Account>& user, const std::vector<gid_t>& groups,
                    const std::function<std::string()>& body, unsigned watchdogSeconds) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0)
    return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    ::alarm(watchdogSeconds);
    // The user id goes last, since giving up root also gives up the right to change the groups.
    if (user && (::setgroups(groups.size(), groups.data()) != 0 ||
                 ::setresgid(user->gid, user->gid, user->gid) != 0 ||
                 ::setresuid(user->uid, user->uid, user->uid) != 0))
      ::_exit(125);
    // The child leaves through _exit(), so it neither flushes buffers copied from the test process
    // nor runs its exit handlers.
    const std::string said = body();
    if (!said.empty() && ::write(channel[1], said.data(), said.size()) < 0)
      ::_exit(124);
    ::_exit(said.empty() ? 0 : 1);
  }
  ::close(channel[1]);
  ChildResult result;
  char buffer[4096];
  // The read ends once the write end is closed everywhere, which is why the parent closes its own
  // copy first.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    result.said.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The cheap conditions are checked first; the last word is a real run of the program with the
// prefix that the tests would use.
static Unprivileged findNobody() {
  if (::geteuid() != 0)
    return {{}, "not running as root, so the user cannot be switched"};
  std::string setpriv;
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(candidate, X_OK) == 0) {
      setpriv = candidate;
      break;
    }
  }
  if (setpriv.empty())
    return {{}, "setpriv is not installed"};
  const std::optional<Account> user = nobody();
  if (!user)
    return {{}, "there is no user nobody"};
  Unprivileged found{{setpriv, "--reuid=" + std::to_string(user->uid),
                      "--regid=" + std::to_string(user->gid), "--clear-groups", "--"},
                     ""};
  // The build tree may lie where that user cannot reach it.
  const TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  RunOptions options;
  options.prefix = found.prefix;
  const RunResult probe = runTrasomap({"--help"}, dir.path(), options);
  if (probe.status != 0)
    return {{}, "user nobody cannot run the program: " + describe(probe)};
  return found;
}

const Unprivileged& asNobody() {
  // Initialized on the first call only, so the probe runs once per process and the reference stays
  // valid for later callers.
  static const Unprivileged nobody = findNobody();
  return nobody;
}

std::string describe(const RunResult& result) {
  return "command: " + result.command + "\nstatus: " + std::to_string(result.status) +
         "\nstdout:\n" + result.out + "\nstderr:\n" + result.err;
}

::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual) {
  if (expected == actual)
    return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
    ++at;
  // The excerpt starts 40 bytes before the difference, or at the beginning: offset 100 shows bytes
  // 60 to 139, offset 10 starts at 0. When one text is a prefix of the other, the offset is the
  // shorter one's size.
  const std::size_t from = at > 40 ? at - 40 : 0;
  return ::testing::AssertionFailure()
         << "first difference at offset " << at << " (sizes " << expected.size() << " and "
         << actual.size() << ")\nexpected: ..." << expected.substr(from, 80) << "...\nactual:   ..."
         << actual.substr(std::min(from, actual.size()), 80) << "...";
}

} // namespace testing_support

namespace testing_support {

CommandResult shell(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return result;
  char buffer[4096];
  std::size_t got = 0;
  // The output is read to its end before pclose() waits, so a command with much to say is not left
  // blocked on a full pipe.
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The script's offsets add up from the record sizes: the end record takes 22 bytes and the locator
// before it 20, hence -42; the ZIP64 end record before that takes 56, hence -98.
std::string kmzProblems(const std::string& archive, const std::string& document, bool zip64) {
  // testzip() inflates every entry and checks its CRC-32; the ZIP64 end record and its locator
  // come just before the end record, which a comment-less archive ends with.
  const std::string script = R"PY(
import sys, zipfile
archive, document, zip64 = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
with zipfile.ZipFile(archive) as z:
    infos = z.infolist()
    if [i.filename for i in infos] != ["doc.kml"]:
        sys.exit("entries: %r" % [i.filename for i in infos])
    if infos[0].compress_type != zipfile.ZIP_DEFLATED:
        sys.exit("not deflated: %d" % infos[0].compress_type)
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad CRC in " + bad)
    data = z.read("doc.kml")
with open(document, "rb") as f:
    expected = f.read()
if data != expected:
    sys.exit("document differs: %d bytes against %d" % (len(data), len(expected)))
with open(archive, "rb") as f:
    whole = f.read()
if zip64 and whole[-98:-94] != b"PK\x06\x06":
    sys.exit("no ZIP64 end record")
if zip64 and whole[-42:-38] != b"PK\x06\x07":
    sys.exit("no ZIP64 end locator")
)PY";
  // The quoted 'EOF' stops the shell from expanding anything in the script, so its backslashes
  // reach Python as written. The paths stand in single quotes and must not contain one.
  const CommandResult result = shell("python3 - '" + archive + "' '" + document + "' " +
                                     (zip64 ? "1" : "0") + " <<'EOF'\n" + script + "\nEOF\n");
  if (result.status == 0 && result.out.empty())
    return "";
  return "python3 zipfile (status " + std::to_string(result.status) + "): " + result.out;
}

std::string setAttribute(const std::string& path, int flag, bool on) {
  // Opening for reading works on append-only and immutable files too, where a plain open for
  // writing is refused. O_NONBLOCK avoids waiting on a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return errorText(errno);
  int flags = 0;
  int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  if (result == 0) {
    // Setting replaces the whole set of attributes, so the current ones are read first and kept.
    // `flag` may combine several bits, as ~AttributesCleared() does.
    flags = on ? flags | flag : flags & ~flag;
    result = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  // Saved before close(), which may change errno.
  const int error = errno;
  ::close(fd);
  return result == 0 ? "" : errorText(error);
}

std::string makeFullDevice(const std::string& path) {
  // An existing `path` is not replaced: mknod() then fails with EEXIST.
  if (::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0)
    return "cannot make a device node here: " + errorText(errno);
  return {};
}

void skipForMissing(std::string_view reason, const char* file, int line) {
  const char* const strict = std::getenv("TRASOMAP_SKIP_FAILS");
  // An empty variable counts as unset. GTEST_SKIP() returns from this function, so the failure
  // below is reached only in strict mode.
  if (strict == nullptr || *strict == '\0')
    GTEST_SKIP() << reason;
  // Fatal, so that a fixture's SetUp that returns here keeps its test from running.
  GTEST_FAIL_AT(file, line) << reason
                            << " (TRASOMAP_SKIP_FAILS is set: this machine should have it)";
}

std::string attributesWhyNot() {
  const TempDir dir;
  dir.write("probe", "");
  // Declared after `dir` and so destroyed before it: the probe loses its append-only attribute
  // first, without which the directory could not be removed.
  const AttributesCleared cleared(dir.file("probe"));
  const std::string why = setAttribute(dir.file("probe"), FS_APPEND_FL);
  if (why.empty())
    return {};
  return "cannot make a file append-only in " + dir.path() + " (chattr +a: " + why + ")";
}

AttributesCleared::~AttributesCleared() {
  // The result is ignored on purpose: the file may be gone, or the attributes may never have been
  // set.
  setAttribute(path_, FS_APPEND_FL | FS_IMMUTABLE_FL, false);
}

} // namespace testing_support
