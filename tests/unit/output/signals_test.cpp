// SPDX-License-Identifier: MIT
// The stop signals around the output's work (output/signals.cpp): held while the document or the
// old file stands at a temporary name, and their handlers that remove a named temporary file.

#include "common/harness.h"
#include "output/output.h"
#include "output/seam.h"
#include "unit/output/output_testing.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace output_testing;

// SIGINT, SIGTERM or SIGHUP while the document is written or about to be renamed: the
// temporary file is removed and the process ends by that signal, the output as it was. An
// ignored signal stays ignored and the run goes on. The same with a named temporary file, as
// where O_TMPFILE is not available.
TEST(OutputSignals, StopSignalLeavesNoTemporaryFile) {
  struct Case {
    int signal;
    bool existing;
    OutputStep at;
    bool ignored;
    bool named; // a named temporary file while writing
  };

  constexpr Case kCases[] = {
      {SIGTERM, true, OutputStep::Opened, false, false},
      {SIGINT, false, OutputStep::Opened, false, false},
      {SIGHUP, true, OutputStep::Committing, false, false},
      {SIGTERM, false, OutputStep::Committing, false, false},
      {SIGTERM, true, OutputStep::Opened, true, false},
      {SIGINT, true, OutputStep::Opened, false, true},
      {SIGTERM, false, OutputStep::Opened, false, true},
      {SIGHUP, true, OutputStep::Opened, false, true},
      {SIGTERM, true, OutputStep::Committing, false, true},
      {SIGTERM, true, OutputStep::Opened, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing") +
                 (c.at == OutputStep::Opened ? ", while writing" : ", before the rename") +
                 (c.ignored ? ", ignored" : "") + (c.named ? ", named temporary" : ""));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      if (c.ignored)
        std::signal(c.signal, SIG_IGN);
      OutputSeam seam{[&](OutputStep at) {
        if (at == c.at)
          ::kill(::getpid(), c.signal);
      }};
      seam.namedTemporary = c.named;
      return unexpectedMessage(replaceWith(name, "new", std::move(seam)), "");
    });
    if (c.ignored) {
      EXPECT_EQ(result.status, 0) << result.said;
      EXPECT_EQ(dir.read("out.kml"), "new");
    } else {
      EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    }
    if (!c.ignored && c.existing) {
      EXPECT_EQ(dir.read("out.kml"), "old");
    }
    EXPECT_EQ(dir.list(), c.existing || c.ignored ? std::vector<std::string>{"out.kml"}
                                                  : std::vector<std::string>{});
  }
}

// A stop signal that comes while the document is exchanged for the old file is held until the
// commit is done: sent just after the exchange, while the old file still stands at the temporary
// name, it must neither end the run there (leaving the old file under that name, which the
// handler does not remove as it is not the document) nor be lost. The new document stays, no
// temporary name is left, and the process then ends by that signal, as a shell expects. A
// missing output has no old file to stand anywhere: signalled once the document has its name.
TEST(OutputSignals, StopSignalDuringTheRenameEndsTheRunAfterIt) {
  struct Case {
    int signal;
    bool existing;
    bool named;
  };

  constexpr Case kCases[] = {
      {SIGTERM, true, false}, {SIGINT, true, false},  {SIGHUP, true, true},
      {SIGINT, true, true},   {SIGINT, false, false}, {SIGTERM, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing") +
                 (c.named ? ", named temporary" : ""));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const OutputStep when = c.existing ? OutputStep::Exchanged : OutputStep::Renamed;
    const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
      OutputSeam seam{[&](OutputStep at) {
        if (at == when)
          ::kill(::getpid(), c.signal);
      }};
      seam.namedTemporary = c.named;
      const std::string message = replaceWith(name, "new", std::move(seam));
      return "not ended by the signal; message \"" + message + "\"";
    });
    EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    EXPECT_EQ(dir.read("out.kml"), "new");
    EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
  }
}

// Where the temporary file has a name (no O_TMPFILE), SIGINT, SIGTERM and SIGHUP end the run at
// once, whatever it waits for (here input that never comes), and remove the file first.
TEST(OutputSignals, StopSignalEndsARunWithANamedTemporaryFileAtOnce) {
  struct Case {
    int signal;
    bool existing;
  };

  constexpr Case kCases[] = {{SIGINT, true}, {SIGTERM, false}, {SIGHUP, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.existing ? ", existing" : ", missing"));
    const TempDir dir;
    if (c.existing)
      dir.write("out.kml", "old");
    const std::string name = dir.file("out.kml");
    const ChildResult result = inChild(
        std::nullopt, {},
        [&]() -> std::string {
          OutputSeam seam;
          seam.namedTemporary = true;
          Output output(name, std::move(seam));
          output.write("new");
          int never[2];
          if (::pipe(never) != 0)
            return "no pipe";
          // Another thread, with every signal blocked, signals the process: the signal reaches
          // this one, which waits in a read.
          std::thread([signal = c.signal] {
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
            ::usleep(20000);
            ::kill(::getpid(), signal);
          }).detach();
          char byte = 0;
          const ssize_t got = ::read(never[0], &byte, 1);
          return "the read ended (" + std::to_string(got) + ") before the signal did";
        },
        5);
    EXPECT_EQ(result.status, 128 + c.signal) << result.said;
    EXPECT_EQ(dir.list(),
              c.existing ? std::vector<std::string>{"out.kml"} : std::vector<std::string>{});
    if (c.existing) {
      EXPECT_EQ(dir.read("out.kml"), "old");
    }
  }
}

// A signal that would end the process while the document or the old file stands at a temporary
// name (just before and just after the exchange) waits for the commit: the new document is in
// place, no temporary name is left, and then the signal ends the process.
TEST(OutputSignals, FatalSignalDuringTheCommitWaitsForIt) {
  constexpr int kSignals[] = {SIGQUIT, SIGUSR1, SIGALRM};
  for (const OutputStep step : {OutputStep::Committing, OutputStep::Exchanged}) {
    for (const int signal : kSignals) {
      SCOPED_TRACE(std::string(strsignal(signal)) +
                   (step == OutputStep::Committing ? ", before the exchange" : ", after it"));
      const TempDir dir;
      dir.write("out.kml", "old");
      const std::string name = dir.file("out.kml");
      const ChildResult result = inChild(std::nullopt, {}, [&]() -> std::string {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const std::string message = replaceWith(name, "new", {[&](OutputStep at) {
                                                  if (at == step)
                                                    ::kill(::getpid(), signal);
                                                }});
        return "not ended by the signal; message \"" + message + "\"";
      });
      EXPECT_EQ(result.status, 128 + signal) << result.said;
      EXPECT_EQ(dir.read("out.kml"), "new");
      EXPECT_EQ(dir.list(), std::vector<std::string>{"out.kml"});
    }
  }
}

} // namespace
