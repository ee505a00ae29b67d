// SPDX-License-Identifier: MIT
// The run of run.h: read -> convert -> write, each stage on worker threads whose results come
// back in document order.

#include "trasomap/run.h"

#include "failure/failure.h"
#include "kmz/kmz.h"
#include "output/descriptor.h"
#include "output/output.h"
#include "tabulka/checked.h"
#include "tabulka/convert.h"
#include "trasomap/channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <span>
#include <stop_token>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The run: read -> convert -> write. Both stages have one shape: a thread hands numbered jobs
// on through a Channel, workers do them and hand the results to the main thread, which puts
// them back in document order and recycles their buffers. The first stage's jobs are pieces
// of the input, read and split on a thread of their own, converted into records; the second
// stage's are runs of links, formatted into chunks of the document, which only the main thread
// writes. A failure is kept with its job's number, so the first one in document order is
// reported whatever thread met it when. Where a thread cannot be created, the main thread does
// its work: the run goes on with the threads it has, down to none.

namespace trasomap {

namespace {

using failure::failFile;
using tabulka::kSource;

// Every signal blocked in this thread while it lives. A thread created meanwhile keeps that
// mask, so the process's signals all go to the main thread: the output holds SIGINT, SIGTERM
// and SIGHUP back there while its temporary file has a name and looks for them with
// sigpending(), which sees only the process's and its own thread's signals. A worker that took
// one would end the process and leave the temporary file behind.
class SignalsBlocked {
public:
  SignalsBlocked() noexcept {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }

  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
  sigset_t saved_;
};

// The threads of one stage, which share a stop request. Leaving the scope (a failure thrown
// on the main thread among others) requests the stop and joins them: every wait of theirs
// ends on it, so none is waited for forever.
class Crew {
public:
  // At most `most` threads, taken from the run's `budget`.
  Crew(std::size_t& budget, std::size_t most) : budget_(budget) { threads_.reserve(most); }

  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  ~Crew() { join(); }

  // Runs `body(stop)` on a new thread; false when no thread could be created (no more allowed,
  // or the system's EAGAIN or lack of memory), which is no failure: the caller does without.
  template <class Body> bool start(Body body) {
    if (budget_ == 0 || threads_.size() == threads_.capacity())
      return false;
    try {
      const SignalsBlocked blocked;
      threads_.emplace_back([this, body = std::move(body), stop = stop_.get_token()] {
        try {
          body(stop);
        } catch (...) {
          // What a body does not hand on itself (memory running out in a channel, say)
          // stops the stage and is thrown by finish().
          const std::lock_guard lock(mutex_);
          if (!failed_)
            failed_ = std::current_exception();
          stop_.request_stop();
        }
      });
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    --budget_;
    return true;
  }

  std::stop_token token() const noexcept { return stop_.get_token(); }

  // Stops the threads still waiting and joins them all.
  void join() noexcept {
    stop_.request_stop();
    threads_.clear();
  }

  // Joins the threads, then throws what a thread's body let out, if any did.
  void finish() {
    join();
    if (failed_)
      std::rethrow_exception(failed_);
  }

private:
  std::size_t& budget_;
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
  std::mutex mutex_;
  std::exception_ptr failed_;
};

// The lowest job number that failed, for the workers to skip the jobs after it.
void lower(std::atomic<std::size_t>& failed, std::size_t number) noexcept {
  std::size_t seen = failed.load();
  while (number < seen && !failed.compare_exchange_weak(seen, number)) {
  }
}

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
      // Kept only once reserved: a failed reservation leaves the chunks as they were.
      std::vector<kml::Spoj> chunk;
      chunk.reserve(std::max(count, next_));
      adviseHugePages(chunk.data(), chunk.capacity() * sizeof(kml::Spoj));
      chunks_.push_back(std::move(chunk));
      // Doubling from what was asked too: chunks of whole pieces would otherwise stay under
      // a huge page each.
      next_ = std::min(2 * std::max(count, next_), kChunkRecords);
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

// Pieces are never smaller than this unless tuned so: a file whose size is small, or wrongly
// reported, is read in one piece of its size without a buffer of a MB for a few bytes.
constexpr std::size_t kLeastPiece = std::size_t{64} << 10;

// A piece of the table on its way to a worker.
struct Piece {
  std::size_t number = 0;
  csv::Table rows;
  // The first data row among `rows` (header rows come before it), and the data rows before it.
  std::size_t first = 0;
  std::int32_t before = 0;
  // The failure of the header rows, which comes before any row's.
  std::exception_ptr failed;
};

// A piece converted: its records, or its first failure.
struct Converted {
  std::size_t number = 0;
  std::span<const kml::Spoj> records;
  std::exception_ptr failed;
};

// The input, read and split into numbered pieces of whole rows, the header rows taken.
class Reading {
public:
  Reading(const std::string& name, int fd, std::size_t piece, tabulka::RowConversion& rows)
      : name_(name), fd_(fd), pieces_(pieceSize(fd, piece)), rows_(rows) {
    struct stat info {};

    // The size is a hint only: the file may grow or shrink, or report none (pipes, /proc).
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
      size_ = static_cast<std::size_t>(info.st_size);
  }

  // Worth reading on a thread of its own while others convert: large, or of unknown size.
  bool large(std::size_t from) const noexcept { return !size_ || *size_ >= from; }

  // Fills `piece` with the next piece of the input; false at its end.
  bool next(Piece& piece) {
    const bool more = pieces_.next(piece.rows, [this](const std::span<char> room) {
      for (;;) {
        const ssize_t got = ::read(fd_, room.data(), room.size());
        if (got >= 0)
          return static_cast<std::size_t>(got);
        if (errno != EINTR)
          failFile(name_, errno, kSource);
      }
    });
    if (!more)
      return false;
    piece.number = number_++;
    piece.failed = nullptr;
    piece.first = piece.rows.size();
    piece.before = before_;
    if (!headerFailed_) {
      try {
        piece.first = rows_.takeHeader(piece.rows);
      } catch (...) {
        // Reported in this piece's turn; the reading goes on, as a failure to read beats it.
        piece.failed = std::current_exception();
        headerFailed_ = true;
      }
    }
    before_ += static_cast<std::int32_t>(piece.rows.size() - piece.first);
    return true;
  }

private:
  static std::size_t pieceSize(int fd, std::size_t piece) {
    struct stat info {};

    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
      return piece;
    return std::min(piece, std::max(static_cast<std::size_t>(info.st_size) + 1, kLeastPiece));
  }

  std::string name_;
  int fd_;
  std::optional<std::size_t> size_;
  csv::Pieces pieces_;
  tabulka::RowConversion& rows_;
  std::size_t number_ = 0;
  std::int32_t before_ = 0;
  bool headerFailed_ = false;
};

// The conversion of one piece, on any thread; pieces after one that failed are skipped.
Converted convert(const Piece& piece, const tabulka::RowConversion& rows, RecordChunks& store,
                  std::atomic<std::size_t>& firstFailed) {
  Converted done{piece.number, {}, piece.failed};
  if (done.failed)
    lower(firstFailed, piece.number);
  // Pieces of header rows only come before the layout is known.
  if (done.failed || piece.first == piece.rows.size() || piece.number > firstFailed.load())
    return done;
  try {
    const std::size_t count = piece.rows.size() - piece.first;
    std::vector<kml::Spoj>& chunk = store.room(count);
    const std::size_t start = chunk.size();
    try {
      rows.convert(piece.rows, piece.first, piece.rows.size(), piece.before, chunk);
    } catch (...) {
      // The records of the rows before the failure go: the store stays as it was, for the
      // pieces before this one.
      chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(start), chunk.end());
      throw;
    }
    done.records = {chunk.data() + start, count};
  } catch (...) {
    done.failed = std::current_exception();
    lower(firstFailed, piece.number);
  }
  return done;
}

// Converted pieces put back in document order, on the main thread: their records, up to the
// first failure in that order.
class Collection {
public:
  void take(Converted done) {
    waiting_.emplace(done.number, done);
    for (auto next = waiting_.find(next_); next != waiting_.end(); next = waiting_.find(next_)) {
      use(next->second);
      waiting_.erase(next);
      ++next_;
    }
  }

  const std::exception_ptr& failed() const noexcept { return failed_; }

  tabulka::Spoje& spoje() noexcept { return spoje_; }

private:
  void use(const Converted& done) {
    if (failed_)
      return;
    failed_ = done.failed;
    if (!failed_ && !done.records.empty())
      spoje_.append(done.records);
  }

  std::map<std::size_t, Converted> waiting_;
  std::size_t next_ = 0;
  std::exception_ptr failed_;
  tabulka::Spoje spoje_;
};

// The whole first stage: the records of the input, or its first failure.
class ReadStage {
public:
  ReadStage(const std::string& name, int fd, const Tuning& tuning, std::size_t& budget)
      : tuning_(tuning), budget_(budget), reading_(name, fd, tuning.piece, rows_),
        stores_(tuning.workers + 1) {}

  tabulka::Spoje run() && {
    if (!reading_.large(tuning_.threadedInput) || tuning_.workers == 0 || !onThreads())
      here();
    if (readFailed_)
      std::rethrow_exception(readFailed_);
    if (collection_.failed())
      std::rethrow_exception(collection_.failed());
    rows_.finish();
    tabulka::Spoje& spoje = collection_.spoje();
    for (RecordChunks& store : stores_)
      store.moveInto(spoje);
    return std::move(spoje);
  }

private:
  // Everything on this thread, piece by piece.
  void here() {
    Piece piece;
    while (reading_.next(piece))
      collection_.take(convert(piece, rows_, stores_.back(), firstFailed_));
  }

  // The reading on a thread of its own and the conversion by workers, or by this thread when
  // none can be created; false when not even the reading's thread can be, before anything is
  // read.
  bool onThreads() {
    // Enough tables for the reading to go on while each worker converts one.
    const std::size_t tables = tuning_.workers + 2;
    Channel<csv::Table> spare(tables);
    Channel<Piece> pieces(tables);
    Channel<Converted> converted(tables);
    std::atomic<std::size_t> running = 0;
    Crew crew(budget_, tuning_.workers + 1);
    for (std::size_t i = 0; i < tables; ++i)
      spare.push(csv::Table(), crew.token());

    const bool reader = crew.start([&](const std::stop_token& stop) {
      try {
        for (std::optional<csv::Table> table = spare.pop(stop); table; table = spare.pop(stop)) {
          Piece piece;
          piece.rows = std::move(*table);
          if (!reading_.next(piece) || !pieces.push(std::move(piece), stop))
            break;
        }
      } catch (...) {
        readFailed_ = std::current_exception();
        // Beats every row: nothing more is worth converting.
        lower(firstFailed_, 0);
      }
      pieces.close();
    });
    if (!reader)
      return false;

    std::size_t workers = 0;
    for (; workers < tuning_.workers; ++workers) {
      ++running;
      const bool started = crew.start([&, &store = stores_[workers]](const std::stop_token& stop) {
        for (std::optional<Piece> piece = pieces.pop(stop); piece; piece = pieces.pop(stop)) {
          Converted done = convert(*piece, rows_, store, firstFailed_);
          spare.push(std::move(piece->rows), stop);
          if (!converted.push(done, stop))
            break;
        }
        if (--running == 0)
          converted.close();
      });
      if (!started) {
        if (--running == 0)
          converted.close();
        break;
      }
    }

    const std::stop_token stop = crew.token();
    if (workers == 0) {
      for (std::optional<Piece> piece = pieces.pop(stop); piece; piece = pieces.pop(stop)) {
        collection_.take(convert(*piece, rows_, stores_.back(), firstFailed_));
        spare.push(std::move(piece->rows), stop);
      }
    }
    for (std::optional<Converted> done = converted.pop(stop); done; done = converted.pop(stop))
      collection_.take(*done);
    crew.finish();
    return true;
  }

  const Tuning& tuning_;
  std::size_t& budget_;
  tabulka::RowConversion rows_;
  Reading reading_;
  // One per worker, and the last for this thread.
  std::vector<RecordChunks> stores_;
  Collection collection_;
  std::atomic<std::size_t> firstFailed_ = std::numeric_limits<std::size_t>::max();
  // Set by the reading's thread, looked at once it is joined.
  std::exception_ptr readFailed_;
};

tabulka::Spoje readSpojeFrom(const std::string& name, int fd, const Tuning& tuning,
                             std::size_t& budget) {
  return ReadStage(name, fd, tuning, budget).run();
}

tabulka::Spoje readSpojeNamed(const std::string& name, const Tuning& tuning, std::size_t& budget) {
  const output::Descriptor fd(
      output::retryOnSignal([&] { return ::open(name.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0)
    failFile(name, errno, kSource);
  return readSpojeFrom(name, fd.get(), tuning, budget);
}

using Write = std::function<void(std::string_view)>;

static_assert(Tuning().archiveLimit == kmz::kZip64Limit);

// About the most a placemark of typical data takes, to size a worker's chunks by its runs.
constexpr std::size_t kPlacemarkBytes = 512;

// A run of links formatted by a worker: the chunks of its placemarks, in order, or for a KMZ
// archive the segment they were deflated into. The chunks' buffers go round with it: once
// written or deflated they are filled again by a later run.
struct FormattedRun {
  std::size_t number = 0;
  std::vector<kml::Chunk> chunks;
  std::vector<kml::Chunk> spare;
  kmz::Segment segment;
  std::exception_ptr failed;
};

// Deflates a run's chunks into its segment and keeps their buffers with it for the next run.
void deflateRun(FormattedRun& run, kmz::Deflater& deflater) {
  for (kml::Chunk& chunk : run.chunks) {
    deflater.put({chunk.bytes.get(), chunk.size});
    chunk.size = 0;
    run.spare.push_back(std::move(chunk));
  }
  run.chunks.clear();
  run.segment = deflater.finish();
}

// What the main thread writes, in the encoding chosen once for the run: KML text goes out as
// it comes; a KMZ archive's document goes through this thread's deflater into segments, which
// end where the document's shape puts them (after its start, after each run, after its end),
// so that the same table gives the same archive whatever threads formatted its runs.
class Encoder {
public:
  Encoder(const Write& write, Encoding encoding, std::uint64_t limit) : write_(write) {
    if (encoding == Encoding::kKmz) {
      archive_.emplace(limit);
      deflater_.emplace();
    }
  }

  bool archive() const noexcept { return archive_.has_value(); }

  // Before the document.
  void begin() {
    if (archive_)
      write_(archive_->begin());
  }

  // The next bytes of the document, formatted on this thread.
  void put(std::string_view bytes) {
    if (deflater_)
      deflater_->put(bytes);
    else
      write_(bytes);
  }

  // Ends a segment of the archive after what `writer` formatted on this thread so far.
  void cut(kml::Writer& writer) {
    if (!archive_)
      return;
    writer.flush();
    add(deflater_->finish());
  }

  // A run's segment, deflated by a worker.
  void add(const kmz::Segment& segment) { write_(archive_->add(segment)); }

  // After the document.
  void end() {
    if (archive_)
      write_(archive_->end());
  }

private:
  const Write& write_;
  std::optional<kmz::Archive> archive_;
  std::optional<kmz::Deflater> deflater_;
};

// A worker's Writer hands its chunks to the run it formats.
class RunSink : public kml::Sink {
public:
  void take(kml::Chunk& chunk) override {
    // The place first: once it is had nothing below can fail, so the chunk is never lost.
    kml::Chunk& taken = run->chunks.emplace_back();
    taken = std::exchange(chunk, kml::Chunk());
    if (!run->spare.empty()) {
      chunk = std::move(run->spare.back());
      run->spare.pop_back();
    }
  }

  FormattedRun* run = nullptr;
};

// The main thread's Writer encodes its chunks (the document's start and end, or all of it).
class WriteSink : public kml::Sink {
public:
  explicit WriteSink(Encoder& encoder) : encoder_(encoder) {}

  void take(kml::Chunk& chunk) override {
    encoder_.put({chunk.bytes.get(), chunk.size});
    chunk.size = 0;
  }

private:
  Encoder& encoder_;
};

// The second stage: the document of `spoje`, written by this thread alone.
class WriteStage {
public:
  WriteStage(const tabulka::Spoje& spoje, const Write& write, const Tuning& tuning,
             std::size_t& budget, Encoding encoding)
      : spoje_(spoje), encoder_(write, encoding, tuning.archiveLimit), sink_(encoder_),
        write_(write), tuning_(tuning), budget_(budget) {}

  void run() && {
    std::size_t links = 0;
    for (const std::span<const kml::Spoj> part : spoje_.runs())
      links += part.size();
    const std::vector<Links> runs = split();
    if (links < tuning_.threadedLinks || tuning_.workers == 0 || !onThreads(runs))
      here(runs);
  }

private:
  // A run of links: parts of the table's runs of records, which end where the input's pieces
  // did.
  using Links = std::vector<std::span<const kml::Spoj>>;

  // The document's runs of `tuning.run` links each (the last may be shorter), counted from the
  // first link: where they end depends on the document alone, as the archive's segments must.
  std::vector<Links> split() const {
    const std::size_t length = std::max<std::size_t>(tuning_.run, 1);
    std::vector<Links> runs;
    std::size_t room = 0;
    for (std::span<const kml::Spoj> part : spoje_.runs()) {
      while (!part.empty()) {
        if (room == 0) {
          runs.emplace_back();
          room = length;
        }
        const std::size_t taken = std::min(room, part.size());
        runs.back().push_back(part.first(taken));
        part = part.subspan(taken);
        room -= taken;
      }
    }
    return runs;
  }

  static void put(kml::Writer& writer, const Links& run) {
    for (const std::span<const kml::Spoj> part : run)
      writer.put(part);
  }

  void here(const std::vector<Links>& runs) {
    kml::Writer writer(sink_);
    encoder_.begin();
    writer.begin();
    encoder_.cut(writer);
    for (const Links& run : runs) {
      put(writer, run);
      encoder_.cut(writer);
    }
    writer.end();
    encoder_.cut(writer);
    encoder_.end();
  }

  // Workers format runs of links while this thread writes them in order; false when no
  // worker can be created, before anything is written.
  bool onThreads(const std::vector<Links>& runs) {
    // A run waits, formatted, until the runs before it are written: a few in flight keep the
    // workers busy, more would only hold more memory.
    const std::size_t inFlight = tuning_.workers + 2;
    const std::size_t length = std::max<std::size_t>(tuning_.run, 1);
    Channel<std::size_t> jobs(runs.size());
    Channel<FormattedRun> empty(inFlight);
    Channel<FormattedRun> formatted(inFlight);
    std::atomic<std::size_t> running = 0;
    Crew crew(budget_, tuning_.workers);
    for (std::size_t run = 0; run < runs.size(); ++run)
      jobs.push(run, crew.token());
    jobs.close();
    for (std::size_t i = 0; i < inFlight; ++i)
      empty.push(FormattedRun(), crew.token());

    std::size_t workers = 0;
    for (; workers < tuning_.workers; ++workers) {
      ++running;
      const bool started = crew.start([&](const std::stop_token& stop) {
        RunSink sink;
        // Chunks of about a run: a MiB for the default runs, and no MiB for runs of a link.
        kml::Writer writer(sink, std::min(kml::kChunkSize, length * kPlacemarkBytes));
        std::optional<kmz::Deflater> deflater;
        if (encoder_.archive())
          deflater.emplace();
        // A run is taken only with a buffer for it in hand: the lowest run not yet written
        // then always has one, and no worker waits for a buffer that a later run holds.
        for (std::optional<FormattedRun> run = empty.pop(stop); run; run = empty.pop(stop)) {
          const std::optional<std::size_t> job = jobs.pop(stop);
          if (!job)
            break;
          run->number = *job;
          sink.run = &*run;
          try {
            put(writer, runs[*job]);
            writer.flush();
            if (deflater)
              deflateRun(*run, *deflater);
          } catch (...) {
            run->failed = std::current_exception();
          }
          // A worker that met a failure takes no more runs: its Writer and deflater may be
          // half way through a chunk or a stream. The failure ends the document when its run's
          // turn comes, as every run before it was taken before it and is on its way.
          const bool failed = static_cast<bool>(run->failed);
          if (!formatted.push(std::move(*run), stop) || failed)
            break;
        }
        if (--running == 0)
          formatted.close();
      });
      if (!started) {
        if (--running == 0)
          formatted.close();
        break;
      }
    }
    if (workers == 0)
      return false;

    kml::Writer framing(sink_);
    encoder_.begin();
    framing.begin();
    framing.flush();
    encoder_.cut(framing);
    const std::stop_token stop = crew.token();
    std::map<std::size_t, FormattedRun> waiting;
    std::size_t next = 0;
    for (std::optional<FormattedRun> run = formatted.pop(stop); run; run = formatted.pop(stop)) {
      waiting.emplace(run->number, std::move(*run));
      for (auto due = waiting.find(next); due != waiting.end(); due = waiting.find(next)) {
        writeRun(due->second);
        empty.push(std::move(due->second), stop);
        waiting.erase(due);
        ++next;
      }
    }
    crew.finish();
    if (next != runs.size())
      throw failure::AssertError("runs of the document left unwritten", kSource);
    framing.end();
    encoder_.cut(framing);
    encoder_.end();
    return true;
  }

  // Writes a run's chunks and keeps their buffers with it for the next run, or its segment.
  void writeRun(FormattedRun& run) {
    if (run.failed)
      std::rethrow_exception(run.failed);
    if (encoder_.archive()) {
      encoder_.add(run.segment);
      return;
    }
    for (kml::Chunk& chunk : run.chunks) {
      write_({chunk.bytes.get(), chunk.size});
      chunk.size = 0;
      run.spare.push_back(std::move(chunk));
    }
    run.chunks.clear();
  }

  const tabulka::Spoje& spoje_;
  Encoder encoder_;
  WriteSink sink_;
  const Write& write_;
  const Tuning& tuning_;
  std::size_t& budget_;
};

} // namespace

tabulka::Spoje readSpoje(const std::string& name, const Tuning& tuning) {
  std::size_t budget = tuning.threads;
  return readSpojeNamed(name, tuning, budget);
}

tabulka::Spoje readSpoje(const std::string& name, int fd, const Tuning& tuning) {
  std::size_t budget = tuning.threads;
  return readSpojeFrom(name, fd, tuning, budget);
}

void writeDocument(const tabulka::Spoje& spoje, const Write& write, const Tuning& tuning,
                   Encoding encoding) {
  std::size_t budget = tuning.threads;
  WriteStage(spoje, write, tuning, budget, encoding).run();
}

Encoding encodingFor(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".kmz";
  if (name.size() < kSuffix.size())
    return Encoding::kKml;
  const std::string_view end = name.substr(name.size() - kSuffix.size());
  // ASCII letters only, whatever the locale: ".KMZ" and ".Kmz" are archives too.
  const bool same = std::equal(end.begin(), end.end(), kSuffix.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return same ? Encoding::kKmz : Encoding::kKml;
}

void runConversion(const std::string& inputName, const std::string& outputName) {
  runConversion(inputName, outputName, Tuning());
}

void runConversion(const std::string& inputName, const std::string& outputName,
                   const Tuning& tuning) {
  std::size_t budget = tuning.threads;
  // Every record exists before the output is opened: a bad row leaves every file as it was,
  // and the input may be the output.
  const tabulka::Spoje spoje = readSpojeNamed(inputName, tuning, budget);
  output::Output output(outputName);
  WriteStage(
      spoje, [&output](const std::string_view bytes) { output.write(bytes); }, tuning, budget,
      encodingFor(outputName))
      .run();
  output.commit();
}

} // namespace trasomap
