#pragma once

#include "kml/kml.h"

#include <string>
#include <string_view>
#include <vector>

namespace trasomap {

// The link records of the input file `name`, in table order, in blocks: the file is read in
// pieces while its rows are converted. Throws FileException "<name>: <system error text>" or
// the reader's failure when the file cannot be read to its end, before any failure of the
// conversion (fromCsvToSpoje's failures, the first bad row's among them).
std::vector<std::vector<kml::Spoj>> readSpoje(const std::string& name);

// The same for the input open at `fd`, named `name` in failures.
std::vector<std::vector<kml::Spoj>> readSpoje(const std::string& name, int fd);

// Makes `name` hold exactly `text`, or leaves it as it was (see Output).
// Throws FileException "<name>: <system error text>".
void writeFile(const std::string& name, std::string_view text);

// The conversion run: input file to output file.
void runConversion(const std::string& inputName, const std::string& outputName);

} // namespace trasomap
