// fenro-scan --register: the scanner library's entry in the registry.
#pragma once

#include <string>

namespace fenro_scan {

// Registers the library at path; the exit status.
int Register(const std::string& path);

// Registers the scanner library of the install this tool belongs to; the exit status.
int RegisterInstalled();

}  // namespace fenro_scan
