// The floor of the benchmark: the work no converter of this design can skip, and nothing
// else. It reads the input file whole into memory, builds an output of the given size in
// memory, writes it whole to the output file and closes it. A conversion's time and memory
// are compared with this program's on the same input and the same output size.
// Usage: bench_floor INPUT OUTPUT OUTPUT_BYTES

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file's whole content, or the error number that stopped the reading.
struct Content {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  int error = 0;
};

Content readFile(const char* path) {
  Content content;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    content.error = errno;
    return content;
  }

  struct stat info {};

  if (::fstat(fd, &info) != 0) {
    content.error = errno;
    ::close(fd);
    return content;
  }
  const auto capacity = static_cast<std::size_t>(info.st_size);
  // Not zeroed first: the read is the only thing that touches these pages.
  content.bytes = std::make_unique_for_overwrite<char[]>(capacity);
  while (content.size < capacity) {
    const ssize_t got = ::read(fd, content.bytes.get() + content.size, capacity - content.size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      content.error = errno;
      break;
    }
    if (got == 0)
      break;
    content.size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return content;
}

// Writes all of `text` to a new or truncated file `path`; returns 0 or the error number.
int writeFile(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return errno;
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      ::close(fd);
      return error;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return ::close(fd) == 0 ? 0 : errno;
}

std::optional<std::size_t> parseSize(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace

int main(int argc, char** argv) {
  const std::optional<std::size_t> outputSize = argc == 4 ? parseSize(argv[3]) : std::nullopt;
  if (!outputSize) {
    std::fputs("usage: bench_floor INPUT OUTPUT OUTPUT_BYTES\n", stderr);
    return 2;
  }
  // The input is released before the output is built: holding both at once is avoidable.
  if (const int error = readFile(argv[1]).error; error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", argv[1], std::strerror(error));
    return 1;
  }
  // Every byte set, so that every page is really there, as in a built document.
  const std::string output(*outputSize, 'x');
  if (const int error = writeFile(argv[2], output); error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", argv[2], std::strerror(error));
    return 1;
  }
  return 0;
}
