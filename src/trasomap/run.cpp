#include "trasomap/run.h"

#include "failure/failure.h"
#include "memory/memory.h"
#include "trasomap/checked.h"
#include "trasomap/convert.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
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

} // namespace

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
  memory::adviseHugePages(text.data(), text.capacity());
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
  spoje = fromCsvToSpoje(readFile(inputName));
  const std::string document = kml::genKml(spoje);
  // Nothing reads the records once the document exists; their memory is better spent on it.
  spoje = {};
  writeFile(outputName, document);
}

} // namespace trasomap
