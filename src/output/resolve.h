// SPDX-License-Identifier: MIT
// The output's name resolved once, to its directory's descriptor and the object there. Used
// by output.cpp.

#pragma once

#include "failure/failure.h"
#include "output/descriptor.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <variant>

namespace output {

using failure::kSource;

// Whether two descriptions are of the same object: the same file on the same device.
inline bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A descriptor the program was given (/dev/stdout, /dev/fd/N, /proc/self/fd/N, ...).
struct GivenDescriptor {
  int fd = -1;
};

// An entry of a directory: the object found there (O_PATH, never a symbolic link), or none.
struct DirectoryEntry {
  Descriptor directory; // O_PATH
  std::string base;
  Descriptor object; // O_PATH; not open when the entry is missing

  struct stat info {}; // of `object`
};

using Place = std::variant<GivenDescriptor, DirectoryEntry>;

// Resolves `name` once: directories by the kernel, the links of the last component one hop at a
// time by descriptor (at most 40, as the kernel follows), with the kernel's protections for
// sticky shared directories applied whatever the sysctls say. Throws FileException.
Place resolve(const std::string& name);

} // namespace output
