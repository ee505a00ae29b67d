// SPDX-License-Identifier: MIT
// The metadata that a replaced file passes on, of metadata.h.

#include "output/metadata.h"

#include "descriptor/descriptor.h"
#include "failure/failure.h"
#include "output/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace output {

namespace {

using descriptor::Descriptor;
using failure::failFile;

// The extended attribute that holds a file's POSIX ACL; losing it could widen access.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// Where extended attributes are read: the path of a magic link in /proc, which needs no read
// permission for the ACL, or else a descriptor.
struct AttributeSource {
  std::string path;
  int fd = -1;

  ssize_t list(char* names, std::size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, names, size) : ::listxattr(path.c_str(), names, size);
  }

  ssize_t get(const char* attribute, char* value, std::size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, attribute, value, size)
                   : ::getxattr(path.c_str(), attribute, value, size);
  }
};

// The names of every extended attribute of `from`, each ended by a zero; none where the file
// system has none. Throws FileException.
std::vector<char> attributeNames(const std::string& name, const AttributeSource& from) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = from.list(nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS))
      return {};
    if (size < 0)
      failFile(name, errno, kSource);
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = from.list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return names;
    }
    if (errno != ERANGE)
      failFile(name, errno, kSource);
  }
}

// Every extended attribute of `from`, the ACL among them, onto `to`. An ACL that cannot be
// copied fails the run; another attribute that the user may not read or set, or that the file
// system does not take, is left out: none of them grants access.
void copyAttributes(const std::string& name, const AttributeSource& from, int to) {
  const std::vector<char> names = attributeNames(name, from);
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const std::string attribute(names.data() + at);
    at += attribute.size() + 1;
    ssize_t size = -1;
    do {
      size = from.get(attribute.c_str(), nullptr, 0);
      if (size >= 0) {
        value.resize(static_cast<std::size_t>(size));
        size = from.get(attribute.c_str(), value.data(), value.size());
      }
    } while (size < 0 && errno == ERANGE);
    if (size >= 0 &&
        ::fsetxattr(to, attribute.c_str(), value.data(), static_cast<std::size_t>(size), 0) == 0)
      continue;
    if (errno == ENODATA)
      continue; // removed meanwhile
    const bool refused = errno == EPERM || errno == EACCES || errno == ENOTSUP;
    if (attribute == kAccessAcl || !refused)
      failFile(name, errno, kSource);
  }
}

// The old file's mode bits onto `file`, less the set-user-ID bit where the owner could not be
// kept and the group's rights where the group could not; `now` is `file` after the owner was
// given. Throws FileException.
void keepMode(const std::string& name, const struct stat& old, int file, const struct stat& now,
              bool oldAcl) {
  mode_t bits = old.st_mode & 07777;
  if (now.st_uid != old.st_uid)
    bits &= static_cast<mode_t>(~S_ISUID);
  if (now.st_gid != old.st_gid) {
    // The user's own group must not inherit the old group's rights, nor an ACL's group entry.
    if (oldAcl)
      failFile(name, EPERM, kSource);
    bits &= static_cast<mode_t>(~(S_IRWXG | S_ISGID));
  }
  if (::fchmod(file, bits) == 0)
    return;
  // A file system without permission bits of its own (FAT through FUSE says ENOSYS, the vfat
  // driver EPERM) shows the same mode for every file: enough where it grants no more than `bits`.
  const bool modeless = errno == ENOSYS || errno == ENOTSUP || errno == EPERM;
  if (!modeless || (now.st_mode & 07777 & ~bits) != 0)
    failFile(name, errno, kSource);
}

} // namespace

void keepMetadata(const std::string& name, int replaced, const struct stat& old, int file) {
  // Attributes first: the temporary file is still ours and writable.
  AttributeSource source{procPath(replaced)};
  Descriptor readable;
  if (::access(source.path.c_str(), F_OK) != 0) {
    readable = reopen(replaced, name, O_RDONLY | O_NONBLOCK);
    source = {std::string(), readable.get()};
  }
  copyAttributes(name, source, file);
  // The new file carries exactly the old file's ACL: one inherited from the directory's
  // default ACL goes when the old file had none, before the mode sets the bits it would mask.
  const bool oldAcl = source.get(kAccessAcl, nullptr, 0) >= 0;
  if (!oldAcl && ::fremovexattr(file, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != ENOSYS)
    failFile(name, errno, kSource);
  // The owner and group as far as this user may set them: else the group alone, which a member
  // of it may give; where that is refused too the file stays this user's, which is no failure.
  const bool ownerKept = ::fchown(file, old.st_uid, old.st_gid) == 0 ||
                         ::fchown(file, static_cast<uid_t>(-1), old.st_gid) == 0;
  static_cast<void>(ownerKept);

  struct stat now {};

  if (::fstat(file, &now) != 0)
    failFile(name, errno, kSource);
  keepMode(name, old, file, now, oldAcl);
}

} // namespace output
