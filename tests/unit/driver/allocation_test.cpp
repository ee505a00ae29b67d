// SPDX-License-Identifier: MIT
// What the run does when memory runs out: a sample of the allocation sweep, and a Writer that
// could not get its buffer.

#include "common/examples.h"
#include "common/failing_allocations.h"
#include "common/harness.h"
#include "common/records.h"
#include "driver/cli.h"
#include "driver/run.h"
#include "kml/kml.h"
#include "spoj/spoj.h"

#include <gtest/gtest.h>
#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// Where a sanitizer writes its reports; declared weak, as only a sanitizer's runtime has it.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace {

// ICU's memory counts and fails with the program's: the hooks are set before ICU is first used,
// when this file's statics are made.
void* icuAllocate(const void*, std::size_t bytes) {
  return testing_support::allocationPlannedToFail(bytes) ? nullptr : std::malloc(bytes);
}

void* icuReallocate(const void*, void* memory, std::size_t bytes) {
  return testing_support::allocationPlannedToFail(bytes) ? nullptr : std::realloc(memory, bytes);
}

void icuFree(const void*, void* memory) {
  std::free(memory);
}

const bool kIcuCounted = [] {
  UErrorCode status = U_ZERO_ERROR;
  u_setMemoryFunctions(nullptr, icuAllocate, icuReallocate, icuFree, &status);
  return U_SUCCESS(status);
}();

} // namespace

// What the run does when memory runs out: every object that met the failure is left usable
// or dropped, and the run ends with one report of it.

namespace {

using testing_support::AllocationPlan;
using testing_support::ArmedAllocations;

// Collects the document; reserved up front, so that only the Writer allocates while armed.
class Collect : public kml::Sink {
public:
  Collect() { text.reserve(std::size_t{1} << 16); }

  void take(kml::Chunk& chunk) override {
    text.append(chunk.bytes.get(), chunk.size);
    chunk.size = 0;
  }

  std::string text;
};

// A Writer whose buffer could not be had is as it was: the same placemarks put again come out
// whole, as a worker's Writer meets them on its next run.
TEST(WriterOutOfMemory, PlacemarksPutAgainComeOutWhole) {
  const std::vector<spoj::Spoj> spoje(3, testing_support::workedExample());
  Collect expected;
  kml::Writer fresh(expected, 64);
  fresh.put(spoje);
  fresh.flush();

  // A Writer that is never begun has no buffer yet: its first placemark asks for one.
  Collect sink;
  kml::Writer writer(sink, 64);
  {
    const ArmedAllocations armed(AllocationPlan{.nth = 1});
    EXPECT_THROW(writer.put(spoje), std::bad_alloc);
  }
  writer.put(spoje);
  writer.flush();
  EXPECT_EQ(sink.text, expected.text);
}

using trasomap::Tuning;

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Six links with a quoted polarisation holding a line feed, a CRLF and an escaped label, so that
// every part of the reading and the writing has work to do.
const std::string kTable = testing_support::kHeader1407 +
                           "14,1;14,5;50,0;50,1;32;18;38;37;10001;10851;7;7;-2;0;V\n"
                           "14,2;14,5;50,0;50,2;32;18;38;37;10002;10851;7;7;-2;0;\"V\nH\"\r\n"
                           "14,3;14,5;50,0;50,3;32;18;38;37;10003;10851;7;7;-2;0;H&V\n"
                           "14,4;14,5;50,0;50,4;32;18;38;37;10004;10851;7;7;-2;0;V\n"
                           "14,5;14,5;50,0;50,5;32;18;38;37;10005;10851;7;7;-2;0;\"H\"\n"
                           "14,6;14,5;50,0;50,6;32;18;38;37;10006;10851;7;7;-2;0;V";

const std::string kOld = "the old output, which a failed run leaves as it was\n";

const std::string kOutOfMemory = "OutOfMemoryError: Memory allocation failed\n";

struct Path {
  const char* title;
  Tuning tuning;
};

// Pieces of a few bytes: many pieces and chunks on a small table, on this thread alone or with
// every thread the run can have.
constexpr Path kOneThread{"one thread", {.piece = 7, .threadedInput = kNever}};
constexpr Path kThreads{"threads", {.piece = 7, .threadedInput = 0, .workers = 2}};

struct Output {
  const char* name;
  bool existing;
  bool given = false; // the file is handed over as a descriptor with O_APPEND, -o /dev/fd/N
};

constexpr Output kOutputs[] = {
    {"out.kml", false}, {"out.kml", true},       {"out.kmz", false},
    {"out.kmz", true},  {"out.kml", true, true},
};

struct Outcome {
  int status = -1;
  std::string report;
  std::uint64_t allocations = 0;
  bool failed = false;
};

// The whole of what `fd` holds.
std::string contents(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// The program run in `dir` as `trasomap -o <output> in.csv`, with `plan` armed around it; its
// standard error caught in a file of no name, while a sanitizer's report still goes where the
// test's own errors go.
Outcome runArmed(const testing_support::TempDir& dir, const Output& output, const Tuning& tuning,
                 const AllocationPlan& plan) {
  Outcome outcome;
  const int caught = ::memfd_create("stderr", MFD_CLOEXEC);
  const int error = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int directory = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (caught < 0 || error < 0 || directory < 0 || ::chdir(dir.path().c_str()) != 0) {
    ADD_FAILURE() << "cannot catch the run's standard error: " << testing_support::errorText(errno);
    return outcome;
  }
  if (__sanitizer_set_report_fd != nullptr)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(error)));
  ::dup2(caught, STDERR_FILENO);
  std::string name = output.name;
  // Without O_CLOEXEC, as a shell hands a descriptor over: the document is gathered in a spool
  // and appended at the end.
  const int given = output.given ? ::open(output.name, O_WRONLY | O_APPEND) : -1;
  if (output.given)
    name = "/dev/fd/" + std::to_string(given);
  const std::array<const char*, 4> args{"trasomap", "-o", name.c_str(), "in.csv"};
  testing_support::armAllocations(plan);
  outcome.status = trasomap::runProgram(args, tuning);
  outcome.allocations = testing_support::disarmAllocations();
  outcome.failed = testing_support::allocationFailed();
  ::dup2(error, STDERR_FILENO);
  if (::fchdir(directory) != 0)
    ADD_FAILURE() << "cannot return to the test's directory: " << testing_support::errorText(errno);
  outcome.report = contents(caught);
  for (const int fd : {caught, error, directory, given})
    if (fd >= 0)
      ::close(fd);
  return outcome;
}

// Every step `stride` of the sweep, from the first allocation of a run to its last.
struct Sweep {
  std::uint64_t stride = 1;
  bool persistent = false;
};

// The allocations of a run made to fail one by one (or from one on, persistently), each in a
// run of its own: the run writes the exact document, or it reports one OutOfMemoryError with
// status 1 and leaves the old output as it was, and nothing else in the directory. With
// threads the Nth allocation is whichever thread's comes Nth, so the count may differ between
// runs; the sweep ends at the first run that none failed.
void sweep(const std::string& table, const Path& path, const Output& output, const Sweep& how) {
  SCOPED_TRACE(path.title);
  SCOPED_TRACE(output.name);
  SCOPED_TRACE(output.existing ? "existing output" : "new output");
  SCOPED_TRACE(output.given ? "given descriptor" : "named");
  ASSERT_TRUE(kIcuCounted);
  const testing_support::TempDir dir;
  dir.write("in.csv", table);
  if (output.existing)
    dir.write(output.name, kOld);
  const Outcome reference = runArmed(dir, output, path.tuning, {});
  ASSERT_EQ(reference.status, 0) << reference.report;
  const std::string expected = dir.read(output.name);
  const std::vector<std::string> after = dir.list();
  if (output.existing)
    dir.write(output.name, kOld);
  else
    ::unlink(dir.file(output.name).c_str());
  const std::vector<std::string> before = dir.list();

  for (std::uint64_t n = 1;; n += how.stride) {
    const Outcome outcome =
        runArmed(dir, output, path.tuning, {.nth = n, .persistent = how.persistent});
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(outcome.allocations));
    if (outcome.status == 0) {
      EXPECT_EQ(outcome.report, "");
      EXPECT_TRUE(testing_support::sameBytes(expected, dir.read(output.name)));
      EXPECT_EQ(dir.list(), after);
      if (output.existing)
        dir.write(output.name, kOld);
      else
        ::unlink(dir.file(output.name).c_str());
    } else {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_EQ(outcome.report, kOutOfMemory);
      EXPECT_TRUE(outcome.failed);
      EXPECT_EQ(dir.list(), before);
      if (output.existing) {
        EXPECT_EQ(dir.read(output.name), kOld);
      }
    }
    if (::testing::Test::HasFailure() || !outcome.failed)
      return;
  }
}

// A fixed sample for the test command, every seventh allocation of the six links; with
// TRASOMAP_ALLOCATION_SWEEP=full every allocation, and of the examples in layouts 1407 and 1399
// too (numbers in degrees, minutes and seconds, which ICU's regular expressions find).
bool full() {
  const char* const value = std::getenv("TRASOMAP_ALLOCATION_SWEEP");
  return value != nullptr && std::string_view(value) == "full";
}

struct Table {
  std::string title;
  std::string text;
};

std::vector<Table> tables() {
  std::vector<Table> all{{"six links", kTable}};
  if (full()) {
    for (const char* name : {"spoje.csv", "spoje-1399.csv"})
      all.push_back({name, testing_support::example(name)});
  }
  return all;
}

void sweepAll(std::initializer_list<Path> paths, bool persistent) {
  const Sweep how{.stride = full() ? 1U : 7U, .persistent = persistent};
  for (const Table& table : tables()) {
    SCOPED_TRACE(table.title);
    for (const Path& path : paths)
      for (const Output& output : kOutputs)
        sweep(table.text, path, output, how);
  }
}

TEST(AllocationSweep, FailedAllocationOnTheCallingThreadLeavesEveryFileAsItWas) {
  sweepAll({kOneThread}, false);
}

TEST(AllocationSweep, FailedAllocationOnAnyThreadLeavesEveryFileAsItWas) {
  sweepAll({kThreads}, false);
}

TEST(AllocationSweep, MemoryGoneForGood) {
  sweepAll({kOneThread, kThreads}, true);
}

} // namespace
