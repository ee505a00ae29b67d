// SPDX-License-Identifier: MIT
// The way back to an object through /proc or, where /proc is not mounted, through its name
// (output/files.cpp).

#include "common/harness.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace output_testing;

// Without /proc (a chroot, a container) files are still replaced with their attributes, and
// devices written, through the names the kernel resolves, checked against what it found.
TEST(OutputFiles, WorksWithoutProc) {
  const TempDir dir;
  dir.write("old.kml", "old");
  ASSERT_EQ(::chmod(dir.file("old.kml").c_str(), 0604), 0);
  const bool attributes =
      ::setxattr(dir.file("old.kml").c_str(), "user.origin", "survey", 6, 0) == 0;
  const bool device = testing_support::makeFullDevice(dir.file("full")).empty();
  const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
    // A mount namespace of this process alone, so that the system's /proc stays.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0)
      ::_exit(122);
    std::string said;
    for (const char* name : {"old.kml", "new.kml"}) {
      if (const std::string message = replaceWith(dir.file(name), "new"); !message.empty())
        said += message + "\n";
    }
    const std::string full = replaceWith(dir.file("full"), "new");
    if (device && full != dir.file("full") + ": " + errorText(ENOSPC))
      said += "device: \"" + full + "\"\n";
    return said;
  });
  if (result.status == 122)
    return testing_support::skipForMissing(
        "cannot unmount /proc in a private mount namespace here");
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("old.kml"), "new");
  EXPECT_EQ(dir.read("new.kml"), "new");
  EXPECT_EQ(statOf(dir.file("old.kml")).st_mode & 07777, 0604U);
  if (attributes) {
    EXPECT_EQ(attributeOf(dir.file("old.kml"), "user.origin"),
              std::optional<std::string>("survey"));
  }
  if (device) {
    EXPECT_TRUE(S_ISCHR(statOf(dir.file("full")).st_mode));
  }
  EXPECT_EQ(dir.list().size(), device ? 3U : 2U) << "a temporary file is left";
}

} // namespace
