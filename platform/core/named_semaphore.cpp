// Named semaphores shared between processes.
//
// One lock file per name. Byte 0 of the file holds the maximum count; every open handle
// keeps a shared lock on byte 0 ("the semaphore exists"); unit i of the semaphore is
// byte 1 + i, taken by an exclusive lock. All locks are open-file-description locks: the
// kernel drops them when their holder's descriptor goes, so a holder that dies gives its
// units back, and two descriptors exclude each other even inside one process. Each
// successful wait takes its unit on a descriptor of its own, so a second wait by the same
// thread waits like any other. The "Global\" folder is shared by every user; a count stored
// in a file that another user can write is never taken.
#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "paths.h"
#include "platform/debug.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace {

using platform::detail::ShellWord;

constexpr LONG kMaxNamedCount = 1024;
constexpr char kGlobalPrefix[] = "Global\\";
constexpr char kLocalPrefix[] = "Local\\";

bool HasPrefix(const char* s, const char* prefix) { return strncasecmp(s, prefix, std::strlen(prefix)) == 0; }

bool LockRange(int fd, short type, off_t start, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool RangeFree(int fd, off_t start) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type == F_UNLCK;
}

class NamedSemaphore;

// Objects of this process by file, guarded by WaitLock.
std::unordered_map<std::string, std::vector<NamedSemaphore*>>& Registry() {
  static auto* r = new std::unordered_map<std::string, std::vector<NamedSemaphore*>>;
  return *r;
}

class NamedSemaphore : public platform::Waitable {
 public:
  NamedSemaphore(std::string path, int presenceFd, LONG max) : path_(std::move(path)), presence_(presenceFd), max_(max) {
    std::lock_guard<std::mutex> lock(platform::WaitLock());
    Registry()[path_].push_back(this);
  }
  ~NamedSemaphore() override {
    {
      std::lock_guard<std::mutex> lock(platform::WaitLock());
      auto& v = Registry()[path_];
      std::erase(v, this);
      if (v.empty()) Registry().erase(path_);
      for (int fd : held_) ::close(fd);
      held_.clear();
      if (spare_ >= 0) ::close(spare_);
    }
    ::close(presence_);
  }

  bool NeedsPolling() const override { return true; }

  bool TryAcquire() override {
    if (spare_ < 0) {
      spare_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      if (spare_ < 0) return false;
    }
    for (LONG i = 0; i < max_; ++i) {
      if (LockRange(spare_, F_WRLCK, 1 + i, false)) {
        held_.push_back(spare_);
        spare_ = -1;
        return true;
      }
    }
    return false;
  }

  void Undo() override {
    if (held_.empty()) return;
    ::close(held_.back());
    held_.pop_back();
  }

  // With WaitLock held: the units now free, seen from outside every descriptor.
  LONG FreeUnitsLocked() const {
    LONG n = 0;
    for (LONG i = 0; i < max_; ++i)
      if (RangeFree(presence_, 1 + i)) ++n;
    return n;
  }

  // With WaitLock held.
  DWORD ReleaseLocked(LONG count, LONG* previous) {
    LONG free = FreeUnitsLocked();
    if (static_cast<int64_t>(free) + count > max_) return ERROR_TOO_MANY_POSTS;
    // Units held in this process: this handle's first, then other handles of the name.
    std::vector<NamedSemaphore*> owners{this};
    for (NamedSemaphore* o : Registry()[path_])
      if (o != this) owners.push_back(o);
    LONG heldHere = 0;
    for (NamedSemaphore* o : owners) heldHere += static_cast<LONG>(o->held_.size());
    if (heldHere < count) return ERROR_NOT_OWNER;  // the units are held by another process
    if (previous) *previous = free;
    LONG left = count;
    for (NamedSemaphore* o : owners) {
      while (left > 0 && !o->held_.empty()) {
        ::close(o->held_.back());
        o->held_.pop_back();
        --left;
      }
    }
    return ERROR_SUCCESS;
  }

  // For a new semaphore created with initial < max.
  bool TakeUnits(LONG n) {
    std::lock_guard<std::mutex> lock(platform::WaitLock());
    for (LONG i = 0; i < n; ++i)
      if (!TryAcquire()) return false;
    return true;
  }

 private:
  std::string path_;
  int presence_;
  LONG max_;
  std::vector<int> held_;  // one descriptor per unit taken through this handle
  int spare_ = -1;
};

#ifndef FENRO_TMPFILES_ENTRY
#define FENRO_TMPFILES_ENTRY ""
#endif
constexpr char kDefaultGlobalDir[] = "/tmp/fenro-global";

// The installed boot-time entry that makes the default folder, when this install has one.
std::string InstalledEntry(const std::string& dir) {
  const std::string entry = FENRO_TMPFILES_ENTRY;
  struct stat st{};
  if (dir != kDefaultGlobalDir || entry.empty() || ::stat(entry.c_str(), &st) != 0) return {};
  return entry;
}

// How root makes the folder what it must be: root's, sticky and open to every user.
std::string Mend(const std::string& dir, bool inTheWay) {
  const std::string entry = InstalledEntry(dir);
  const std::string make = entry.empty() ? "sudo install -d -m 1777 -o root -g root " + ShellWord(dir)
                                         : "sudo systemd-tmpfiles --create " + ShellWord(entry);
  return "to mend it, run \"" + (inTheWay ? "sudo rm " + ShellWord(dir) + " && " : std::string()) + make + "\"";
}

// Says once per folder and reason on the debugger output why the shared folder is not used
// and how to mend it, so that the failure shows as what it is and not only as a scanner that
// stays busy.
void ReportSharedFolder(const std::string& dir, const std::string& reason, const std::string& mend) {
  static std::mutex mutex;
  static auto* reported = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported->insert(dir + '\n' + reason).second) return;
  }
  std::string text = "fenro: the shared lock folder \"" + dir + "\" is not used: " + reason;
  if (!mend.empty()) text += "; " + mend;
  text += "\n";
  OutputDebugStringA(text.c_str());
}

// The "Global\" folder, or empty with the last error set and the reason in *reason.
std::string GlobalFolder(std::string* reason) {
  const char* over = std::getenv("FENRO_GLOBAL_DIR");
  const std::string dir = over != nullptr && over[0] != '\0' ? over : kDefaultGlobalDir;
  if (dir[0] != '/') {
    ReportSharedFolder(dir, "FENRO_GLOBAL_DIR is not an absolute path", {});
    *reason = "the shared lock folder \"" + dir + "\" is not used: FENRO_GLOBAL_DIR is not an absolute path";
    SetLastError(ERROR_INVALID_NAME);
    return {};
  }
  // Where the install makes the folder at boot, a user does not make it first: it would be
  // that user's, and refused by every other.
  struct stat st{};
  std::string why;
  bool inTheWay = false;
  DWORD error = ERROR_SUCCESS;
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT && ::geteuid() != 0 && !InstalledEntry(dir).empty()) {
    why = "it is missing (the install makes it at boot, root's)";
    error = ERROR_PATH_NOT_FOUND;
  } else if (!platform::detail::EnsureSharedDir(dir, &why)) {
    error = GetLastError();
    inTheWay = ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    if (why.rfind("owned by another user", 0) == 0) why += ", who could remove other users' locks in it";
  } else {
    return dir;
  }
  ReportSharedFolder(dir, why, Mend(dir, inTheWay));
  *reason = "the shared lock folder \"" + dir + "\" is not used: " + why;
  SetLastError(error);
  return {};
}

// The folder for a name's namespace, or empty with the last error set.
std::string FolderFor(bool global) {
  if (global) {
    std::string reason;
    return GlobalFolder(&reason);
  }
  std::string base = platform::RuntimeDirectory();
  if (base.empty()) return {};
  std::string dir = base + "/sem";
  if (!platform::detail::EnsurePrivateDir(dir)) return {};
  return dir;
}

}  // namespace

namespace platform::detail {

HANDLE CreateNamedSemaphore(LONG initialCount, LONG maximumCount, const char* name, bool openOnly) {
  bool global = false;
  if (HasPrefix(name, kGlobalPrefix)) {
    global = true;
    name += std::strlen(kGlobalPrefix);
  } else if (HasPrefix(name, kLocalPrefix)) {
    name += std::strlen(kLocalPrefix);
  }
  if (!openOnly && maximumCount > kMaxNamedCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string dir = FolderFor(global);
  if (dir.empty()) return nullptr;
  std::string path = dir + "/s_" + EncodeName(name);

  int fd = OpenOrCreateRegular(path, global ? 0666 : 0600, !openOnly, nullptr);
  if (fd < 0) {
    if (openOnly && GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  bool exists;
  LONG max = maximumCount;
  if (LockRange(fd, F_WRLCK, 0, false)) {
    // No other handle anywhere: the semaphore is new (a file left behind counts for nothing).
    if (openOnly) {
      ::close(fd);
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    exists = false;
    uint32_t stored = static_cast<uint32_t>(max);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, &stored, sizeof stored, 0) != sizeof stored) {
      SetLastErrorFromErrno();
      ::close(fd);
      return nullptr;
    }
    LockRange(fd, F_RDLCK, 0, false);  // turns the exclusive lock into a shared one
  } else {
    exists = true;
    if (!LockRange(fd, F_RDLCK, 0, true)) {
      SetLastErrorFromErrno();
      ::close(fd);
      return nullptr;
    }
    uint32_t stored = 0;
    if (::pread(fd, &stored, sizeof stored, 0) != sizeof stored || stored == 0 ||
        stored > static_cast<uint32_t>(kMaxNamedCount)) {
      ::close(fd);
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    // A count that another user could have written is not taken: the creating call's count
    // holds (an open without one takes a single unit).
    struct stat st{};
    if (::fstat(fd, &st) != 0 || platform::detail::OthersCanWrite(st)) {
      if (openOnly) max = 1;
    } else {
      max = static_cast<LONG>(stored);
    }
  }
  auto sem = std::make_shared<NamedSemaphore>(path, fd, max);
  if (!exists && initialCount < max && !sem->TakeUnits(max - initialCount)) {
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  HANDLE h = MakeHandle(sem);
  SetLastError(exists && !openOnly ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

bool ReleaseNamedSemaphore(const std::shared_ptr<KernelObject>& obj, LONG count, LONG* previous, bool* handled) {
  auto sem = std::dynamic_pointer_cast<NamedSemaphore>(obj);
  *handled = sem != nullptr;
  if (!sem) return false;
  DWORD err;
  {
    std::lock_guard<std::mutex> lock(WaitLock());
    err = sem->ReleaseLocked(count, previous);
  }
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return false;
  }
  NotifyWaiters();
  return true;
}

}  // namespace platform::detail

namespace platform {

std::string GlobalFolderTrouble() {
  const DWORD saved = GetLastError();
  std::string reason;
  GlobalFolder(&reason);
  SetLastError(saved);
  return reason;
}

}  // namespace platform
