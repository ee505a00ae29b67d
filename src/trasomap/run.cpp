#include "trasomap/run.h"

#include "failure/failure.h"
#include "trasomap/checked.h"
#include "trasomap/convert.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <span>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace trasomap {

std::vector<kml::Spoj> spoje;

namespace {

[[noreturn]] void failFile(const std::string& name, int error) {
  throw failure::FileException(name + ": " + std::strerror(error), kSource);
}

// Closes on every path; `release` hands the descriptor over for a checked close.
class Descriptor {
public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}

  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  int get() const noexcept { return fd_; }

  int release() noexcept { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// Writes every byte of `text`; returns 0 or the error number.
int writeAll(int fd, std::string_view text) {
  // A single write() never takes more than about 2 GiB, so large documents take several.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      return errno;
    if (written == 0)
      return ENOSPC;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Returns 0 or the error number of a failed close.
int closeChecked(Descriptor& fd) {
  return ::close(fd.release()) == 0 ? 0 : errno;
}

// The path that symbolic links starting at `name` lead to, so that the file they point to is
// replaced and the links stay. A dangling last link gives the missing file it names.
std::string followLinks(std::string path) {
  // The kernel's own limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};

    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
      return path;
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0)
      return path;
    target.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (target.starts_with('/') || slash == std::string::npos)
      path = std::move(target);
    else
      path = path.substr(0, slash + 1) + target;
  }
  return path;
}

mode_t creationMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// Writes straight into something that is not a regular file: a device, a FIFO.
void writeDirectly(const std::string& name, std::string_view text) {
  Descriptor fd(::open(name.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0)
    failFile(name, errno);
  if (const int error = writeAll(fd.get(), text); error != 0)
    failFile(name, error);
  if (const int error = closeChecked(fd); error != 0)
    failFile(name, error);
}

// Writes `text` into a new file next to `target` and renames it over `target`; on any
// failure the new file is removed and `target` stays as it was.
void replaceFile(const std::string& name, const std::string& target, std::string_view text,
                 const struct stat* existing) {
  // The rename needs only the directory's permission; a file that we may not write stays
  // protected, as it would be from writing it in place.
  if (existing != nullptr && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    failFile(name, errno);
  const std::size_t slash = target.rfind('/');
  std::string temporary = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  temporary += ".trasomap-XXXXXX";
  Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0)
    failFile(name, errno);
  int error = 0;
  if (existing != nullptr) {
    // Ownership is kept where the system lets us; the permission bits always.
    [[maybe_unused]] const int ignored = ::fchown(fd.get(), existing->st_uid, existing->st_gid);
    if (::fchmod(fd.get(), existing->st_mode & 07777) != 0)
      error = errno;
  } else if (::fchmod(fd.get(), creationMode()) != 0) {
    error = errno;
  }
  if (error == 0)
    error = writeAll(fd.get(), text);
  if (error == 0)
    error = closeChecked(fd);
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0)
    error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    failFile(name, error);
  }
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

std::string readFile(const std::string& name) {
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    failFile(name, errno);

  struct stat info {};

  if (::fstat(fd.get(), &info) != 0)
    failFile(name, errno);
  // The size is a hint only: the file may grow or shrink, or report none (pipes, /proc).
  std::string text;
  text.reserve(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : 65536);
  text.resize(text.capacity());
  std::size_t used = 0;
  for (;;) {
    if (used == text.size())
      text.resize(text.size() * 2);
    const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      failFile(name, errno);
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

void writeFile(const std::string& name, std::string_view text) {
  if (name.empty())
    failFile(name, ENOENT);
  // Past a file-size limit a write should fail with EFBIG and be reported, not kill the
  // process and leave its temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);

  struct stat info {};

  if (::stat(name.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode))
      return writeDirectly(name, text);
    return replaceFile(name, followLinks(name), text, &info);
  }
  if (errno != ENOENT)
    failFile(name, errno);
  replaceFile(name, followLinks(name), text, nullptr);
}

void convert(const std::string& inputName, const std::string& outputName) {
  const std::vector<std::vector<kml::Spoj>> blocks = readSpoje(inputName);
  std::string document;
  for (const std::vector<kml::Spoj>& block : blocks)
    spoje.insert(spoje.end(), block.begin(), block.end());
  document = kml::genKml(spoje);
  spoje = {};
  writeFile(outputName, document);
}

} // namespace trasomap
