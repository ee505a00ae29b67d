// SPDX-License-Identifier: MIT
// The rules checked before the work (output/rules.cpp): append-only and immutable places, what
// could never take the document, and objects planted in a sticky directory.

#include "common/expect_failure.h"
#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace output_testing;

// A third user, with no passwd entry: uids need none.
constexpr uid_t kThirdUser = 2002;

enum class Planted { File, Fifo, Link };

// An output whose place would keep something of the run's is refused before the work, saying
// why: an append-only or immutable file (no rename may take its name), an immutable directory
// (no file can be made there), an append-only one where the output exists (no name can be
// removed or renamed there) or where the document could have only a temporary name. A new output
// in an append-only directory is made without a name before its own, and nothing else is left.
TEST(OutputRules, AppendOnlyOrImmutablePlaceIsRefusedBeforeTheWork) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    bool directory; // the directory's attribute, else the output's
    int flag;
    bool existing;
    bool named;      // a named temporary file, as without O_TMPFILE
    const char* why; // nullptr: the document is written
  };

  constexpr Case kCases[] = {
      {"append-only directory, existing output", true, FS_APPEND_FL, true, false,
       "an append-only directory: the output could not be replaced"},
      {"append-only directory, new output", true, FS_APPEND_FL, false, false, nullptr},
      {"append-only directory, new output, named temporary", true, FS_APPEND_FL, false, true,
       "an append-only directory: a temporary file could not be removed"},
      {"immutable directory, new output", true, FS_IMMUTABLE_FL, false, false,
       "an immutable directory"},
      {"immutable directory, existing output", true, FS_IMMUTABLE_FL, true, true,
       "an immutable directory"},
      {"append-only output", false, FS_APPEND_FL, true, false,
       "an append-only file cannot be replaced"},
      {"immutable output", false, FS_IMMUTABLE_FL, true, true,
       "an immutable file cannot be replaced"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    const std::string place = dir.file("place");
    ASSERT_EQ(::mkdir(place.c_str(), 0755), 0);
    if (c.existing)
      dir.write("place/out.kml", "old");
    const std::string name = place + "/out.kml";
    const testing_support::AttributesCleared cleared(c.directory ? place : name);
    ASSERT_EQ(testing_support::setAttribute(c.directory ? place : name, c.flag), "");
    bool opened = false;
    OutputSeam seam{[&](OutputStep at) { opened = opened || at == OutputStep::Opened; }};
    seam.namedTemporary = c.named;
    const std::string message = replaceWith(name, "new", std::move(seam));
    if (c.why == nullptr) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(dir.read("place/out.kml"), "new");
    } else {
      EXPECT_EQ(message, name + ": " + errorText(EPERM) + " (" + c.why + ")");
      EXPECT_FALSE(opened) << "refused only after the document was written";
    }
    if (c.existing) {
      EXPECT_EQ(dir.read("place/out.kml"), "old");
    }
    EXPECT_EQ(entriesOf(place), c.existing || c.why == nullptr ? std::vector<std::string>{"out.kml"}
                                                               : std::vector<std::string>{});
  }
}

// A regular file behind a given descriptor that is append-only (`>> log` after chattr +a) or
// immutable could not be cut back should the send fail: it is refused when the Output is made,
// before anything is sent, and says why; the file stays as it was.
TEST(OutputRules, GivenFileThatCannotBeCutBackIsRefusedAtOnce) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    Target target;
    int flag;
    const char* why;
  };

  constexpr Case kCases[] = {
      {"append-only, >>", Target::AppendedFile, FS_APPEND_FL,
       "an append-only file: a send that failed could not be cut back"},
      {"immutable, opened before", Target::File, FS_IMMUTABLE_FL, "an immutable file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, c.target);
    const testing_support::AttributesCleared cleared(dir.file("given.txt"));
    ASSERT_EQ(testing_support::setAttribute(dir.file("given.txt"), c.flag), "");
    testing_support::expectFailure<failure::FileException>(
        [&] { Output output(receiver.name()); },
        receiver.name() + ": " + errorText(EPERM) + " (" + c.why + ")");
    EXPECT_EQ(receiver.received(), Receiver::kBefore);
  }
}

// What could never take the document is refused when the Output is made, before the work: a
// socket's node, which no one can open, and a descriptor given only for reading.
TEST(OutputRules, UnwritableDirectOutputsAreRefusedAtOnce) {
  const TempDir dir;
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string node = dir.file("socket");
  ASSERT_LT(node.size(), sizeof address.sun_path);
  std::copy(node.begin(), node.end(), address.sun_path);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  dir.write("readable.txt", "kept");
  const int readable = ::open(dir.file("readable.txt").c_str(), O_RDONLY);
  ASSERT_GE(readable, 0);

  struct Case {
    std::string name;
    int error;
  };

  const Case cases[] = {
      {node, ENXIO},
      {"/dev/fd/" + std::to_string(readable), EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::expectFailure<failure::FileException>([&] { Output output(c.name); },
                                                           c.name + ": " + errorText(c.error));
  }
  ::close(readable);
  ::close(socket);
  EXPECT_EQ(dir.read("readable.txt"), "kept");
}

// In a sticky directory that others may write, an object another user planted at the output's
// name is refused whatever the runner's capabilities and the sysctls: its file or FIFO with
// EPERM, its link with EACCES, and it stays untouched. A FIFO would otherwise hold the run
// until a reader came: the child's watchdog ends that.
TEST(OutputRules, PlantedObjectInAStickyDirectoryIsRefused) {
  // Root, to plant as another user.
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();

  struct Case {
    const char* title;
    Planted planted;
    bool asNobody;
    mode_t directoryMode;
    int error;
  };

  constexpr Case kCases[] = {
      {"file, root", Planted::File, false, 01777, EPERM},
      {"FIFO, root", Planted::Fifo, false, 01777, EPERM},
      {"link, root", Planted::Link, false, 01777, EACCES},
      {"file, nobody", Planted::File, true, 01777, EPERM},
      {"FIFO, nobody", Planted::Fifo, true, 01777, EPERM},
      {"link, nobody", Planted::Link, true, 01777, EACCES},
      {"file, root, group-writable directory", Planted::File, false, 01770, EPERM},
      {"FIFO, root, group-writable directory", Planted::Fifo, false, 01770, EPERM},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, user->gid), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.directoryMode), 0);
    const std::string name = shared + "/report.kml";
    switch (c.planted) {
    case Planted::File:
      dir.write("shared/report.kml", "theirs");
      ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
      break;
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0);
      ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
      break;
    case Planted::Link:
      ASSERT_EQ(::symlink("taken.kml", name.c_str()), 0);
      break;
    }
    ASSERT_EQ(::lchown(name.c_str(), kThirdUser, kThirdUser), 0);
    const struct stat before = statOf(name);
    const ChildResult result = inChild(
        c.asNobody ? user : std::nullopt, {},
        [&]() -> std::string {
          return unexpectedMessage(replaceWith(name, "mine"), name + ": " + errorText(c.error));
        },
        5);
    EXPECT_EQ(result.status, 0) << result.said;
    const struct stat after = statOf(name);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, kThirdUser);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (c.planted == Planted::File) {
      EXPECT_EQ(dir.read("shared/report.kml"), "theirs");
    }
    EXPECT_EQ(entriesOf(shared), std::vector<std::string>{"report.kml"});
  }
}

// Objects of the runner or of the directory's owner in a sticky shared directory are theirs to
// replace or follow, as any file of theirs; here the runner is root and the directory nobody's.
TEST(OutputRules, OwnObjectsInAStickyDirectoryAreUsed) {
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();

  struct Case {
    const char* title;
    uid_t owner; // of the object at the output's name
    bool link;
  };

  const Case cases[] = {
      {"the runner's file", 0, false},
      {"the directory owner's file", user->uid, false},
      {"the runner's link", 0, true},
      {"the directory owner's link", user->uid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), user->uid, user->gid), 0);
    const std::string name = shared + "/report.kml";
    if (c.link) {
      ASSERT_EQ(::symlink("made.kml", name.c_str()), 0);
    } else {
      dir.write("shared/report.kml", "old");
    }
    ASSERT_EQ(::lchown(name.c_str(), c.owner, c.owner), 0);
    EXPECT_EQ(replaceWith(name, "new"), "");
    EXPECT_EQ(testing_support::readWhole(c.link ? shared + "/made.kml" : name), "new");
  }
}

// A user who owns neither the file nor the sticky directory cannot rename over the file, even
// where its mode lets everyone write it: refused with the kernel's own EPERM before the document
// is written, and the file left as it was.
TEST(OutputRules, StickyRuleRefusesBeforeTheDocumentIsWritten) {
  // Root, to own the directory and the file.
  if (const std::string why = unmet({.nobody = true}); !why.empty())
    return testing_support::skipForMissing(why);
  const std::optional<Account> user = nobody();
  const TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  dir.write("shared/out.kml", "root's");
  const std::string name = shared + "/out.kml";
  ASSERT_EQ(::chmod(name.c_str(), 0666), 0);
  const ChildResult result = inChild(user, {}, [&]() -> std::string {
    bool opened = false;
    const std::string message = replaceWith(
        name, "new", {[&](OutputStep at) { opened = opened || at == OutputStep::Opened; }});
    const std::string expected = name + ": " + errorText(EPERM);
    if (message != expected)
      return "message \"" + message + "\"";
    return opened ? "refused only after the document was written" : "";
  });
  EXPECT_EQ(result.status, 0) << result.said;
  EXPECT_EQ(dir.read("shared/out.kml"), "root's");
  EXPECT_EQ(entriesOf(shared), std::vector<std::string>{"out.kml"});
}

} // namespace
