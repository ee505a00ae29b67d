// SPDX-License-Identifier: MIT
// Devices, FIFOs and given descriptors (output/spool.cpp): the document spooled and sent only at
// the commit, where the spool is, and a send that fails or is ended by a signal.

#include "common/expect_failure.h"
#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace output_testing;

// A document in chunks of a few sizes, smaller than a pipe holds, so that a test can read it
// after the commit on its own thread.
std::string writeDocument(Output& output) {
  std::string document;
  for (int chunk = 0; chunk < 40; ++chunk) {
    const std::string piece(static_cast<std::size_t>(chunk * 23 + 1),
                            static_cast<char>('a' + chunk % 26));
    output.write(piece);
    document += piece;
  }
  return document;
}

// The targets of every descriptor this process has open, as /proc shows them.
std::vector<std::string> openFiles() {
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (!error)
      targets.push_back(target.string());
  }
  return targets;
}

bool anyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
}

// A document of `size` bytes that differ from step to step, so that a part sent twice or out of
// place shows.
std::string varied(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i)
    text += static_cast<char>('a' + (i * 7 + i / 512) % 26);
  return text;
}

// Reader and writer are children with watchdogs: a FIFO that nobody reads or writes never
// blocks the suite.
TEST(OutputSpool, FifoIsWrittenDirectly) {
  const TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string document(100000, 'k');
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::alarm(20);
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    ::_exit(got == document ? 0 : 1);
  }
  const ChildResult writer = inChild(std::nullopt, {}, [&]() -> std::string {
    return unexpectedMessage(replaceWith(fifo, document), "");
  });
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(writer.status, 0) << writer.said;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the reader got other bytes";
  EXPECT_EQ(dir.list(), std::vector<std::string>{"pipe"});
}

// A private "disk full" device: every write fails with ENOSPC.
TEST(OutputSpool, FullDeviceReportsNoSpace) {
  const TempDir dir;
  if (const std::string why = testing_support::makeFullDevice(dir.file("full")); !why.empty())
    return testing_support::skipForMissing(why);
  EXPECT_EQ(replaceWith(dir.file("full"), "text"), dir.file("full") + ": " + errorText(ENOSPC));
}

// A device, FIFO or given descriptor gets nothing while the document is written, all of it at
// the commit (a file at its own offset, so that what is written after follows the document),
// and nothing at all from an Output dropped without a commit.
TEST(OutputSpool, DirectAndGivenOutputsGetTheDocumentOnlyAtTheCommit) {
  struct Case {
    const char* title;
    Target target;
    bool commit;
  };

  constexpr Case kCases[] = {
      {"FIFO", Target::Fifo, true},
      {"FIFO, no commit", Target::Fifo, false},
      {"given pipe", Target::Pipe, true},
      {"given pipe, no commit", Target::Pipe, false},
      {"given file", Target::File, true},
      {"given file, no commit", Target::File, false},
      {"given file with O_APPEND", Target::AppendedFile, true},
      {"given file with O_APPEND, no commit", Target::AppendedFile, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, c.target);
    const std::string before(receiver.file() ? Receiver::kBefore : "");
    std::string document;
    {
      Output output(receiver.name());
      document = writeDocument(output);
      EXPECT_TRUE(testing_support::sameBytes(before, receiver.received()))
          << "sent before the commit";
      if (c.commit)
        output.commit();
    }
    const std::string sent = c.commit ? document : "";
    if (receiver.file()) {
      receiver.expectFileLeft(sent);
    } else {
      EXPECT_TRUE(testing_support::sameBytes(sent, receiver.received()));
    }
  }
}

// An Output on a FIFO that nobody reads is made at once and dropped without a trace; it would
// wait for a reader only at the commit. The child's watchdog ends a wait.
TEST(OutputSpool, FifoWithoutAReaderDoesNotHoldTheConstruction) {
  const TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ChildResult result = inChild(
      std::nullopt, {},
      [&]() -> std::string {
        Output output(fifo);
        output.write("text");
        return "";
      },
      5);
  EXPECT_EQ(result.status, 0) << result.said;
  // No writer has it open: a reader gets the end at once.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(readAvailable(reader), "");
  ::close(reader);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"fifo"});
}

// A private "disk full" device: it is opened and written only at the commit, so the writes
// succeed and the commit reports the failure; dropped without a commit, nothing fails.
TEST(OutputSpool, DeviceIsWrittenOnlyAtTheCommit) {
  const TempDir dir;
  if (const std::string why = testing_support::makeFullDevice(dir.file("full")); !why.empty())
    return testing_support::skipForMissing(why);
  const std::string name = dir.file("full");
  {
    Output dropped(name);
    EXPECT_NO_THROW(dropped.write("text"));
  }
  Output output(name);
  EXPECT_NO_THROW(output.write("text"));
  testing_support::expectFailure<failure::FileException>([&] { output.commit(); },
                                                         name + ": " + errorText(ENOSPC));
}

// The spool is a file without a name in $TMPDIR when that is an absolute path to a directory
// where one can be made, else in /tmp; in memory where the directory is missing. Wherever it
// is, it has no name, and the document arrives whole.
TEST(OutputSpool, SpoolIsInTmpdirOrInMemory) {
  struct Case {
    const char* title;
    const char* tmpdir; // relative to the test's directory; nullptr: unset
    bool absolute;
    const char* where; // the spool's descriptor leads here (the directory's path if "dir")
  };

  constexpr Case kCases[] = {
      {"TMPDIR a directory", "spool", true, "dir"},
      {"TMPDIR missing", "missing", true, "/memfd:trasomap"},
      {"TMPDIR a file", "file", true, "/memfd:trasomap"},
      {"TMPDIR relative", "spool", false, "/tmp/"},
      {"TMPDIR unset", nullptr, false, "/tmp/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("spool").c_str(), 0700), 0);
    dir.write("file", "");
    Receiver receiver(dir, Target::Pipe);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      if (c.tmpdir == nullptr)
        ::unsetenv("TMPDIR");
      else
        ::setenv("TMPDIR", c.absolute ? dir.file(c.tmpdir).c_str() : c.tmpdir, 1);
      const std::vector<std::string> before = openFiles();
      Output output(receiver.name());
      output.write("document");
      std::vector<std::string> opened = openFiles();
      std::erase_if(opened, [&](const std::string& target) {
        return std::find(before.begin(), before.end(), target) != before.end();
      });
      const std::string where = c.where == std::string_view("dir") ? dir.file("spool/") : c.where;
      if (!anyStartsWith(opened, where))
        return "no spool at " + where;
      output.commit();
      return "";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(receiver.received(), "document");
    EXPECT_EQ(entriesOf(dir.file("spool")), std::vector<std::string>{});
  }
}

// A write to the spool that fails (here past the limit on a file's size, which holds for
// memory files too) is reported at once, and nothing is sent.
TEST(OutputSpool, SpoolWriteFailureSendsNothing) {
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "in TMPDIR");
    const TempDir dir;
    Receiver receiver(dir, Target::Pipe);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      ::setenv("TMPDIR", inMemory ? dir.file("missing").c_str() : dir.path().c_str(), 1);
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      return unexpectedMessage(replaceWith(receiver.name(), std::string(5000, 'n')),
                               receiver.name() + ": " + errorText(EFBIG));
    });
    EXPECT_EQ(result.status, 0) << result.said;
    EXPECT_EQ(receiver.received(), "");
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
  }
}

// A regular file behind a given descriptor gets the whole document or stays as it was: a send
// that fails part way (here at the limit on a file's size) cuts it back to the size it had and
// puts its offset back, so that what is written after follows what stood before.
TEST(OutputSpool, GivenFileIsCutBackWhenTheSendFails) {
  for (const Target target : {Target::File, Target::AppendedFile}) {
    SCOPED_TRACE(target == Target::File ? "at its offset" : "with O_APPEND");
    const TempDir dir;
    Receiver receiver(dir, target);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      ::setenv("TMPDIR", dir.path().c_str(), 1);
      std::signal(SIGXFSZ, SIG_IGN);
      Output output(receiver.name(), 512);
      output.write(varied(5000));
      // Past the spool's writes: only the send meets the limit, after a few steps.
      const rlimit limit{2000, 2000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        output.commit();
      } catch (const failure::FileException& e) {
        return unexpectedMessage(e.message(), receiver.name() + ": " + errorText(EFBIG));
      }
      return "sent whole";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    receiver.expectFileLeft("");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"given.txt"});
  }
}

// A signal that ends the process while the document is sent: a regular file behind a
// descriptor is cut back to what it held before (every signal that would end the process waits
// for the step under way); a pipe keeps what it got, which cannot be taken back, and the status
// says that the document is not whole.
TEST(OutputSpool, SignalDuringTheSendCutsAFileBackAndLeavesAPipeWhatItGot) {
  struct Case {
    const char* title;
    Target target;
    int signal;
  };

  constexpr Case kCases[] = {
      {"given file, SIGTERM", Target::File, SIGTERM},
      {"given file with O_APPEND, SIGINT", Target::AppendedFile, SIGINT},
      {"given file, SIGUSR1", Target::File, SIGUSR1},
      {"given pipe, SIGHUP", Target::Pipe, SIGHUP},
  };
  constexpr std::size_t kStep = 512;
  const std::string document = varied(5000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, c.target);
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      const OutputSeam seam{[&](OutputStep at) {
        if (at == OutputStep::Sent)
          ::kill(::getpid(), c.signal);
      }};
      Output output(receiver.name(), seam, kStep);
      output.write(document);
      output.commit();
      return "not ended by the signal";
    });
    EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    if (receiver.file()) {
      receiver.expectFileLeft("");
    } else {
      EXPECT_TRUE(testing_support::sameBytes(document.substr(0, kStep), receiver.received()));
    }
  }
}

// Where a file behind a given descriptor cannot be cut back after all (it became append-only
// after the Output was made), the report says how much of the document stays in it, and the
// offset stays after that part; a signal that ends the send then ends the run by that report
// rather than without a word.
TEST(OutputSpool, GivenFileNotCutBackIsReportedWithWhatRemains) {
  if (const std::string why = testing_support::attributesWhyNot(); !why.empty())
    return testing_support::skipForMissing(why);

  struct Case {
    const char* title;
    int signal;          // 0: the send fails at the limit on a file's size
    std::size_t remains; // bytes of the document left in the file
    const char* message; // after the name
  };

  // The limit of 2000 bytes takes 1993 after the 7 that stood there; a signal comes after the
  // first step of 512.
  constexpr Case kCases[] = {
      {"file size limit", 0, 1993,
       ": File too large (not cut back: Operation not permitted; 1993 bytes of the document "
       "remain in the file)"},
      {"SIGTERM", SIGTERM, 512,
       ": Interrupted system call (ended by SIGTERM; not cut back: Operation not permitted; 512 "
       "bytes of the document remain in the file)"},
  };
  const std::string document = varied(5000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    const TempDir dir;
    Receiver receiver(dir, Target::AppendedFile);
    const testing_support::AttributesCleared cleared(dir.file("given.txt"));
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      ::setenv("TMPDIR", dir.path().c_str(), 1);
      std::signal(SIGXFSZ, SIG_IGN);
      const OutputSeam seam{[&](OutputStep at) {
        if (at == OutputStep::Sent && c.signal != 0)
          ::kill(::getpid(), c.signal);
      }};
      Output output(receiver.name(), seam, 512);
      output.write(document);
      if (const std::string why =
              testing_support::setAttribute(dir.file("given.txt"), FS_APPEND_FL);
          !why.empty())
        return "chattr +a: " + why;
      const rlimit limit{2000, 2000};
      if (c.signal == 0)
        ::setrlimit(RLIMIT_FSIZE, &limit);
      try {
        output.commit();
      } catch (const failure::FileException& e) {
        return unexpectedMessage(e.message(), receiver.name() + c.message);
      }
      return "sent whole";
    });
    EXPECT_EQ(result.status, 0) << result.said;
    receiver.expectFileLeft(document.substr(0, c.remains));
  }
}

// A descriptor handed over non-blocking (as some supervisors do) is waited on when its pipe is
// full, never failed with EAGAIN: a slow reader gets the whole document.
TEST(OutputSpool, NonBlockingPipeIsWaitedOn) {
  const TempDir dir;
  Receiver receiver(dir, Target::Pipe);
  ASSERT_EQ(::fcntl(receiver.given(), F_SETFL, O_WRONLY | O_NONBLOCK), 0);
  // The least a pipe holds: the document fills it many times over.
  ASSERT_GE(::fcntl(receiver.given(), F_SETPIPE_SZ, 4096), 4096);
  const std::string document = varied(200000);
  Output output(receiver.name());
  output.write(document);
  std::string got;
  std::thread reader([&] {
    for (int wait = 0; wait < 10000 && got.size() < document.size(); ++wait) {
      ::usleep(100);
      got = receiver.received();
    }
  });
  EXPECT_NO_THROW(output.commit());
  reader.join();
  EXPECT_TRUE(testing_support::sameBytes(document, got));
}

} // namespace
