// SPDX-License-Identifier: MIT
// The built program under strace: every system call it makes after its start made to fail with
// each error the kernel can return for it, and made the moment a signal ends it, at every N.
// TRASOMAP_SWEEP=full tries every error and signal at every call (CI, scripts/sweep-syscalls.sh);
// otherwise a fixed sample takes one of them per call, in turn. The output is a new or an
// existing file, or the program's standard output in a file, or a FIFO, whose document is
// gathered in a spool (a file in $TMPDIR, or memory) and sent at the end; and that send in steps
// of a few hundred bytes, into a file, a pipe with a slow reader and a non-blocking pipe. A KMZ
// archive's local header is written last, over the room kept for it in the file or the spool.
#include "common/examples.h"
#include "common/harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::describe;
using testing_support::example;
using testing_support::readWhole;
using testing_support::repeatedFirstLink;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::runTrasomap;
using testing_support::sameBytes;
using testing_support::TempDir;

constexpr char kStrace[] = "/usr/bin/strace";

// A run that takes longer than this hangs; `timeout` then ends it with status 124.
constexpr char kTimeout[] = "60";

struct CallErrors {
  std::string_view call;
  // The errors the kernel can return for the call here, as strace names them; EINTR only where
  // the call can be interrupted. Empty: none but a caller's mistake (EFAULT, EINVAL, EBADF).
  std::string_view errors;
};

// Every call the program makes after its start must be listed here; one that is not fails the
// sweep, so that a new call cannot go untried.
constexpr CallErrors kCalls[] = {
    // call            errors
    {"openat", "EACCES EPERM ENOENT EMFILE ENFILE ENOMEM ENOSPC EDQUOT EIO EROFS ELOOP "
               "EOPNOTSUPP EINTR"},
    {"read", "EIO EINTR ENOMEM EISDIR"},
    {"pread64", "EIO EINTR ENOMEM"},
    // poll: where a non-blocking descriptor's pipe is full.
    {"poll", "EINTR ENOMEM"},
    {"lseek", ""},
    // sendfile: EINVAL and ENOSYS are how the kernel refuses a target (O_APPEND, no splicing),
    // and send the program to reading and writing.
    {"sendfile", "EIO ENOSPC EDQUOT EFBIG EPIPE ENOMEM EAGAIN EINTR EINVAL ENOSYS"},
    {"memfd_create", "EMFILE ENFILE ENOMEM ENOSYS"},
    {"write", "EIO ENOSPC EDQUOT EFBIG EINTR"},
    // pwrite64: a KMZ archive's local header, written over its room at the end.
    {"pwrite64", "EIO ENOSPC EDQUOT EFBIG EINTR"},
    {"close", "EIO ENOSPC EDQUOT EINTR"},
    {"newfstatat", "EIO ENOMEM EACCES ENOENT EOVERFLOW"},
    {"statx", "EIO ENOMEM EACCES ENOENT"},
    {"fstatfs", "EIO ENOMEM ENOSYS"},
    {"faccessat2", "EACCES EPERM EROFS EIO ENOMEM ENOSYS"},
    {"faccessat", "EACCES EPERM EROFS EIO ENOMEM"},
    {"access", "EACCES ENOENT EIO ENOMEM"},
    {"readlinkat", "EACCES EIO ENOMEM"},
    {"linkat", "EEXIST EIO ENOSPC EDQUOT EMLINK EPERM EACCES ENOENT EROFS ENOMEM"},
    {"renameat2", "EIO ENOSPC EDQUOT EPERM EACCES EBUSY ENOENT EROFS ENOMEM EINVAL EXDEV"},
    {"renameat", "EIO ENOSPC EDQUOT EPERM EACCES EBUSY ENOENT EROFS ENOMEM"},
    {"unlinkat", "EIO EPERM EACCES EBUSY EROFS ENOENT ENOMEM"},
    {"fchmod", "EPERM EIO EROFS"},
    {"fchown", "EPERM EIO EROFS EDQUOT"},
    {"listxattr", "EIO EOPNOTSUPP ERANGE E2BIG EACCES ENOMEM"},
    {"flistxattr", "EIO EOPNOTSUPP ERANGE E2BIG ENOMEM"},
    {"getxattr", "ENODATA EIO EOPNOTSUPP ERANGE EACCES ENOMEM"},
    {"fgetxattr", "ENODATA EIO EOPNOTSUPP ERANGE ENOMEM"},
    {"fsetxattr", "ENOSPC EDQUOT EPERM EOPNOTSUPP EIO E2BIG"},
    {"fremovexattr", "ENODATA EPERM EOPNOTSUPP EIO"},
    {"capget", "EPERM"},
    {"getrandom", "EINTR EAGAIN ENOSYS"},
    {"mmap", "ENOMEM EAGAIN"},
    {"mprotect", "ENOMEM EACCES"},
    {"munmap", "ENOMEM"},
    {"madvise", "EAGAIN ENOMEM"},
    {"clone", "EAGAIN ENOMEM"},
    {"clone3", "EAGAIN ENOMEM ENOSYS"},
    // futex: its errors depend on the operation, which strace cannot tell apart, and a forced
    // error on a wake (which never fails) loses the wake-up or makes the C library abort. Its
    // calls are where the kill sweep ends the program.
    {"futex", ""},
    {"rt_sigtimedwait", "EAGAIN EINTR"},
    {"rseq", "ENOSYS"},
    {"set_robust_list", "ENOSYS"},
    {"fcntl", ""},
    {"geteuid", ""},
    // brk: the C library takes its failure for a full heap and maps memory instead, which the
    // failures of mmap try; a forced error only breaks the C library.
    {"brk", ""},
    {"rt_sigaction", ""},
    {"rt_sigprocmask", ""},
    {"rt_sigpending", ""},
    {"sched_getaffinity", ""},
    {"getpid", ""},
    {"gettid", ""},
    {"exit", ""},
    {"exit_group", ""},
};

// The signals of the kill sweep: the three that the program holds while a temporary name
// stands, the one nothing holds, and one that ends it with a core dump.
constexpr int kSignals[] = {SIGKILL, SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the program is given as its output.
enum class Target {
  File,            // a file in the run's directory, new or replaced
  StandardOutput,  // its standard output, a file in the run's directory, through /proc/self/fd/1
  Fifo,            // a FIFO beside the run's directory, whose bytes the test gathers in a file
  Pipe,            // its standard output, a pipe of a page that the test reads slowly
  NonBlockingPipe, // the same, handed over non-blocking
};

// The program whose send goes in steps of 512 bytes.
constexpr char kSmallSends[] = TRASOMAP_SMALL_SENDS;

// The calls of a send, which the test command's sample tries alone where the send goes in steps.
constexpr std::string_view kSendCalls[] = {"sendfile", "write", "pread64", "poll"};

struct Scenario {
  const char* name;   // for ctest
  const char* output; // the file in the run's directory that holds what the output got
  bool existing;      // the output holds kOld before the run (standard output: with O_APPEND)
  bool threads;       // a table long enough for the run's threads; sampled more thinly
  Target target = Target::File;
  // The send in steps (kSmallSends): a small document takes many calls.
  bool steps = false;
  // In the test command's sample, only the first and the last call of each kind: enough for
  // the spool, which is made once, and the sending at the end.
  bool thin = target != Target::File;
};

constexpr Scenario kScenarios[] = {
    {"KmlNewOutput", "out.kml", false, false},
    {"KmlExistingOutput", "out.kml", true, false},
    {"KmzNewOutput", "out.kmz", false, false},
    {"KmzExistingOutput", "out.kmz", true, false},
    {"KmlExistingOutputThreads", "out.kml", true, true},
    // Sent by sendfile, from a file in $TMPDIR.
    {"KmlStandardOutput", "out.kml", false, false, Target::StandardOutput},
    // O_APPEND: sendfile refuses it, and the spool is read and written.
    {"KmlStandardOutputAppended", "out.kml", true, false, Target::StandardOutput},
    // $TMPDIR missing: the spool is in memory.
    {"KmlFifo", "out.kml", false, false, Target::Fifo},
    // An archive's local header written over its room in the spool: a file, or memory.
    {"KmzStandardOutput", "out.kmz", false, false, Target::StandardOutput},
    {"KmzFifo", "out.kmz", false, false, Target::Fifo},
    // Sent in steps: into a file through standard output, with > and with >>, and into pipes.
    {"KmlStandardOutputInSteps", "out.kml", false, false, Target::StandardOutput, true},
    {"KmlStandardOutputAppendedInSteps", "out.kml", true, false, Target::StandardOutput, true},
    {"KmlPipeInSteps", "out.kml", false, false, Target::Pipe, true},
    {"KmlNonBlockingPipeInSteps", "out.kml", false, false, Target::NonBlockingPipe, true},
};

bool isPipe(Target target) {
  return target == Target::Pipe || target == Target::NonBlockingPipe;
}

// ctest and failures show the scenario by its name.
void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

// What stands in the output's place before a run that replaces it.
constexpr std::string_view kOld = "the old document\n";

bool fullSweep() {
  const char* sweep = std::getenv("TRASOMAP_SWEEP");
  return sweep != nullptr && std::string_view(sweep) == "full";
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space != 0)
      result.emplace_back(text.substr(0, space));
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  }
  return result;
}

const CallErrors* errorsOf(std::string_view call) {
  for (const CallErrors& c : kCalls) {
    if (c.call == call)
      return &c;
  }
  return nullptr;
}

// The calls of one traced run, by name: the first N at which the program's own code makes
// one (after the start-up of the main thread, which ends where main sets its first signal
// disposition), and the last N that any thread reaches. strace counts each thread's calls
// from its own first.
struct Reach {
  int first = 1;
  int last = 0;
};

std::map<std::string, Reach> reachOf(const std::string& trace) {
  std::map<std::string, Reach> reach;
  std::map<std::string, std::map<std::string, int>> counts; // by thread, then call
  std::string mainThread;
  bool started = false;
  std::size_t at = 0;
  while (at < trace.size()) {
    std::size_t end = trace.find('\n', at);
    if (end == std::string::npos)
      end = trace.size();
    const std::string line = trace.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos)
      continue;
    const std::string thread = line.substr(0, space);
    const std::size_t from = line.find_first_not_of(' ', space);
    const std::size_t paren = line.find('(', from);
    if (from == std::string::npos || paren == std::string::npos)
      continue;
    const std::string call = line.substr(from, paren - from);
    if (call.empty() || !(std::isalpha(static_cast<unsigned char>(call[0])) || call[0] == '_') ||
        call.find_first_of(" <+-") != std::string::npos)
      continue;
    if (mainThread.empty())
      mainThread = thread;
    if (thread == mainThread && !started && call == "rt_sigaction") {
      started = true;
      for (const auto& [name, count] : counts[mainThread])
        reach[name].first = count + 1;
    }
    const int n = ++counts[thread][call];
    if (thread == mainThread && !started)
      continue;
    Reach& r = reach[call];
    r.last = std::max(r.last, n);
  }
  return reach;
}

// Whether `err` is exactly one failure report: a head line, and the separator after it unless
// the failure is a lack of memory.
bool oneReport(const std::string& err) {
  constexpr std::string_view kSeparator = "----------------\n";
  const std::size_t head = err.find('\n');
  if (head == std::string::npos || head == 0)
    return false;
  const std::string rest = err.substr(head + 1);
  if (err.rfind("OutOfMemoryError: ", 0) == 0)
    return rest.empty();
  return rest == kSeparator && err.find('@') < head;
}

// The long table's links: beyond the 20,000 from which workers format the document.
constexpr std::size_t kLongTableLinks = 25000;

class Sweep : public ::testing::TestWithParam<Scenario> {
protected:
  void SetUp() override {
    const Scenario& s = GetParam();
    if (::access(kStrace, X_OK) != 0)
      return testing_support::skipForMissing(
          std::string(kStrace) + " is not installed (scripts/deps.sh test installs it)");
    std::filesystem::create_directory(dir_.file("tmp"));
    ASSERT_EQ(::symlink("/proc/self/fd/1", outside("stdout").c_str()), 0);
    ASSERT_EQ(::mkfifo(outside("fifo").c_str(), 0600), 0);
    dir_.write("spoje.csv", s.threads ? repeatedFirstLink(kLongTableLinks) : example("spoje.csv"));
    const RunResult reference = run({});
    ASSERT_EQ(reference.status, 0) << describe(reference);
    expected_ = dir_.read("run/" + std::string(s.output));
    const RunResult traced = run({"-f", "-qq", "-o", dir_.file("trace")});
    if (traced.status != 0)
      return testing_support::skipForMissing("strace cannot trace here (ptrace refused?): " +
                                             describe(traced));
    reach_ = reachOf(dir_.read("trace"));
    ASSERT_FALSE(reach_.empty());
  }

  // The file `base` beside the run's directory, named as the output is: ".kmz" for an archive.
  std::string outside(const std::string& base) const {
    const std::string_view output = GetParam().output;
    return dir_.file(base + std::string(output.substr(output.rfind('.'))));
  }

  // The output's name for the program, from the run's directory, of the file `base` beside it.
  std::string fromRun(const std::string& base) const {
    const std::string_view output = GetParam().output;
    return "../" + base + std::string(output.substr(output.rfind('.')));
  }

  // A fresh "run" directory, the old output in it where the scenario has one, and the program
  // run there under strace with `straceOptions`, its spool in "tmp" (missing for a FIFO, so
  // that the spool is in memory).
  RunResult run(const std::vector<std::string>& straceOptions) const {
    const Scenario& s = GetParam();
    const std::string place = dir_.file("run");
    std::filesystem::remove_all(place);
    std::filesystem::create_directory(place);
    if (s.existing)
      dir_.write("run/" + std::string(s.output), kOld);
    RunOptions options;
    if (s.steps)
      options.program = kSmallSends;
    const std::string spool = s.target == Target::Fifo ? "missing" : "tmp";
    options.prefix = {"/usr/bin/env",
                      "TMPDIR=" + dir_.file(spool),
                      "/usr/bin/timeout",
                      kTimeout,
                      "/usr/bin/prlimit",
                      "--core=0",
                      "--"};
    if (!straceOptions.empty()) {
      options.prefix.push_back(kStrace);
      options.prefix.insert(options.prefix.end(), straceOptions.begin(), straceOptions.end());
    }
    switch (s.target) {
    case Target::File:
      return runTrasomap({"-o", s.output, "../spoje.csv"}, place, options);
    case Target::StandardOutput: {
      const std::string file = dir_.file("run/" + std::string(s.output));
      options.standardOutput = ::open(
          file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (s.existing ? O_APPEND : O_TRUNC), 0644);
      const RunResult result =
          runTrasomap({"-o", fromRun("stdout"), "../spoje.csv"}, place, options);
      ::close(options.standardOutput);
      return result;
    }
    case Target::Pipe:
    case Target::NonBlockingPipe:
      return runIntoPipe(options);
    case Target::Fifo:
      break;
    }
    // The reader is there before the program, which then never waits for one; the small
    // table's document fits in the FIFO, so it is read after the run. What came goes into the
    // output's file, which stays missing when nothing came.
    const int reader = ::open(outside("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const RunResult result = runTrasomap({"-o", fromRun("fifo"), "../spoje.csv"}, place, options);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    if (!got.empty())
      dir_.write("run/" + std::string(s.output), got);
    return result;
  }

  // The program's standard output a pipe of a page, read by a slow reader, which must still get
  // it whole; what came goes into the output's file, which stays missing when nothing came.
  RunResult runIntoPipe(RunOptions options) const {
    const Scenario& s = GetParam();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return {};
    }
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    if (s.target == Target::NonBlockingPipe)
      ::fcntl(ends[1], F_SETFL, O_WRONLY | O_NONBLOCK);
    options.standardOutput = ends[1];
    std::string got;
    std::thread reader([&] {
      char buffer[1024];
      for (;;) {
        ::usleep(200);
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n > 0)
          got.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
          break;
      }
    });
    const RunResult result =
        runTrasomap({"-o", fromRun("stdout"), "../spoje.csv"}, dir_.file("run"), options);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    if (!got.empty())
      dir_.write("run/" + std::string(s.output), got);
    return result;
  }

  // What is wrong after a run, or "": status 0 and the exact document, or status `failed` and
  // what `failed` allows; never a temporary file but where `leftover` allows one. `sent`: the
  // whole document may have gone out before a failure (a FIFO's failing close, which comes after
  // the document is sent and is still reported).
  std::string problems(const RunResult& result, int failed, bool leftover,
                       bool sent = false) const {
    const Scenario& s = GetParam();
    const std::string output = dir_.file("run/" + std::string(s.output));
    std::vector<std::string> temporaries;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file("run"))) {
      const std::string name = entry.path().filename().string();
      if (name != s.output)
        temporaries.push_back(name);
    }

    struct stat info {};

    const bool present = ::lstat(output.c_str(), &info) == 0;
    const std::string now = present ? readWhole(output) : std::string();
    // A spool never has a name.
    if (!std::filesystem::is_empty(dir_.file("tmp")))
      return "a file left in TMPDIR";
    if (result.status == 0) {
      if (!result.err.empty())
        return "status 0 with a report";
      if (!temporaries.empty())
        return "status 0 and " + temporaries.front() + " left";
      return now == expected_ ? "" : "status 0 without the whole document";
    }
    if (result.status != failed)
      return "status " + std::to_string(result.status);
    if (failed == 1 && !oneReport(result.err))
      return "not one report";
    if (!temporaries.empty() && s.target != Target::File)
      return temporaries.front() + " left";
    // What a pipe got cannot be taken back: a failure or signal leaves a beginning of the
    // document there, and the status says that it is not whole.
    if (isPipe(s.target))
      return expected_.compare(0, now.size(), now) == 0 ? "" : "not a beginning of the document";
    // Standard output is a file before the run: empty when it is not appended to.
    const bool old = s.existing                           ? present && now == kOld
                     : s.target == Target::StandardOutput ? present && now.empty()
                                                          : !present;
    // SIGKILL alone, which nothing can hold, can end a send into a file part way: what the file
    // held, then a beginning of the document (the whole document follows the same).
    const std::size_t had = s.existing ? kOld.size() : 0;
    const bool part = failed == 128 + SIGKILL && s.target == Target::StandardOutput &&
                      now.size() >= had && expected_.compare(0, now.size(), now) == 0;
    if (!old && !part && !((failed != 1 || sent) && present && now == expected_))
      return "the output is neither the old nor the new document";
    if (temporaries.empty())
      return "";
    if (!leftover || temporaries.size() != 1 || temporaries.front().rfind(".trasomap-", 0) != 0)
      return temporaries.front() + " left";
    // Only a kill during the exchange: the one document that is not at the output's name.
    const std::string left = readWhole(dir_.file("run/" + temporaries.front()));
    const bool before = s.existing && now == kOld && left == expected_;
    const bool after = s.existing && now == expected_ && left == kOld;
    return before || after ? "" : temporaries.front() + " left, and not as documented";
  }

  // Whether the call made `n`th is tried: every one in the full sweep and on the small table;
  // in the test command's sample of the long table, whose calls come by the hundred, and of the
  // outputs sampled thinly, only the first and the last of each kind.
  // Where the send goes in steps, the sample tries only the send's calls, in the middle and at
  // the last.
  bool sampled(const std::string& call, int n, const Reach& reach) const {
    const Scenario& s = GetParam();
    if (fullSweep())
      return true;
    if (s.steps)
      return std::find(std::begin(kSendCalls), std::end(kSendCalls), call) !=
                 std::end(kSendCalls) &&
             (n == reach.last || n == (reach.first + reach.last) / 2);
    return !(s.threads || s.thin) || n == reach.first || n == reach.last;
  }

  TempDir dir_;
  std::string expected_;
  std::map<std::string, Reach> reach_;
};

std::string injected(const std::string& call, int n, const std::string& what) {
  return call + ":" + what + ":when=" + std::to_string(n);
}

TEST_P(Sweep, EveryCallFailing) {
  const bool full = fullSweep();
  int tried = 0;
  for (const auto& [call, reach] : reach_) {
    if (reach.last < reach.first)
      continue; // made only during the start-up
    const CallErrors* listed = errorsOf(call);
    if (listed == nullptr) {
      ADD_FAILURE() << call << " is made but has no errors listed";
      continue;
    }
    const std::vector<std::string> errors = words(listed->errors);
    for (int n = reach.first; n <= reach.last && !errors.empty(); ++n) {
      if (!sampled(call, n, reach))
        continue;
      for (std::size_t e = 0; e < errors.size(); ++e) {
        // The sample: one error per call, in turn.
        if (!full && e != static_cast<std::size_t>(n) % errors.size())
          continue;
        const std::string spec = injected(call, n, "error=" + errors[e]);
        const RunResult result = run({"-f", "-qq", "-o", dir_.file("strace.log"), "-e",
                                      "trace=" + call, "-e", "inject=" + spec});
        ++tried;
        std::string problem =
            problems(result, 1, false, call == "close" && GetParam().target == Target::Fifo);
        // An interrupted call is made again, never reported; but a close is never repeated.
        if (problem.empty() && errors[e] == "EINTR" && call != "close" && result.status != 0)
          problem = "an interruption reported";
        EXPECT_EQ(problem, "") << spec << "\n" << describe(result);
      }
    }
  }
  std::printf("%d injected failures\n", tried);
}

TEST_P(Sweep, EveryCallKilled) {
  const bool full = fullSweep();
  int tried = 0;
  for (const auto& [call, reach] : reach_) {
    // The program's end itself is no point at which to be killed.
    if (call == "exit_group" || call == "exit")
      continue;
    for (int n = reach.first; n <= reach.last; ++n) {
      if (!sampled(call, n, reach))
        continue;
      for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (!full && i != static_cast<std::size_t>(n) % std::size(kSignals))
          continue;
        const int signal = kSignals[i];
        const std::string spec = injected(call, n, std::string("signal=") + sigabbrev_np(signal));
        const RunResult result = run({"-f", "-qq", "-o", dir_.file("strace.log"), "-e",
                                      "trace=" + call, "-e", "inject=" + spec});
        ++tried;
        // Only SIGKILL can end the program while a temporary name stands.
        const std::string problem = problems(result, 128 + signal, signal == SIGKILL);
        EXPECT_EQ(problem, "") << spec << "\n" << describe(result);
      }
    }
  }
  std::printf("%d kills\n", tried);
}

INSTANTIATE_TEST_SUITE_P(Output, Sweep, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) {
                           return std::string(param.param.name);
                         });

} // namespace
