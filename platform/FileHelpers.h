#pragma once
// Small file-system helpers for 8-bit paths.
#include <string>

namespace FileHelpers {

// The folder of the running executable (links resolved), ending with '/'.
// Computed anew on every call.
std::string executableDirectory();

// The text after the last '\', ':' or '/' of a path; the whole path if none.
std::string fileNamePart(const std::string &path);

// True when the path names an existing file that is not a directory.
bool fileExists(const std::string &path);

} // namespace FileHelpers
