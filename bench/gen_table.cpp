// Writes a generated link table for the benchmark.
// Usage: gen_table 1407|1399 LINKS OUTPUT [FIRST]
// The table holds links FIRST (default 0) to FIRST + LINKS - 1; the same link number gives
// the same row in every table.

#include "table_text.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

std::optional<std::uint64_t> parseCount(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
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

} // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: gen_table 1407|1399 LINKS OUTPUT [FIRST]\n", stderr);
    return 2;
  }
  const std::string_view layoutText = argv[1];
  const std::optional<std::uint64_t> links = parseCount(argv[2]);
  const std::optional<std::uint64_t> first =
      argc == 5 ? parseCount(argv[4]) : std::optional<std::uint64_t>(0);
  if ((layoutText != "1407" && layoutText != "1399") || !links || !first) {
    std::fputs("gen_table: the layout is 1407 or 1399, LINKS and FIRST are counts\n", stderr);
    return 2;
  }
  const bench::Layout layout = layoutText == "1407" ? bench::Layout::k1407 : bench::Layout::k1399;
  const std::string text = bench::tableText(layout, *first, *links);
  if (const int error = writeFile(argv[3], text); error != 0) {
    std::fprintf(stderr, "gen_table: %s: %s\n", argv[3], std::strerror(error));
    return 1;
  }
  return 0;
}
