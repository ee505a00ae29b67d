// SPDX-License-Identifier: MIT
// The output's name resolved once, to its directory's descriptor and the object there. Used
// by the opening of an Output and by the rules checked there.

#pragma once

#include "descriptor/descriptor.h"

#include <string>
#include <sys/stat.h>
#include <variant>

namespace output {

// A descriptor the program was given (/dev/stdout, /dev/fd/N, /proc/self/fd/N, ...).
struct GivenDescriptor {
  int fd = -1;
};

// An entry of a directory: the object found there (O_PATH, never a symbolic link), or none.
struct DirectoryEntry {
  descriptor::Descriptor directory; // O_PATH
  std::string base;
  descriptor::Descriptor object; // O_PATH; not open when the entry is missing

  struct stat info {}; // of `object`
};

using Place = std::variant<GivenDescriptor, DirectoryEntry>;

// Resolves `name` once: directories by the kernel, the links of the last component one hop at a
// time by descriptor (at most 40, as the kernel follows), with the kernel's protections for
// sticky shared directories applied whatever the sysctls say. Throws FileException.
Place resolve(const std::string& name);

} // namespace output
