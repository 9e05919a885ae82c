/*
 * Serves Win32-style file calls from POSIX ones. CreateFileA first offers a name to the registered
 * device prefixes; otherwise it opens a descriptor, wraps it in a PlainFile and enters that in the
 * handle table. ReadFile and WriteFile pass the call to whichever FileObject the handle names, so
 * devices and disk files share one path. A directory search stores its matching names in a
 * FindObject, which FindNextFileA walks until FindClose. Failures are reported through the
 * thread's last error.
 */
#include "platform/file.h"

#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/sync.h"

namespace {

// Owns its descriptor. ReadFile and WriteFile hold a shared_ptr during the call, so closing the
// handle on another thread does not close the descriptor under them.
class PlainFile : public platform::FileObject {
 public:
  explicit PlainFile(int fd) : fd_(fd) {}
  ~PlainFile() override { ::close(fd_); }

  // Loops until toRead bytes have arrived or the file ends. End of file is a success with a short
  // count, 0 when already there. After an error *read stays 0, even if earlier rounds moved data.
  BOOL Read(LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) override {
    if (read) *read = 0;
    if (buffer == nullptr && toRead > 0) return Fail(ERROR_INVALID_PARAMETER, ov);
    auto* p = static_cast<char*>(buffer);
    // With an OVERLAPPED the position comes from its two halves, so OffsetHigh 1 and Offset 16
    // give 4294967312. Without one, the descriptor's own position is used and advances.
    uint64_t off = ov ? (static_cast<uint64_t>(ov->OffsetHigh) << 32 | ov->Offset) : 0;
    DWORD done = 0;
    while (done < toRead) {
      ssize_t n = ov ? ::pread(fd_, p + done, toRead - done, static_cast<off_t>(off + done))
                     : ::read(fd_, p + done, toRead - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(platform::ErrorFromErrno(errno), ov);
      if (n == 0) break;
      done += static_cast<DWORD>(n);
    }
    return Complete(done, read, ov);
  }

  BOOL Write(LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) override {
    if (written) *written = 0;
    if (buffer == nullptr && toWrite > 0) return Fail(ERROR_INVALID_PARAMETER, ov);
    const auto* p = static_cast<const char*>(buffer);
    uint64_t off = ov ? (static_cast<uint64_t>(ov->OffsetHigh) << 32 | ov->Offset) : 0;
    DWORD done = 0;
    // One call may accept only part of the data. With toWrite 10 and a first result of 6, the next
    // round sends 4 bytes from p + 6.
    while (done < toWrite) {
      ssize_t n = ov ? ::pwrite(fd_, p + done, toWrite - done, static_cast<off_t>(off + done))
                     : ::write(fd_, p + done, toWrite - done);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 ends the loop as a failure, since retrying might never make progress; errno
      // is not set then, hence the fixed code.
      if (n <= 0) return Fail(n < 0 ? platform::ErrorFromErrno(errno) : ERROR_WRITE_FAULT, ov);
      done += static_cast<DWORD>(n);
    }
    return Complete(done, written, ov);
  }

 private:
  static BOOL Fail(DWORD err, LPOVERLAPPED ov) {
    if (ov) ov->Internal = err;
    SetLastError(err);
    return FALSE;
  }
  // Plain files complete at once; an overlapped caller's event is signalled as well.
  static BOOL Complete(DWORD n, LPDWORD out, LPOVERLAPPED ov) {
    if (out) *out = n;
    if (ov) {
      // The result fields are filled before the event is set, because a thread waiting on it may
      // read them as soon as it wakes.
      ov->Internal = ERROR_SUCCESS;
      ov->InternalHigh = n;
      if (ov->hEvent) SetEvent(ov->hEvent);
    }
    return TRUE;
  }
  int fd_;
};

struct Namespaces {
  std::mutex mutex;
  std::map<std::string, platform::DeviceOpener> openers;
};
Namespaces& TheNamespaces() {
  static auto* n = new Namespaces;
  return *n;
}

// A path without a slash lies in the current directory, which is taken to exist. For /a the parent
// is the root, as cutting at position 0 would leave an empty string.
bool ParentExists(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return true;
  std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st{};
  return ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT means a missing file, or a missing folder on the way to it.
DWORD MissingError(const std::string& path) { return ParentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND; }

// Clearing the record first also supplies the terminator when strncpy fills all MAX_PATH - 1
// bytes. If stat fails, say on a dangling link, only the name is filled in and the entry still
// counts as a match.
void FillFindData(const std::string& dir, const char* name, LPWIN32_FIND_DATAA d) {
  std::memset(d, 0, sizeof *d);
  std::strncpy(d->cFileName, name, MAX_PATH - 1);
  struct stat st{};
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return;
  d->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if ((st.st_mode & 0222) == 0) d->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
  auto size = static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  // 100 ns units since 1601.
  uint64_t t = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  // Low half first, then high. A modification time at the Unix epoch gives t = 116444736000000000
  // before the split.
  d->ftLastWriteTime = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  d->ftCreationTime = d->ftLastWriteTime;
  d->ftLastAccessTime = d->ftLastWriteTime;
}

// State of one search. Once a handle exists, names holds at least one entry and next is the index
// of the one to return next.
class FindObject : public platform::KernelObject {
 public:
  std::string dir;
  std::vector<std::string> names;
  size_t next = 0;
};

}  // namespace

// Failure is INVALID_HANDLE_VALUE, not null. Success sets the last error too: ERROR_ALREADY_EXISTS
// when CREATE_ALWAYS or OPEN_ALWAYS met an existing file, otherwise ERROR_SUCCESS. shareMode
// reaches device openers but has no effect on plain files.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  {
    // Copied out under the lock and called after its release, so an opener may itself call
    // CreateFileA or RegisterDeviceNamespace without deadlock.
    platform::DeviceOpener opener;
    {
      Namespaces& ns = TheNamespaces();
      std::lock_guard<std::mutex> lock(ns.mutex);
      size_t best = 0;
      for (const auto& [prefix, fn] : ns.openers) {
        // The longest match wins, ignoring case and whatever the map order: if prefixes of 4 and 9
        // characters both match, the one of 9 is kept.
        if (prefix.size() > best && strncasecmp(name, prefix.c_str(), prefix.size()) == 0) {
          best = prefix.size();
          opener = fn;
        }
      }
    }
    if (opener) return opener(name, access, shareMode, disposition, flagsAndAttributes);
  }
  if (std::strncmp(name, "\\\\.\\", 4) == 0) {  // a device nobody serves
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool rd = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool wr = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) != 0;
  int flags = O_CLOEXEC;
  flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  // Append mode applies only when FILE_APPEND_DATA comes without general write access; plain
  // writes then land at the current end of the file.
  if ((access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL))) flags |= O_APPEND;
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING:
      if (!wr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      flags |= O_TRUNC;
      break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  std::string path = name;
  struct stat before{};
  // Taken before the open, because afterwards a file just created looks the same as one that was
  // already there.
  const bool existed = ::stat(name, &before) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // O_NONBLOCK keeps the open itself from hanging on a FIFO whose other end is not open. It is
  // cleared below so that later reads and writes block as usual.
  int fd = ::open(name, flags | O_NONBLOCK, 0666);
  if (fd < 0) {
    int e = errno;
    SetLastError(e == ENOENT ? MissingError(path) : e == EEXIST ? ERROR_FILE_EXISTS : platform::ErrorFromErrno(e));
    return INVALID_HANDLE_VALUE;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  HANDLE h = platform::MakeHandle(std::make_shared<PlainFile>(fd));
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return h;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) {
  auto f = platform::LookupHandleAs<platform::FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return f->Read(buffer, toRead, read, ov);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) {
  auto f = platform::LookupHandleAs<platform::FileObject>(file);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return f->Write(buffer, toWrite, written, ov);
}

// The result always ends in a slash. For /tmp/ the length is 5: a buffer of 5 is too small and the
// call returns 6, the size needed with the terminator, while a buffer of 6 is filled and the call
// returns 5.
DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
  if (dir.back() != '/') dir += '/';
  if (dir.size() >= 0xFFFFFFFFu) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  auto len = static_cast<DWORD>(dir.size());
  if (buffer == nullptr || bufferLength <= len) return len + 1;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return len;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (::mkdir(path, 0777) == 0) return TRUE;
  int e = errno;
  SetLastError(e == EEXIST ? ERROR_ALREADY_EXISTS : e == ENOENT ? ERROR_PATH_NOT_FOUND : platform::ErrorFromErrno(e));
  return FALSE;
}

// Lists the whole directory now, in readdir order, so files created later do not join the search.
// Wildcards work only in the last part of the path, and a star also matches names that begin with
// a dot.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (pattern == nullptr || data == nullptr || pattern[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string p = pattern;
  auto slash = p.find_last_of('/');
  // For logs/a*.txt, dir is logs and spec is a*.txt. A pattern ending in a slash leaves spec
  // empty, which matches nothing and ends as ERROR_FILE_NOT_FOUND.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string spec = slash == std::string::npos ? p : p.substr(slash + 1);
  if (spec == "*.*") spec = "*";  // every name, with or without a dot
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : platform::ErrorFromErrno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto find = std::make_shared<FindObject>();
  find->dir = dir;
  while (dirent* e = ::readdir(d)) {
    if (std::strlen(e->d_name) >= MAX_PATH) continue;
    if (!spec.empty() && ::fnmatch(spec.c_str(), e->d_name, 0) == 0) find->names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (find->names.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  FillFindData(dir, find->names[0].c_str(), data);
  find->next = 1;
  return platform::MakeHandle(find);
}

BOOL FindNextFileA(HANDLE h, LPWIN32_FIND_DATAA data) {
  auto find = platform::LookupHandleAs<FindObject>(h);
  if (!find || data == nullptr) {
    SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (find->next >= find->names.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  FillFindData(find->dir, find->names[find->next++].c_str(), data);
  return TRUE;
}

// The type is checked first, so a handle to a file or another kind of object is refused and stays
// open.
BOOL FindClose(HANDLE h) {
  if (!platform::LookupHandleAs<FindObject>(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(h);
}

DWORD GetFileAttributesA(LPCSTR path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st{};
  if (::stat(path, &st) != 0) {
    SetLastError(errno == ENOENT ? MissingError(path) : platform::ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
  if ((st.st_mode & 0222) == 0) a |= FILE_ATTRIBUTE_READONLY;
  return a;
}

namespace platform {

// Takes over fd: the object built around it must close it, and when make throws or returns null it
// is closed here. So make must leave fd open in those two cases, and the caller must not close it
// afterwards.
HANDLE HandleForDescriptor(int fd, const std::function<std::shared_ptr<FileObject>()>& make) {
  std::shared_ptr<FileObject> obj;
  try {
    obj = make();
  } catch (...) {
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = obj ? MakeHandle(obj) : nullptr;
  if (h == nullptr) {
    if (!obj) ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

// An empty opener removes the prefix, and registering a prefix again replaces its opener.
void RegisterDeviceNamespace(const char* prefix, DeviceOpener opener) {
  if (prefix == nullptr || prefix[0] == '\0') return;
  Namespaces& ns = TheNamespaces();
  std::lock_guard<std::mutex> lock(ns.mutex);
  if (opener)
    ns.openers[prefix] = std::move(opener);
  else
    ns.openers.erase(prefix);
}

// Creates the file if absent. O_NOFOLLOW turns down a symbolic link in the last part of the path,
// which surfaces as ERROR_ACCESS_DENIED. The caller owns the returned stream, and closing it
// closes the descriptor.
FILE* OpenAppendRegularFile(const char* path, unsigned mode) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return nullptr;
  }
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                  static_cast<mode_t>(mode));
  if (fd < 0) {
    int e = errno;
    SetLastError(e == ENOENT ? MissingError(path) : platform::ErrorFromErrno(e));
    return nullptr;
  }
  struct stat st{};
  // Checked on the open descriptor, not the path, so the answer concerns the very file to be
  // written even if the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    SetLastErrorFromErrno();
    ::close(fd);
  }
  return f;
}

}  // namespace platform
