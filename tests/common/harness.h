// SPDX-License-Identifier: MIT
// What the tests share: a fresh directory per test, the built program run with its outputs
// compared, and runs as another user. Used by the end-to-end tests and the unit tests that
// touch files.

#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testing_support {

// Ends a test that needs what this machine lacks (ptrace, ACLs, an unprivileged user, a mount
// namespace, device nodes, another program): skipped, saying `reason`, or failed where the
// variable TRASOMAP_SKIP_FAILS is set, as `scripts/test.sh ci` sets it: CI's machine has all of
// them, and there a skip would hide a test that did not run. The test returns right after, as
// `return testing_support::skipForMissing(why);`. The failure names the caller's place, through
// the builtins (std::source_location needs clang 15 with libstdc++).
void skipForMissing(std::string_view reason, const char* file = __builtin_FILE(),
                    int line = __builtin_LINE());

// A fresh directory per test, removed with everything in it afterwards.
class TempDir {
public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  void write(std::string_view name, std::string_view content) const;

  std::string read(std::string_view name) const;

  bool exists(std::string_view name) const;

  // Names of the entries in the directory, sorted.
  std::vector<std::string> list() const;

private:
  std::string path_;
};

struct RunResult {
  int status = -1; // exit status, or 128 + signal number
  std::string out; // standard output
  std::string err; // standard error
  std::string command;
};

struct RunOptions {
  std::optional<std::string> argv0; // replaces the program's path as argv[0]
  long fileSizeLimit = -1;          // RLIMIT_FSIZE in bytes for the program, when not negative
  long addressSpaceLimit = -1;      // RLIMIT_AS in bytes for the program, when not negative
  std::vector<std::string> prefix;  // a command that runs the program (argv0 is then unused)
  int standardOutput = -1;          // the program's standard output instead of `out`'s pipe
  std::string program = {};         // run instead of TRASOMAP_EXE when not empty
};

// The system's text for error number `error`, as the program's failure reports give it.
std::string errorText(int error);

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The unprivileged user "nobody" and its group, or none where there is no such user.
std::optional<Account> nobody();

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string said; // what the child wrote about a broken expectation
};

// Runs `body` in a child process, as `user` with only `groups` when given (the caller is root
// then; exit status 125 when the switch fails). `body` returns "" when all went as expected,
// else what did not. A child still running after `watchdogSeconds` ends by SIGALRM, so that a
// test that waits on a FIFO never blocks the suite.
ChildResult inChild(const std::optional<Account>& user, const std::vector<gid_t>& groups,
                    const std::function<std::string()>& body, unsigned watchdogSeconds = 20);

// The command that runs the program as the unprivileged user "nobody", in its own group and
// without supplementary groups (setpriv), or why that cannot be done here: not root, no
// setpriv, no such user, or the program out of that user's reach. As root, permission bits
// stop nothing, and CI runs as root.
struct Unprivileged {
  std::vector<std::string> prefix; // empty when `whyNot` says why
  std::string whyNot;
};

const Unprivileged& asNobody();

// Runs the built program (TRASOMAP_EXE) in `dir` with exactly these arguments after argv[0].
RunResult runTrasomap(const std::vector<std::string>& args, const std::string& dir,
                      const RunOptions& options = {});

// For failure messages: the command, its directory, status and outputs.
std::string describe(const RunResult& result);

// Byte-for-byte comparison that reports the first differing offset with 40 bytes around it.
::testing::AssertionResult sameBytes(std::string_view expected, std::string_view actual);

// A failure report with the line numbers of our sources written as "(L)": where in the code a
// failure is raised is not what the end-to-end tests are about.
std::string withoutLines(const std::string& report);

// The report of a failure raised in the driver, with its line masked as by withoutLines.
std::string driverReport(const std::string& kind, const std::string& message);

// Whole file content; fails the test when it cannot be read.
std::string readWhole(const std::string& path);

// The source tree (TRASOMAP_SOURCE_DIR), for examples and test data.
std::string sourceDir();

struct CommandResult {
  int status = -1; // exit status, or -1 when the command did not exit
  std::string out; // standard output and errors together
};

// Runs a shell command built by the test from its own paths.
CommandResult shell(const std::string& command);

// What Python's zipfile finds wrong with the KMZ archive at `archive` against the document at
// `document`, or "" when it holds exactly one entry, doc.kml, deflated, whose CRC-32 checks and
// whose bytes are the document's. `zip64` also asks for the ZIP64 end records.
std::string kmzProblems(const std::string& archive, const std::string& document,
                        bool zip64 = false);

// Makes at `path` a device node of the kernel's full device (1:7), a private "disk full" on
// which every write fails with ENOSPC: "" when made, else why not (only root may make one).
std::string makeFullDevice(const std::string& path);

// Sets, or clears, the attribute `flag` (FS_APPEND_FL, FS_IMMUTABLE_FL) of the file or directory
// at `path`, as chattr does: "" when done, else the system's text for why not.
std::string setAttribute(const std::string& path, int flag, bool on = true);

// Why a test cannot set the attributes append-only and immutable in its directory here (the file
// system keeps none, or the runner lacks CAP_LINUX_IMMUTABLE, which root has); "" where it can.
std::string attributesWhyNot();

// Clears the append-only and immutable attributes of `path` when it goes out of scope, so that
// the TempDir declared before it can be removed.
class AttributesCleared {
public:
  explicit AttributesCleared(std::string path) : path_(std::move(path)) {}

  AttributesCleared(const AttributesCleared&) = delete;
  AttributesCleared& operator=(const AttributesCleared&) = delete;
  ~AttributesCleared();

private:
  std::string path_;
};

} // namespace testing_support
