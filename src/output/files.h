// SPDX-License-Identifier: MIT
// What every part of the output module uses: the reports' source, an object's identity, the
// magic links of /proc and the way back to an object through them. Used by the files of
// src/output alone.

#pragma once

#include "descriptor/descriptor.h"
#include "failure/failure.h"

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace output {

// The failure report names the program, not this module.
using failure::kSource;

// Whether two descriptions are of the same object: the same file on the same device.
inline bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The magic link in /proc of this process's descriptor `fd`.
std::string procPath(int fd);

// Whether the entry `base` of `directory` is the object `expected` describes.
bool holds(int directory, const std::string& base, const struct stat& expected);

// Opens the object held as `object` (O_PATH) again with `flags`, through /proc; where /proc is
// not mounted, by its name, which must still lead to that object. Throws FileException.
descriptor::Descriptor reopen(int object, const std::string& name, int flags);

} // namespace output
