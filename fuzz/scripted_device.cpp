#include "fuzz/scripted_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "fuzz/fuzz_input.h"
#include "platform/device_frames.h"

namespace fenro_fuzz {

namespace {

using namespace platform::frames;
constexpr uint32_t kErrorGenFailure = 31;

void Put32(std::vector<uint8_t>& b, uint32_t v) {
  uint8_t p[4];
  platform::frames::Put32(p, v);
  b.insert(b.end(), p, p + 4);
}

bool ReadAll(int fd, void* dst, size_t n) {
  auto* p = static_cast<uint8_t*>(dst);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::mutex g_mu;
std::atomic<int> g_live{0};  // connections accepted and not yet served to their end
std::vector<uint8_t> g_bulk, g_interrupt;
size_t g_bulkPos = 0, g_interruptPos = 0;

enum class Reply { kData, kFail, kNone };

// The answer to a request for at most `max` bytes from one stream.
Reply Answer(const std::vector<uint8_t>& s, size_t& pos, uint32_t max, std::vector<uint8_t>* data) {
  if (pos >= s.size()) return Reply::kFail;
  Input in(s.data() + pos, s.size() - pos);
  const uint8_t mode = in.U8();
  if (mode >= 0xFE) {
    pos = s.size() - in.Left();
    return mode == 0xFE ? Reply::kNone : Reply::kFail;
  }
  uint32_t n = max;
  if (mode >= 0xC0) n = in.U16() % (max + 1u);
  data->resize(n);
  in.Fill(data->data(), n);
  pos = s.size() - in.Left();
  return Reply::kData;
}

}  // namespace

ScriptedDevice& ScriptedDevice::Instance() {
  static ScriptedDevice* device = new ScriptedDevice;
  return *device;
}

ScriptedDevice::ScriptedDevice() {
  const std::string dir = ProcessDir("device");
  ::setenv("FENRO_DEVICE_DIR", dir.c_str(), 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s/usbscan0", dir.c_str());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 16) != 0)
    std::abort();
  m_listener = listener;
  std::thread([this, listener] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      ++g_live;
      std::thread([this, fd] {
        Serve(fd);
        --g_live;
      }).detach();
    }
  }).detach();
}

void ScriptedDevice::SetScript(std::vector<uint8_t> bulk, std::vector<uint8_t> interrupt) {
  std::lock_guard<std::mutex> g(g_mu);
  g_bulk = std::move(bulk);
  g_interrupt = std::move(interrupt);
  g_bulkPos = g_interruptPos = 0;
}

void ScriptedDevice::WaitIdle() {
  // A connection still in the listener's queue is accepted and ends at once.
  for (int i = 0; i < 5000; ++i) {
    pollfd p{m_listener, POLLIN, 0};
    if (g_live.load() == 0 && ::poll(&p, 1, 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ScriptedDevice::Serve(int fd) {
  for (;;) {
    uint8_t h[kHeader];
    if (!ReadAll(fd, h, sizeof h)) break;
    const uint32_t kind = Get32(h), id = Get32(h + 4), length = Get32(h + 8);
    if (length > kMaxPayload) break;
    std::vector<uint8_t> payload(length);
    if (!ReadAll(fd, payload.data(), length)) break;
    uint32_t status = 0, count = 0;
    std::vector<uint8_t> data;
    {
      std::lock_guard<std::mutex> g(g_mu);
      const uint32_t max = length >= 4 ? Get32(payload.data()) : 0;
      bool ok = true;
      Reply r = Reply::kData;
      switch (kind) {
        case kBulkOut:
          count = length;
          break;
        case kBulkIn:
          r = Answer(g_bulk, g_bulkPos, max, &data);
          break;
        case kEventWait:
          // An interrupt wait left unanswered would wait for good: it fails instead.
          r = Answer(g_interrupt, g_interruptPos, max, &data);
          if (r == Reply::kNone) r = Reply::kFail;
          break;
        case kDescriptor:
        case kChannel: {
          const size_t n = kind == kDescriptor ? 8 : 12;
          ok = g_bulkPos < g_bulk.size();
          if (ok) {
            Input in(g_bulk.data() + g_bulkPos, g_bulk.size() - g_bulkPos);
            data.resize(n);
            in.Fill(data.data(), n);
            g_bulkPos = g_bulk.size() - in.Left();
          }
          break;
        }
        default:
          continue;  // a cancel: the host completes the request itself
      }
      if (r == Reply::kNone) continue;  // the host cancels it and completes it itself
      if (r == Reply::kFail) ok = false;
      if (!ok) {
        status = kErrorGenFailure;
        data.clear();
      }
      if (kind != kBulkOut) count = static_cast<uint32_t>(data.size());
    }
    std::vector<uint8_t> out;
    Put32(out, kComplete);
    Put32(out, id);
    Put32(out, static_cast<uint32_t>(8 + data.size()));
    Put32(out, status);
    Put32(out, count);
    out.insert(out.end(), data.begin(), data.end());
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  }
  ::close(fd);
}

}  // namespace fenro_fuzz
