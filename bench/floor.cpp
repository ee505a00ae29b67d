// SPDX-License-Identifier: MIT
// The floor of the benchmark: the work no converter of this design can skip, and nothing
// else. It reads the input file whole into memory, builds an output of the given size in
// memory, writes it whole to the output file and closes it. A conversion's time and memory
// are compared with this program's on the same input and the same output size.
// With --huge-pages its buffers get huge-page advice: on machines where a page
// fault is dear, that floor lies far below the plain one, and only it shows how much of a
// conversion is the converter's own work.
// With --streaming it does the least a streaming converter must: reads the input in 1 MiB
// pieces through one reused buffer, touching every byte, and writes the output from one reused
// 1 MiB buffer, so that its memory stays at a few MB whatever the sizes.
// Usage: bench_floor [--huge-pages | --streaming] INPUT OUTPUT OUTPUT_BYTES

#include "tool_io.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Asks the kernel to back the 2 MiB pages inside [data, data + bytes) with huge pages when
// they are first touched, as the converter once did with its large buffers: fresh memory
// costs one page fault per 4 KiB page otherwise, and on virtual machines a fault costs
// microseconds. Buffers below 16 MiB are left alone.
void adviseHugePages(const void* data, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
  if (bytes < 8 * kHugePage)
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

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
    adviseHugePages(content.bytes.get(), capacity);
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

constexpr std::size_t kPiece = std::size_t{1} << 20;

// Reads `path` in pieces into one buffer; returns the error number or 0. The sum of the bytes
// goes to `sum`, so that no byte is left unread.
int readInPieces(const char* path, char* buffer, unsigned& sum) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, kPiece);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (got == 0)
      break;
    for (ssize_t i = 0; i < got; ++i)
      sum += static_cast<unsigned char>(buffer[i]);
  }
  ::close(fd);
  return 0;
}

// Writes `size` bytes to a new or truncated file `path`, the buffer's bytes again and again.
int writeInPieces(const char* path, char* buffer, std::size_t size) {
  const int fd = bench::createFile(path);
  if (fd < 0)
    return errno;
  for (; size > 0; size -= std::min(size, kPiece)) {
    if (const int error = bench::writeAll(fd, {buffer, std::min(size, kPiece)}); error != 0) {
      ::close(fd);
      return error;
    }
  }
  return ::close(fd) == 0 ? 0 : errno;
}

int streaming(const char* input, const char* output, std::size_t outputSize) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  unsigned sum = 0;
  if (const int error = readInPieces(input, buffer.get(), sum); error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", input, std::strerror(error));
    return 1;
  }
  std::memset(buffer.get(), 'x', kPiece);
  // The sum decides a byte of the output, so the reading cannot be left out.
  buffer[0] = static_cast<char>(sum);
  if (const int error = writeInPieces(output, buffer.get(), outputSize); error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", output, std::strerror(error));
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool hugePages = mode == "--huge-pages";
  const bool stream = mode == "--streaming";
  char** const args = argv + (hugePages || stream ? 1 : 0);
  const int count = argc - (hugePages || stream ? 1 : 0);
  const std::optional<std::size_t> outputSize =
      count == 4 ? bench::parseNumber<std::size_t>(args[3]) : std::nullopt;
  if (!outputSize) {
    std::fputs("usage: bench_floor [--huge-pages | --streaming] INPUT OUTPUT OUTPUT_BYTES\n",
               stderr);
    return 2;
  }
  if (stream)
    return streaming(args[1], args[2], *outputSize);
  // The input is released before the output is built: holding both at once is avoidable.
  if (const int error = readFile(args[1], hugePages).error; error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", args[1], std::strerror(error));
    return 1;
  }
  // Every byte set, so that every page is really there, as in a built document.
  const auto output = std::make_unique_for_overwrite<char[]>(*outputSize);
  if (hugePages)
    adviseHugePages(output.get(), *outputSize);
  std::memset(output.get(), 'x', *outputSize);
  if (const int error = bench::writeFile(args[2], {output.get(), *outputSize}); error != 0) {
    std::fprintf(stderr, "bench_floor: %s: %s\n", args[2], std::strerror(error));
    return 1;
  }
  return 0;
}
