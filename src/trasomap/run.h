#pragma once

#include "tabulka/spoje.h"

#include <string>

namespace trasomap {

// The link records of the input file `name`: the file is read in pieces on one thread while
// its rows are converted on two others. Throws FileException "<name>: <system error text>" or
// the reader's failure when the file cannot be read to its end, before any failure of the
// conversion (fromCsvToSpoje's failures, the first bad row's among them).
tabulka::Spoje readSpoje(const std::string& name);

// The same for the input open at `fd`, named `name` in failures.
tabulka::Spoje readSpoje(const std::string& name, int fd);

// The conversion run: input file to output file.
void runConversion(const std::string& inputName, const std::string& outputName);

} // namespace trasomap
