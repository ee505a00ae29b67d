// SPDX-License-Identifier: MIT
// The opening and writing of output.h: the output looked at and checked, then the document's
// file made (unnamed where the system allows, else at a temporary name that a stop signal
// removes), or the spool of a device, FIFO or given descriptor. The commit is in commit.cpp.

#include "output/output.h"

#include "descriptor/descriptor.h"
#include "failure/failure.h"
#include "output/files.h"
#include "output/resolve.h"
#include "output/rules.h"
#include "output/seam.h"
#include "output/state.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <variant>

namespace output {

namespace {

using descriptor::Descriptor;
using descriptor::retryOnSignal;
using failure::failFile;

// Writes every byte of `bytes` to `fd`. Throws FileException.
void writeAll(const std::string& name, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retryOnSignal([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written < 0)
      failFile(name, errno, kSource);
    if (written == 0)
      failFile(name, ENOSPC, kSource);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Writes every byte of `bytes` to `fd` at `offset`. Throws FileException.
void writeAllAt(const std::string& name, int fd, std::uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retryOnSignal(
        [&] { return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)); });
    if (written < 0)
      failFile(name, errno, kSource);
    if (written == 0)
      failFile(name, ENOSPC, kSource);
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
}

} // namespace

void Output::State::open() {
  Place place = resolve(name);
  if (const GivenDescriptor* given = std::get_if<GivenDescriptor>(&place)) {
    checkWritable(name, *given);
    // Made now rather than at the first write: a lack of it is reported before the work, as a
    // replacement's temporary file is.
    spool = makeSpool(name);
    mode = *given;
    return;
  }
  DirectoryEntry& entry = std::get<DirectoryEntry>(place);
  if (entry.object.valid() && S_ISDIR(entry.info.st_mode))
    failFile(name, EISDIR, kSource);
  if (entry.object.valid() && !S_ISREG(entry.info.st_mode)) {
    checkWritable(name, entry);
    spool = makeSpool(name);
    mode = Direct{std::move(entry.object)};
    return;
  }
  openReplacement(std::move(entry));
}

void Output::State::openReplacement(DirectoryEntry entry) {
  const bool appendOnly = checkDirectory(name, entry);
  if (entry.object.valid())
    checkReplaceable(name, entry);
  Replacement& replacement = mode.emplace<Replacement>();
  replacement.directory = std::move(entry.directory);
  replacement.base = std::move(entry.base);
  replacement.replaced = std::move(entry.object);
  replacement.old = entry.info;
  // A new file is made as any new file is (0666 less the umask, or the directory's
  // default ACL); a replacement stays private until it gets the old file's metadata.
  const mode_t created = replacement.replaced.valid() ? 0600 : 0666;
  const int unnamedError = seam.namedTemporary ? 0 : createUnnamed(replacement, created);
  if (!replacement.unnamed && appendOnly)
    refuseNamedTemporary(name);
  if (!replacement.unnamed)
    createNamed(replacement, created, unnamedError);
  step(OutputStep::Opened);
}

// A file without a name, which nothing can leave behind; it keeps a magic link in /proc open as
// `pin`, by which it is named at the commit. Where the file system or /proc does not allow it,
// nothing is made: the file system's error then, or 0 when /proc is missing. Any other failure
// of the pin (too many open files) is the run's: a named file would meet it too.
int Output::State::createUnnamed(Replacement& replacement, mode_t permissions) {
  Descriptor file(retryOnSignal([&] {
    return ::openat(replacement.directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                    permissions);
  }));
  if (!file.valid())
    return errno;
  Descriptor pin(
      retryOnSignal([&] { return ::open(procPath(file.get()).c_str(), O_PATH | O_CLOEXEC); }));
  if (!pin.valid() && errno == ENOENT)
    return 0;
  if (!pin.valid())
    failFile(name, errno, kSource);
  if (::fstat(file.get(), &replacement.document) != 0)
    failFile(name, errno, kSource);
  replacement.file = std::move(file);
  replacement.pin = std::move(pin);
  replacement.unnamed = true;
  return 0;
}

// A named temporary file, removed by a stop signal at any point from here on. The name is
// registered for removal as soon as it is made, before anything else can fail, with the stop
// signals held meanwhile so that none comes between the two.
void Output::State::createNamed(Replacement& replacement, mode_t permissions, int unnamedError) {
  const int directory = replacement.directory.get();
  replacement.handlers.install();
  HeldSignals held;
  held.hold();
  std::string temporary = takeFreeName([&](const std::string& candidate) {
    replacement.file = Descriptor(retryOnSignal([&] {
      return ::openat(directory, candidate.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
    }));
    return replacement.file.valid();
  });
  // A file system that makes no files (/proc) says ENOENT to a new name in a directory that is
  // there; what it said to the unnamed file tells why.
  if (temporary.empty() && errno == ENOENT && unnamedError != 0)
    failFile(name, unnamedError, kSource);
  if (temporary.empty())
    failFile(name, errno, kSource);
  if (::fstat(replacement.file.get(), &replacement.document) != 0) {
    const int error = errno;
    // Made by this process a moment ago with O_EXCL, and it cannot be looked at: removed
    // unchecked, since leaving it is the one outcome that is certainly wrong.
    ::unlinkat(directory, temporary.c_str(), 0);
    failFile(name, error, kSource);
  }
  replacement.temporary.set(directory, std::move(temporary), replacement.document);
}

Output::Output(const std::string& name, std::size_t sendStep)
    : Output(name, OutputSeam{}, sendStep) {}

Output::Output(const std::string& name, OutputSeam seam, std::size_t sendStep)
    : state_(std::make_unique<State>()) {
  state_->name = name;
  state_->seam = std::move(seam);
  state_->sendStep = sendStep;
  state_->open();
}

Output::~Output() = default;

void Output::write(std::string_view bytes) {
  State& state = *state_;
  if (Replacement* replacement = std::get_if<Replacement>(&state.mode)) {
    writeAll(state.name, replacement->file.get(), bytes);
    state.written += bytes.size();
    return;
  }
  writeAll(state.name, state.spool.file.get(), bytes);
  state.spool.size += static_cast<off_t>(bytes.size());
  state.written += bytes.size();
}

void Output::overwrite(std::uint64_t offset, std::string_view bytes) {
  State& state = *state_;
  // Past what was written the file would grow, and a gap read back as zeros.
  if (offset > state.written || bytes.size() > state.written - offset)
    throw failure::AssertError("Assertion failure: overwrite past the document", kSource);
  // Both files are the document from their first byte, so the document's offset is theirs.
  const Replacement* replacement = std::get_if<Replacement>(&state.mode);
  const int fd = replacement ? replacement->file.get() : state.spool.file.get();
  writeAllAt(state.name, fd, offset, bytes);
}

} // namespace output
