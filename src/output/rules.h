// SPDX-License-Identifier: MIT
// The rules checked before the work, so that a refusal comes before the document is made rather
// than after it. Used by the opening of an Output.

#pragma once

#include "output/resolve.h"

#include <string>

namespace output {

// A device or FIFO is opened for writing only at the commit; whether it may be is known now.
// A socket is never opened by name. Without /proc the name stands for the object. Throws
// FileException.
void checkWritable(const std::string& name, const DirectoryEntry& entry);

// A descriptor that was given only for reading could never take the document. Throws
// FileException.
void checkWritable(const std::string& name, const GivenDescriptor& given);

// Whether the existing regular file of `entry` may be replaced: the user may write it (the
// rename needs only the directory's permission, but a file that we may not write stays
// protected, as it would be from writing it in place), and the kernel's rule for renaming over
// an entry of a sticky directory allows it. Throws FileException.
void checkReplaceable(const std::string& name, const DirectoryEntry& entry);

} // namespace output
