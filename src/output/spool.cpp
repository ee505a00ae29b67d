// SPDX-License-Identifier: MIT
// The spool of spool.h and its send: by sendfile, or by reading and writing where the kernel
// refuses it, with a regular file behind a descriptor cut back should the send not finish.

#include "output/spool.h"

#include "failure/failure.h"
#include "output/files.h"
#include "output/signals.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Takes the held `signal` off the queue.
void takeSignal(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  const timespec now{};
  ::sigtimedwait(&one, nullptr, &now);
}

// "SIGTERM" for SIGTERM; a signal without a name by its number.
std::string signalName(int signal) {
  const char* const abbreviation = ::sigabbrev_np(signal);
  if (abbreviation == nullptr)
    return "signal " + std::to_string(signal);
  return std::string("SIG") + abbreviation;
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
// `between()` after each call, with `offset` how far it got: by sendfile, which takes pipes,
// sockets, files and terminals, and by reading and writing where the kernel refuses it (a
// descriptor with O_APPEND, a device without splicing, a system without the call). A reader that
// went away is EPIPE, SIGPIPE being ignored by the program. Throws FileException.
template <class Between>
void sendSpool(const std::string& name, const Spool& spool, int to, std::size_t step, off_t& offset,
               const Between& between) {
  const off_t most = static_cast<off_t>(std::max<std::size_t>(step, 1));
  std::vector<char> buffer;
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
  off_t done = 0;
  if (!S_ISREG(info.st_mode)) {
    sendSpool(name, spool, to, step, done, sent);
    return;
  }
  const off_t size = info.st_size;
  const off_t offset = ::lseek(to, 0, SEEK_CUR);
  HeldSignals signals;
  signals.holdAll();
  bool cut = false;
  // Cuts the file back to what it held, and puts its offset back; the error where the file could
  // not be cut back (an attribute set meanwhile, an I/O error), else 0. What was sent then stays,
  // and the offset after it, so that what follows comes after it rather than into it.
  const auto cutBack = [&]() -> int {
    cut = true;
    // Cutting back takes no room and no file-size limit stands in its way.
    if (retryOnSignal([&] { return ::ftruncate(to, size); }) != 0)
      return errno;
    if (offset >= 0)
      ::lseek(to, offset, SEEK_SET);
    return 0;
  };
  // What the report adds where the file could not be cut back.
  const auto remains = [&](int error) {
    return "not cut back: " + failure::errorText(error) + "; " + std::to_string(done) +
           " bytes of the document remain in the file";
  };
  try {
    sendSpool(name, spool, to, step, done, [&] {
      sent();
      const int signal = signals.ending();
      if (signal == 0)
        return;
      if (const int error = cutBack(); error != 0) {
        // The part left must be reported, which the signal would prevent: it is taken off the
        // queue, and the report ends the run.
        takeSignal(signal);
        failFile(name, EINTR, "ended by " + signalName(signal) + "; " + remains(error), kSource);
      }
      signals.release();
      // Reached only when a handler of the embedding program's took the signal.
      failFile(name, EINTR, kSource);
    });
  } catch (failure::Exception& e) {
    if (!cut) {
      if (const int error = cutBack(); error != 0)
        e.appendMessage(" (" + remains(error) + ")");
    }
    throw;
  } catch (...) {
    if (!cut)
      cutBack();
    throw;
  }
}

} // namespace output
