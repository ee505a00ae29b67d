// SPDX-License-Identifier: MIT
// The output file: the document stays out of sight until it is whole, then takes the output's
// name at once. Used by the run's writing stage; the output tests reach inside it through
// output/seam.h.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace output {

// The most that one system call sends of a spooled document: a regular file behind a descriptor
// is looked at for signals after each, so this bounds how long a signal waits there: about a
// millisecond, some tens while the disk lags behind.
inline constexpr std::size_t kSendStep = std::size_t{1} << 20;

// A test's way into an Output's work, defined in output/seam.h for the tests alone.
struct OutputSeam;

// The output document of one run. Nothing is visible at the output's name until commit():
// a regular file (or a missing one) is replaced atomically; for a terminal, pipe, socket,
// device, FIFO or an inherited descriptor (/dev/stdout, /dev/fd/N, ...) the document is
// gathered in a file without a name in $TMPDIR (or /tmp), or in memory where none can be made
// there, and sent whole by commit(): a device or FIFO is opened for writing only then (a FIFO
// waits there for its reader), an inherited descriptor is written at its own offset and with
// its own append mode. A regular file behind a descriptor gets the whole document or is cut
// back to the size it had, should the send fail or a signal end it; anything else keeps what
// it got then. Constructing an Output never waits.
//
// The name is resolved once by the kernel (symbolic links in sticky directories are followed
// only where the kernel would follow them), and everything after works relative to the
// descriptor of the output's directory. A replaced file keeps its owner and group as far as
// the user may keep them (a group that cannot be kept loses its access rather than passing it
// to the user's group), its mode bits, its ACL and its other extended attributes. Should the
// output be swapped for another object meanwhile, the run is refused (EAGAIN) and both are
// left as they were. While a named temporary file exists, SIGINT, SIGTERM and SIGHUP remove it
// and then end the process, at once; only the commit's few calls hold them until it is done.
// Every failure throws FileException "<name>: <system error text>".
class Output {
public:
  // Opens `name` for the document; its send, where it is sent, goes `sendStep` bytes at most per
  // system call.
  explicit Output(const std::string& name, std::size_t sendStep = kSendStep);

  // As above, with a test's seam (output/seam.h).
  Output(const std::string& name, OutputSeam seam, std::size_t sendStep = kSendStep);

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Without commit(): the temporary file or spool is gone and the output is as it was, nothing
  // sent.
  ~Output();

  // Appends `bytes`; any number of chunks of any size.
  void write(std::string_view bytes);

  // Writes `bytes` over some that write() appended, `offset` bytes after the document's first:
  // a KMZ archive's local header, known once the rest is written. The document's file is
  // reached through its descriptor, never by a name. Raises AssertError for bytes that were
  // never written.
  void overwrite(std::uint64_t offset, std::string_view bytes);

  // Makes the document visible at the name, or sends it. Afterwards the destructor does nothing.
  void commit();

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace output
