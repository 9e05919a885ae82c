// Named pipes over Unix sequenced-packet sockets in the pipe folder.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace platform {
namespace {

// The folder must be ours and closed to others, so that no one else's socket stands in it.
bool DirIsSafe(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link standing where the folder should be fails the
  // S_ISDIR test.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Only the write bits for group and others matter: mode 0755 passes, 0775 does not.
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns false when the path and its NUL do not fit in sun_path, so a long name is refused rather
// than cut short into a different one. On Linux the array has 108 bytes, which leaves 107 for the
// path.
bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Client end of one pipe, owning its descriptor. Reads and writes finish before they return, even
// with an OVERLAPPED; the structure then just receives the result and has its event set.
class PipeClient : public FileObject {
 public:
  PipeClient(int fd, DWORD access) : m_fd(fd), m_access(access) {}
  ~PipeClient() override { Close(); }
  void OnHandleClosed() override { Close(); }

  BOOL Write(LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) override {
    // Cleared first, so each failure below reports zero bytes.
    if (written != nullptr) *written = 0;
    if ((m_access & (GENERIC_WRITE | GENERIC_ALL)) == 0) return Fail(ERROR_ACCESS_DENIED, ov);
    if (buffer == nullptr && toWrite != 0) return Fail(ERROR_INVALID_PARAMETER, ov);
    ssize_t n;
    do {
      // MSG_DONTWAIT makes a full queue fail with EAGAIN instead of blocking the caller, and
      // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
      // process.
      n = ::send(m_fd, buffer, toWrite, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ENOBUFS:
          // The message was not queued, not even in part; the caller may drop it or send it again.
          return Fail(ERROR_PIPE_BUSY, ov);
        case EMSGSIZE:
          return Fail(ERROR_BAD_LENGTH, ov);
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
          return Fail(ERROR_BROKEN_PIPE, ov);
        default:
          return Fail(ErrorFromErrno(errno), ov);
      }
    }
    return Done(static_cast<DWORD>(n), written, ov);
  }

  BOOL Read(LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) override {
    if (read != nullptr) *read = 0;
    if ((m_access & (GENERIC_READ | GENERIC_ALL)) == 0) return Fail(ERROR_ACCESS_DENIED, ov);
    if (buffer == nullptr && toRead != 0) return Fail(ERROR_INVALID_PARAMETER, ov);
    for (;;) {
      // With MSG_TRUNC the result is the full length of the packet, even beyond the buffer: a
      // 6-byte message read into 4 bytes gives n = 6.
      ssize_t n = ::recv(m_fd, buffer, toRead, MSG_DONTWAIT | MSG_TRUNC);
      if (n >= 0) {
        if (static_cast<uint64_t>(n) > toRead) {
          // The order matters: Done records the bytes delivered, then Fail replaces the success
          // status with ERROR_MORE_DATA. The rest of the packet is gone, and the next read starts
          // at the next message.
          Done(toRead, read, ov);
          return Fail(ERROR_MORE_DATA, ov);
        }
        // Zero bytes for a nonempty request is taken as the end of the connection.
        if (n == 0 && toRead != 0) return Fail(ERROR_BROKEN_PIPE, ov);
        return Done(static_cast<DWORD>(n), read, ov);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ERROR_BROKEN_PIPE, ov);
      // Nothing has arrived yet, so wait without a time limit. A hang-up also wakes poll, and the
      // next recv then reports it.
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(ErrorFromErrno(errno), ov);
    }
  }

 private:
  void Close() {
    // Reached from both OnHandleClosed and the destructor; the -1 keeps the second call from
    // closing a number that may have been reused since.
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  static BOOL Fail(DWORD error, LPOVERLAPPED ov) {
    if (ov != nullptr) {
      ov->Internal = error;
      if (ov->hEvent != nullptr) SetEvent(ov->hEvent);
    }
    // Set after SetEvent, so the caller finds this code and not one left by that call.
    SetLastError(error);
    return FALSE;
  }
  static BOOL Done(DWORD n, LPDWORD count, LPOVERLAPPED ov) {
    if (count != nullptr) *count = n;
    if (ov != nullptr) {
      ov->Internal = 0;
      ov->InternalHigh = n;
      if (ov->hEvent != nullptr) SetEvent(ov->hEvent);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  int m_fd;
  DWORD m_access;
};

// Unescaped this is \\.\pipe\, 9 characters; sizeof also counts the NUL, hence the "- 1" wherever
// the prefix is skipped.
constexpr char kPrefix[] = "\\\\.\\pipe\\";

// Connects to the server of a plain name: the descriptor, or -1 with the last error set.
int Connect(const char* name) {
  if (!IsValidPipeName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return -1;
  }
  const std::string dir = PipeDirectory();
  if (dir.empty()) return -1;
  struct stat st {};
  // Checked apart from DirIsSafe so that a missing folder reads as "not found", which
  // WaitNamedPipeA retries, and not as "access denied", which ends its wait.
  if (lstat(dir.c_str(), &st) != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  if (!DirIsSafe(dir)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  sockaddr_un addr;
  if (!FillAddress(dir + "/" + name, &addr)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  // Non-blocking, so connecting to a server whose backlog is full fails with EAGAIN instead of
  // hanging.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EAGAIN || err == EWOULDBLOCK)
      SetLastError(ERROR_PIPE_BUSY);
    else if (err == ENOENT || err == ECONNREFUSED || err == ENOTSOCK || err == EPROTOTYPE)
      SetLastError(ERROR_FILE_NOT_FOUND);
    else
      SetLastError(ErrorFromErrno(err));
    return -1;
  }
  return fd;
}

HANDLE OpenPipe(LPCSTR name, DWORD access, DWORD /*shareMode*/, DWORD disposition, DWORD /*flags*/) {
  if (disposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Relies on the name starting with kPrefix, the prefix this function is registered under.
  const int fd = Connect(name + sizeof(kPrefix) - 1);
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return HandleForDescriptor(fd, [fd, access] { return std::make_shared<PipeClient>(fd, access); });
}

// The constructor runs during static initialisation, so linking this code in registers the prefix
// without an explicit call.
struct AutoRegister {
  AutoRegister() { RegisterNamedPipes(); }
} g_autoRegister;

}  // namespace

std::string PipeDirectory() {
  const char* d = std::getenv("FENRO_PIPE_DIR");
  if (d != nullptr && *d != '\0') return d;
  const std::string run = RuntimeDirectory();
  // An empty runtime directory stays empty instead of turning into "/pipe" at the root; callers
  // test for that.
  return run.empty() ? std::string() : run + "/pipe";
}

// Accepting only these characters keeps slashes out, so a name cannot point outside the pipe
// folder.
bool IsValidPipeName(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p, ++n) {
    // A name of exactly kMaxPipeNameLength characters passes; the limit is hit only if one more
    // follows.
    if (n >= kMaxPipeNameLength) return false;
    const char c = *p;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  // Dots are allowed above, so the two directory names need their own test.
  return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

std::string NamedPipePath(const char* name) {
  if (!IsValidPipeName(name)) return {};
  const std::string dir = PipeDirectory();
  return dir.empty() ? std::string() : dir + "/" + name;
}

// Returns a listening descriptor that the caller must close. Closing it leaves the socket file
// behind, and a later call for the same name removes it before binding.
int ListenNamedPipe(const char* name) {
  if (!IsValidPipeName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return -1;
  }
  const std::string dir = PipeDirectory();
  if (dir.empty()) return -1;
  // An existing folder is accepted here, which is why its owner and mode are checked next.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (!DirIsSafe(dir)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  const std::string path = dir + "/" + name;
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    // Only a socket is removed to let bind succeed; any other kind of file is left alone.
    if (!S_ISSOCK(st.st_mode)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return -1;
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return -1;
  }
  // Up to about 16 clients can queue before being accepted; past that Connect reports
  // ERROR_PIPE_BUSY.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    SetLastErrorFromErrno();
    ::close(fd);
    return -1;
  }
  return fd;
}

void RegisterNamedPipes() { RegisterDeviceNamespace(kPrefix, OpenPipe); }

}  // namespace platform

BOOL WaitNamedPipeA(LPCSTR name, DWORD ms) {
  if (name == nullptr || std::strncmp(name, platform::kPrefix, sizeof(platform::kPrefix) - 1) != 0 ||
      !platform::IsValidPipeName(name + sizeof(platform::kPrefix) - 1)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  if (ms == NMPWAIT_USE_DEFAULT_WAIT) ms = 50;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    // The probe is a real connection, closed at once, so the server may accept a client that sends
    // nothing.
    const int fd = platform::Connect(name + sizeof(platform::kPrefix) - 1);
    if (fd >= 0) {
      ::close(fd);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    const DWORD err = GetLastError();
    // Waiting cannot cure these two; other errors, such as a missing or busy server, are retried.
    if (err == ERROR_INVALID_NAME || err == ERROR_ACCESS_DENIED) return FALSE;
    // Tested after an attempt, so at least one is made however short the time-out.
    if (ms != NMPWAIT_WAIT_FOREVER && GetTickCount64() - start >= ms) {
      SetLastError(ERROR_SEM_TIMEOUT);
      return FALSE;
    }
    Sleep(5);
  }
}
