// Safe folders and file names for the core's named objects.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform::detail {

// Creates (mode 0700) or checks a folder that must be a real folder of ours, private.
bool EnsurePrivateDir(const std::string& path);
// Creates (mode 1777) or checks a sticky folder open to every user, owned by root or by the
// process's user, so that nobody else can remove or replace the files in it. False with the
// last error set and, when given, the reason in *reason.
bool EnsureSharedDir(const std::string& path, std::string* reason = nullptr);
// The user that the checks of shared folders and files take as this process's own: the
// effective user, unless a test set another (uid_t(-1) gives the effective user back).
uid_t CheckedUser();
void SetCheckedUserForTest(uid_t uid);
// Whether a user other than the process's could change the file's contents.
bool OthersCanWrite(const struct stat& st);
// Any text as one flat file name: [A-Za-z0-9._-] kept, other bytes as %xx; a long result
// is cut and ends with a hash of the whole text.
std::string EncodeName(const std::string& name);
// Opens a regular file read-write without following a final link, creating it (with
// exactly `mode`) when create is set and it is missing. -1 with the last error set.
int OpenOrCreateRegular(const std::string& path, unsigned mode, bool create, bool* created);
// A path as one word of a shell command a user is told to run: as it is where that is safe,
// else in single quotes.
std::string ShellWord(const std::string& s);

}  // namespace platform::detail
