// SPDX-License-Identifier: MIT
// Deflates a KML document into a KMZ archive as the converter's workers would, at deflate
// levels 1 to 6 on 1 and 2 threads, and prints the archive's size against the document's and
// the time taken, so that the level can be chosen: the lowest whose archive stays within 15 %
// of the document.
// Usage: kmz_bench DOCUMENT [ARCHIVE]
// The document is cut into runs of 4096 placemarks, about what the converter's workers format
// from a piece of half a MiB of input (3,000 to 6,000 links, by layout); each thread
// deflates every second (or every) run with its own deflater, and the main thread frames the
// segments in order. With ARCHIVE, the archive at the default level on 2 threads is written
// there, for a reader to check.

#include "kmz/kmz.h"
#include "tool_io.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kLinksPerRun = 4096;
constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kRuns = 3;

// Seconds of processor time spent by all the process's threads: unlike the wall clock, it
// hardly moves when other programs share the cores.
double processorSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string readFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buffer[1 << 16];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(fd);
  return text;
}

// The document cut before every 4096th placemark but the first.
std::vector<std::string_view> runsOf(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t at = text.find("<Placemark>"); at != std::string_view::npos;
       at = text.find("<Placemark>", at + 1)) {
    if (count != 0 && count % kLinksPerRun == 0) {
      runs.push_back(text.substr(start, at - start));
      start = at;
    }
    ++count;
  }
  runs.push_back(text.substr(start));
  return runs;
}

// The archive of `runs` deflated at `level` on `threads` threads.
std::string archiveOf(const std::vector<std::string_view>& runs, int level, unsigned threads) {
  std::vector<kmz::Segment> segments(runs.size());
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      kmz::Deflater deflater(level);
      for (std::size_t r = t; r < runs.size(); r += threads) {
        std::string_view run = runs[r];
        while (!run.empty()) {
          deflater.put(run.substr(0, kChunk));
          run.remove_prefix(std::min(kChunk, run.size()));
        }
        segments[r] = deflater.finish();
      }
    });
  for (std::thread& worker : workers)
    worker.join();
  kmz::Archive archive;
  std::string bytes = archive.begin();
  for (const kmz::Segment& segment : segments)
    bytes += archive.add(segment);
  bytes += archive.end();
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: kmz_bench DOCUMENT [ARCHIVE]\n", stderr);
    return 2;
  }
  const std::string text = readFile(argv[1]);
  if (text.empty()) {
    std::fprintf(stderr, "kmz_bench: %s: no document\n", argv[1]);
    return 1;
  }
  const std::vector<std::string_view> runs = runsOf(text);
  std::printf("document %zu bytes, %zu runs; best of %d\n", text.size(), runs.size(), kRuns);
  std::printf("level threads  archive bytes  of document  seconds  MB/s  processor s\n");
  for (int level = 1; level <= 6; ++level)
    for (unsigned threads = 1; threads <= 2; ++threads) {
      double best = 1e9;
      double bestProcessor = 1e9;
      std::size_t size = 0;
      for (int run = 0; run < kRuns; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const double startProcessor = processorSeconds();
        size = archiveOf(runs, level, threads).size();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        bestProcessor = std::min(bestProcessor, processorSeconds() - startProcessor);
      }
      std::printf("%5d %7u  %13zu  %9.2f %%  %7.3f  %4.0f  %11.3f\n", level, threads, size,
                  100.0 * static_cast<double>(size) / static_cast<double>(text.size()), best,
                  static_cast<double>(text.size()) / best / 1e6, bestProcessor);
      std::fflush(stdout);
    }
  if (argc == 3) {
    if (const int error = bench::writeFile(argv[2], archiveOf(runs, kmz::kLevel, 2)); error != 0) {
      std::fprintf(stderr, "kmz_bench: %s: error %d\n", argv[2], error);
      return 1;
    }
  }
  return 0;
}
