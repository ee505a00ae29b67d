#include "trasomap/run.h"

#include "failure/failure.h"
#include "trasomap/checked.h"
#include "trasomap/convert.h"
#include "trasomap/descriptor.h"
#include "trasomap/output.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace trasomap {

namespace {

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

// Input is read this much at a time.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Reads `fd` into `table` until the table holds a row, or the input ends; returns false at
// the end of the input.
bool readRows(const std::string& name, int fd, csv::Reader& reader, csv::Table& table) {
  while (table.empty()) {
    const std::span<char> room = reader.room(table, kPiece);
    const ssize_t got = ::read(fd, room.data(), room.size());
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      failFile(name, errno);
    if (got == 0)
      return false;
    reader.split(table, static_cast<std::size_t>(got));
  }
  return true;
}

// Writes the chunks of the document into the output on a thread of its own, one chunk while
// the writer fills the next. A failure of the output is thrown at the next chunk, or by
// finish().
class OutputSink : public kml::Sink {
public:
  explicit OutputSink(Output& output) : output_(output), thread_([this] { writeChunks(); }) {}

  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  ~OutputSink() override { stop(); }

  void take(kml::Chunk& chunk) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !full_ || failed_; });
    if (failed_)
      std::rethrow_exception(failed_);
    std::swap(chunk, chunk_);
    chunk.size = 0;
    full_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  // Waits until every chunk is written; throws the output's failure.
  void finish() {
    stop();
    if (failed_)
      std::rethrow_exception(failed_);
  }

private:
  void writeChunks() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return full_ || stopping_; });
      if (!full_)
        return;
      lock.unlock();
      // The chunk is this thread's alone while it is full.
      try {
        output_.write({chunk_.bytes.get(), chunk_.size});
      } catch (const std::exception&) {
        lock.lock();
        failed_ = std::current_exception();
        full_ = false;
        changed_.notify_all();
        return;
      }
      lock.lock();
      full_ = false;
      changed_.notify_all();
    }
  }

  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
      thread_.join();
  }

  Output& output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  kml::Chunk chunk_;
  bool full_ = false;
  bool stopping_ = false;
  std::exception_ptr failed_;
  std::thread thread_;
};

} // namespace

std::vector<std::vector<kml::Spoj>> readSpoje(const std::string& name) {
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    failFile(name, errno);
  return readSpoje(name, fd.get());
}

std::vector<std::vector<kml::Spoj>>
readSpoje(const std::string& name, int fd) { // One thread reads and splits the input while this one
                                             // converts the rows. A failure of the
  // conversion is kept until the input has been read to its end: a failure to read it, or a
  // quote left open, is the one reported then.
  Handover handover;
  RowConversion conversion;
  std::exception_ptr failed;
  std::exception_ptr readFailed;
  {
    const std::jthread reading([&] {
      try {
        csv::Reader reader;
        csv::Table* table = &handover.empty();
        while (readRows(name, fd, reader, *table)) {
          csv::Table& next = handover.empty();
          reader.carry(*table, next);
          handover.fill(*table);
          table = &next;
        }
        reader.finish(*table);
        handover.fill(*table);
      } catch (const std::exception&) {
        readFailed = std::current_exception();
      }
      handover.close();
    });
    while (csv::Table* const table = handover.next()) {
      if (!failed) {
        try {
          conversion.add(*table);
        } catch (const std::exception&) {
          failed = std::current_exception();
        }
      }
      handover.release(*table);
    }
  }
  if (readFailed)
    std::rethrow_exception(readFailed);
  if (failed)
    std::rethrow_exception(failed);
  return std::move(conversion).finish();
}

void writeFile(const std::string& name, std::string_view text) {
  Output output(name);
  output.write(text);
  output.commit();
}

void runConversion(const std::string& inputName, const std::string& outputName) {
  // Every record exists before the output is opened: a bad row leaves every file as it was,
  // and the input may be the output.
  const std::vector<std::vector<kml::Spoj>> blocks = readSpoje(inputName);
  Output output(outputName);
  {
    OutputSink sink(output);
    kml::Writer writer(sink);
    writer.begin();
    for (const std::vector<kml::Spoj>& block : blocks)
      writer.put(block);
    writer.end();
    sink.finish();
  }
  output.commit();
}

} // namespace trasomap
