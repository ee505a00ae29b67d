// SPDX-License-Identifier: MIT
// The Output of output.h: the temporary file, what a replaced file keeps, the commit by
// exchange or rename, and the stop signals held back meanwhile; for a device, FIFO or given
// descriptor, the spool that holds the document until the commit sends it.

#include "output/output.h"

#include "failure/failure.h"
#include "output/descriptor.h"
#include "output/resolve.h"
#include "output/seam.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace output {

namespace {

using failure::failFile;

// The extended attribute that holds a file's POSIX ACL; losing it could widen access.
constexpr char kAccessAcl[] = "system.posix_acl_access";

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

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

// Whether the entry `base` of `directory` is the object `expected` describes.
bool holds(int directory, const std::string& base, const struct stat& expected) {
  struct stat entry {};

  return ::fstatat(directory, base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameObject(entry, expected);
}

// The signals that end a run from outside; held back while a temporary file has a name.
constexpr std::array kStopSignals{SIGINT, SIGTERM, SIGHUP};

// Blocks the stop signals from hold() on, and gives back the mask it found. The mask is this
// thread's, the one that commits: the run's other threads block every signal all along.
class HeldSignals {
public:
  HeldSignals() = default;

  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  ~HeldSignals() { release(); }

  void hold() {
    if (held_)
      return;
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kStopSignals)
      sigaddset(&set, signal);
    held_ = ::pthread_sigmask(SIG_BLOCK, &set, &before_) == 0;
  }

  // Every signal that can be held, for the few calls in which the document or the old file
  // stands at a temporary name: only SIGKILL (and SIGSTOP) still reach the process there.
  void holdAll() {
    hold();
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }

  // A held stop signal that the process had neither blocked nor ignored before; a held one
  // that is ignored is taken off the queue.
  int pending() const {
    sigset_t pending;
    if (!held_ || ::sigpending(&pending) != 0)
      return 0;
    for (const int signal : kStopSignals) {
      if (sigismember(&pending, signal) != 1 || sigismember(&before_, signal) == 1)
        continue;

      struct sigaction action {};

      ::sigaction(signal, nullptr, &action);
      if (action.sa_handler != SIG_IGN)
        return signal;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, signal);
      const timespec now{};
      ::sigtimedwait(&one, nullptr, &now);
    }
    return 0;
  }

  // A held signal that ends the process once it is released: one that the process had not
  // blocked before and does not ignore, and that has a handler or would end the process by its
  // default action (not SIGCHLD, SIGCONT, SIGURG, SIGWINCH, nor the signals that stop it).
  int ending() const {
    sigset_t pending;
    if (!held_ || ::sigpending(&pending) != 0)
      return 0;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&pending, signal) != 1 || sigismember(&before_, signal) == 1)
        continue;

      struct sigaction action {};

      if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
        continue;
      if (action.sa_handler != SIG_DFL || !endsNothing(signal))
        return signal;
    }
    return 0;
  }

  // Restores the mask: a pending signal is delivered now.
  void release() {
    if (std::exchange(held_, false))
      ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }

private:
  // Signals whose default action leaves the process running.
  static bool endsNothing(int signal) {
    constexpr std::array kHarmless{SIGCHLD, SIGCONT, SIGURG,  SIGWINCH,
                                   SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
    return std::find(kHarmless.begin(), kHarmless.end(), signal) != kHarmless.end();
  }

  sigset_t before_{};
  bool held_ = false;
};

// Named temporary files that a stop signal removes before it ends the process. A handler may
// only make system calls, so what it needs stands here, published by `armed` once written.
struct RemovalSlot {
  std::atomic<bool> taken = false;
  std::atomic<bool> armed = false;
  int directory = -1;
  std::array<char, 64> name{};
  dev_t device = 0;
  ino_t inode = 0;
};

// A run has one output; the tests may hold a few at once.
std::array<RemovalSlot, 8> removals;

extern "C" void removeTemporariesThenEnd(int signal) {
  for (RemovalSlot& slot : removals) {
    if (!slot.armed.load(std::memory_order_acquire))
      continue;

    struct stat entry {};

    // Removed only while the name still leads to the document: another process's file stays.
    if (::fstatat(slot.directory, slot.name.data(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
        entry.st_dev == slot.device && entry.st_ino == slot.inode)
      ::unlinkat(slot.directory, slot.name.data(), 0);
  }
  // SA_RESETHAND put the default action back, and SA_NODEFER lets the signal through at once.
  ::raise(signal);
}

// While a named temporary file exists, SIGINT, SIGTERM and SIGHUP remove it and then end the
// process by their default action, at whatever point of the run they come (a wait for the
// input among them). Only a signal whose action is the default is taken over: an ignored one
// stays ignored, and a handler of the embedding program's own is left to it.
class StopHandlers {
public:
  StopHandlers() = default;
  StopHandlers(const StopHandlers&) = delete;
  StopHandlers& operator=(const StopHandlers&) = delete;

  ~StopHandlers() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (installed_[i])
        ::sigaction(kStopSignals[i], &before_[i], nullptr);
    }
  }

  void install() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      if (installed_[i] || ::sigaction(kStopSignals[i], nullptr, &before_[i]) != 0 ||
          (before_[i].sa_flags & SA_SIGINFO) != 0 || before_[i].sa_handler != SIG_DFL)
        continue;

      struct sigaction action {};

      action.sa_handler = removeTemporariesThenEnd;
      action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
      // One removal at a time: the other stop signals wait for the first one's.
      sigemptyset(&action.sa_mask);
      for (const int other : kStopSignals)
        sigaddset(&action.sa_mask, other);
      installed_[i] = ::sigaction(kStopSignals[i], &action, nullptr) == 0;
    }
  }

private:
  std::array<struct sigaction, kStopSignals.size()> before_{};
  std::array<bool, kStopSignals.size()> installed_{};
};

// A name in a directory for the file `object` describes, removed again unless it is handed
// over; a name that no longer leads to that file (another process put something else there)
// stays.
class TemporaryName {
public:
  TemporaryName() = default;
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  ~TemporaryName() { remove(); }

  // Takes the name over; a stop signal removes it from now on (StopHandlers).
  void set(int directory, std::string name, const struct stat& object) {
    directory_ = directory;
    name_ = std::move(name);
    object_ = object;
    arm();
  }

  const std::string& name() const { return name_; }

  void remove() {
    if (!name_.empty() && holds(directory_, name_, object_))
      ::unlinkat(directory_, name_.c_str(), 0);
    name_.clear();
    // Only once it is gone: a signal in between finds the name removed, or removes it.
    disarm();
  }

  void handOver() {
    disarm();
    name_.clear();
  }

private:
  void arm() {
    for (RemovalSlot& candidate : removals) {
      if (name_.size() >= candidate.name.size() || candidate.taken.exchange(true))
        continue;
      candidate.directory = directory_;
      std::copy(name_.begin(), name_.end(), candidate.name.begin());
      candidate.name[name_.size()] = '\0';
      candidate.device = object_.st_dev;
      candidate.inode = object_.st_ino;
      candidate.armed.store(true, std::memory_order_release);
      slot_ = &candidate;
      return;
    }
  }

  void disarm() {
    if (slot_ == nullptr)
      return;
    slot_->armed.store(false, std::memory_order_release);
    slot_->taken.store(false, std::memory_order_release);
    slot_ = nullptr;
  }

  RemovalSlot* slot_ = nullptr;
  int directory_ = -1;

  struct stat object_ {};

  std::string name_;
};

// ".trasomap-" and six random letters or digits.
std::string randomName() {
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n =
        retryOnSignal([&] { return ::getrandom(random.data() + got, random.size() - got, 0); });
    if (n < 0)
      break; // the clock then: the name is only unlikely to be taken, never trusted
    got += static_cast<std::size_t>(n);
  }
  if (got < random.size()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    for (unsigned char& byte : random)
      byte = static_cast<unsigned char>(now.tv_nsec >>= 5);
  }
  std::string name = ".trasomap-";
  for (const unsigned char byte : random)
    name += kLetters[byte % kLetters.size()];
  return name;
}

// Gives a new name in `directory` by `make(name)`, a call that fails with EEXIST where the name
// is taken; the name, or "" with errno set.
template <class Make> std::string takeFreeName(const Make& make) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = randomName();
    if (make(name))
      return name;
    if (errno != EEXIST)
      return {};
  }
  errno = EEXIST;
  return {};
}

// Gives the file open as `object` (O_PATH) the name `base` in `directory`: by its descriptor where
// the runner may (CAP_DAC_READ_SEARCH), else through its magic link in /proc.
bool linkObject(int object, int directory, const std::string& base) {
  if (::linkat(object, "", directory, base.c_str(), AT_EMPTY_PATH) == 0)
    return true;
  if (errno != ENOENT)
    return false;
  return ::linkat(AT_FDCWD, procPath(object).c_str(), directory, base.c_str(), AT_SYMLINK_FOLLOW) ==
         0;
}

// Opens the object held as `object` (O_PATH) again with `flags`, through /proc; where /proc is
// not mounted, by its name, which must still lead to that object. Throws FileException.
Descriptor reopen(int object, const std::string& name, int flags) {
  const std::string path = procPath(object);
  Descriptor opened(
      retryOnSignal([&] { return ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC); }));
  if (opened.valid())
    return opened;
  if (errno != ENOENT)
    failFile(name, errno, kSource);
  opened =
      Descriptor(retryOnSignal([&] { return ::open(name.c_str(), flags | O_NOCTTY | O_CLOEXEC); }));
  if (!opened.valid())
    failFile(name, errno, kSource);

  struct stat was {};

  struct stat is {};

  if (::fstat(object, &was) != 0 || ::fstat(opened.get(), &is) != 0 || !sameObject(was, is))
    failFile(name, EAGAIN, kSource);
  return opened;
}

// Where extended attributes are read: the path of a magic link in /proc, which needs no read
// permission for the ACL, or else a descriptor.
struct AttributeSource {
  std::string path;
  int fd = -1;

  ssize_t list(char* names, std::size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, names, size) : ::listxattr(path.c_str(), names, size);
  }

  ssize_t get(const char* attribute, char* value, std::size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, attribute, value, size)
                   : ::getxattr(path.c_str(), attribute, value, size);
  }
};

// Every extended attribute of `from`, the ACL among them, onto `to`. An ACL that cannot be
// copied fails the run; another attribute that the user may not read or set, or that the file
// system does not take, is left out: none of them grants access.
void copyAttributes(const std::string& name, const AttributeSource& from, int to) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = from.list(nullptr, 0);
    if (size < 0 && (errno == ENOTSUP || errno == ENOSYS))
      return;
    if (size < 0)
      failFile(name, errno, kSource);
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = from.list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE)
      failFile(name, errno, kSource);
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const std::string attribute(names.data() + at);
    at += attribute.size() + 1;
    ssize_t size = -1;
    do {
      size = from.get(attribute.c_str(), nullptr, 0);
      if (size >= 0) {
        value.resize(static_cast<std::size_t>(size));
        size = from.get(attribute.c_str(), value.data(), value.size());
      }
    } while (size < 0 && errno == ERANGE);
    if (size >= 0 &&
        ::fsetxattr(to, attribute.c_str(), value.data(), static_cast<std::size_t>(size), 0) == 0)
      continue;
    if (errno == ENODATA)
      continue; // removed meanwhile
    const bool refused = errno == EPERM || errno == EACCES || errno == ENOTSUP;
    if (attribute == kAccessAcl || !refused)
      failFile(name, errno, kSource);
  }
}

// A descriptor the program was given: sent the document at its own offset and with its own
// O_APPEND, so that what the shell wrote before stays and what it writes after follows it.
struct Given {
  int fd = -1;
};

// A terminal, pipe, socket, device or FIFO: it cannot be renamed over, so the document is sent
// into it. Opened for writing only at the commit: a FIFO waits for its reader there, and a
// device sees nothing of a run that fails before.
struct Direct {
  Descriptor object; // O_PATH
};

// Where the document of a Given or Direct output waits for the commit: a file without a name
// (O_TMPFILE, with O_EXCL so that it can never get one) in $TMPDIR or /tmp, or else memory
// (memfd). Nothing can leave it behind, so no signal needs to be held for it.
struct Spool {
  Descriptor file;
  off_t size = 0; // bytes written so far
};

// The spool's directory: $TMPDIR where it is an absolute path, as mktemp(1) takes it, else /tmp.
std::string spoolDirectory() {
  const char* const variable = std::getenv("TMPDIR");
  if (variable != nullptr && variable[0] == '/')
    return variable;
  return "/tmp";
}

// A new spool; memory where no unnamed file can be made there, whatever the reason (a missing
// directory, a file system without O_TMPFILE, a full one). Throws FileException, with the first
// error where the system has no memfd.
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

// Waits until `to` takes bytes again: a descriptor handed over non-blocking (as some supervisors
// and editors hand one) says EAGAIN when its pipe is full, which is no failure. Throws
// FileException.
void waitWritable(const std::string& name, int to) {
  pollfd wanted{to, POLLOUT, 0};
  if (retryOnSignal([&] { return ::poll(&wanted, 1, -1); }) < 0)
    failFile(name, errno, kSource);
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
      const std::size_t wanted = std::min(count, buffer.size());
      const ssize_t got =
          retryOnSignal([&] { return ::pread(spool.file.get(), buffer.data(), wanted, offset); });
      if (got < 0)
        failFile(name, errno, kSource);
      if (got == 0)
        failFile(name, EIO, kSource); // the spool is private: it cannot have shrunk
      sent =
          retryOnSignal([&] { return ::write(to, buffer.data(), static_cast<std::size_t>(got)); });
      if (sent == 0)
        failFile(name, ENOSPC, kSource);
      if (sent > 0)
        offset += sent;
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

// A regular file behind a given descriptor takes the document whole or stays as it was: when
// the send fails, or a signal that ends the process comes while it goes on, the file is cut back
// to the size it had and its offset put back; whatever lies past that size is the document's
// alone. Every signal that can be held waits meanwhile and is looked at after each step, so
// that one ends the run within a step. Anything else (pipe, FIFO, socket, terminal, device)
// cannot take back what it got: a failure or signal leaves what was sent, and the status tells
// that the document is not whole. `sent()` is called after each step, before the signals are
// looked at. Throws FileException.
template <class Sent>
void send(const std::string& name, const Spool& spool, int to, std::size_t step, const Sent& sent) {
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

// A device or FIFO is opened for writing only at the commit; whether it may be is known now,
// so that a refusal comes before the work, as it did when it was opened here. A socket is
// never opened by name. Without /proc the name stands for the object. Throws FileException.
void checkWritable(const std::string& name, const DirectoryEntry& entry) {
  if (S_ISSOCK(entry.info.st_mode))
    failFile(name, ENXIO, kSource);
  if (::faccessat(AT_FDCWD, procPath(entry.object.get()).c_str(), W_OK, AT_EACCESS) == 0)
    return;
  if (errno != ENOENT)
    failFile(name, errno, kSource);
  if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0)
    failFile(name, errno, kSource);
}

// A descriptor that was given only for reading could never take the document; the refusal
// comes before the work. Throws FileException.
void checkWritable(const std::string& name, int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_RDONLY)
    failFile(name, EBADF, kSource);
}

// A regular file replaced, or a new one made, by a rename in its directory.
//
// Members are destroyed in reverse order, and that order is the clean-up: the document's
// descriptor closes, then a temporary name still standing is removed (it checks that the name
// still leads to the document), while the signals are still held, and only then are they
// released.
struct Replacement {
  Descriptor directory; // O_PATH
  std::string base;
  Descriptor replaced; // O_PATH; not open when the output did not exist

  struct stat old {}; // the replaced file as it was looked at

  HeldSignals signals;
  StopHandlers handlers; // while a temporary name may stand
  Descriptor pin;        // O_PATH to an unnamed document's file, by which it is named at the commit

  struct stat document {}; // the document's file

  TemporaryName temporary;
  Descriptor file;      // the document is written here
  bool unnamed = false; // an O_TMPFILE file: no name before the commit
};

// Whether the process may act as the owner of every file (CAP_FOWNER in its effective set).
// Throws FileException.
bool actsAsEveryOwner(const std::string& name) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0)
    failFile(name, errno, kSource);
  return (data[0].effective & (1U << CAP_FOWNER)) != 0;
}

// The kernel's rule for renaming over an entry of a sticky directory: only the entry's owner,
// the directory's owner or a process that acts as every owner may. Checked before the document
// is written, so that a refusal comes before the work rather than after it. Throws
// FileException.
void checkStickyRule(const std::string& name, int directory, const struct stat& entry) {
  struct stat place {};

  if (::fstat(directory, &place) != 0)
    failFile(name, errno, kSource);
  const uid_t user = ::geteuid();
  if ((place.st_mode & S_ISVTX) == 0 || entry.st_uid == user || place.st_uid == user)
    return;
  if (!actsAsEveryOwner(name))
    failFile(name, EPERM, kSource);
}

} // namespace

struct Output::State {
  std::string name;
  OutputSeam seam;
  std::variant<Given, Direct, Replacement> mode;
  Spool spool; // of a Given or Direct output
  std::size_t sendStep = kSendStep;
  bool committed = false;

  void step(OutputStep at) const {
    if (seam.pause)
      seam.pause(at);
  }

  void open();
  void openReplacement(DirectoryEntry entry);
  int createUnnamed(Replacement& replacement, mode_t permissions);
  void createNamed(Replacement& replacement, mode_t permissions, int unnamedError);
  void stopIfSignalled(Replacement& replacement);
  void keepMetadata(Replacement& replacement, const struct stat& old);
  void checkEntry(const Replacement& replacement) const;
  void nameTemporary(Replacement& replacement);
  void exchange(Replacement& replacement);
  void placeNew(Replacement& replacement);
  void commitReplacement(Replacement& replacement);
};

void Output::State::open() {
  Place place = resolve(name);
  if (const GivenDescriptor* given = std::get_if<GivenDescriptor>(&place)) {
    checkWritable(name, given->fd);
    // Made now rather than at the first write: a lack of it is reported before the work, as a
    // replacement's temporary file is.
    spool = makeSpool(name);
    mode = Given{given->fd};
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
  // The rename needs only the directory's permission; a file that we may not write stays
  // protected, as it would be from writing it in place.
  if (entry.object.valid() && ::faccessat(entry.directory.get(), entry.base.c_str(), W_OK,
                                          AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    failFile(name, errno, kSource);
  if (entry.object.valid())
    checkStickyRule(name, entry.directory.get(), entry.info);
  Replacement& replacement = mode.emplace<Replacement>();
  replacement.directory = std::move(entry.directory);
  replacement.base = std::move(entry.base);
  replacement.replaced = std::move(entry.object);
  replacement.old = entry.info;
  // A new file is made as `cat >` would make it (0666 less the umask, or the directory's
  // default ACL); a replacement stays private until it gets the old file's metadata.
  const mode_t created = replacement.replaced.valid() ? 0600 : 0666;
  const int unnamedError = seam.namedTemporary ? 0 : createUnnamed(replacement, created);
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

// Ends the process by a held stop signal, after the temporary file is gone.
void Output::State::stopIfSignalled(Replacement& replacement) {
  if (replacement.signals.pending() == 0)
    return;
  replacement.temporary.remove();
  replacement.signals.release();
  // Reached only when a handler of the program's own took the signal.
  failFile(name, EINTR, kSource);
}

void Output::State::keepMetadata(Replacement& replacement, const struct stat& old) {
  const int file = replacement.file.get();
  // Attributes first: the temporary file is still ours and writable.
  AttributeSource source{procPath(replacement.replaced.get())};
  Descriptor readable;
  if (::access(source.path.c_str(), F_OK) != 0) {
    readable = reopen(replacement.replaced.get(), name, O_RDONLY | O_NONBLOCK);
    source = {std::string(), readable.get()};
  }
  copyAttributes(name, source, file);
  // The new file carries exactly the old file's ACL: one inherited from the directory's
  // default ACL goes when the old file had none, before the mode sets the bits it would mask.
  const bool oldAcl = source.get(kAccessAcl, nullptr, 0) >= 0;
  if (!oldAcl && ::fremovexattr(file, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP &&
      errno != ENOSYS)
    failFile(name, errno, kSource);
  if (::fchown(file, old.st_uid, old.st_gid) != 0)
    ::fchown(file, static_cast<uid_t>(-1), old.st_gid);

  struct stat now {};

  if (::fstat(file, &now) != 0)
    failFile(name, errno, kSource);
  mode_t bits = old.st_mode & 07777;
  if (now.st_uid != old.st_uid)
    bits &= static_cast<mode_t>(~S_ISUID);
  if (now.st_gid != old.st_gid) {
    // The user's own group must not inherit the old group's rights, nor an ACL's group entry.
    if (oldAcl)
      failFile(name, EPERM, kSource);
    bits &= static_cast<mode_t>(~(S_IRWXG | S_ISGID));
  }
  if (::fchmod(file, bits) == 0)
    return;
  // A file system without permission bits of its own (FAT through FUSE says ENOSYS, the vfat
  // driver EPERM) shows the same mode for every file: enough where it grants no more than `bits`.
  const bool modeless = errno == ENOSYS || errno == ENOTSUP || errno == EPERM;
  if (!modeless || (now.st_mode & 07777 & ~bits) != 0)
    failFile(name, errno, kSource);
}

// The output's entry must still be the object looked at, or still missing.
void Output::State::checkEntry(const Replacement& replacement) const {
  struct stat entry {};

  const bool present = ::fstatat(replacement.directory.get(), replacement.base.c_str(), &entry,
                                 AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT)
    failFile(name, errno, kSource);
  if (!replacement.replaced.valid()) {
    if (present)
      failFile(name, EAGAIN, kSource);
    return;
  }
  if (!present || !sameObject(entry, replacement.old))
    failFile(name, EAGAIN, kSource);
}

// An unnamed file gets a temporary name beside the output, for the exchange.
void Output::State::nameTemporary(Replacement& replacement) {
  const int directory = replacement.directory.get();
  const int pin = replacement.pin.get();
  std::string temporary = takeFreeName(
      [&](const std::string& candidate) { return linkObject(pin, directory, candidate); });
  if (temporary.empty())
    failFile(name, errno, kSource);
  replacement.temporary.set(directory, std::move(temporary), replacement.document);
}

// Swaps the document in for the old file, and checks that what went in is the document and what
// came out is the file that was meant to be replaced: another process may have swapped either
// name meanwhile. If not, everything is swapped back as it was. The status tells what the
// output holds: where a step after the exchange fails and the exchange cannot be undone, the
// document stands and the run has succeeded.
void Output::State::exchange(Replacement& replacement) {
  const int directory = replacement.directory.get();
  const std::string temporary = replacement.temporary.name();
  const char* const base = replacement.base.c_str();
  const auto swap = [&] {
    return ::renameat2(directory, temporary.c_str(), directory, base, RENAME_EXCHANGE) == 0;
  };
  if (!seam.withoutExchange && swap()) {
    step(OutputStep::Exchanged);
    if (!holds(directory, replacement.base, replacement.document) ||
        !holds(directory, temporary, replacement.old)) {
      if (swap() || !holds(directory, replacement.base, replacement.document))
        failFile(name, EAGAIN, kSource);
      // What came out is not the old file, and it cannot go back: it is not ours to remove.
      replacement.temporary.handOver();
      return;
    }
    // The old file's remaining name; another hard link keeps it, as with a rename.
    if (::unlinkat(directory, temporary.c_str(), 0) == 0) {
      replacement.temporary.handOver();
      return;
    }
    // The old file goes back rather than stay under a temporary name; the document then takes
    // that name, and is removed with it.
    const int error = errno;
    if (swap())
      failFile(name, error, kSource);
    // Neither removed nor put back: the document stands, the old file keeps the temporary name.
    replacement.temporary.handOver();
    return;
  }
  if (!seam.withoutExchange && errno != EINVAL)
    failFile(name, errno, kSource);
  // A file system without the exchange: checked, then renamed over; this window remains.
  checkEntry(replacement);
  if (::renameat(directory, temporary.c_str(), directory, base) != 0)
    failFile(name, errno, kSource);
  replacement.temporary.handOver();
}

// The document takes a name that nothing has: linked there at once when it has none yet, else
// renamed without replacing, and checked as the exchange is.
void Output::State::placeNew(Replacement& replacement) {
  const int directory = replacement.directory.get();
  const char* const base = replacement.base.c_str();
  if (replacement.unnamed) {
    if (!linkObject(replacement.pin.get(), directory, replacement.base))
      failFile(name, errno == EEXIST ? EAGAIN : errno, kSource);
    return;
  }
  const std::string temporary = replacement.temporary.name();
  if (::renameat2(directory, temporary.c_str(), directory, base, RENAME_NOREPLACE) != 0) {
    // A file system without the flag: the check has to do.
    if (errno != EINVAL)
      failFile(name, errno == EEXIST ? EAGAIN : errno, kSource);
    checkEntry(replacement);
    if (::renameat(directory, temporary.c_str(), directory, base) != 0)
      failFile(name, errno, kSource);
  }
  if (!holds(directory, replacement.base, replacement.document)) {
    // Another process's file stood at the temporary name: it goes back there.
    ::renameat2(directory, base, directory, temporary.c_str(), RENAME_NOREPLACE);
    failFile(name, EAGAIN, kSource);
  }
  replacement.temporary.handOver();
}

void Output::State::commitReplacement(Replacement& replacement) {
  if (replacement.replaced.valid()) {
    struct stat old {};

    if (::fstat(replacement.replaced.get(), &old) != 0)
      failFile(name, errno, kSource);
    keepMetadata(replacement, old);
  }
  // Closed before anything is named, so that a late write error (NFS) leaves all as it was.
  if (::close(replacement.file.release()) != 0)
    failFile(name, errno, kSource);
  replacement.signals.hold();
  stopIfSignalled(replacement);
  // From the temporary name of an unnamed document to the old file's removal only SIGKILL can
  // end the process; every other signal waits for the end of the commit.
  replacement.signals.holdAll();
  if (replacement.unnamed && replacement.replaced.valid())
    nameTemporary(replacement);
  step(OutputStep::Committing);
  stopIfSignalled(replacement);
  if (replacement.replaced.valid())
    exchange(replacement);
  else
    placeNew(replacement);
  step(OutputStep::Renamed);
  // A signal held meanwhile ends the run now, with the new document in place.
  replacement.signals.release();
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
    return;
  }
  writeAll(state.name, state.spool.file.get(), bytes);
  state.spool.size += static_cast<off_t>(bytes.size());
}

void Output::commit() {
  State& state = *state_;
  if (state.committed)
    return;
  const auto sent = [&state] { state.step(OutputStep::Sent); };
  if (const Given* given = std::get_if<Given>(&state.mode)) {
    send(state.name, state.spool, given->fd, state.sendStep, sent);
  } else if (const Direct* direct = std::get_if<Direct>(&state.mode)) {
    // The object looked at, never the name again: a FIFO waits here for its reader.
    Descriptor file = reopen(direct->object.get(), state.name, O_WRONLY);
    send(state.name, state.spool, file.get(), state.sendStep, sent);
    if (::close(file.release()) != 0)
      failFile(state.name, errno, kSource);
  } else {
    state.commitReplacement(std::get<Replacement>(state.mode));
  }
  state.committed = true;
}

} // namespace output
