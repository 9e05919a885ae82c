// Device files against a scripted device that answers out of turn or with frames that do
// not fit: no answer may reach a buffer it does not belong to, or overrun one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/devio.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "watchdog.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a fake device on a Unix socket in its own thread while the test thread drives the
// Win32-style file calls against it. Frames in both directions start with a 12-byte header of
// three little-endian 32-bit fields: kind, id and payload length. Each test scripts the device's
// replies, then checks the result, the last error and, where it matters, the caller's buffer or a
// later descriptor request. The scripted device must exist before the handle is opened, because
// its constructor publishes the socket directory through the environment.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

struct Frame {
  uint32_t kind = 0, id = 0;
  Bytes payload;
};

// The device side of one connection, driven by a script on its own thread.
class ScriptedDevice {
 public:
  using Script = std::function<void(ScriptedDevice&)>;
  // Listens before the thread starts, so a connection made right after construction waits in the
  // backlog until accept.
  explicit ScriptedDevice(Script script) {
    char tmpl[] = "/tmp/fenro-hd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("FENRO_DEVICE_DIR", dir_.c_str(), 1);
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s/usbscan0", dir_.c_str());
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_, 1);
    // Copies the script because the constructor's parameter is gone once it returns, while the
    // thread still runs it.
    thread_ = std::thread([this, script] {
      fd_ = accept(listen_, nullptr, nullptr);
      script(*this);
    });
  }
  // Joins first, since the script still uses fd_. The socket file goes before its directory
  // because rmdir needs an empty one.
  ~ScriptedDevice() {
    thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listen_);
    unlink((dir_ + "/usbscan0").c_str());
    rmdir(dir_.c_str());
    unsetenv("FENRO_DEVICE_DIR");
  }

  // If the link ends before a full header arrives, the frame keeps kind 0 and id 0.
  Frame Next() {
    uint8_t h[12];
    Frame f;
    if (!Read(h, 12)) return f;
    f.kind = Get32(h);
    f.id = Get32(h + 4);
    f.payload.resize(Get32(h + 8));
    Read(f.payload.data(), f.payload.size());
    return f;
  }
  // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would end the
  // test program.
  void Send(const Bytes& b) { send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  // The length field covers status and count too: 16 data bytes give 24. Count is separate from
  // the data size so that scripts can make them disagree.
  void Complete(uint32_t id, uint32_t status, uint32_t count, const Bytes& data) {
    Bytes b;
    Put32(b, 0x80);
    Put32(b, id);
    Put32(b, static_cast<uint32_t>(8 + data.size()));
    Put32(b, status);
    Put32(b, count);
    b.insert(b.end(), data.begin(), data.end());
    Send(b);
  }
  // Answers a descriptor request: proof that everything before it was taken in order.
  void AnswerDescriptor() {
    Frame d = Next();
    EXPECT_EQ(d.kind, 4u);
    Complete(d.id, 0, 8, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  }

 private:
  // A stream may deliver a frame in pieces, so this loops until n bytes have arrived.
  bool Read(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::string dir_;
  int listen_ = -1, fd_ = -1;
  std::thread thread_;
};

HANDLE Open() {
  return CreateFileA("\\\\.\\usbscan0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

struct Overlapped : OVERLAPPED {
  Overlapped() : OVERLAPPED{} { hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
  ~Overlapped() { CloseHandle(hEvent); }
};

// Bytes 1 and 2 of the scripted answer read as 0x0201 in little-endian order.
bool DescriptorWorks(HANDLE h) {
  DEVICE_DESCRIPTOR d{};
  DWORD n = 0;
  return DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &d, 8, &d, 8, &n, nullptr) && n == 8 &&
         d.usVendorId == 0x0201;
}

TEST(HostileDevice, AnswerAfterTheCancelIsDropped) {
  Watchdog w;
  ScriptedDevice dev([](ScriptedDevice& d) {
    Frame read = d.Next();
    EXPECT_EQ(read.kind, 2u);
    Frame cancel = d.Next();
    EXPECT_EQ(cancel.kind, 6u);
    EXPECT_EQ(cancel.id, read.id);
    d.Complete(read.id, 0, 16, Bytes(16, 0x77));  // too late: the request is gone
    d.AnswerDescriptor();
  });
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  {
    Overlapped ov;
    auto doomed = std::make_unique<uint8_t[]>(16);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, doomed.get(), 16, &n, &ov));
    EXPECT_TRUE(CancelIoEx(h, &ov));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  }  // buffer and OVERLAPPED are gone before the device answers
  EXPECT_TRUE(DescriptorWorks(h));
  CloseHandle(h);
}

TEST(HostileDevice, CompletionsThatDoNotFitTheirRequest) {
  Watchdog w;
  struct Case {
    const char* what;
    bool write;
    uint32_t count;
    Bytes data;
  };
  // Every request is for 16 bytes, so counts of 17 and 20 exceed it.
  const std::vector<Case> cases = {
      {"read: count disagrees with the data", false, 16, Bytes(8, 0x77)},
      {"read: more data than asked", false, 20, Bytes(20, 0x77)},
      {"write: data on a write completion", true, 4, Bytes(4, 0x77)},
      {"write: took more than was written", true, 17, {}},
  };
  ScriptedDevice dev([&](ScriptedDevice& d) {
    for (const auto& c : cases) {
      Frame f = d.Next();
      d.Complete(f.id, 0, c.count, c.data);
      d.AnswerDescriptor();
    }
  });
  HANDLE h = Open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Twice the request size, so a 20-byte copy would show in bytes 16 to 19.
    Bytes guard(32, 0x5A);
    Overlapped ov;
    // Starts nonzero so that the zero expected below must have been written by a call.
    DWORD n = 99;
    if (c.write) {
      WriteFile(h, guard.data(), 16, &n, &ov);
    } else {
      ReadFile(h, guard.data(), 16, &n, &ov);
    }
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(guard, Bytes(32, 0x5A));
    EXPECT_TRUE(DescriptorWorks(h));  // the link goes on
  }
  CloseHandle(h);
}

TEST(HostileDevice, UnparseableFrameEndsTheLink) {
  Watchdog w;
  // The second frame has room for a status but no count. The third announces 0x7FFFFFFF bytes and
  // sends none.
  const std::vector<Bytes> frames = {
      {0x81, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // not a completion
      {0x80, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},              // too short for one
      {0x80, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},                // hostile length
  };
  for (const auto& bad : frames) {
    // Each bad frame ends its connection, so each needs a fresh device.
    ScriptedDevice dev([&](ScriptedDevice& d) {
      d.Next();
      d.Send(bad);
    });
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Overlapped ov;
    uint8_t buf[16];
    DWORD n = 0;
    ReadFile(h, buf, 16, &n, &ov);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    EXPECT_FALSE(ReadFile(h, buf, 16, &n, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
  }
}

}  // namespace
