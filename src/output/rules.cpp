// SPDX-License-Identifier: MIT
// The rules of rules.h.

#include "output/rules.h"

#include "failure/failure.h"
#include "output/files.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace output {

namespace {

using failure::failFile;

// The attributes that the file system keeps for an object (chattr), where it keeps them.
struct Attributes {
  bool regular = false;
  bool appendOnly = false;
  bool immutable = false;
};

// The attributes of the object open as `fd`, any descriptor (O_PATH too, where an ioctl could not
// ask): statx gives the flags that FS_IOC_GETFLAGS would, and says which of them the file system
// keeps at all; one that it does not keep counts as unset. Throws FileException.
Attributes attributesOf(const std::string& name, int fd) {
  struct statx info {};

  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &info) != 0)
    failFile(name, errno, kSource);
  const auto has = [&info](std::uint64_t attribute) {
    return (info.stx_attributes_mask & attribute) != 0 && (info.stx_attributes & attribute) != 0;
  };
  return {S_ISREG(info.stx_mode), has(STATX_ATTR_APPEND), has(STATX_ATTR_IMMUTABLE)};
}

// Whether the process may act as the owner of every file (CAP_FOWNER in its effective set).
// Throws FileException.
bool actsAsEveryOwner(const std::string& name) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0)
    failFile(name, errno, kSource);
  return (data[0].effective & (1U << CAP_FOWNER)) != 0;
}

// The kernel's rule for renaming over an entry of a sticky directory: only the entry's owner,
// the directory's owner or a process that acts as every owner may. Throws FileException.
void checkStickyRule(const std::string& name, int directory, const struct stat& entry) {
  struct stat place {};

  if (::fstat(directory, &place) != 0)
    failFile(name, errno, kSource);
  const uid_t user = ::geteuid();
  if ((place.st_mode & S_ISVTX) == 0 || entry.st_uid == user || place.st_uid == user)
    return;
  if (!actsAsEveryOwner(name))
    failFile(name, EPERM, kSource);
}

} // namespace

void checkWritable(const std::string& name, const DirectoryEntry& entry) {
  if (S_ISSOCK(entry.info.st_mode))
    failFile(name, ENXIO, kSource);
  if (::faccessat(AT_FDCWD, procPath(entry.object.get()).c_str(), W_OK, AT_EACCESS) == 0)
    return;
  if (errno != ENOENT)
    failFile(name, errno, kSource);
  if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0)
    failFile(name, errno, kSource);
}

void checkWritable(const std::string& name, const GivenDescriptor& given) {
  const int flags = ::fcntl(given.fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
    failFile(name, EBADF, kSource);
  const Attributes attributes = attributesOf(name, given.fd);
  if (!attributes.regular)
    return;
  if (attributes.immutable)
    failFile(name, EPERM, "an immutable file", kSource);
  if (attributes.appendOnly)
    failFile(name, EPERM, "an append-only file: a send that failed could not be cut back", kSource);
}

void checkReplaceable(const std::string& name, const DirectoryEntry& entry) {
  const Attributes attributes = attributesOf(name, entry.object.get());
  if (attributes.immutable)
    failFile(name, EPERM, "an immutable file cannot be replaced", kSource);
  if (attributes.appendOnly)
    failFile(name, EPERM, "an append-only file cannot be replaced", kSource);
  if (::faccessat(entry.directory.get(), entry.base.c_str(), W_OK,
                  AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    failFile(name, errno, kSource);
  checkStickyRule(name, entry.directory.get(), entry.info);
}

bool checkDirectory(const std::string& name, const DirectoryEntry& entry) {
  const Attributes attributes = attributesOf(name, entry.directory.get());
  if (attributes.immutable)
    failFile(name, EPERM, "an immutable directory", kSource);
  if (attributes.appendOnly && entry.object.valid())
    failFile(name, EPERM, "an append-only directory: the output could not be replaced", kSource);
  return attributes.appendOnly;
}

void refuseNamedTemporary(const std::string& name) {
  failFile(name, EPERM, "an append-only directory: a temporary file could not be removed", kSource);
}

} // namespace output
