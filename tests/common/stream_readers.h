// SPDX-License-Identifier: MIT
// The streaming ZIP readers that take an archive front to back and so trust its local header:
// Java's ZipInputStream and Node's unzipper Parse, each as a script that reads many archives in
// one run (both are slow to start). Shared by the archive's unit tests and the consumers'
// end-to-end tests.

#pragma once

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

} // namespace testing_support
