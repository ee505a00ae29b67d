#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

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
  std::vector<std::string> prefix;  // a command that runs the program (argv0 is then unused)
  int standardOutput = -1;          // the program's standard output instead of `out`'s pipe
};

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

} // namespace testing_support
