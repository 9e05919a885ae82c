// Device files: one connection and one reader thread per open handle.
#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/paths.h"
#include "platform/device_frames.h"
#include "platform/devio.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/debug.h"
#include "platform/sync.h"

namespace platform {
namespace {

using namespace frames;
// A call without an OVERLAPPED waits this long (real time) before giving up.
constexpr auto kSyncLimit = std::chrono::seconds(10);

// Fills exactly n bytes, as a stream socket may hand over a frame in pieces. False means the peer
// closed or an error came, possibly after part was read, so the stream cannot be used further.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Shared by the issuing call, the two maps and the reader. Once registered, its result fields are
// touched with mu_ held only, and done goes from false to true once.
struct Request {
  uint32_t id = 0;
  uint32_t kind = 0;
  OVERLAPPED* ov = nullptr;  // null for a call that waits itself
  uint8_t* buffer = nullptr;
  uint32_t max = 0;          // bytes asked (bulk in, event) or written (bulk out)
  bool done = false;
  DWORD status = ERROR_IO_PENDING;
  DWORD count = 0;
};

// A call registers a Request, sends a frame and either waits or returns; the reader thread matches
// answers to requests by id and completes them. mu_ is not held while a frame is sent, so a device
// slow to read does not stop the reader from completing other requests.
class DeviceFile : public FileObject {
 public:
  explicit DeviceFile(int fd) : fd_(fd) {
    // Started in the body and not in the initializer list: the mutexes and maps are declared after
    // reader_ and would not exist yet.
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~DeviceFile() override { Shutdown(); }

  BOOL Read(LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED ov) override {
    if (buffer == nullptr && toRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    uint8_t frame[4];
    // The device gets only the length wanted; the reader thread later copies the data into the
    // caller's buffer.
    Put32(frame, toRead);
    return Issue(kBulkIn, static_cast<uint8_t*>(buffer), toRead, frame, 4, read, ov);
  }

  BOOL Write(LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov) override {
    if (buffer == nullptr && toWrite > 0) return Fail(ERROR_INVALID_PARAMETER);
    if (toWrite > kMaxPayload) return Fail(ERROR_INVALID_PARAMETER);
    // The request keeps no pointer to the data: the frame is sent before this returns. toWrite is
    // kept as max so the count in the answer can be checked.
    return Issue(kBulkOut, nullptr, toWrite, static_cast<const uint8_t*>(buffer), toWrite,
                 written, ov);
  }

  BOOL Control(DWORD code, LPVOID out, DWORD outSize, LPDWORD returned, LPOVERLAPPED ov) {
    switch (code) {
      case IOCTL_GET_DEVICE_DESCRIPTOR:
        if (out == nullptr || outSize < sizeof(DEVICE_DESCRIPTOR))
          return Fail(ERROR_INSUFFICIENT_BUFFER);
        return Issue(kDescriptor, static_cast<uint8_t*>(out), outSize, nullptr, 0, returned, ov);
      case IOCTL_GET_CHANNEL_ALIGN_RQST:
        if (out == nullptr || outSize < sizeof(CHANNEL_INFO)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        return Issue(kChannel, static_cast<uint8_t*>(out), outSize, nullptr, 0, returned, ov);
      // Like a bulk read it sends the room available. Without an OVERLAPPED it also falls under
      // kSyncLimit, so an event later than ten seconds ends in ERROR_SEM_TIMEOUT.
      case IOCTL_WAIT_ON_DEVICE_EVENT: {
        if (out == nullptr || outSize == 0) return Fail(ERROR_INSUFFICIENT_BUFFER);
        uint8_t frame[4];
        Put32(frame, outSize);
        return Issue(kEventWait, static_cast<uint8_t*>(out), outSize, frame, 4, returned, ov);
      }
      default:
        return Fail(ERROR_INVALID_FUNCTION);
    }
  }

  // The state of ov as GetOverlappedResult reports it. ov's fields are read and written
  // with mu_ held only.
  BOOL Result(LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
    std::unique_lock<std::mutex> g(mu_);
    auto it = byOv_.find(ov);
    if (it != byOv_.end()) {
      // A reference of our own, because completion erases the request from both maps while this
      // thread waits.
      std::shared_ptr<Request> r = it->second;
      // Being in byOv_ means not finished: completion removes the entry under the same lock.
      if (!wait) return Fail(ERROR_IO_INCOMPLETE);
      cv_.wait(g, [&] { return r->done; });
      return Finish(*r, transferred);
    }
    // Fails even when asked to wait, as nothing in this object would ever complete it.
    if (ov->Internal == ERROR_IO_PENDING) return Fail(ERROR_IO_INCOMPLETE);  // not ours
    if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
    if (ov->Internal != 0) return Fail(static_cast<DWORD>(ov->Internal));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  BOOL Cancel(LPOVERLAPPED ov) {
    std::vector<uint32_t> ids;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Collected first, because CompleteLocked erases from pending_ and would break the loop over
      // it.
      std::vector<std::shared_ptr<Request>> hit;
      for (auto& [id, r] : pending_)
        if (ov == nullptr || r->ov == ov) hit.push_back(r);
      for (auto& r : hit) {
        ids.push_back(r->id);
        CompleteLocked(*r, ERROR_OPERATION_ABORTED, 0, nullptr, 0);
      }
    }
    // Also the result for a request that finished before the cancel came; its outcome stays in ov.
    if (ids.empty()) return Fail(ERROR_NOT_FOUND);
    // Tell the device so it drops them too; a late answer finds no request and is dropped.
    for (uint32_t id : ids) SendFrame(kCancel, id, nullptr, 0);
    return TRUE;
  }

  // Acts on the handle's closing and does not wait for the last reference, so calls still waiting
  // inside the object are woken.
  void OnHandleClosed() override { Shutdown(); }

 private:
  static BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
  }

  // Expects mu_ held and r done. A failed request has count 0, so transferred is written in both
  // cases.
  BOOL Finish(const Request& r, LPDWORD transferred) {
    if (transferred) *transferred = r.count;
    if (r.status != 0) return Fail(r.status);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

  BOOL Issue(uint32_t kind, uint8_t* buffer, uint32_t max, const uint8_t* payload, size_t n,
             LPDWORD transferred, LPOVERLAPPED ov) {
    auto r = std::make_shared<Request>();
    r->kind = kind;
    r->ov = ov;
    r->buffer = buffer;
    r->max = max;
    if (transferred) *transferred = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Checked under the lock that FailAllLocked runs under, so no request can slip in after the
      // connection broke and then wait for an answer that cannot come.
      if (broken_) return Fail(ERROR_DEVICE_NOT_CONNECTED);
      if (ov != nullptr && byOv_.count(ov)) return Fail(ERROR_INVALID_PARAMETER);  // still in use
      r->id = nextId_++;
      // After 0xFFFFFFFF the counter wraps to 0, which is skipped, so id 0 is not given out.
      if (nextId_ == 0) nextId_ = 1;
      // Registered before the frame is sent: the answer can arrive before SendFrame returns, and
      // the reader drops answers whose id it does not find.
      pending_[r->id] = r;
      if (ov != nullptr) {
        byOv_[ov] = r;
        ov->Internal = ERROR_IO_PENDING;
        ov->InternalHigh = 0;
        // Reset before sending. Later, it could wipe out the signal of a fast completion; left
        // out, an old signal would pass for this one.
        if (ov->hEvent != nullptr) ResetEvent(ov->hEvent);
      }
    }
    if (kind != kBulkOut && kind != kBulkIn && kind != kEventWait) {
      payload = nullptr;
      n = 0;
    }
    // Only an empty read is settled here; an empty write still goes to the device.
    const bool local = kind == kBulkIn && max == 0;
    if (local) {
      // Nothing to move: done at once.
      std::lock_guard<std::mutex> g(mu_);
      CompleteLocked(*r, 0, 0, nullptr, 0);
    } else if (!SendFrame(kind, r->id, payload, n)) {
      std::lock_guard<std::mutex> g(mu_);
      // The reader may have failed the request already when the connection broke. That completion
      // then stands and is reported the usual way below.
      if (!r->done) {
        pending_.erase(r->id);
        if (ov) byOv_.erase(ov);
        return Fail(ERROR_DEVICE_NOT_CONNECTED);
      }
    }
    std::unique_lock<std::mutex> g(mu_);
    if (ov == nullptr) {
      // The caller waits: bounded, then the request is given up.
      if (!cv_.wait_for(g, kSyncLimit, [&] { return r->done; })) {
        // Completed before the lock is let go, so a late answer cannot write into the buffer after
        // this call returns. The cancel frame follows with mu_ free.
        CompleteLocked(*r, ERROR_SEM_TIMEOUT, 0, nullptr, 0);
        g.unlock();
        SendFrame(kCancel, r->id, nullptr, 0);
        return Fail(ERROR_SEM_TIMEOUT);
      }
      return Finish(*r, transferred);
    }
    if (r->done && local) {
      // Nothing to move: completed before the call returned.
      if (transferred) *transferred = r->count;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
    // Whatever the device answers, and however fast, arrives as a completion.
    return Fail(ERROR_IO_PENDING);
  }

  // Completes r with mu_ held: the data are copied, the OVERLAPPED written and its event
  // signalled all before the lock is released, so once a cancel or close returns nothing
  // touches the caller's memory again.
  void CompleteLocked(Request& r, DWORD status, DWORD count, const uint8_t* data, size_t n) {
    // The first completion wins: answer, cancel, timeout and close may race for the same request.
    if (r.done) return;
    // Does not compare n with the buffer's size; the reader has checked it against max before.
    if (status == 0 && n > 0 && r.buffer != nullptr) std::memcpy(r.buffer, data, n);
    r.status = status;
    r.count = status == 0 ? count : 0;
    r.done = true;
    // The maps may hold the last references but the caller's, so whoever passes r must keep a
    // shared_ptr to it until this returns.
    pending_.erase(r.id);
    if (r.ov != nullptr) {
      byOv_.erase(r.ov);
      r.ov->Internal = status;
      r.ov->InternalHigh = r.count;
      // Signalled after the fields are written, so a thread woken by the event finds the result in
      // place.
      if (r.ov->hEvent != nullptr) SetEvent(r.ov->hEvent);
    }
    cv_.notify_all();
  }

 private:
  // Sends three 32-bit words (kind, id, payload length) and then the payload. sendMu_ is held for
  // the whole frame, so frames of different threads do not mix.
  bool SendFrame(uint32_t kind, uint32_t id, const uint8_t* payload, size_t n) {
    uint8_t h[kHeader];
    Put32(h, kind);
    Put32(h + 4, id);
    Put32(h + 8, static_cast<uint32_t>(n));
    std::lock_guard<std::mutex> g(sendMu_);
    // Shutdown has closed the socket; its old number may belong to something else by now.
    if (fd_ < 0) return false;
    iovec iov[2] = {{h, kHeader}, {const_cast<uint8_t*>(payload), n}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = n > 0 ? 2 : 1;
    size_t left = kHeader + n;
    while (left > 0) {
      // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
      // process.
      ssize_t s = sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (s < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      left -= static_cast<size_t>(s);
      size_t adv = static_cast<size_t>(s);
      // Skips what was sent. If s covers the header and 38 bytes of a 100-byte payload, the
      // header's entry is dropped and the payload's moves on by 38, leaving 62.
      while (adv > 0 && m.msg_iovlen > 0) {
        if (adv >= m.msg_iov[0].iov_len) {
          adv -= m.msg_iov[0].iov_len;
          ++m.msg_iov;
          --m.msg_iovlen;
        } else {
          m.msg_iov[0].iov_base = static_cast<uint8_t*>(m.msg_iov[0].iov_base) + adv;
          m.msg_iov[0].iov_len -= adv;
          adv = 0;
        }
      }
    }
    return true;
  }

  void FailAllLocked(DWORD status) {
    // Set before the requests are failed and not cleared again: Issue refuses new ones from here
    // on.
    broken_ = true;
    std::vector<std::shared_ptr<Request>> all;
    for (auto& [id, r] : pending_) all.push_back(r);
    for (auto& r : all) CompleteLocked(*r, status, 0, nullptr, 0);
  }

  void ReadLoop() {
    std::vector<uint8_t> payload;
    for (;;) {
      uint8_t h[kHeader];
      if (!ReadAll(fd_, h, kHeader)) break;
      const uint32_t kind = Get32(h), id = Get32(h + 4), len = Get32(h + 8);
      // The length counts 8 bytes of status and count before the data, hence both bounds. It is
      // checked before the resize, so a wild value cannot claim memory. After a bad header the
      // next frame's start is unknown, so the connection is given up.
      if (kind != kComplete || len < 8 || len > kMaxPayload + 8) {
        std::lock_guard<std::mutex> g(mu_);
        FailAllLocked(ERROR_INVALID_DATA);
        // Only shut down, not closed: the descriptor stays reserved until Shutdown has joined this
        // thread.
        shutdown(fd_, SHUT_RDWR);
        return;
      }
      try {
        payload.resize(len);
      } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> g(mu_);
        FailAllLocked(ERROR_NOT_ENOUGH_MEMORY);
        shutdown(fd_, SHUT_RDWR);
        return;
      }
      // Read before mu_ is taken, so a device that stalls in mid-answer does not block callers.
      if (!ReadAll(fd_, payload.data(), len)) break;
      const uint32_t status = Get32(payload.data()), count = Get32(payload.data() + 4);
      const uint8_t* data = payload.data() + 8;
      const size_t n = len - 8;
      std::lock_guard<std::mutex> g(mu_);
      auto it = pending_.find(id);
      // The payload has been read in full, so the next header still lines up.
      if (it == pending_.end()) continue;  // cancelled or given up: the answer is dropped
      std::shared_ptr<Request> r = it->second;
      if (status != 0) {
        CompleteLocked(*r, status, 0, nullptr, 0);
      } else if (r->kind == kBulkOut) {
        // A write's answer carries no data and may not claim more than was sent: for 100 bytes, a
        // count of 60 passes as a short write and 120 fails. Only this request fails; the
        // connection goes on.
        if (n != 0 || count > r->max) CompleteLocked(*r, ERROR_INVALID_DATA, 0, nullptr, 0);
        else CompleteLocked(*r, 0, count, nullptr, 0);
      } else if (count != n || n > r->max) {
        CompleteLocked(*r, ERROR_INVALID_DATA, 0, nullptr, 0);
      } else {
        CompleteLocked(*r, 0, count, data, n);
      }
    }
    std::lock_guard<std::mutex> g(mu_);
    // After a Shutdown nothing is pending any more, so the aborted status given there is not
    // overwritten.
    FailAllLocked(ERROR_DEVICE_NOT_CONNECTED);
  }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      closed_ = true;
      FailAllLocked(ERROR_OPERATION_ABORTED);
    }
    {
      std::lock_guard<std::mutex> g(sendMu_);
      // Wakes the reader from recv, so the join below can finish.
      shutdown(fd_, SHUT_RDWR);
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> g(sendMu_);
    // Closed only after the join, so the reader cannot read from a reused descriptor number, and
    // under sendMu_, so a sender sees either an open socket or -1.
    close(fd_);
    fd_ = -1;
  }

  int fd_;
  std::thread reader_;
  // Guards both maps, the requests in them, nextId_, broken_ and closed_. It is not held together
  // with sendMu_, so the two need no order.
  std::mutex mu_;
  std::mutex sendMu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::shared_ptr<Request>> pending_;
  // Only requests with an OVERLAPPED are here, one for each; Issue refuses one that is still in
  // use.
  std::map<OVERLAPPED*, std::shared_ptr<Request>> byOv_;
  uint32_t nextId_ = 1;
  bool broken_ = false;
  bool closed_ = false;
};

// Why a device folder is not used: it must be a folder of the user's own, or (for the system
// folder) root's, that no one else may write, or anyone could serve a device in it. Empty
// when it is such a folder or is not there.
std::string FolderRefusal(const std::string& dir, bool system) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is seen as a link and not as its target.
  if (lstat(dir.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return "it is a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  // The user's own uid passes for either kind of folder; root's passes only for the system folder.
  if (st.st_uid != getuid() && !(system && st.st_uid == 0))
    return std::string("it belongs to ") + (system ? "a user other than root" : "another user") + " (uid " +
           std::to_string(static_cast<unsigned long>(st.st_uid)) + "), who could serve any device in it";
  // 022 is write access for group and others: 0775 leaves 020 and is refused, 0755 leaves 0 and
  // passes.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others may write in it (mode ") + mode + ")";
  }
  return {};
}

// An empty refusal also covers a folder that is not there, so existence is tested as well.
bool DirIsSafe(const std::string& dir, bool system) {
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && FolderRefusal(dir, system).empty();
}

// Says once per folder and reason on the debugger output why a device folder is not used.
void ReportFolder(const std::string& dir, bool system, const std::string& why) {
  static std::mutex mutex;
  // Never deleted, so a report made while static objects are being destroyed still finds it.
  static auto* reported = new std::set<std::string>;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Folder and reason together form the key, so a new reason for the same folder is reported
    // again.
    if (!reported->insert(dir + '\n' + why).second) return;
  }
  std::string text = "fenro: the device folder \"" + dir + "\" is not used: " + why;
  const std::string word = platform::detail::ShellWord(dir);
  text += system ? "; only root should make it (sudo install -d -m 0755 -o root -g root " + word + ")"
                 : "; only the system folder is searched. To mend it, have it removed (sudo rm -r " + word +
                       ") or set XDG_RUNTIME_DIR or FENRO_DEVICE_DIR to a folder of your own";
  text += "\n";
  OutputDebugStringA(text.c_str());
}

// "\\.\usbscanN" with N of 1 to 3 digits -> "usbscanN"; empty otherwise.
std::string DeviceNameOf(const char* name) {
  static const char kPrefix[] = "\\\\.\\usbscan";
  const size_t p = sizeof(kPrefix) - 1;
  // The prefix matches in either case but the result is lower case: "\\.\USBSCAN12" gives
  // "usbscan12". Only digits may follow, so the name cannot add a path step to the folder it is
  // joined to.
  if (strncasecmp(name, kPrefix, p) != 0) return {};
  const char* digits = name + p;
  const size_t n = std::strlen(digits);
  if (n == 0 || n > 3) return {};
  for (size_t i = 0; i < n; ++i)
    if (digits[i] < '0' || digits[i] > '9') return {};
  return std::string("usbscan") + digits;
}

// A connection to the device `dev` served in dir, or -1 with the error in *error
// (ERROR_FILE_NOT_FOUND when no one serves it there).
int ConnectIn(const std::string& dir, bool system, const std::string& dev, DWORD* error) {
  struct stat st {};
  // Tested apart from the refusal below, so that a missing folder reads as "no such device" and
  // not as access denied.
  if (lstat(dir.c_str(), &st) != 0) {
    *error = ERROR_FILE_NOT_FOUND;
    return -1;
  }
  if (!DirIsSafe(dir, system)) {
    *error = ERROR_ACCESS_DENIED;
    return -1;
  }
  const std::string path = dir + "/" + dev;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, as the terminating zero must fit.
  if (path.size() >= sizeof(addr.sun_path)) {
    *error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ErrorFromErrno(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    close(fd);
    // No socket, or a socket nobody serves: no such device.
    *error = e == ENOENT || e == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(e);
    return -1;
  }
  return fd;
}

HANDLE OpenDevice(LPCSTR name, DWORD, DWORD, DWORD, DWORD) {
  const std::string dev = name ? DeviceNameOf(name) : std::string();
  if (dev.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Stays at this value when the user's folder is refused, which is what lets the search go on to
  // the system folder.
  DWORD error = ERROR_FILE_NOT_FOUND;
  int fd = -1;
  // A folder of the user's that someone else made is passed over, so it cannot hide the
  // system's scanners nor serve one of its own.
  const std::string own = DeviceDirectory();
  const std::string refused = FolderRefusal(own, false);
  if (refused.empty())
    fd = ConnectIn(own, false, dev, &error);
  else
    ReportFolder(own, false, refused);
  // Any other error from the user's folder is final: a device that is there but cannot be reached
  // is not replaced by the system's of the same name.
  if (fd < 0 && error == ERROR_FILE_NOT_FOUND) {
    const std::string system = SystemDeviceDirectory();
    if (const std::string why = FolderRefusal(system, true); !why.empty()) ReportFolder(system, true, why);
    fd = ConnectIn(system, true, dev, &error);
    // Not in the system folder: the device may be in the folder passed over.
    if (fd < 0 && error == ERROR_FILE_NOT_FOUND && !refused.empty()) error = ERROR_ACCESS_DENIED;
  }
  if (fd < 0) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The file starts the connection's reader thread.
  return HandleForDescriptor(fd, [fd] { return std::make_shared<DeviceFile>(fd); });
}

// Its constructor registers the device names during static initialization, so no call from the
// program is needed.
struct AutoRegister {
  AutoRegister() { RegisterDeviceFiles(); }
} g_autoRegister;

}  // namespace

// An empty variable counts as unset. With neither set, uid 1000 gets /tmp/fenro-1000.
std::string DeviceDirectory() {
  const char* d = std::getenv("FENRO_DEVICE_DIR");
  if (d != nullptr && *d != '\0') return d;
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  if (x != nullptr && *x != '\0') return std::string(x) + "/fenro";
  return "/tmp/fenro-" + std::to_string(static_cast<unsigned long>(getuid()));
}

std::string SystemDeviceDirectory() {
  const char* d = std::getenv("FENRO_SYSTEM_DEVICE_DIR");
  if (d != nullptr && *d != '\0') return d;
  return "/run/fenro";
}

std::string DeviceFolderRefusal(const std::string& dir, bool system) { return FolderRefusal(dir, system); }

// Names only the first folder in trouble, the user's before the system's. A missing folder is no
// trouble.
std::string DeviceFolderTrouble() {
  const std::string folders[2] = {DeviceDirectory(), SystemDeviceDirectory()};
  for (int f = 0; f < 2; ++f) {
    const std::string why = FolderRefusal(folders[f], f == 1);
    if (!why.empty()) return "the device folder \"" + folders[f] + "\" is not used: " + why;
  }
  return {};
}

void RegisterDeviceFiles() { RegisterDeviceNamespace("\\\\.\\usbscan", OpenDevice); }

}  // namespace platform

using platform::DeviceFile;

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID, DWORD, LPVOID outBuffer, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED ov) {
  // This reference keeps the object alive for the whole call, even if another thread closes the
  // handle meanwhile.
  auto obj = platform::LookupHandle(device);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto dev = std::dynamic_pointer_cast<DeviceFile>(obj);
  // The handle is valid but belongs to another kind of object, so the error differs from that for
  // an unknown handle.
  if (!dev) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  return dev->Control(code, outBuffer, outSize, bytesReturned, ov);
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (ov == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto obj = platform::LookupHandle(file);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (auto dev = std::dynamic_pointer_cast<DeviceFile>(obj)) return dev->Result(ov, transferred, wait);
  // Another kind of file: its requests complete at once and leave their state in ov.
  if (ov->Internal == ERROR_IO_PENDING) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (ov->hEvent != nullptr) WaitForSingleObject(ov->hEvent, INFINITE);
  }
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (ov->Internal != 0) {
    SetLastError(static_cast<DWORD>(ov->Internal));
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIoEx(HANDLE file, LPOVERLAPPED ov) {
  auto obj = platform::LookupHandle(file);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto dev = std::dynamic_pointer_cast<DeviceFile>(obj);
  // Other kinds of object have nothing this call can cancel, which is reported as no request
  // found.
  if (!dev) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return dev->Cancel(ov);
}

// The null pointer selects all pending requests of the file, whichever thread made them; on
// Windows CancelIo takes only the calling thread's.
BOOL CancelIo(HANDLE file) { return CancelIoEx(file, nullptr); }
