#include "trasomap/run.h"

#include "failure/failure.h"
#include "memory/memory.h"
#include "trasomap/checked.h"
#include "trasomap/convert.h"
#include "trasomap/descriptor.h"
#include "trasomap/output.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace trasomap {

namespace {

[[noreturn]] void failFile(const std::string& name, int error) {
  throw failure::FileException(name + ": " + std::strerror(error), kSource);
}

} // namespace

std::string readFile(const std::string& name) {
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    failFile(name, errno);

  struct stat info {};

  if (::fstat(fd.get(), &info) != 0)
    failFile(name, errno);
  // The size is a hint only: the file may grow or shrink, or report none (pipes, /proc).
  std::string text;
  text.reserve(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1 : 65536);
  memory::adviseHugePages(text.data(), text.capacity());
  text.resize(text.capacity());
  std::size_t used = 0;
  for (;;) {
    if (used == text.size())
      text.resize(text.size() * 2);
    const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      failFile(name, errno);
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  return text;
}

void writeFile(const std::string& name, std::string_view text) {
  Output output(name);
  output.write(text);
  output.commit();
}

void runConversion(const std::string& inputName, const std::string& outputName) {
  std::string document;
  {
    // Nothing reads the records once the document exists; their memory is better spent on it.
    const std::vector<kml::Spoj> spoje = fromCsvToSpoje(readFile(inputName));
    document = kml::genKml(spoje);
  }
  writeFile(outputName, document);
}

} // namespace trasomap
