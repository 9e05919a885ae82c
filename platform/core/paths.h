// Safe folders and file names for the core's named objects.
#pragma once

#include <string>

namespace platform::detail {

// Creates (mode 0700) or checks a folder that must be a real folder of ours, private.
bool EnsurePrivateDir(const std::string& path);
// Creates (mode 1777) or checks a sticky folder open to every user.
bool EnsureSharedDir(const std::string& path);
// Any text as one flat file name: [A-Za-z0-9._-] kept, other bytes as %xx; a long result
// is cut and ends with a hash of the whole text.
std::string EncodeName(const std::string& name);
// Opens a regular file read-write without following a final link, creating it (with
// exactly `mode`) when create is set and it is missing. -1 with the last error set.
int OpenOrCreateRegular(const std::string& path, unsigned mode, bool create, bool* created);

}  // namespace platform::detail
