// The floor of the benchmark: the work no converter of this design can skip, and nothing
// else. It reads the input file whole into memory, builds an output of the given size in
// memory, writes it whole to the output file and closes it. A conversion's time and memory
// are compared with this program's on the same input and the same output size.
// With --huge-pages its buffers get the converter's huge-page advice: on machines where a page
// fault is dear, that floor lies far below the plain one, and only it shows how much of a
// conversion is the converter's own work.
// Usage: bench_floor [--huge-pages] INPUT OUTPUT OUTPUT_BYTES

#include "memory/memory.h"
#include "tool_io.h"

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

Content readFile(const char* path, bool hugePages) {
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
  if (hugePages)
    memory::adviseHugePages(content.bytes.get(), capacity);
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

} // namespace

int main(int argc, char** argv) {
  const bool hugePages = argc > 1 && std::string_view(argv[1]) == "--huge-pages";
  char** const args = argv + (hugePages ? 1 : 0);
  const int count = argc - (hugePages ? 1 : 0);
  const std::optional<std::size_t> outputSize =
      count == 4 ? bench::parseNumber<std::size_t>(args[3]) : std::nullopt;
  if (!outputSize) {
    std::fputs("usage: bench_floor [--huge-pages] INPUT OUTPUT OUTPUT_BYTES\n", stderr);
    return 2;
  }
  // The input is released before the output is built: holding both at once is avoidable.
  if (const int error = readFile(args[1], hugePages).error; error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", args[1], std::strerror(error));
    return 1;
  }
  // Every byte set, so that every page is really there, as in a built document.
  const auto output = std::make_unique_for_overwrite<char[]>(*outputSize);
  if (hugePages)
    memory::adviseHugePages(output.get(), *outputSize);
  std::memset(output.get(), 'x', *outputSize);
  if (const int error = bench::writeFile(args[2], {output.get(), *outputSize}); error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", args[2], std::strerror(error));
    return 1;
  }
  return 0;
}
