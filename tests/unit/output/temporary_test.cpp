// SPDX-License-Identifier: MIT
// The document's temporary file (output/temporary.cpp): without a name while it is written, and
// never left behind when descriptors run short.

#include "common/harness.h"
#include "failure/failure.h"
#include "output/output.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace output_testing;

// Signals that the program does not catch, SIGKILL and the OOM killer among them, end it at
// once: while the document is written it has no name, so nothing is left behind.
TEST(OutputTemporary, FatalSignalWhileWritingLeavesNoTemporaryFile) {
  constexpr int kSignals[] = {SIGKILL, SIGQUIT, SIGALRM, SIGUSR1, SIGXCPU};
  for (const bool existing : {true, false}) {
    for (const int signal : kSignals) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (existing ? ", existing" : ", missing"));
      const TempDir dir;
      if (existing)
        dir.write("out.kml", "old");
      const std::string name = dir.file("out.kml");
      const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        Output output(name);
        output.write("new");
        ::kill(::getpid(), signal);
        return "survived the signal";
      });
      EXPECT_EQ(result.status, 128 + signal) << result.said;
      EXPECT_EQ(dir.list(),
                existing ? std::vector<std::string>{"out.kml"} : std::vector<std::string>{});
      if (existing) {
        EXPECT_EQ(dir.read("out.kml"), "old");
      }
    }
  }
}

// With only a few descriptors left, the run either succeeds or fails with EMFILE, wherever the
// shortage strikes (the directory, the old file, the unnamed file, its pin in /proc, the named
// file): never with a file left behind or the old output changed.
TEST(OutputTemporary, DescriptorShortageLeavesNoFile) {
  constexpr int kMostFree = 10;
  for (const bool existing : {true, false}) {
    for (const bool named : {false, true}) {
      for (int free = 0; free <= kMostFree; ++free) {
        SCOPED_TRACE(std::to_string(free) + " descriptors free" +
                     (existing ? ", existing" : ", missing") + (named ? ", named temporary" : ""));
        const TempDir dir;
        if (existing)
          dir.write("out.kml", "old");
        const std::string name = dir.file("out.kml");
        const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
          const rlimit few{64, 64};
          if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
            return "setrlimit: " + errorText(errno);
          std::vector<int> taken;
          for (int fd; (fd = ::open(dir.path().c_str(), O_PATH | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
          for (int i = 0; i < free && !taken.empty(); ++i) {
            ::close(taken.back());
            taken.pop_back();
          }
          OutputSeam seam;
          seam.namedTemporary = named;
          std::string message;
          try {
            Output output(name, std::move(seam));
            output.write("new");
            output.commit();
          } catch (const failure::FileException& e) {
            // The descriptors go back first: UBSan's check of the member call needs one.
            for (const int fd : taken)
              ::close(fd);
            taken.clear();
            message = e.message();
          }
          if (message.empty() || message == name + ": " + errorText(EMFILE))
            return "";
          return "message \"" + message + "\"";
        });
        EXPECT_EQ(result.status, 0) << result.said;
        const std::vector<std::string> entries = dir.list();
        if (existing || entries.size() == 1) {
          EXPECT_EQ(entries, std::vector<std::string>{"out.kml"});
        } else {
          EXPECT_EQ(entries, std::vector<std::string>{});
        }
        if (existing) {
          const std::string now = dir.read("out.kml");
          EXPECT_TRUE(now == "old" || now == "new") << now;
        }
      }
    }
  }
}

} // namespace
