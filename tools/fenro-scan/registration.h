// fenro-scan --register: the scanner library's entry in the registry.
#pragma once

#include <string>

namespace fenro_scan {

// The scanner library of the install this tool belongs to.
std::string InstalledScanif();

// Registers the library at path; the exit status.
int Register(const std::string& path);

}  // namespace fenro_scan
