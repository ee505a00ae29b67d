#include "output/output.h"

#include "failure/failure.h"
#include "output/descriptor.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace output {

namespace {

// The failure report names the program, not this module.
constexpr std::string_view kSource = "trasomap";

// The kernel's own limit on links followed in one lookup.
constexpr int kMaxLinks = 40;

// The extended attribute that holds a file's POSIX ACL; losing it could widen access.
constexpr char kAccessAcl[] = "system.posix_acl_access";

[[noreturn]] void failFile(const std::string& name, int error) {
  throw failure::FileException(name + ": " + std::strerror(error), kSource);
}

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The text of the symbolic link open as `link` (O_PATH|O_NOFOLLOW), however long.
std::optional<std::string> readLink(int link) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(link, "", text.data(), text.size());
    if (length < 0)
      return std::nullopt;
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// Whether `directory` is this process's own list of descriptors, /proc/self/fd.
bool isOwnDescriptorList(int directory) {
  struct stat info {};

  if (::fstat(directory, &info) != 0)
    return false;
  for (const char* list : {"/proc/self/fd", "/proc/thread-self/fd"}) {
    struct stat own {};

    if (::stat(list, &own) == 0 && sameObject(info, own))
      return true;
  }
  return false;
}

// The kernel's rule for links in sticky world-writable directories (fs.protected_symlinks),
// for a link that is read by hand: only the link's owner or the directory's owner follows it.
bool mayFollow(int directory, const struct stat& link) {
  struct stat place {};

  if (::fstat(directory, &place) != 0)
    return false;
  const bool shared = (place.st_mode & S_ISVTX) != 0 && (place.st_mode & S_IWOTH) != 0;
  if (!shared || link.st_uid == ::geteuid() || link.st_uid == place.st_uid)
    return true;
  char setting = '1';
  const Descriptor sysctl(::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC));
  if (sysctl.valid() && ::read(sysctl.get(), &setting, 1) != 1)
    setting = '1';
  return setting == '0';
}

// Where a name leads: an entry of a directory (perhaps missing), or a descriptor this process
// already holds (/dev/stdout, /dev/fd/N, /proc/self/fd/N, and links to them).
struct Place {
  Descriptor directory; // O_PATH
  std::string base;
  std::optional<struct stat> entry; // the entry itself, not followed; none when missing
  int inherited = -1;               // the descriptor, when the name leads to one
};

// Follows the links of the name's last component, one at a time by descriptor, so that every
// link read is the one examined; directories are resolved by the kernel.
Place locate(const std::string& name) {
  Place place;
  place.directory = Descriptor(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.directory.valid())
    failFile(name, errno);
  std::string path = name;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
      const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
      Descriptor next(
          ::openat(place.directory.get(), directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!next.valid())
        failFile(name, errno);
      place.directory = std::move(next);
      path.erase(0, slash + 1);
    }
    place.base = path;
    if (place.base.empty() || place.base == "." || place.base == "..")
      failFile(name, EISDIR);
    const Descriptor link(
        ::openat(place.directory.get(), place.base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) {
      const int error = errno;
      // A missing entry is where a new file goes, except among this process's descriptors.
      if (error == ENOENT && !isOwnDescriptorList(place.directory.get()))
        return place;
      failFile(name, error);
    }

    struct stat info {};

    if (::fstat(link.get(), &info) != 0)
      failFile(name, errno);
    if (!S_ISLNK(info.st_mode)) {
      place.entry = info;
      return place;
    }
    // An entry of /proc/self/fd stands for the open descriptor itself, not for its path.
    if (isOwnDescriptorList(place.directory.get())) {
      const char* const end = place.base.data() + place.base.size();
      if (std::from_chars(place.base.data(), end, place.inherited).ptr != end)
        failFile(name, ENOENT);
      return place;
    }
    if (!mayFollow(place.directory.get(), info))
      failFile(name, EACCES);
    std::optional<std::string> target = readLink(link.get());
    if (!target)
      failFile(name, errno);
    path = std::move(*target);
  }
  failFile(name, ELOOP);
}

// Writes every byte of `bytes` to `fd`. Throws FileException.
void writeAll(const std::string& name, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0)
      failFile(name, errno);
    if (written == 0)
      failFile(name, ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The signals that end a run from outside; held back while a temporary file has a name.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&set, signal);
  return set;
}

// Blocks the stop signals from hold() on, and gives back the mask it found.
class HeldSignals {
public:
  HeldSignals() = default;

  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  ~HeldSignals() { release(); }

  void hold() {
    const sigset_t set = stopSignals();
    held_ = ::sigprocmask(SIG_BLOCK, &set, &before_) == 0;
  }

  // A held stop signal that the process had neither blocked nor ignored before; a held one
  // that is ignored is taken off the queue.
  int pending() const {
    sigset_t pending;
    if (!held_ || ::sigpending(&pending) != 0)
      return 0;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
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

  // Restores the mask: a pending signal is delivered now.
  void release() {
    if (std::exchange(held_, false))
      ::sigprocmask(SIG_SETMASK, &before_, nullptr);
  }

private:
  sigset_t before_{};
  bool held_ = false;
};

// A name in a directory that is removed again unless it is handed over.
class TemporaryName {
public:
  TemporaryName() = default;
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  ~TemporaryName() { remove(); }

  void set(int directory, std::string name) {
    directory_ = directory;
    name_ = std::move(name);
  }

  const std::string& name() const { return name_; }

  void remove() {
    if (!name_.empty())
      ::unlinkat(directory_, name_.c_str(), 0);
    name_.clear();
  }

  void handOver() { name_.clear(); }

private:
  int directory_ = -1;
  std::string name_;
};

// A new file of a name not yet taken, ".trasomap-" and six random letters or digits.
Descriptor createTemporary(int directory, mode_t mode, TemporaryName& temporary) {
  constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::array<unsigned char, 6> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size()))
      return Descriptor();
    std::string name = ".trasomap-";
    for (const unsigned char byte : random)
      name += kLetters[byte % kLetters.size()];
    Descriptor file(::openat(directory, name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.valid()) {
      temporary.set(directory, std::move(name));
      return file;
    }
    if (errno != EEXIST)
      return file;
  }
  errno = EEXIST;
  return Descriptor();
}

// Opens the object held as `object` (O_PATH) again with `flags`, through /proc; where /proc is
// not mounted, by its name, which must still lead to that object. Throws FileException.
Descriptor reopen(int object, const std::string& name, int flags) {
  Descriptor opened(::open(procPath(object).c_str(), flags | O_NOCTTY | O_CLOEXEC));
  if (opened.valid())
    return opened;
  if (errno != ENOENT)
    failFile(name, errno);
  opened = Descriptor(::open(name.c_str(), flags | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid())
    failFile(name, errno);

  struct stat was {};

  struct stat is {};

  if (::fstat(object, &was) != 0 || ::fstat(opened.get(), &is) != 0 || !sameObject(was, is))
    failFile(name, EAGAIN);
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
      failFile(name, errno);
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = from.list(names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      break;
    }
    if (errno != ERANGE)
      failFile(name, errno);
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
      failFile(name, errno);
  }
}

} // namespace

struct Output::State {
  std::string name;
  std::function<void(OutputStep)> pause;

  // Where the document goes: the temporary file, or the output itself when written directly.
  int target = -1;
  Descriptor file;

  // For a replaced or created file only.
  Descriptor directory;
  std::string base;
  Descriptor replaced; // O_PATH; not open when the output did not exist
  HeldSignals signals;
  TemporaryName temporary;

  bool committed = false;

  void step(OutputStep at) const {
    if (pause)
      pause(at);
  }

  // Ends the process by a held stop signal, after the temporary file is gone.
  void stopIfSignalled() {
    if (signals.pending() == 0)
      return;
    temporary.remove();
    signals.release();
    // Reached only when a handler of the program's own took the signal.
    failFile(name, EINTR);
  }

  void open();
  void keepMetadata(const struct stat& old);
  void checkEntry() const;
  void commitReplacement();
};

void Output::State::open() {
  if (name.empty())
    failFile(name, ENOENT);
  Place place = locate(name);
  if (place.inherited >= 0) {
    // An inherited descriptor keeps its own offset and O_APPEND: what the shell wrote before
    // stays, and what it writes after follows the document.
    target = place.inherited;
    return;
  }
  // The kernel resolves the name too, with its own protections for links; the two must agree.
  Descriptor object(::open(name.c_str(), O_PATH | O_CLOEXEC));
  if (!object.valid() && errno != ENOENT)
    failFile(name, errno);

  struct stat info {};

  if (object.valid() && ::fstat(object.get(), &info) != 0)
    failFile(name, errno);
  if (object.valid() && S_ISDIR(info.st_mode))
    failFile(name, EISDIR);
  if (object.valid() && !S_ISREG(info.st_mode)) {
    // A device or FIFO cannot be renamed over; it is opened again through its descriptor.
    file = reopen(object.get(), name, O_WRONLY);
    target = file.get();
    return;
  }
  if (object.valid() != place.entry.has_value() ||
      (object.valid() && !sameObject(info, *place.entry)))
    failFile(name, EAGAIN);
  directory = std::move(place.directory);
  base = std::move(place.base);
  replaced = std::move(object);
  // The rename needs only the directory's permission; a file that we may not write stays
  // protected, as it would be from writing it in place.
  if (replaced.valid() &&
      ::faccessat(directory.get(), base.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    failFile(name, errno);
  signals.hold();
  // A new file is made as `cat >` would make it (0666 less the umask, or the directory's
  // default ACL); a replacement stays private until it gets the old file's metadata.
  file = createTemporary(directory.get(), replaced.valid() ? 0600 : 0666, temporary);
  if (!file.valid())
    failFile(name, errno);
  target = file.get();
  step(OutputStep::Opened);
}

void Output::State::keepMetadata(const struct stat& old) {
  // Attributes first: the temporary file is still ours and writable.
  AttributeSource source{procPath(replaced.get())};
  Descriptor readable;
  if (::access(source.path.c_str(), F_OK) != 0) {
    readable = reopen(replaced.get(), name, O_RDONLY | O_NONBLOCK);
    source = {std::string(), readable.get()};
  }
  copyAttributes(name, source, file.get());
  if (::fchown(file.get(), old.st_uid, old.st_gid) != 0)
    ::fchown(file.get(), static_cast<uid_t>(-1), old.st_gid);

  struct stat now {};

  if (::fstat(file.get(), &now) != 0)
    failFile(name, errno);
  mode_t mode = old.st_mode & 07777;
  if (now.st_uid != old.st_uid)
    mode &= static_cast<mode_t>(~S_ISUID);
  if (now.st_gid != old.st_gid) {
    // The user's own group must not inherit the old group's rights, nor an ACL's group entry.
    if (::fgetxattr(file.get(), kAccessAcl, nullptr, 0) >= 0)
      failFile(name, EPERM);
    mode &= static_cast<mode_t>(~(S_IRWXG | S_ISGID));
  }
  if (::fchmod(file.get(), mode) != 0)
    failFile(name, errno);
}

// The output's entry must still be the object looked at, or still missing.
void Output::State::checkEntry() const {
  struct stat entry {};

  const bool present = ::fstatat(directory.get(), base.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT)
    failFile(name, errno);
  if (!replaced.valid()) {
    if (present)
      failFile(name, EAGAIN);
    return;
  }

  struct stat old {};

  if (!present || ::fstat(replaced.get(), &old) != 0 || !sameObject(entry, old))
    failFile(name, EAGAIN);
}

void Output::State::commitReplacement() {
  if (replaced.valid()) {
    struct stat old {};

    if (::fstat(replaced.get(), &old) != 0)
      failFile(name, errno);
    keepMetadata(old);
  }
  if (::close(file.release()) != 0)
    failFile(name, errno);
  step(OutputStep::Committing);
  checkEntry();
  stopIfSignalled();
  const char* const from = temporary.name().c_str();
  if (replaced.valid()) {
    if (::renameat(directory.get(), from, directory.get(), base.c_str()) != 0)
      failFile(name, errno);
  } else if (::renameat2(directory.get(), from, directory.get(), base.c_str(), RENAME_NOREPLACE) !=
             0) {
    // A file system without the flag: the check above has to do.
    if (errno != EINVAL || ::renameat(directory.get(), from, directory.get(), base.c_str()) != 0)
      failFile(name, errno == EEXIST ? EAGAIN : errno);
  }
  temporary.handOver();
  signals.release();
}

Output::Output(const std::string& name) : Output(name, nullptr) {}

Output::Output(const std::string& name, std::function<void(OutputStep)> pause)
    : state_(std::make_unique<State>()) {
  state_->name = name;
  state_->pause = std::move(pause);
  state_->open();
}

Output::~Output() = default;

void Output::write(std::string_view bytes) {
  State& state = *state_;
  writeAll(state.name, state.target, bytes);
  state.stopIfSignalled();
}

void Output::commit() {
  State& state = *state_;
  if (state.committed)
    return;
  if (state.directory.valid()) {
    state.commitReplacement();
  } else if (state.file.valid() && ::close(state.file.release()) != 0) {
    failFile(state.name, errno);
  }
  state.committed = true;
}

} // namespace output
