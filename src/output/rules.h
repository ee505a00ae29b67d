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

// A descriptor that was given only for reading could never take the document; nor could a
// regular file behind one that the file system keeps append-only or immutable (chattr +a, +i)
// be cut back should the send fail: both are refused before anything is sent. Throws
// FileException.
void checkWritable(const std::string& name, const GivenDescriptor& given);

// Whether the existing regular file of `entry` may be replaced: the user may write it (the
// rename needs only the directory's permission, but a file that we may not write stays
// protected, as it would be from writing it in place), it is neither append-only nor immutable
// (no rename may take its name), and the kernel's rule for renaming over an entry of a sticky
// directory allows it. Throws FileException.
void checkReplaceable(const std::string& name, const DirectoryEntry& entry);

// Whether the output's directory lets the document take the output's name with nothing of the
// program's left there: an immutable directory takes no file, and in an append-only one no name
// can be removed or renamed, so that an existing output cannot be replaced; both are refused
// before any file is made. True where the directory is append-only and the output new: the
// document must then be made without a name (O_TMPFILE) and linked at its own, or be refused by
// refuseNamedTemporary(). The attributes of a file system that keeps none count as none. Throws
// FileException.
bool checkDirectory(const std::string& name, const DirectoryEntry& entry);

// Refuses a new output in an append-only directory where the document could have only a
// temporary name, which nobody could remove. Throws FileException.
[[noreturn]] void refuseNamedTemporary(const std::string& name);

} // namespace output
