// SPDX-License-Identifier: MIT
// The spool of spool.h and its send: by sendfile, or by reading and writing where the kernel
// refuses it, with a regular file behind a descriptor cut back should the send not finish.

#include "output/spool.h"

#include "failure/failure.h"
#include "output/files.h"
#include "output/signals.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace output {

namespace {

using descriptor::Descriptor;
using descriptor::retryOnSignal;
using failure::failFile;

// The spool's directory: $TMPDIR where it is an absolute path, as mktemp(1) takes it, else /tmp.
std::string spoolDirectory() {
  const char* const variable = std::getenv("TMPDIR");
  if (variable != nullptr && variable[0] == '/')
    return variable;
  return "/tmp";
}

// Waits until `to` takes bytes again: a descriptor handed over non-blocking (as some supervisors
// and editors hand one) says EAGAIN when its pipe is full, which is no failure. Throws
// FileException.
void waitWritable(const std::string& name, int to) {
  pollfd wanted{to, POLLOUT, 0};
  if (retryOnSignal([&] { return ::poll(&wanted, 1, -1); }) < 0)
    failFile(name, errno, kSource);
}

// One step of the send by reading and writing through `buffer`, from `offset` on: what was
// written, or -1 with errno set. Throws FileException where the spool cannot be read.
ssize_t copyStep(const std::string& name, const Spool& spool, int to, std::vector<char>& buffer,
                 off_t& offset, std::size_t count) {
  const std::size_t wanted = std::min(count, buffer.size());
  const ssize_t got =
      retryOnSignal([&] { return ::pread(spool.file.get(), buffer.data(), wanted, offset); });
  if (got < 0)
    failFile(name, errno, kSource);
  if (got == 0)
    failFile(name, EIO, kSource); // the spool is private: it cannot have shrunk
  const ssize_t sent =
      retryOnSignal([&] { return ::write(to, buffer.data(), static_cast<std::size_t>(got)); });
  if (sent == 0)
    failFile(name, ENOSPC, kSource);
  if (sent > 0)
    offset += sent;
  return sent;
}

// Sends the spool's bytes into `to`, at its own offset, `step` bytes at most per call, and calls
// `between()` after each call: by sendfile, which takes pipes, sockets, files and terminals, and
// by reading and writing where the kernel refuses it (a descriptor with O_APPEND, a device
// without splicing, a system without the call). A reader that went away is EPIPE, SIGPIPE being
// ignored by the program. Throws FileException.
template <class Between>
void sendSpool(const std::string& name, const Spool& spool, int to, std::size_t step,
               const Between& between) {
  const off_t most = static_cast<off_t>(std::max<std::size_t>(step, 1));
  std::vector<char> buffer;
  off_t offset = 0;
  while (offset < spool.size) {
    const std::size_t count = static_cast<std::size_t>(std::min(spool.size - offset, most));
    ssize_t sent = -1;
    if (buffer.empty()) {
      sent = retryOnSignal([&] { return ::sendfile(to, spool.file.get(), &offset, count); });
      if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) {
        buffer.resize(std::min(count, std::size_t{1} << 16));
        continue;
      }
    } else {
      sent = copyStep(name, spool, to, buffer, offset, count);
    }
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitWritable(name, to);
      continue;
    }
    if (sent < 0)
      failFile(name, errno, kSource);
    if (sent == 0)
      failFile(name, EIO, kSource);
    between();
  }
}

} // namespace

Spool makeSpool(const std::string& name) {
  const std::string directory = spoolDirectory();
  Descriptor file(retryOnSignal(
      [&] { return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600); }));
  if (file.valid())
    return Spool{std::move(file)};
  const int unnamedError = errno;
  file = Descriptor(::memfd_create("trasomap", MFD_CLOEXEC));
  if (!file.valid())
    failFile(name, errno == ENOSYS ? unnamedError : errno, kSource);
  return Spool{std::move(file)};
}

void send(const std::string& name, const Spool& spool, int to, std::size_t step,
          const std::function<void()>& sent) {
  struct stat info {};

  if (::fstat(to, &info) != 0)
    failFile(name, errno, kSource);
  if (!S_ISREG(info.st_mode)) {
    sendSpool(name, spool, to, step, sent);
    return;
  }
  const off_t size = info.st_size;
  const off_t offset = ::lseek(to, 0, SEEK_CUR);
  HeldSignals signals;
  signals.holdAll();
  const auto cutBack = [&] {
    // Cutting back takes no room and no file-size limit stands in its way.
    retryOnSignal([&] { return ::ftruncate(to, size); });
    if (offset >= 0)
      ::lseek(to, offset, SEEK_SET);
  };
  try {
    sendSpool(name, spool, to, step, [&] {
      sent();
      if (signals.ending() == 0)
        return;
      cutBack();
      signals.release();
      // Reached only when a handler of the embedding program's took the signal.
      failFile(name, EINTR, kSource);
    });
  } catch (...) {
    cutBack();
    throw;
  }
}

} // namespace output
