// SPDX-License-Identifier: MIT
// What a replaced file passes on to the document (output/metadata.cpp): mode, group, ACL and
// extended attributes.

#include "common/harness.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace output_testing;

TEST(OutputMetadata, ReplacementKeepsPermissionBits) {
  const TempDir dir;
  dir.write("out.kml", "old content that is longer");
  ASSERT_EQ(::chmod(dir.file("out.kml").c_str(), 0604), 0);
  EXPECT_EQ(replaceWith(dir.file("out.kml"), "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(modeOf(dir.file("out.kml")), 0604U);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

// An ACL that lets another user write must survive, and its mask must not become group bits;
// other extended attributes come along too.
TEST(OutputMetadata, ReplacementKeepsAclAndExtendedAttributes) {
  const TempDir dir;
  dir.write("out.kml", "old");
  const std::string name = dir.file("out.kml");
  ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
  const std::string setfacl = "setfacl -m u:nobody:rw,g::r '" + name + "'";
  if (std::system(setfacl.c_str()) != 0)
    return testing_support::skipForMissing("no ACLs here: " + setfacl + " failed");
  const std::string setfattr = "setfattr -n user.origin -v survey '" + name + "'";
  if (std::system(setfattr.c_str()) != 0)
    return testing_support::skipForMissing("no extended attributes here: " + setfattr + " failed");
  const std::optional<std::string> acl = attributeOf(name, "system.posix_acl_access");
  ASSERT_TRUE(acl.has_value());
  const mode_t mode = statOf(name).st_mode & 07777;

  EXPECT_EQ(replaceWith(name, "new"), "");
  EXPECT_EQ(dir.read("out.kml"), "new");
  EXPECT_EQ(attributeOf(name, "system.posix_acl_access"), acl);
  EXPECT_EQ(attributeOf(name, "user.origin"), std::optional<std::string>("survey"));
  EXPECT_EQ(statOf(name).st_mode & 07777, mode);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
}

// A user who may write another user's file but not give it away keeps its group where it
// belongs to that group; otherwise the group's rights go rather than pass to its own group.
TEST(OutputMetadata, GroupKeptOrItsRightsDropped) {
  if (const std::string why = unmet({.nobody = true, .acls = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  constexpr gid_t kGroup = 100; // any group other than nobody's own

  struct Case {
    const char* title;
    std::vector<gid_t> groups; // of the runner, besides its own
    mode_t mode;
    bool acl; // the file also lets nobody write through an ACL entry
    gid_t group;
    mode_t expectedMode;
    int error; // 0, or the failure's error number
  };

  const Case cases[] = {
      {"runner in the file's group", {kGroup}, 0664, false, kGroup, 0664, 0},
      {"runner not in the file's group", {}, 02666, false, user->gid, 0606, 0},
      {"an ACL entry for a group that cannot be kept", {}, 0644, true, kGroup, 0664, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    ASSERT_EQ(::chown(name.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(name.c_str(), c.mode), 0);
    if (c.acl) {
      ASSERT_EQ(std::system(("setfacl -m u:nobody:rw '" + name + "'").c_str()), 0);
    }
    const ChildResult result = inChild(user, c.groups, [&]() -> std::string {
      return unexpectedMessage(replaceWith(name, "new"),
                               c.error == 0 ? "" : name + ": " + errorText(c.error));
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(dir.read("out.kml"), c.error == 0 ? "new" : "old");
    const struct stat info = statOf(name);
    EXPECT_EQ(info.st_gid, c.group);
    EXPECT_EQ(info.st_mode & 07777, c.expectedMode);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
  }
}

// The replacement carries exactly the old file's access ACL, whatever default ACL the directory
// hands its new files: none when the old file had none, so that nothing widens.
TEST(OutputMetadata, AclIsTheOldFilesOnly) {
  if (const std::string why = unmet({.acls = true}); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    bool oldAcl;
    bool defaultAcl;
  };

  constexpr Case kCases[] = {
      {"no ACL, no default ACL", false, false},
      {"no ACL, a default ACL", false, true},
      {"an ACL, no default ACL", true, false},
      {"an ACL, a default ACL", true, true},
  };
  for (const bool named : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.title) + (named ? ", named temporary" : ""));
      const TempDir dir;
      const std::string name = dir.file("out.kml");
      dir.write("out.kml", "old");
      ASSERT_EQ(::chmod(name.c_str(), 0640), 0);
      if (c.oldAcl) {
        ASSERT_EQ(std::system(("setfacl -m u:2003:rw '" + name + "'").c_str()), 0);
      }
      if (c.defaultAcl) {
        ASSERT_EQ(std::system(("setfacl -d -m u:2002:r '" + dir.path() + "'").c_str()), 0);
      }
      const std::optional<std::string> acl = attributeOf(name, "system.posix_acl_access");
      const mode_t mode = modeOf(name);
      OutputSeam seam;
      seam.namedTemporary = named;
      EXPECT_EQ(replaceWith(name, "new", std::move(seam)), "");
      EXPECT_EQ(dir.read("out.kml"), "new");
      EXPECT_EQ(attributeOf(name, "system.posix_acl_access"), acl);
      EXPECT_EQ(modeOf(name), mode);
      EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
    }
  }
}

// A default ACL of the runner's own directory does not stop it from replacing another user's
// file that has no ACL: only the old file's ACL can hand an entry to the runner's group.
TEST(OutputMetadata, DefaultAclDoesNotRefuseAnotherUsersFile) {
  if (const std::string why = unmet({.nobody = true, .acls = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string own = dir.file("own");
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), user->uid, user->gid), 0);
  const std::string name = own + "/out.kml";
  dir.write("own/out.kml", "old");
  ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
  ASSERT_EQ(std::system(("setfacl -d -m u:2002:r '" + own + "'").c_str()), 0);
  const ChildResult result = inChild(
      user, {}, [&]() -> std::string { return unexpectedMessage(replaceWith(name, "new"), ""); });
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("own/out.kml"), "new");
  EXPECT_EQ(attributeOf(name, "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(modeOf(name), 0606U); // root's group lost its rights rather than pass them on
}

} // namespace
