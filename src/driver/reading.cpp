// SPDX-License-Identifier: MIT
// The run's reading of reading.h: pieces sized by the input's size, read by read(2).

#include "driver/reading.h"

#include "descriptor/descriptor.h"
#include "failure/failure.h"

#include <algorithm>
#include <cerrno>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace trasomap {

using failure::failFile;
using failure::kSource;

// Pieces are never smaller than this unless tuned so: a file whose size is small, or wrongly
// reported, is read in one piece of its size without a buffer of a MB for a few bytes.
static constexpr std::size_t kLeastPiece = std::size_t{64} << 10;

// The size of the input `fd` when it is a regular file. It sizes the pieces, where a KMZ
// archive's segments end, so that a failure to look is the run's failure: a guess would change
// the archive's bytes. The size is no more than that: the file may grow or shrink, or report
// none (/proc).
static std::optional<std::uint64_t> regularSize(const std::string& name, int fd) {
  struct stat info {};

  if (::fstat(fd, &info) != 0)
    failFile(name, errno, kSource);
  if (!S_ISREG(info.st_mode))
    return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

static std::size_t pieceSize(std::optional<std::uint64_t> size, std::size_t piece) {
  if (!size || *size == 0 || *size >= piece)
    return piece;
  return std::min(piece, std::max(static_cast<std::size_t>(*size) + 1, kLeastPiece));
}

Reading::Reading(const std::string& name, int fd, const Tuning& tuning,
                 tabulka::RowConversion& rows)
    : name_(name), fd_(fd), size_(regularSize(name, fd)),
      pieces_(pieceSize(size_, tuning.piece), tuning.splitter, tabulka::kCellsRead), rows_(rows) {}

bool Reading::next(Piece& piece) {
  const bool more = pieces_.next(piece.rows, [this](const std::span<char> room) {
    const ssize_t got =
        descriptor::retryOnSignal([&] { return ::read(fd_, room.data(), room.size()); });
    if (got < 0)
      failFile(name_, errno, kSource);
    return static_cast<std::size_t>(got);
  });
  if (!more)
    return false;
  piece.headerFailed = nullptr;
  piece.first = piece.rows.size();
  piece.before = before_;
  if (!headerFailed_) {
    try {
      piece.first = rows_.takeHeader(piece.rows);
    } catch (...) {
      // Reported in this piece's turn; the reading goes on, as a failure to read beats it.
      piece.headerFailed = std::current_exception();
      headerFailed_ = true;
    }
  }
  before_ += static_cast<std::int64_t>(piece.rows.size() - piece.first);
  return true;
}

} // namespace trasomap
