// SPDX-License-Identifier: MIT
// The streaming ZIP readers that take an archive front to back and so trust its local header:
// Java's ZipInputStream and Node's unzipper Parse, each as a script that reads many archives in
// one run (both are slow to start), and the batch of archives that such a reader reads, with
// what the readers need. Shared by the archive's unit tests and the consumers' end-to-end tests.

#pragma once

#include "common/harness.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Java 11 on runs a single source file as it is (`java Check.java ...`). Each pair of arguments
// is an archive and where its doc.kml goes; prints, per archive, the entry's name and its size
// as the local header gave it, which ZipInputStream reads from the ZIP64 extra field when the
// header's sizes are marked.
inline constexpr const char* kJavaReader = R"(
import java.io.*;
import java.util.zip.*;

public class Check {
  public static void main(String[] args) throws Exception {
    for (int i = 0; i + 1 < args.length; i += 2) {
      try (ZipInputStream zip = new ZipInputStream(new FileInputStream(args[i]));
           OutputStream out = new FileOutputStream(args[i + 1])) {
        ZipEntry entry = zip.getNextEntry();
        if (entry == null)
          throw new IOException(args[i] + ": no entry");
        zip.transferTo(out);
        if (zip.getNextEntry() != null)
          throw new IOException(args[i] + ": more than one entry");
        System.out.println(entry.getName() + " " + entry.getSize());
      }
    }
  }
}
)";

// unzipper's Parse reads the stream in order: the local header, then exactly as many bytes of
// data as it says (or up to a data descriptor), then the next signature. Run with NODE_PATH
// at the global modules (scripts/deps.sh test installs unzipper there). Each pair of arguments
// is an archive and where its doc.kml goes; prints, per archive, the entry's name.
inline constexpr const char* kUnzipperReader = R"(
const fs = require('fs');
const unzipper = require('unzipper');
async function read(archive, out) {
  const names = [];
  const written = [];
  await fs.createReadStream(archive).pipe(unzipper.Parse()).on('entry', (entry) => {
    names.push(entry.path);
    const file = fs.createWriteStream(out);
    written.push(new Promise((resolve, reject) => file.on('finish', resolve).on('error', reject)));
    entry.pipe(file);
  }).promise();
  await Promise.all(written);
  if (names.length !== 1)
    throw new Error(archive + ': entries ' + names);
  console.log(names[0]);
}
(async () => {
  const args = process.argv.slice(2);
  for (let i = 0; i + 1 < args.length; i += 2)
    await read(args[i], args[i + 1]);
})().catch((e) => { console.log(String(e)); process.exit(1); });
)";

// The shell's command for Node with the global modules found, unzipper among them.
inline constexpr const char* kNodeWithGlobalModules = "NODE_PATH=\"$(npm root -g)\" node";

// What is missing of Perl's Archive::Zip (common/archive_zip.h) and Node's unzipper, which
// `scripts/deps.sh test` installs; "" when both are there.
inline std::string missingBatchReaders() {
  std::string missing;
  if (shell("perl -MArchive::Zip -e 1").status != 0)
    missing += "Archive::Zip (libarchive-zip-perl) is not installed. ";
  if (shell(std::string(kNodeWithGlobalModules) + " -e \"require('unzipper')\"").status != 0)
    missing += "Node's unzipper is not installed (scripts/deps.sh test installs it).";
  return missing;
}

// The archives that a reader slow to start reads in one run: for each, where it writes the
// archive's doc.kml, what it prints, and what that doc.kml must hold.
struct ReadBatch {
  std::string arguments; // pairs of quoted paths: an archive, where its doc.kml goes
  std::string expected;  // what the reader prints, a line per archive
  std::vector<std::pair<std::string, std::string>> documents; // where each went, what it holds

  void add(const std::string& archive, const std::string& out, const std::string& printed,
           const std::string& document) {
    arguments += " '" + archive + "' '" + out + "'";
    expected += printed + "\n";
    documents.emplace_back(out, document);
  }
};

// Runs `command` on `script`, written as the file `file` in `dir`, over the archives of `batch`:
// it must end well, print what the batch expects, and give every document back.
inline void expectBatchRead(const TempDir& dir, const std::string& command, const char* script,
                            const ReadBatch& batch, const std::string& file) {
  SCOPED_TRACE(command);
  dir.write(file, script);
  const CommandResult check = shell(command + " '" + dir.file(file) + "'" + batch.arguments);
  ASSERT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out, batch.expected);
  for (const auto& [path, text] : batch.documents) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(sameBytes(text, readWhole(path)));
  }
}

} // namespace testing_support
