// SPDX-License-Identifier: MIT
// The temporary names of temporary.h.

#include "output/temporary.h"

#include "descriptor/descriptor.h"
#include "output/files.h"
#include "output/signals.h"

#include <array>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

namespace output {

using descriptor::retryOnSignal;

// Keeps a temporary name from outliving its use, and makes and links such names. set() records the
// name with its file's stat and arms its removal on a signal. remove() and handOver() both disarm
// that and empty the name, so the destructor's later remove() unlinks nothing.
void TemporaryName::set(int directory, std::string name, const struct stat& object) {
  directory_ = directory;
  name_ = std::move(name);
  object_ = object;
  slot_ = armRemoval(directory_, name_, object_);
}

void TemporaryName::remove() {
  if (!name_.empty() && holds(directory_, name_, object_))
    ::unlinkat(directory_, name_.c_str(), 0);
  name_.clear();
  // Only once it is gone: a signal in between finds the name removed, or removes it.
  disarm();
}

void TemporaryName::handOver() {
  disarm();
  name_.clear();
}

void TemporaryName::disarm() {
  if (slot_ == nullptr)
    return;
  disarmRemoval(*slot_);
  slot_ = nullptr;
}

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
    // Replaces all six bytes, even those already drawn; each takes the nanoseconds shifted five
    // bits further.
    for (unsigned char& byte : random)
      byte = static_cast<unsigned char>(now.tv_nsec >>= 5);
  }
  std::string name = ".trasomap-";
  // A byte of 200 gives 200 % 62 = 14, the letter O.
  for (const unsigned char byte : random)
    name += kLetters[byte % kLetters.size()];
  return name;
}

bool linkObject(int object, int directory, const std::string& base) {
  if (::linkat(object, "", directory, base.c_str(), AT_EMPTY_PATH) == 0)
    return true;
  // ENOENT is how linkat() refuses an empty path without the capability; any other error, such as
  // EEXIST, goes back in errno, which takeFreeName() reads.
  if (errno != ENOENT)
    return false;
  // Without AT_SYMLINK_FOLLOW, linkat() would act on the /proc link itself, not on the file.
  return ::linkat(AT_FDCWD, procPath(object).c_str(), directory, base.c_str(), AT_SYMLINK_FOLLOW) ==
         0;
}

} // namespace output
