// SPDX-License-Identifier: MIT
// Temporary names beside the output: a free one taken, the document's file linked at one, and
// one that is removed again unless it is handed over. Used by the files of src/output alone.

#pragma once

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace output {

struct RemovalSlot;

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
  void set(int directory, std::string name, const struct stat& object);

  const std::string& name() const { return name_; }

  void remove();

  void handOver();

private:
  void disarm();

  RemovalSlot* slot_ = nullptr;
  int directory_ = -1;

  struct stat object_ {};

  std::string name_;
};

// ".trasomap-" and six random letters or digits.
std::string randomName();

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
bool linkObject(int object, int directory, const std::string& base);

} // namespace output
