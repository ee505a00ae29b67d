// SPDX-License-Identifier: MIT
// What a replaced file passes on to the document that replaces it: extended attributes, ACL,
// owner, group and mode. Used by the commit.

#pragma once

#include <string>
#include <sys/stat.h>

namespace output {

// Gives the document's file `file`, still the process's own and writable, what the file open as
// `replaced` (O_PATH) has, which was `old` when looked at: its extended attributes and exactly
// its ACL, its owner and group as far as the user may keep them (a group that cannot be kept
// loses its access rather than passing it to the user's group), and its mode bits. Throws
// FileException.
void keepMetadata(const std::string& name, int replaced, const struct stat& old, int file);

} // namespace output
