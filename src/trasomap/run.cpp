#include "trasomap/run.h"

#include "failure/failure.h"
#include "output/descriptor.h"
#include "output/output.h"
#include "tabulka/checked.h"
#include "tabulka/convert.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace trasomap {

namespace {

using tabulka::kSource;

[[noreturn]] void failFile(const std::string& name, int error) {
  throw failure::FileException(name + ": " + std::strerror(error), kSource);
}

// Tables of whole rows, handed from the thread that reads the input to the one that converts
// them, and back once converted. A few are enough to keep both threads busy; their buffers are
// reused, so the memory of the reading stays at a few MB whatever the size of the input.
class Handover {
public:
  Handover() {
    for (csv::Table& table : tables_)
      free_.push_back(&table);
  }

  // A table to fill, once one is free.
  csv::Table& empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    csv::Table* const table = free_.back();
    free_.pop_back();
    return *table;
  }

  // Hands a filled table on.
  void fill(csv::Table& table) {
    {
      const std::lock_guard lock(mutex_);
      full_.push_back(&table);
    }
    changed_.notify_all();
  }

  // The next filled table, in the order they were filled; none once closed and all taken.
  csv::Table* next() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty() || closed_; });
    if (full_.empty())
      return nullptr;
    csv::Table* const table = full_.front();
    full_.pop_front();
    return table;
  }

  // Gives a table back, its rows done with.
  void release(csv::Table& table) {
    {
      const std::lock_guard lock(mutex_);
      free_.push_back(&table);
    }
    changed_.notify_all();
  }

  // No more tables will be filled.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<csv::Table, 4> tables_;
  std::vector<csv::Table*> free_;
  std::deque<csv::Table*> full_;
  bool closed_ = false;
};

// Inputs from this size on are read and converted on several threads.
constexpr std::size_t kLargeInput = std::size_t{4} << 20;

// Input is read this much at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The input in pieces, split into rows as it comes.
class Input {
public:
  Input(const std::string& name, int fd) : name_(name), fd_(fd) {
    struct stat info {};

    // The size is a hint only: the file may grow or shrink, or report none (pipes, /proc).
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      left_ = static_cast<std::size_t>(info.st_size);
      large_ = left_ >= kLargeInput;
    }
  }

  // Reads into `table` until it holds a row, or the input ends; returns false at its end.
  bool readRows(csv::Table& table) {
    while (table.empty()) {
      // Past the expected end one byte is asked for: a small table then reads its end
      // without a buffer of its own.
      const std::span<char> room = reader_.room(table, std::min(left_ + 1, kPiece));
      const ssize_t got = ::read(fd_, room.data(), room.size());
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        failFile(name_, errno);
      if (got == 0)
        return false;
      left_ -= std::min(left_, static_cast<std::size_t>(got));
      reader_.split(table, static_cast<std::size_t>(got));
    }
    return true;
  }

  csv::Reader& reader() noexcept { return reader_; }

  // Worth reading on one thread while others convert: large, or of unknown size.
  bool large() const noexcept { return large_; }

private:
  std::string name_;
  int fd_;
  std::size_t left_ = kPiece;
  bool large_ = true;
  csv::Reader reader_;
};

// Asks the kernel to back the 2 MiB pages inside [data, data + bytes) with huge pages when they
// are first touched. Fresh memory costs one page fault per 4 KiB page otherwise, and on virtual
// machines a fault costs microseconds: for the records of a large table this was a good part
// of the run. Only advice: where the kernel declines, nothing changes but the speed.
void adviseHugePages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Records a chunk is reserved for at once: from half a MiB for the first, doubling to 15 MiB,
// most of it in whole huge pages. Small tables so take little, and large ones few chunks.
constexpr std::size_t kFirstChunkRecords = std::size_t{1} << 12;
constexpr std::size_t kChunkRecords = std::size_t{1} << 17;

// The records one thread converts, in chunks reserved whole: records never move, so runs of
// them can be kept as spans, and no chunk is copied by growing.
class RecordChunks {
public:
  // The chunk where `count` more records go without moving any.
  std::vector<kml::Spoj>& room(std::size_t count) {
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < count) {
      std::vector<kml::Spoj>& chunk = chunks_.emplace_back();
      chunk.reserve(std::max(count, next_));
      next_ = std::min(2 * next_, kChunkRecords);
      adviseHugePages(chunk.data(), chunk.capacity() * sizeof(kml::Spoj));
    }
    return chunks_.back();
  }

  void moveInto(tabulka::Spoje& spoje) {
    for (std::vector<kml::Spoj>& chunk : chunks_)
      spoje.keep(std::move(chunk));
  }

private:
  std::vector<std::vector<kml::Spoj>> chunks_;
  std::size_t next_ = kFirstChunkRecords;
};

// Pieces of fewer rows are converted by one thread alone.
constexpr std::size_t kHalvedRows = 256;

// A thread that runs one job at a time for the thread that gives it, which waits for it.
class Helper {
public:
  Helper() : thread_([this] { work(); }) {}

  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  ~Helper() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Starts `job`, which must not throw.
  void run(std::function<void()> job) {
    {
      const std::lock_guard lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }

  // Waits until the job is done, if one was started.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !job_; });
  }

private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return job_ || stopping_; });
      if (!job_)
        return;
      lock.unlock();
      job_();
      lock.lock();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  bool stopping_ = false;
  std::thread thread_;
};

// Writes each chunk of the document into the output as it comes.
class OutputSink : public kml::Sink {
public:
  explicit OutputSink(output::Output& output) : output_(output) {}

  void take(kml::Chunk& chunk) override {
    output_.write({chunk.bytes.get(), chunk.size});
    chunk.size = 0;
  }

private:
  output::Output& output_;
};

// Keeps the chunks a Writer hands on until they are due in the output. Their buffers are used
// again, so a thread touches fresh memory for its first few chunks only.
class HeldChunks : public kml::Sink {
public:
  void take(kml::Chunk& chunk) override {
    kml::Chunk empty;
    if (!spare_.empty()) {
      empty = std::move(spare_.back());
      spare_.pop_back();
    }
    held_.push_back(std::exchange(chunk, std::move(empty)));
  }

  // Writes the chunks held, in the order they came.
  void writeTo(output::Output& output) {
    for (kml::Chunk& chunk : held_) {
      output.write({chunk.bytes.get(), chunk.size});
      chunk.size = 0;
      spare_.push_back(std::move(chunk));
    }
    held_.clear();
  }

private:
  std::vector<kml::Chunk> held_;
  std::vector<kml::Chunk> spare_;
};

// Documents of this many links on are formatted on two threads: a few MB, below which the
// thread and the hand-overs cost more than they save.
constexpr std::size_t kThreadedLinks = 20000;

// Links a thread formats at a time: about a chunk of placemarks of typical data. A run waits,
// formatted, until the runs before it are written, so longer ones would only hold more memory.
constexpr std::size_t kFormattedRun = 2048;

// Writes the document of many links on two threads. Formatting the placemarks costs far more
// than writing them, so each thread takes the next run of links, formats it into chunks of its
// own and writes them once every run before it is written, while the other formats. The first
// failure stops both threads, nothing is written after it, and write() throws it.
class PairedWriting {
public:
  PairedWriting(output::Output& output, const tabulka::Spoje& spoje) : output_(output) {
    for (const std::span<const kml::Spoj> run : spoje.runs())
      for (std::size_t at = 0; at < run.size(); at += kFormattedRun)
        runs_.push_back(run.subspan(at, std::min(kFormattedRun, run.size() - at)));
  }

  void write() {
    HeldChunks framed;
    kml::Writer framing(framed);
    framing.begin();
    framing.flush();
    framed.writeTo(output_);
    {
      const std::jthread helper([this] {
        HeldChunks held;
        kml::Writer placemarks(held);
        work(placemarks, held);
      });
      work(framing, framed);
    }
    if (failed_)
      std::rethrow_exception(failed_);
    framing.end();
    framed.writeTo(output_);
  }

private:
  // Formats and writes runs until none is left or a thread has failed.
  void work(kml::Writer& writer, HeldChunks& held) {
    try {
      for (std::size_t run = claim(); run < runs_.size(); run = claim()) {
        writer.put(runs_[run]);
        writer.flush();
        if (!awaitTurn(run))
          return;
        held.writeTo(output_);
        passTurn();
      }
    } catch (const std::exception&) {
      const std::lock_guard lock(mutex_);
      if (!failed_)
        failed_ = std::current_exception();
      changed_.notify_all();
    }
  }

  // The next run to format; past the last once all are taken or a thread has failed.
  std::size_t claim() {
    const std::lock_guard lock(mutex_);
    return failed_ ? runs_.size() : claimed_++;
  }

  // Waits until the runs before `run` are written; false when a thread has failed instead.
  bool awaitTurn(std::size_t run) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this, run] { return written_ == run || failed_; });
    return !failed_;
  }

  void passTurn() {
    {
      const std::lock_guard lock(mutex_);
      ++written_;
    }
    changed_.notify_all();
  }

  output::Output& output_;
  std::vector<std::span<const kml::Spoj>> runs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t claimed_ = 0;
  std::size_t written_ = 0;
  std::exception_ptr failed_;
};

// Converts the pieces of a table as they come. The first failure is kept and nothing more is
// converted; it is thrown by finish(), once the whole input has been read: a failure to read
// it, or a quote left open, is the one reported then.
class Conversion {
public:
  // With `helped`, a second thread converts the second half of each piece.
  explicit Conversion(bool helped) {
    if (helped)
      helper_.emplace();
  }

  void piece(const csv::Table& table) {
    if (failed_)
      return;
    try {
      const std::size_t first = rows_.takeHeader(table);
      if (first < table.size())
        convert(table, first);
    } catch (const std::exception&) {
      failed_ = std::current_exception();
    }
  }

  tabulka::Spoje finish() && {
    if (failed_)
      std::rethrow_exception(failed_);
    rows_.finish();
    for (RecordChunks& store : stores_)
      store.moveInto(spoje_);
    return std::move(spoje_);
  }

private:
  void convert(const csv::Table& table, std::size_t first) {
    const std::size_t end = table.size();
    // Few rows are not worth the helper's time.
    const std::size_t middle =
        !helper_ || end - first < kHalvedRows ? end : first + (end - first) / 2;
    std::vector<kml::Spoj>& own = stores_[0].room(middle - first);
    std::vector<kml::Spoj>& helped = stores_[1].room(end - middle);
    const std::size_t ownStart = own.size();
    const std::size_t helpedStart = helped.size();
    std::exception_ptr helpFailed;
    if (middle < end) {
      helper_->run([&] {
        try {
          rows_.convert(table, middle, end, before_ + static_cast<std::int32_t>(middle - first),
                        helped);
        } catch (const std::exception&) {
          helpFailed = std::current_exception();
        }
      });
    }
    try {
      rows_.convert(table, first, middle, before_, own);
    } catch (const std::exception&) {
      failed_ = std::current_exception();
    }
    if (helper_)
      helper_->wait();
    // The rows of this thread come first: its failure is the first one.
    if (!failed_)
      failed_ = helpFailed;
    spoje_.append({own.data() + ownStart, middle - first});
    spoje_.append({helped.data() + helpedStart, end - middle});
    before_ += static_cast<std::int32_t>(end - first);
  }

  tabulka::RowConversion rows_;
  std::array<RecordChunks, 2> stores_;
  tabulka::Spoje spoje_;
  std::int32_t before_ = 0;
  std::exception_ptr failed_;
  std::optional<Helper> helper_;
};

} // namespace

tabulka::Spoje readSpoje(const std::string& name) {
  output::Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    failFile(name, errno);
  return readSpoje(name, fd.get());
}

tabulka::Spoje readSpoje(const std::string& name, int fd) {
  Input input(name, fd);
  // A table of a few MB converts in a few milliseconds: threads would cost more than they
  // save there, above all on a busy machine, where every hand-over waits for a core.
  if (!input.large()) {
    Conversion conversion(false);
    csv::Table table;
    csv::Table next;
    while (input.readRows(table)) {
      input.reader().carry(table, next);
      conversion.piece(table);
      std::swap(table, next);
    }
    input.reader().finish(table);
    conversion.piece(table);
    return std::move(conversion).finish();
  }

  // One thread reads and splits the input while this one and a helper convert its pieces.
  Handover handover;
  std::exception_ptr readFailed;
  const std::jthread reading([&] {
    try {
      csv::Table* table = &handover.empty();
      while (input.readRows(*table)) {
        csv::Table& next = handover.empty();
        input.reader().carry(*table, next);
        handover.fill(*table);
        table = &next;
      }
      input.reader().finish(*table);
      handover.fill(*table);
    } catch (const std::exception&) {
      readFailed = std::current_exception();
    }
    handover.close();
  });
  Conversion conversion(true);
  while (csv::Table* const table = handover.next()) {
    conversion.piece(*table);
    handover.release(*table);
  }
  if (readFailed)
    std::rethrow_exception(readFailed);
  return std::move(conversion).finish();
}

void runConversion(const std::string& inputName, const std::string& outputName) {
  // Every record exists before the output is opened: a bad row leaves every file as it was,
  // and the input may be the output.
  const tabulka::Spoje spoje = readSpoje(inputName);
  std::size_t links = 0;
  for (const std::span<const kml::Spoj> run : spoje.runs())
    links += run.size();
  output::Output output(outputName);
  if (links >= kThreadedLinks) {
    PairedWriting(output, spoje).write();
  } else {
    OutputSink sink(output);
    kml::Writer writer(sink);
    writer.begin();
    for (const std::span<const kml::Spoj> run : spoje.runs())
      writer.put(run);
    writer.end();
  }
  output.commit();
}

} // namespace trasomap
