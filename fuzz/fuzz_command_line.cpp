// SPDX-License-Identifier: MIT
// The whole program from its argument list: the input's bytes, split at NUL bytes, are the
// arguments, argv[0] first. Each run starts in the same private directory: a table that
// converts (spoje.csv), one that fails in a data row (bad.csv), an old document (old.kml) and
// an empty subdirectory (sub). Slashes in the arguments after argv[0] become backslashes, so
// that no name leads out of that directory; a leading backslash is refused as an input name
// just as a slash is, so the argument loop meets the same cases.
//
// A run either prints the usage text, or writes one well-formed document and nothing else, or
// is refused with "invalid option" or one failure report on standard error and status 1,
// leaving every file as it was and no file behind. No descriptor stays open. The run is tuned
// by the input, so that its threads convert and format even these small tables.
//
// A document written to a name ending in ".kmz" is a KMZ archive: it holds the document that
// the same arguments write to that name with ".kml" added (or, where the directory takes no
// name that long, with its ".kmz" made ".kml"), and its bytes are those of the run on this
// thread alone with the same run length.
#include "check.h"
#include "driver/cli.h"
#include "driver/version.h"
#include "failure/failure.h"
#include "tuning.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view kTable =
    "lon_a;lon_b;lat_a;lat_b;h_a;h_b;g_a;g_b;f_a;f_b;bw_a;bw_b;n_a;n_b;pol\n"
    "[°];[°]\n"
    "14,4378;14.5912;50.0755;50,1297;32;18,5;38.6;37.4;10501;10851;7;7;-2.5;0;V\n";

// The files every run starts with; "sub" is the directory.
const std::map<std::string, std::string>& seedFiles() {
  static const std::map<std::string, std::string> files = {
      {"spoje.csv", std::string(kTable)},
      {"bad.csv", std::string(kTable) + "1;2;3;4;5;6;7;8;9;1O;1;1;0;0;V\n"},
      {"old.kml", "old document"},
  };
  return files;
}

constexpr std::string_view kSubdirectory = "sub";

void requireSystem(bool ok, std::string_view what) {
  if (ok)
    return;
  // Runs of the program may leave threads behind; GNU strerror_r's text is in a buffer of ours.
  char buffer[128];
  fuzz::require(false, std::string(what) + ": " + ::strerror_r(errno, buffer, sizeof buffer));
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    requireSystem(got >= 0, "read");
    if (got == 0)
      return text;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
}

std::string readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  requireSystem(fd >= 0, "open " + path);
  std::string text = readAll(fd);
  ::close(fd);
  return text;
}

void writeFile(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  requireSystem(fd >= 0, "create " + path);
  requireSystem(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
                "write " + path);
  ::close(fd);
}

// The lowest free descriptor number: a descriptor left open by a run raises it.
int lowestFreeDescriptor() {
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  requireSystem(fd >= 0, "dup");
  ::close(fd);
  return fd;
}

// Standard output or error of one run, caught in a memory file.
class Capture {
public:
  explicit Capture(int stream) : stream_(stream), file_(::memfd_create("capture", MFD_CLOEXEC)) {
    requireSystem(file_ >= 0, "memfd_create");
  }

  void start() {
    requireSystem(::ftruncate(file_, 0) == 0, "ftruncate");
    saved_ = ::dup(stream_);
    requireSystem(saved_ >= 0 && ::dup2(file_, stream_) == stream_, "dup2");
  }

  std::string stop() {
    requireSystem(::lseek(file_, 0, SEEK_SET) == 0, "lseek");
    requireSystem(::dup2(saved_, stream_) == stream_, "dup2");
    ::close(saved_);
    return readAll(file_);
  }

private:
  int stream_;
  int file_;
  int saved_ = -1;
};

struct Place {
  std::string path;
  int home = -1;
  int directory = -1;
};

Place& place() {
  static Place here;
  return here;
}

void removePlace() {
  std::error_code ignored;
  std::filesystem::remove_all(place().path, ignored);
}

void makePlace() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fuzz_command_line-XXXXXX";
  requireSystem(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  place().path = pattern;
  std::atexit(removePlace);
  place().home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  place().directory = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  requireSystem(place().home >= 0 && place().directory >= 0, "open directory");
  for (const auto& [name, content] : seedFiles())
    writeFile(pattern + "/" + name, content);
  const std::string subdirectory = pattern + "/" + std::string(kSubdirectory);
  requireSystem(::mkdir(subdirectory.c_str(), 0755) == 0, "mkdir");
}

std::vector<std::string> entries() {
  std::vector<std::string> names;
  DIR* const directory = ::opendir(place().path.c_str());
  requireSystem(directory != nullptr, "opendir");
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(directory);
  return names;
}

// The names of the files that the run created or changed, each put back as it was (or
// removed) after its content has been returned.
std::map<std::string, std::string> takeChanges(std::string_view input) {
  std::map<std::string, std::string> changed;
  bool subdirectory = false;
  for (const std::string& name : entries()) {
    const std::string path = place().path + "/" + name;
    if (name == kSubdirectory) {
      subdirectory = true;
      continue;
    }

    struct stat info {};

    requireSystem(::lstat(path.c_str(), &info) == 0, "lstat");
    fuzz::require(S_ISREG(info.st_mode), "the run made something else than a file: " + name, input);
    std::string content = readFile(path);
    const auto seed = seedFiles().find(name);
    if (seed != seedFiles().end() && seed->second == content)
      continue;
    if (seed != seedFiles().end())
      writeFile(path, seed->second);
    else
      requireSystem(::unlink(path.c_str()) == 0, "unlink");
    changed.emplace(name, std::move(content));
  }
  fuzz::require(subdirectory, "the subdirectory is gone", input);
  for (const auto& [name, content] : seedFiles())
    fuzz::require(changed.contains(name) ||
                      ::access((place().path + "/" + name).c_str(), F_OK) == 0,
                  "a file is gone: " + name, input);
  return changed;
}

std::vector<std::string> argumentsOf(std::string_view input) {
  std::vector<std::string> arguments;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    std::string argument(input.substr(start, end - start));
    if (!arguments.empty())
      std::replace(argument.begin(), argument.end(), '/', '\\');
    arguments.push_back(std::move(argument));
    if (end == input.size())
      return arguments;
    start = end + 1;
  }
}

bool isUsage(std::string_view out) {
  return out.starts_with("\nPoužití: ") &&
         out.find("verze " + std::string(trasomap::kVersion)) != std::string_view::npos &&
         out.ends_with("\n\n");
}

bool isArchiveName(std::string_view name) {
  if (name.size() < 4)
    return false;
  std::string end(name.substr(name.size() - 4));
  for (char& c : end)
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return end == ".kmz";
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
  std::map<std::string, std::string> changed;
};

// The program run in the directory with `arguments` and `tuning`, every file then put back.
Run runOnce(const std::vector<std::string>& arguments, const trasomap::Tuning& tuning,
            std::string_view input) {
  static Capture out(STDOUT_FILENO);
  static Capture err(STDERR_FILENO);
  std::vector<const char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(argument.c_str());

  requireSystem(::fchdir(place().directory) == 0, "fchdir");
  out.start();
  err.start();
  // Measured between the captures' own descriptors, so that a leaked one leaves no hole below.
  const int freeBefore = lowestFreeDescriptor();
  Run run;
  run.status = trasomap::runProgram(argv, tuning);
  const int freeAfter = lowestFreeDescriptor();
  run.err = err.stop();
  run.out = out.stop();
  requireSystem(::fchdir(place().home) == 0, "fchdir");
  fuzz::require(freeAfter == freeBefore, "descriptor left open", input);
  run.changed = takeChanges(input);
  return run;
}

// The name for the plain document that the same arguments write instead of the archive
// `name`: ".kml" added, so that it cannot be a seed file's; but a name that the directory takes
// may have no room for four more bytes, and then its ".kmz" becomes ".kml".
std::string plainNameFor(const std::string& name) {
  const long longest = ::pathconf(place().path.c_str(), _PC_NAME_MAX);
  requireSystem(longest > 0, "pathconf");
  if (name.size() + 4 <= static_cast<std::size_t>(longest))
    return name + ".kml";
  return name.substr(0, name.size() - 4) + ".kml";
}

// The archive `archive`, written to `name` by `arguments`, against the plain document the same
// arguments write to another name and the archive of the run on this thread.
void requireArchive(const std::string& name, const std::string& archive,
                    const std::vector<std::string>& arguments, const trasomap::Tuning& tuning,
                    std::string_view input) {
  const std::string document = fuzz::requireKmz(archive, tuning.archiveLimit);
  fuzz::requireDocument(document);
  const std::string plainName = plainNameFor(name);
  std::vector<std::string> plainArguments = arguments;
  std::replace(plainArguments.begin() + 1, plainArguments.end(), name, plainName);
  const Run plain = runOnce(plainArguments, tuning, input);
  fuzz::require(plain.status == 0 && plain.changed.size() == 1 && plain.changed.contains(plainName),
                "the same arguments with a .kml name wrote no document", input);
  fuzz::require(plain.changed.at(plainName) == document,
                "the archive does not hold the document a .kml name gets", input);
  trasomap::Tuning oneThread;
  oneThread.threadedInput = std::numeric_limits<std::size_t>::max();
  oneThread.piece = tuning.piece;
  oneThread.archiveLimit = tuning.archiveLimit;
  const Run again = runOnce(arguments, oneThread, input);
  fuzz::require(again.status == 0 && again.changed.size() == 1 && again.changed.contains(name) &&
                    again.changed.at(name) == archive,
                "the archive's bytes depend on the threads", input);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makePlace();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> arguments = argumentsOf(input);
  const trasomap::Tuning tuning = fuzz::tuningFrom(input);
  const Run run = runOnce(arguments, tuning, input);
  const int status = run.status;
  const std::string& errText = run.err;
  const std::string& outText = run.out;
  const std::map<std::string, std::string>& changed = run.changed;

  if (status == 0) {
    fuzz::require(errText.empty(), "standard error after a run with status 0", errText);
    if (!outText.empty()) {
      fuzz::require(isUsage(outText), "standard output is not the usage text", outText);
      fuzz::require(changed.empty(), "a file changed after the usage text", input);
      return 0;
    }
    fuzz::require(changed.size() == 1, "not exactly one document written", input);
    const auto& [name, written] = *changed.begin();
    if (isArchiveName(name))
      requireArchive(name, written, arguments, tuning, input);
    else
      fuzz::requireDocument(written);
    return 0;
  }
  fuzz::require(status == 1, "status neither 0 nor 1", input);
  fuzz::require(changed.empty(), "a file changed or was left after a failed run", input);
  if (errText.starts_with("invalid option '")) {
    fuzz::requireVisible(errText);
    const bool named = std::any_of(arguments.begin() + 1, arguments.end(), [&](const auto& a) {
      return errText == "invalid option '" + failure::visible(a) + "'\n";
    });
    fuzz::require(named, "invalid option without the argument", errText);
    fuzz::require(isUsage(outText), "no usage text after an invalid option", outText);
    return 0;
  }
  fuzz::require(outText.empty(), "standard output after a failure", outText);
  fuzz::requireReport(errText);
  return 0;
}
