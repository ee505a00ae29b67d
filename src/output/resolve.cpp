// SPDX-License-Identifier: MIT
// The resolution of resolve.h: symbolic links followed one hop at a time, with the kernel's
// protections for sticky shared directories always applied.

#include "output/resolve.h"

#include "failure/failure.h"
#include "output/files.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <linux/magic.h>
#include <optional>
#include <string_view>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace output {

namespace {

using descriptor::Descriptor;
using descriptor::retryOnSignal;
using failure::failFile;

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The text of the symbolic link open as `link` (O_PATH|O_NOFOLLOW), however long.
std::optional<std::string> readLink(int link) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
    if (length < 0)
      return std::nullopt;
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

bool onProc(int directory) {
  struct statfs system {};

  return ::fstatfs(directory, &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
}

// Whether `directory` is this process's own list of descriptors, /proc/self/fd (or its
// thread's). Only a directory of /proc can be one, and there a look that fails is the run's
// failure: taken for another directory, the list would lead to a given descriptor's file by
// its name, and that file would be replaced rather than written at its offset. Throws
// FileException.
bool isOwnDescriptorList(const std::string& name, int directory) {
  struct statfs system {};

  if (::fstatfs(directory, &system) != 0)
    failFile(name, errno, kSource);
  if (system.f_type != PROC_SUPER_MAGIC)
    return false;

  struct stat info {};

  if (::fstat(directory, &info) != 0)
    failFile(name, errno, kSource);
  for (const char* list : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat own {};

    if (::stat(list, &own) != 0)
      failFile(name, errno, kSource);
    if (sameObject(info, own))
      return true;
  }
  return false;
}

// A sticky directory that others may write, such as /tmp: there the kernel's protected_regular,
// protected_fifos and protected_symlinks rules hold, here always, whatever the sysctls say, so
// that a root run is not handed another user's planted object.
bool plantedByAnother(int directory, const struct stat& object) {
  struct stat place {};

  if (::fstat(directory, &place) != 0)
    return true;
  const bool shared = (place.st_mode & S_ISVTX) != 0 && (place.st_mode & (S_IWOTH | S_IWGRP)) != 0;
  return shared && object.st_uid != ::geteuid() && object.st_uid != place.st_uid;
}

// Whether number `fd` was given to the program. Every descriptor the program opens itself has
// FD_CLOEXEC (each open in this program passes O_CLOEXEC), and exec clears the flag on every
// descriptor it passes on, so a descriptor without it came from the parent. A number that is not
// one of those is treated as closed, whatever it holds.
bool given(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// The descriptor an entry of /proc/self/fd names, as the kernel reads its name: decimal digits
// only, without a sign or a leading zero ("01" names nothing), within an int.
std::optional<int> descriptorNumber(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0'))
    return std::nullopt;
  int fd = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || fd > (std::numeric_limits<int>::max() - (c - '0')) / 10)
      return std::nullopt;
    fd = fd * 10 + (c - '0');
  }
  return fd;
}

GivenDescriptor givenDescriptor(const std::string& name, const std::string& number) {
  const std::optional<int> fd = descriptorNumber(number);
  if (!fd || !given(*fd))
    failFile(name, ENOENT, kSource); // as the kernel says for a closed one
  return {*fd};
}

// Takes the directories of `path` from `entry.directory` on, by the kernel, and leaves the last
// component in `entry.base`; "", "." and ".." name no file. Throws FileException.
void enterDirectory(const std::string& name, DirectoryEntry& entry, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  entry.base = path;
  if (slash != std::string::npos) {
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    Descriptor next(retryOnSignal([&] {
      return ::openat(entry.directory.get(), directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }));
    if (!next.valid())
      failFile(name, errno, kSource);
    entry.directory = std::move(next);
    entry.base.erase(0, slash + 1);
  }
  if (entry.base.empty() || entry.base == "." || entry.base == "..")
    failFile(name, EISDIR, kSource);
}

// The object at `entry.base`, never a link followed (O_PATH), with its description in
// `entry.info`; not open where the entry is missing. `expected` is the object that a link of
// /proc led to: the entry must be that object, or a link. Throws FileException: EAGAIN where a
// link of /proc led elsewhere or nowhere, a planted object refused as the kernel refuses it.
Descriptor openEntry(const std::string& name, DirectoryEntry& entry,
                     const std::optional<struct stat>& expected) {
  const int directory = entry.directory.get();
  Descriptor object(retryOnSignal(
      [&] { return ::openat(directory, entry.base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!object.valid() && errno == ENOENT && expected)
    failFile(name, EAGAIN, kSource);
  if (!object.valid() && errno == ENOENT)
    return object; // where a new file goes
  if (!object.valid())
    failFile(name, errno, kSource);
  if (::fstat(object.get(), &entry.info) != 0)
    failFile(name, errno, kSource);
  if (expected && !S_ISLNK(entry.info.st_mode) && !sameObject(entry.info, *expected))
    failFile(name, EAGAIN, kSource);
  const bool link = S_ISLNK(entry.info.st_mode);
  const bool protectedType = S_ISREG(entry.info.st_mode) || S_ISFIFO(entry.info.st_mode);
  if ((link || protectedType) && plantedByAnother(directory, entry.info))
    failFile(name, link ? EACCES : EPERM, kSource);
  return object;
}

// A link of /proc (another process's descriptor, /proc/self/exe) leads to the object itself,
// which its text may not name: the kernel follows it. True where that object is the output
// (neither a file nor a directory), then held in `entry.object`; else the link's text must lead
// to it, which `expected` then describes. Throws FileException.
bool followProcLink(const std::string& name, DirectoryEntry& entry,
                    std::optional<struct stat>& expected) {
  Descriptor target(retryOnSignal(
      [&] { return ::openat(entry.directory.get(), entry.base.c_str(), O_PATH | O_CLOEXEC); }));
  if (!target.valid() || ::fstat(target.get(), &entry.info) != 0)
    failFile(name, errno, kSource);
  if (!S_ISREG(entry.info.st_mode) && !S_ISDIR(entry.info.st_mode)) {
    entry.object = std::move(target);
    return true;
  }
  // A deleted file has no name to be replaced at, as linking it again would say.
  if (S_ISREG(entry.info.st_mode) && entry.info.st_nlink == 0)
    failFile(name, ENOENT, kSource);
  expected = entry.info;
  return false;
}

} // namespace

Place resolve(const std::string& name) {
  if (name.empty())
    failFile(name, ENOENT, kSource);
  DirectoryEntry entry;
  entry.directory =
      Descriptor(retryOnSignal([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!entry.directory.valid())
    failFile(name, errno, kSource);
  std::string path = name;
  // The object a link of /proc led to: its text must lead there too.
  std::optional<struct stat> expected;
  for (int links = 0;;) {
    enterDirectory(name, entry, path);
    // An entry of /proc/self/fd stands for the open descriptor itself, not for its path.
    if (isOwnDescriptorList(name, entry.directory.get()))
      return givenDescriptor(name, entry.base);
    Descriptor object = openEntry(name, entry, expected);
    if (!object.valid())
      return entry;
    if (!S_ISLNK(entry.info.st_mode)) {
      entry.object = std::move(object);
      return entry;
    }
    if (++links > kMaxLinks)
      failFile(name, ELOOP, kSource);
    if (onProc(entry.directory.get()) && followProcLink(name, entry, expected))
      return entry;
    std::optional<std::string> target = readLink(object.get());
    if (!target)
      failFile(name, errno, kSource);
    path = std::move(*target);
  }
}

} // namespace output
