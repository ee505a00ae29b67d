// SPDX-License-Identifier: MIT
// The shared calls of files.h.

#include "output/files.h"

#include "failure/failure.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace output {

using descriptor::Descriptor;
using descriptor::retryOnSignal;
using failure::failFile;

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool holds(int directory, const std::string& base, const struct stat& expected) {
  struct stat entry {};

  // A symbolic link at the name is compared as itself, so one leading to the expected file does
  // not count; a missing entry or failed lookup also gives false.
  return ::fstatat(directory, base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameObject(entry, expected);
}

Descriptor reopen(int object, const std::string& name, int flags) {
  const std::string path = procPath(object);
  Descriptor opened(
      retryOnSignal([&] { return ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC); }));
  if (opened.valid())
    return opened;
  // ENOENT is what an unmounted /proc gives; any other error ends the run without trying the name.
  if (errno != ENOENT)
    failFile(name, errno, kSource);
  opened =
      Descriptor(retryOnSignal([&] { return ::open(name.c_str(), flags | O_NOCTTY | O_CLOEXEC); }));
  if (!opened.valid())
    failFile(name, errno, kSource);

  struct stat was {};

  struct stat is {};

  // Both sides are read through open descriptors, so renaming after the open cannot change the
  // answer; a failed fstat is reported as EAGAIN too.
  if (::fstat(object, &was) != 0 || ::fstat(opened.get(), &is) != 0 || !sameObject(was, is))
    failFile(name, EAGAIN, kSource);
  return opened;
}

} // namespace output
