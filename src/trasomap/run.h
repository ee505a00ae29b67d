#pragma once

#include <string>
#include <string_view>

namespace trasomap {

// Reads the file `name` whole. Throws FileException "<name>: <system error text>".
std::string readFile(const std::string& name);

// Makes `name` hold exactly `text`, or leaves it as it was (see Output).
// Throws FileException "<name>: <system error text>".
void writeFile(const std::string& name, std::string_view text);

// The conversion run: input file to output file.
void runConversion(const std::string& inputName, const std::string& outputName);

} // namespace trasomap
