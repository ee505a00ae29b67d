// SPDX-License-Identifier: MIT
// The run of run.h: read -> convert -> format -> write in one pass, pieces of the input done by
// the workers of an OrderedPool and written in order by the calling thread. Its reading
// (reading.h), its encoding of the document (encoder.h) and its threads' memory (threads.h)
// have files of their own.

#include "driver/run.h"

#include "descriptor/descriptor.h"
#include "driver/encoder.h"
#include "driver/piece.h"
#include "driver/reading.h"
#include "driver/threads.h"
#include "failure/failure.h"
#include "kml/kml.h"
#include "kmz/kmz.h"
#include "output/output.h"
#include "pipeline/pool.h"
#include "tabulka/convert.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <thread>
#include <utility>

// One pass: the input is read in pieces of whole rows (on a thread of its own for large
// inputs), each piece's rows are converted into link records, formatted as placemarks and, for
// a KMZ archive, deflated, by a worker; the calling thread, the only one that touches the
// output, writes the pieces in order between the document's start and end. No record outlives
// its piece, so memory holds the pieces in flight, whatever the table's size.
//
// A bad row must still be reported before any failure of the output, and the output must stay
// as it was: the document goes into a file nobody sees until the commit (output/output.h), and
// once the writing has failed the pieces are only converted, to find a bad row after it.

namespace trasomap {

namespace {

using failure::failFile;
using failure::kSource;

static_assert(Tuning().archiveLimit == kmz::kZip64Limit);
static_assert(Tuning().sendStep == output::kSendStep);

// About the most a placemark of typical data takes, to size a worker's chunks by its pieces.
constexpr std::size_t kPlacemarkBytes = 512;

// About the least bytes a row of the table takes, for the same.
constexpr std::size_t kRowBytes = 64;

// Hands the chunks of `piece` back to its spares, emptied.
void recycle(Piece& piece) {
  for (kml::Chunk& chunk : piece.chunks) {
    chunk.size = 0;
    piece.spare.push_back(std::move(chunk));
  }
  piece.chunks.clear();
}

// A worker's Writer hands its chunks to the piece it formats.
class PieceSink : public kml::Sink {
public:
  void take(kml::Chunk& chunk) override {
    // The place first: once it is had nothing below can fail, so the chunk is never lost.
    kml::Chunk& taken = piece->chunks.emplace_back();
    taken = std::exchange(chunk, kml::Chunk());
    if (!piece->spare.empty()) {
      chunk = std::move(piece->spare.back());
      piece->spare.pop_back();
    }
  }

  Piece* piece = nullptr;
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

// One pass over the table: the pieces done by the pool's workers, written by this thread.
class Conversion {
public:
  // `write` is nothing when the output could not even be opened: `failed` says why.
  Conversion(const std::string& name, int fd, const Write* write, const Overwrite& overwrite,
             std::exception_ptr failed, const Tuning& tuning, Encoding encoding)
      : tuning_(tuning), encoding_(encoding), reading_(name, fd, tuning, rows_),
        written_(std::move(failed)) {
    if (write)
      encoder_.emplace(*write, overwrite, encoding, tuning.archiveLimit);
    stopWriting_ = static_cast<bool>(written_);
  }

  // The document up to its end, or the first failure in the order of convertTable().
  void complete() && {
    const bool threaded = tuning_.workers != 0 && reading_.large(tuning_.threadedInput) &&
                          roomForThreads(tuning_.workers + 1, tuning_.workers + 2, tuning_.piece);
    const std::size_t workers = threaded ? tuning_.workers : 0;
    if (threaded)
      oneArena();
    std::size_t budget = tuning_.threads;
    // A piece waits, done, until the pieces before it are written: a few in flight keep the
    // workers busy, more would only hold more memory.
    pipeline::OrderedPool<Piece> pool(workers, workers + 2, budget);
    std::optional<WriteSink> sink;
    std::optional<kml::Writer> framing;
    attempt([&] {
      sink.emplace(*encoder_);
      framing.emplace(*sink);
      encoder_->begin();
      framing->begin();
      framing->flush();
      encoder_->cut(*framing);
    });
    pool.process([this](Piece& piece) { return reading_.next(piece); },
                 [this] { return Worker(*this); }, [this](Piece& piece) { writePiece(piece); });
    rows_.finish();
    attempt([&] {
      framing->end();
      encoder_->cut(*framing);
      encoder_->end();
    });
    if (written_)
      std::rethrow_exception(written_);
  }

private:
  // Does a piece on one thread: converts its rows, and formats (and deflates) their
  // placemarks unless the writing has failed. A worker whose Writer or deflater threw is not
  // used again: the pool does no piece after one that failed. On the calling thread, which
  // takes each piece right after doing it, a worker writes the placemarks as they come, through
  // one reused chunk: a small table then needs no chunks for a whole piece.
  class Worker {
  public:
    explicit Worker(Conversion& conversion)
        : conversion_(conversion), direct_(std::this_thread::get_id() == conversion.caller_),
          directSink_(conversion),
          writer_(direct_ ? static_cast<kml::Sink&>(directSink_) : sink_,
                  std::min(kml::kChunkSize,
                           conversion.tuning_.piece / kRowBytes * kPlacemarkBytes + 1)) {
      if (conversion.encoding_ == Encoding::kKmz && !direct_)
        deflater_.emplace();
    }

    // The Writer holds on to the sink beside it: a Worker stays where it was made.
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void operator()(Piece& piece) {
      if (piece.headerFailed)
        std::rethrow_exception(piece.headerFailed);
      recycle(piece);
      piece.segment = kmz::Segment();
      piece.written = false;
      // Pieces of header rows only come before the layout is known.
      if (piece.first == piece.rows.size()) {
        piece.records.clear();
        return;
      }
      // The records of the slot's piece before are filled again: none is made or destroyed.
      conversion_.rows_.convert(piece.rows, piece.first, piece.rows.size(), piece.before,
                                piece.records);
      if (conversion_.stopWriting_.load(std::memory_order_relaxed))
        return;
      if (direct_) {
        writer_.put(piece.records);
        writer_.flush();
        conversion_.attempt([&] { conversion_.encoder_->cut(writer_); });
        piece.written = true;
        return;
      }
      sink_.piece = &piece;
      writer_.put(piece.records);
      writer_.flush();
      if (deflater_) {
        for (const kml::Chunk& chunk : piece.chunks)
          deflater_->put({chunk.bytes.get(), chunk.size});
        piece.segment = deflater_->finish();
        recycle(piece);
      }
    }

  private:
    // The calling thread's placemarks, written as each chunk fills; a failed write is kept as
    // the writing's failure, so that a later bad row still beats it.
    class DirectSink : public kml::Sink {
    public:
      explicit DirectSink(Conversion& conversion) : conversion_(conversion) {}

      void take(kml::Chunk& chunk) override {
        conversion_.attempt([&] { conversion_.encoder_->put({chunk.bytes.get(), chunk.size}); });
        chunk.size = 0;
      }

    private:
      Conversion& conversion_;
    };

    Conversion& conversion_;
    const bool direct_;
    PieceSink sink_;
    DirectSink directSink_;
    kml::Writer writer_;
    std::optional<kmz::Deflater> deflater_;
  };

  // Runs `step` of the writing unless the writing has failed; its failure is kept, to be
  // thrown once no row can beat it.
  template <class Step> void attempt(Step step) {
    if (written_)
      return;
    try {
      step();
    } catch (...) {
      written_ = std::current_exception();
      stopWriting_ = true;
    }
  }

  void writePiece(Piece& piece) {
    if (piece.written)
      return;
    attempt([&] {
      if (encoder_->archive()) {
        encoder_->add(piece.segment);
        return;
      }
      for (kml::Chunk& chunk : piece.chunks)
        encoder_->put({chunk.bytes.get(), chunk.size});
    });
    recycle(piece);
  }

  const Tuning& tuning_;
  Encoding encoding_;
  tabulka::RowConversion rows_;
  Reading reading_;
  std::optional<Encoder> encoder_;
  // The writing's first failure, or the output's when it could not be opened.
  std::exception_ptr written_;
  // Set once the writing has failed: the workers then only convert.
  std::atomic<bool> stopWriting_ = false;
  // The thread that writes; a worker there writes as it goes.
  const std::thread::id caller_ = std::this_thread::get_id();
};

} // namespace

void convertTable(const std::string& name, int fd, const Write& write, const Tuning& tuning,
                  Encoding encoding, const Overwrite& overwrite) {
  Conversion(name, fd, &write, overwrite, nullptr, tuning, encoding).complete();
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
  descriptor::Descriptor input(
      descriptor::retryOnSignal([&] { return ::open(inputName.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (input.get() < 0)
    failFile(inputName, errno, kSource);
  // Opened before the table is read: the document goes where nobody sees it until the
  // commit, and the input, open already, may be the output. An output that cannot be opened
  // is reported only once no row can beat it.
  std::optional<output::Output> output;
  std::exception_ptr failed;
  try {
    output.emplace(outputName, tuning.sendStep);
  } catch (...) {
    failed = std::current_exception();
  }
  const Write write = [&output](const std::string_view bytes) { output->write(bytes); };
  const Overwrite overwrite = [&output](const std::uint64_t offset, const std::string_view bytes) {
    output->overwrite(offset, bytes);
  };
  Conversion(inputName, input.get(), output ? &write : nullptr, overwrite, failed, tuning,
             encodingFor(outputName))
      .complete();
  // Read to its end, the input is closed before the document takes the output's name, which
  // may be its own: exFAT through FUSE broke off (and lost its mount) on a rename over a file
  // still open under a name that differs only in case. Nothing is left to fail in a read-only
  // descriptor's close.
  input = descriptor::Descriptor();
  // complete() rethrows whatever kept the output from opening, so one is open here.
  if (!output)
    throw failure::AssertError("Assertion failure: commit without an output", kSource);
  output->commit();
}

} // namespace trasomap
