// SPDX-License-Identifier: MIT
// Runs a command several times and measures it.
// Usage: bench_runner [--remove PATH] [--flush] RUNS COMMAND [ARG...]
// Prints one line, "MEDIAN_SECONDS MAX_RSS_KIB MIN_SECONDS MAX_SECONDS": the median wall time of
// the runs, the largest peak resident set of any run, and the shortest and longest run. Before
// each run PATH is removed, so that every run starts from the same state; with --flush every
// dirty page of the system is written out first (sync), so that an output the run before left
// lies on disk, as a user who runs the command again a minute later finds it, and its writing
// back is not charged to the run measured. The command's standard output goes to standard
// error, which keeps standard output for the figures. A run that fails ends the measurement,
// status 1.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Measure {
  double seconds = 0;
  long maxRssKib = 0;
};

// Runs `command` once and waits for it; nothing when it could not run or did not exit 0.
std::optional<Measure> runOnce(char** command) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "bench_runner: fork: %s\n", std::strerror(errno));
    return std::nullopt;
  }
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execvp(command[0], command);
    std::fprintf(stderr, "bench_runner: %s: %s\n", command[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;

  struct rusage usage {};

  while (::wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_runner: wait4: %s\n", std::strerror(errno));
      return std::nullopt;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "bench_runner: %s: killed by signal %d\n", command[0], WTERMSIG(status));
    return std::nullopt;
  }
  if (WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_runner: %s: exit status %d\n", command[0], WEXITSTATUS(status));
    return std::nullopt;
  }
  return Measure{elapsed.count(), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::optional<int> parseRuns(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1)
    return std::nullopt;
  return value;
}

} // namespace

int main(int argc, char** argv) {
  int next = 1;
  const char* remove = nullptr;
  bool flush = false;
  if (next + 1 < argc && std::string_view(argv[next]) == "--remove") {
    remove = argv[next + 1];
    next += 2;
  }
  if (next < argc && std::string_view(argv[next]) == "--flush") {
    flush = true;
    ++next;
  }
  const std::optional<int> runs = next + 1 < argc ? parseRuns(argv[next]) : std::nullopt;
  if (!runs) {
    std::fputs("usage: bench_runner [--remove PATH] [--flush] RUNS COMMAND [ARG...]\n", stderr);
    return 2;
  }
  char** const command = argv + next + 1;
  std::vector<double> seconds;
  long maxRssKib = 0;
  for (int run = 0; run < *runs; ++run) {
    if (remove != nullptr && ::unlink(remove) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "bench_runner: %s: %s\n", remove, std::strerror(errno));
      return 1;
    }
    if (flush)
      ::sync();
    const std::optional<Measure> measure = runOnce(command);
    if (!measure)
      return 1;
    seconds.push_back(measure->seconds);
    maxRssKib = std::max(maxRssKib, measure->maxRssKib);
  }
  const auto [least, most] = std::minmax_element(seconds.begin(), seconds.end());
  std::printf("%.6f %ld %.6f %.6f\n", median(seconds), maxRssKib, *least, *most);
  return 0;
}
