/*
 * Makes and checks the folders, file names and descriptors that the named objects are built on.
 * The folder helpers try mkdir first and then judge what lstat shows, so a folder that was already
 * there passes the same checks as a new one. Failures return false, -1 or an empty string and
 * leave the cause in the last error. RuntimeDirectory rests on EnsurePrivateDir, while
 * EnsureSharedDir and OthersCanWrite compare owners with CheckedUser, whose answer a test can
 * change for the whole process.
 */
#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/file.h"

namespace platform::detail {

bool EnsurePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return false;
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // Since lstat does not follow links, a link to a good folder fails S_ISDIR. An existing folder
  // of mode 0750 leaves 050 under the mask and is refused, not repaired.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

namespace {
// The value uid_t(-1) means that no user is set, so CheckedUser asks the system at each call.
std::atomic<uid_t> g_checkedUser{static_cast<uid_t>(-1)};
}  // namespace

uid_t CheckedUser() {
  const uid_t u = g_checkedUser.load();
  return u == static_cast<uid_t>(-1) ? ::geteuid() : u;
}

void SetCheckedUserForTest(uid_t uid) { g_checkedUser = uid; }

// Mode 0666 leaves 022 and counts as writable by others; 0644 leaves 0. Another owner counts
// whatever the mode, because an owner can chmod the file.
bool OthersCanWrite(const struct stat& st) { return st.st_uid != CheckedUser() || (st.st_mode & 022) != 0; }

bool EnsureSharedDir(const std::string& path, std::string* reason) {
  auto refuse = [&](DWORD error, const std::string& why) {
    if (reason != nullptr) *reason = why;
    SetLastError(error);
    return false;
  };
  auto failed = [&](const char* what) {
    // Building the text can change errno, so it is kept and put back before SetLastErrorFromErrno
    // reads it.
    const int e = errno;
    const std::string why = std::string(what) + std::strerror(e);
    errno = e;
    return refuse(SetLastErrorFromErrno(), why);
  };
  if (::mkdir(path.c_str(), 01777) == 0) {
    ::chmod(path.c_str(), 01777);  // the umask took bits away
  } else if (errno != EEXIST) {
    return failed("cannot be made: ");
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return failed("cannot be read: ");
  if (!S_ISDIR(st.st_mode)) return refuse(ERROR_ACCESS_DENIED, "not a folder");
  // Sticky: nobody but a file's owner (and the folder's) can remove it.
  if ((st.st_mode & 01000) == 0) return refuse(ERROR_ACCESS_DENIED, "not sticky");
  if ((st.st_mode & 0777) != 0777) return refuse(ERROR_ACCESS_DENIED, "not open to every user");
  if (st.st_uid != 0 && st.st_uid != CheckedUser())
    return refuse(ERROR_ACCESS_DENIED, "owned by another user (uid " + std::to_string(st.st_uid) + ")");
  return true;
}

std::string EncodeName(const std::string& name) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      // A slash becomes %2f, so a name cannot reach another folder, and a percent sign becomes
      // %25, so "a/b" and "a%2fb" stay different.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Seventy slashes encode to 210 characters, which are cut to 150 and gain '~' and 16 hex digits,
  // 167 in all. The loop above never emits '~', so a cut name cannot equal an uncut one.
  if (out.size() > 200) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole name
    for (unsigned char c : name) {
      h ^= c;
      h *= 1099511628211ull;
    }
    out.resize(150);
    out += '~';
    for (int i = 60; i >= 0; i -= 4) out += hex[(h >> i) & 15];
  }
  return out;
}

int OpenOrCreateRegular(const std::string& path, unsigned mode, bool create, bool* created) {
  if (created) *created = false;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT && create) {
      // Exclusive creation: never adopts a file someone slipped in between the calls.
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
      // Another process made the file between the two opens, so the next round opens that one.
      if (fd < 0 && errno == EEXIST) continue;
      if (fd >= 0) {
        ::fchmod(fd, mode);
        if (created) *created = true;
      }
    }
    if (fd < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      SetLastError(ERROR_ACCESS_DENIED);
      return -1;
    }
    // O_NONBLOCK was there only for the open, before the file was known to be regular; later users
    // get a blocking descriptor.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  SetLastError(ERROR_ACCESS_DENIED);
  return -1;
}

std::string ShellWord(const std::string& s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                        std::string::npos)
    return s;
  std::string out = "'";
  // A quote cannot stand inside single quotes, so each one closes the word, adds an escaped quote
  // and opens it again: it's becomes 'it'\''s'. An empty string becomes ''.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace platform::detail

namespace platform {

std::string RuntimeDirectory() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/fenro";
  } else {
    dir = "/tmp/fenro-" + std::to_string(::geteuid());
  }
  if (!detail::EnsurePrivateDir(dir)) return {};
  return dir;
}

}  // namespace platform
