// SPDX-License-Identifier: MIT
// Small file and number helpers for the benchmark's tools (the generator, the floor, the KMZ
// benchmark).

#pragma once

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace bench {

// Writes all of `text` to the open `fd`; returns 0 or the error number.
inline int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return written < 0 ? errno : ENOSPC;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Opens `path` as a new or truncated file; returns the descriptor, or -1 with errno set.
inline int createFile(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// Writes all of `text` to a new or truncated file `path`; returns 0 or the error number.
inline int writeFile(const char* path, std::string_view text) {
  const int fd = createFile(path);
  if (fd < 0)
    return errno;
  if (const int error = writeAll(fd, text); error != 0) {
    ::close(fd);
    return error;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

// The whole of `text` as a number, or nothing.
template <class Number> std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

} // namespace bench
