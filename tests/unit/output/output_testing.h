// SPDX-License-Identifier: MIT
// What the output tests share: a document written through an Output, a file's status, mode and
// extended attributes, a directory's entries, what a test needs of the machine, and the objects
// besides a regular file that an Output is made for. Used by the tests of tests/unit/output.

#pragma once

#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"
#include "output/seam.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace output_testing {

using output::Output;
using output::OutputSeam;
using output::OutputStep;
using testing_support::Account;
using testing_support::ChildResult;
using testing_support::errorText;
using testing_support::inChild;
using testing_support::nobody;
using testing_support::TempDir;

// Writes `text` through an Output; the message of its FileException, or "" on success.
inline std::string replaceWith(const std::string& name, std::string_view text,
                               OutputSeam seam = {}) {
  try {
    Output output(name, std::move(seam));
    output.write(text);
    output.commit();
  } catch (const failure::FileException& e) {
    return e.message();
  }
  return {};
}

// What a child running an Output says when the failure's message is not `expected` ("" for none):
// "" when it is.
inline std::string unexpectedMessage(const std::string& message, const std::string& expected) {
  return message == expected ? "" : "message \"" + message + "\"";
}

inline struct stat statOf(const std::string& path) {
  struct stat info {};

  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

inline mode_t modeOf(const std::string& path) {
  return statOf(path).st_mode & 07777;
}

// Whether setfacl works on a file of the temporary directory.
inline bool aclsWork() {
  const TempDir dir;
  dir.write("probe", "");
  return std::system(
             ("setfacl -m u:0:r '" + dir.file("probe") + "' 2>'" + dir.file("probe.err") + "'")
                 .c_str()) == 0;
}

// What a test needs of the machine besides a temporary directory.
struct Needs {
  bool nobody = false; // a root runner, to act as the user nobody, and that user
  bool acls = false;   // ACLs that setfacl can set
};

// Why a test with `needs` cannot run here; empty where it can.
inline std::string unmet(Needs needs) {
  if (needs.nobody && (::geteuid() != 0 || !nobody()))
    return "needs root and the user nobody";
  if (needs.acls && !aclsWork())
    return "no ACLs here";
  return {};
}

// The value of extended attribute `attribute` of `path`, or none.
inline std::optional<std::string> attributeOf(const std::string& path, const char* attribute) {
  std::string value(4096, '\0');
  const ssize_t size = ::getxattr(path.c_str(), attribute, value.data(), value.size());
  if (size < 0)
    return std::nullopt;
  value.resize(static_cast<std::size_t>(size));
  return value;
}

// All the names in `directory`, sorted.
inline std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Everything that can be read from `fd` now, without waiting (it is O_NONBLOCK).
inline std::string readAvailable(int fd) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

enum class Target {
  Fifo,         // a FIFO in the test's directory, its reader open before the run
  Pipe,         // a given pipe, /dev/fd/N
  File,         // a given file, at its end
  AppendedFile, // a given file opened with O_APPEND, which sendfile refuses
};

// The object an Output is made for, and what has reached it.
class Receiver {
public:
  Receiver(const TempDir& dir, Target target) : dir_(dir), target_(target) {
    switch (target) {
    case Target::Fifo:
      name_ = dir.file("fifo");
      EXPECT_EQ(::mkfifo(name_.c_str(), 0600), 0);
      reader_ = ::open(name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      break;
    case Target::Pipe: {
      int ends[2];
      // The writing end without O_CLOEXEC: a descriptor the program was given.
      EXPECT_EQ(::pipe2(ends, 0), 0);
      reader_ = ends[0];
      given_ = ends[1];
      EXPECT_EQ(::fcntl(reader_, F_SETFL, O_NONBLOCK), 0);
      EXPECT_EQ(::fcntl(reader_, F_SETFD, FD_CLOEXEC), 0);
      break;
    }
    case Target::File:
    case Target::AppendedFile:
      dir.write("given.txt", kBefore);
      given_ = ::open(dir.file("given.txt").c_str(),
                      O_WRONLY | (target == Target::AppendedFile ? O_APPEND : 0));
      EXPECT_EQ(::lseek(given_, 0, SEEK_END), static_cast<off_t>(kBefore.size()));
      break;
    }
    if (given_ >= 0)
      name_ = "/dev/fd/" + std::to_string(given_);
  }

  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  ~Receiver() {
    for (const int fd : {reader_, given_})
      if (fd >= 0)
        ::close(fd);
  }

  const std::string& name() const { return name_; }

  int given() const { return given_; }

  bool file() const { return target_ == Target::File || target_ == Target::AppendedFile; }

  // What the receiver holds so far: a file's whole content, or what a reader gets now.
  std::string received() {
    if (file())
      return dir_.read("given.txt");
    got_ += readAvailable(reader_);
    return got_;
  }

  // For a given file: the run left `sent` in it after what stood there before, and its offset
  // right after that, so that a line written next through the descriptor (as a shell writes
  // after the run) follows.
  void expectFileLeft(const std::string& sent) {
    ASSERT_EQ(::write(given_, "after\n", 6), 6);
    EXPECT_TRUE(testing_support::sameBytes(std::string(kBefore) + sent + "after\n", received()));
  }

  // What stood in a file before the run.
  static constexpr std::string_view kBefore = "before\n";

private:
  const TempDir& dir_;
  Target target_;
  std::string name_;
  int reader_ = -1;
  int given_ = -1;
  std::string got_;
};

} // namespace output_testing
