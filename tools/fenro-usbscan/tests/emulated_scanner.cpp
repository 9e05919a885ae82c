/*
 * Stands in for a USB device node: ioctls arriving on it are turned into requests to a simulated
 * scanner engine, and the engine's answers become reapable URBs. A submitted URB waits in a
 * pending table under a request id until the engine completes it, the client discards it or the
 * device is unplugged; it then moves to its client's reap queue. Control requests skip the engine
 * and are answered from the descriptor bytes. One mutex guards the state shared by the ioctl
 * handler, the pump thread and the test's own calls. Plug must run before any ioctl can arrive, as
 * it creates the engine link and attaches the handler.
 */
#include "tools/fenro-usbscan/tests/emulated_scanner.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "device_control/device_ids.h"
#include "simulator/wire.h"

namespace fenro::usbtest {

namespace {

using fenro::sim::Bytes;


// Returns the 18-byte device descriptor followed directly by the configuration; Control relies on
// that split at offset 18. A product id of 0 selects the default one.
Bytes Descriptors(Shape shape, uint16_t productId) {
  const uint16_t vid = fenro_ids::kVendorId;
  const uint16_t pid = productId != 0 ? productId : fenro_ids::kProductId1;
  Bytes d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8),
             static_cast<uint8_t>(pid), static_cast<uint8_t>(pid >> 8), 0x00, 0x01, 0, 0, 0, 1};
  struct Ep {
    uint8_t addr, attr;
    uint16_t size;
  };
  std::vector<Ep> eps = {{0x81, 2, 512}, {0x02, 2, 512}, {0x83, 3, 8}};
  if (shape == Shape::kNoBulkIn) eps.erase(eps.begin());
  if (shape == Shape::kHugePacket) eps[0].size = 2047;
  // With all three endpoints this is 9 + 9 + 21 = 39; without the bulk-in endpoint it is 32. Both
  // length bytes and the endpoint count follow from `eps`, so shape changes to the list must come
  // before this line.
  const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * eps.size());
  Bytes c = {9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50,
             9, 4, 0, 0, static_cast<uint8_t>(eps.size()), 0xFF, 0xFF, 0xFF, 0};
  for (const Ep& e : eps) {
    const Bytes one = {7, 5, e.addr, e.attr, static_cast<uint8_t>(e.size), static_cast<uint8_t>(e.size >> 8),
                       static_cast<uint8_t>(e.attr == 3 ? 10 : 0)};
    c.insert(c.end(), one.begin(), one.end());
  }
  // Leaves 28 bytes: the second endpoint keeps 3 of its 7. The length field was written earlier
  // and still says 39, so the header promises more than is there.
  if (shape == Shape::kCutShort) c.resize(9 + 9 + 7 + 3);
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

// The test bed announces devices through umockdev's own udev, which only a process under
// its preload has: a test program that links this file runs itself again under it. The
// sanitizer runtime is then not first in the library list, which it is told to accept.
struct UnderPreload {
  // Runs during static initialization, before main, so the restart happens before any test code
  // has done work.
  UnderPreload() {
    const char* pre = std::getenv("LD_PRELOAD");
    // Ends the recursion: the restarted process finds the library in its preload list and carries
    // on.
    if (pre != nullptr && std::strstr(pre, "libumockdev-preload") != nullptr) return;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    // The arguments are separated by NUL bytes, so spaces and empty arguments survive the restart
    // unchanged.
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (args.empty()) return;
    ::setenv("LD_PRELOAD", pre != nullptr && *pre ? (std::string("libumockdev-preload.so.0:") + pre).c_str()
                                                   : "libumockdev-preload.so.0", 1);
    // Options already set are kept, with the new one appended after a colon.
    const char* asan = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    // The pointers refer into `args`, which must stay alive and unmodified until execv. On success
    // execv does not return.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
  }
} g_underPreload;

// A submitted URB as the handler tracks it. `addr` is the URB's address in the client process,
// which a discard names it by. `urb` and `buffer` are references held from submission until the
// reap; `buffer` is null for a zero-length transfer.
struct Urb {
  uint64_t addr = 0;
  UMockdevIoctlClient* client = nullptr;
  UMockdevIoctlData* urb = nullptr;
  UMockdevIoctlData* buffer = nullptr;
  bool discarded = false;
};

}  // namespace

struct EmulatedScanner::State {
  UMockdevTestbed* bed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string root;
  unsigned port = 1;
  std::string node, sysPath;  // /dev/bus/usb/001/<port + 1>, /sys/devices/usb1/1-<port>
  Shape shape = Shape::kScanner;
  Bytes descriptors;
  fenro::sim::ScannerDevice engine;
  // Null until the first Plug, and replaced by each later one.
  fenro::sim::ScannerDevice::Link* link = nullptr;

  mutable std::mutex mu;
  std::condition_variable cv;
  // `wake` and `stop` end the pump's wait; `gone` is true from Unplug to the next Plug.
  bool wake = false, stop = false, gone = false;
  uint32_t nextId = 1;
  std::map<uint32_t, Urb> pending;  // by engine request id
  // Finished URBs for each client, in the order they finished.
  std::map<UMockdevIoctlClient*, std::deque<Urb>> reapable;
  // A multimap, since two answers may fall due at the same instant. Status and data are already
  // written; just the move to the reap queue is delayed.
  std::multimap<std::chrono::steady_clock::time_point, Urb> late;  // control answers held back
  std::set<UMockdevIoctlClient*> stale;  // opened before an unplug
  unsigned discarded = 0, reapedAfterDiscard = 0;
  unsigned babble = 0;  // bulk-in URBs still to end in overflow
  bool holdOut = false;  // bulk-out URBs stay unanswered
  // An endpoint starts in `stalling` and moves to `halted` when a URB reaches it; from there only
  // a clear-halt request removes it.
  std::set<uint8_t> stalling, halted;  // endpoints to stall at their next URB, and halted
  unsigned clearedHalts = 0;
  std::string driver, unbound;  // the kernel driver bound to the interface, and one taken off it
  std::thread pump;

  // A connection opened before an unplug; held, so that no later one gets its address.
  void Stale(UMockdevIoctlClient* c) {
    if (stale.insert(c).second) g_object_ref(c);
  }

  // Moves a URB to its client's reap queue with its result.
  void FinishLocked(Urb u, int status, const uint8_t* data, size_t n) {
    // Needs `mu` held. It does not touch `pending`, so a caller finishing a pending URB must
    // remove the entry itself, or the engine's answer would finish it a second time.
    auto* k = static_cast<usbdevfs_urb*>(static_cast<void*>(u.urb->data));
    if (u.buffer != nullptr && data != nullptr && n > 0)
      std::memcpy(u.buffer->data, data, std::min<size_t>(n, static_cast<size_t>(u.buffer->data_len)));
    k->status = status;
    k->actual_length = static_cast<int>(n);
    reapable[u.client].push_back(u);
  }

  // Hands what the engine completed to the URBs it belongs to.
  std::optional<fenro::sim::ScannerDevice::Clock::time_point> DrainLocked() {
    // Returns the time at which the engine next wants to be pumped, if it has one; PumpLoop sleeps
    // until then.
    auto due = engine.Pump();
    for (auto& [l, frame] : engine.TakeOutput()) {
      // Skips frames of a link from an earlier plug, and frames too short for the status and count
      // fields.
      if (l != link || frame.size() < fenro::sim::kFrameHeader + 8) continue;
      const uint32_t id = fenro::sim::GetU32(&frame[4]);
      const uint32_t status = fenro::sim::GetU32(&frame[12]);
      const uint32_t count = fenro::sim::GetU32(&frame[16]);
      auto it = pending.find(id);
      // A discarded URB, or one failed by Unplug, has already left the table, so a late answer for
      // it is dropped here.
      if (it == pending.end()) continue;
      Urb u = it->second;
      pending.erase(it);
      const auto* k = static_cast<const usbdevfs_urb*>(static_cast<const void*>(u.urb->data));
      const bool in = (k->endpoint & 0x80) != 0;
      // Status 995 gives -ENOENT, the same result a discard gives; any other nonzero status gives
      // -EPROTO. A read takes its data from offset 20 and its length from the frame size, while a
      // write reports the engine's count and copies nothing.
      if (status != 0)
        FinishLocked(u, status == 995 ? -ENOENT : -EPROTO, nullptr, 0);
      else if (in)
        FinishLocked(u, 0, frame.data() + 20, frame.size() - 20);
      else
        FinishLocked(u, 0, nullptr, count);
    }
    return due;
  }

  // Takes `mu`, which is not recursive: the engine must not call this from within a call made
  // while `mu` is held, such as Pump or OnFrame, or the thread would deadlock.
  void Wake() {
    std::lock_guard<std::mutex> g(mu);
    wake = true;
    cv.notify_all();
  }

  // Holds `mu` except while waiting, so ioctls get in only during the waits.
  void PumpLoop() {
    std::unique_lock<std::mutex> g(mu);
    while (!stop) {
      auto due = DrainLocked();
      const auto now = std::chrono::steady_clock::now();
      while (!late.empty() && late.begin()->first <= now) {
        reapable[late.begin()->second.client].push_back(late.begin()->second);
        late.erase(late.begin());
      }
      // Cleared while `mu` is still held. A wakeup from another thread can set it only once the
      // wait has released the lock, so none is lost between here and the wait.
      wake = false;
      // A held-back control answer sets the wait first, then the engine's due time; with neither,
      // the loop looks again every 200 ms.
      if (!late.empty()) {
        const auto next = late.begin()->first;  // the entry may go while this waits
        cv.wait_until(g, next, [&] { return wake || stop; });
      } else if (due) {
        cv.wait_until(g, *due, [&] { return wake || stop; });
      } else {
        cv.wait_for(g, std::chrono::milliseconds(200), [&] { return wake || stop; });
      }
    }
  }

  // Control requests: the standard descriptors; anything else stalls.
  void Control(UMockdevIoctlClient* c, const Urb& u, uint8_t* buf, size_t len) {
    // A control buffer starts with the 8-byte setup packet. This check also covers a null `buf`,
    // which comes with length 0.
    if (len < 8) {
      FinishLocked(u, -EPIPE, nullptr, 0);
      return;
    }
    const uint8_t type = buf[0], request = buf[1];
    // The 16-bit setup fields are little-endian. The high byte of `value` is the descriptor type,
    // so bytes 00 02 give 0x0200, the configuration descriptor.
    const uint16_t value = static_cast<uint16_t>(buf[2] | (buf[3] << 8));
    const uint16_t want = static_cast<uint16_t>(buf[6] | (buf[7] << 8));
    Bytes answer;
    bool ok = false;
    if (type == 0x80 && request == 6) {
      if ((value >> 8) == 1) {
        answer.assign(descriptors.begin(), descriptors.begin() + 18);
        ok = true;
      } else if ((value >> 8) == 2) {
        answer.assign(descriptors.begin() + 18, descriptors.end());
        ok = true;
      } else if (value == 0x0300) {
        answer = {4, 3, 0x09, 0x04};
        ok = true;
      }
    }
    (void)c;
    if (!ok) {
      FinishLocked(u, -EPIPE, nullptr, 0);
      return;
    }
    // The answer is cut to the shortest of what exists, what was asked for and what fits after the
    // setup packet. Asking for 9 bytes of a 39-byte configuration with a 17-byte buffer returns 9.
    answer.resize(std::min<size_t>(answer.size(), std::min<size_t>(want, len - 8)));
    // Data goes behind the setup packet, and `actual_length` counts the data alone.
    std::memcpy(buf + 8, answer.data(), answer.size());
    auto* k = static_cast<usbdevfs_urb*>(static_cast<void*>(u.urb->data));
    k->status = 0;
    k->actual_length = static_cast<int>(answer.size());
    // The pump may be in a longer wait, so it is woken to work out its wait again. The flag is set
    // directly because `mu` is already held here, and Wake would lock it again.
    if (shape == Shape::kSlow) {
      late.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(60), u);
      wake = true;
      cv.notify_all();
      return;
    }
    reapable[u.client].push_back(u);
  }

  // Every path completes the ioctl exactly once before returning true, and resolved argument data
  // is released after its last use.
  bool OnIoctl(UMockdevIoctlClient* c) {
    const gulong req = umockdev_ioctl_client_get_request(c);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    std::unique_lock<std::mutex> g(mu);
    // Plugging in again clears `gone`, yet a connection marked stale stays dead: its process has
    // to open the node anew.
    const bool dead = gone || stale.count(c) != 0;
    auto answer = [&](long res, int err) { umockdev_ioctl_client_complete(c, res, err); };
    switch (req) {
      case USBDEVFS_GET_CAPABILITIES: {
        // The reap-after-disconnect capability is honoured by the reap case, which empties the
        // queue before it reports ENODEV.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *reinterpret_cast<uint32_t*>(d->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                 USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        answer(0, 0);
        g_object_unref(d);
        return true;
      }
      case USBDEVFS_GETDRIVER: {
        if (driver.empty()) {
          answer(-1, ENODATA);
          return true;
        }
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        std::snprintf(g->driver, sizeof g->driver, "%s", driver.c_str());
        answer(0, 0);
        g_object_unref(d);
        return true;
      }
      case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        // Detaching moves the name from `driver` to `unbound` and attaching moves it back. A
        // second detach in a row, or an attach with nothing taken off, gets ENODATA.
        const int code = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ioctl_code;
        g_object_unref(d);
        if (code == static_cast<int>(USBDEVFS_DISCONNECT) && !driver.empty()) {
          unbound = driver;
          driver.clear();
          answer(0, 0);
        } else if (code == static_cast<int>(USBDEVFS_CONNECT) && !unbound.empty()) {
          driver = unbound;
          unbound.clear();
          answer(0, 0);
        } else {
          answer(-1, ENODATA);
        }
        return true;
      }
      case USBDEVFS_CLAIMINTERFACE:
        // A missing device outranks a busy one. While a kernel driver is bound the claim fails
        // with EBUSY, until the client detaches that driver.
        answer(dead || !driver.empty() ? -1 : 0, dead ? ENODEV : !driver.empty() ? EBUSY : 0);
        return true;
      case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
        const uint8_t ep = static_cast<uint8_t>(*reinterpret_cast<unsigned*>(d->data));
        g_object_unref(d);
        // Clearing an endpoint that is not halted succeeds too, but is not counted.
        if (!dead && halted.erase(ep) != 0) ++clearedHalts;
        answer(dead ? -1 : 0, dead ? ENODEV : 0);
        return true;
      }
      case USBDEVFS_RELEASEINTERFACE:
      case USBDEVFS_SETINTERFACE:
        answer(dead ? -1 : 0, dead ? ENODEV : 0);
        return true;
      case USBDEVFS_SUBMITURB: {
        if (dead) {
          answer(-1, ENODEV);
          return true;
        }
        Urb u;
        u.addr = *reinterpret_cast<uint64_t*>(arg->data);
        u.client = c;
        u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* k = reinterpret_cast<usbdevfs_urb*>(u.urb->data);
        // A zero or negative length becomes 0, and no buffer is resolved.
        const size_t len = k->buffer_length > 0 ? static_cast<size_t>(k->buffer_length) : 0;
        if (len > 0)
          u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer), len, nullptr);
        // Submission succeeds whatever becomes of the transfer; stalls, overflows and other
        // failures show up in the status of the reaped URB.
        answer(0, 0);
        // Checked before the control branch, so control URBs hang as well. They are entered in
        // `pending`, where a discard or Unplug can still find them.
        if (shape == Shape::kSilent) {
          pending[nextId++] = u;  // never answered
          return true;
        }
        if (k->type == USBDEVFS_URB_TYPE_CONTROL) {
          Control(c, u, u.buffer ? u.buffer->data : nullptr, len);
          return true;
        }
        // After Stall(0x81), the next URB on 0x81 moves the endpoint to `halted` and gets -EPIPE,
        // as do later ones until the halt is cleared.
        if (stalling.erase(k->endpoint) != 0) halted.insert(k->endpoint);
        if (halted.count(k->endpoint) != 0) {
          FinishLocked(u, -EPIPE, nullptr, 0);
          return true;
        }
        // Comes after the halt check, so a URB refused by a halted endpoint uses up no overflow.
        if (babble > 0 && k->type == USBDEVFS_URB_TYPE_BULK && (k->endpoint & 0x80) != 0) {
          --babble;
          const Bytes junk(len, 0xBB);
          FinishLocked(u, -EOVERFLOW, junk.data(), junk.size());
          return true;
        }
        const uint32_t id = nextId++;
        pending[id] = u;
        // The URB is already in `pending` but the engine is not told of it, so it ends through a
        // discard or Unplug.
        if (holdOut && k->type == USBDEVFS_URB_TYPE_BULK && (k->endpoint & 0x80) == 0) return true;
        fenro::sim::FrameHeader h{0, id, 0};
        Bytes payload;
        if (k->type == USBDEVFS_URB_TYPE_INTERRUPT) {
          h.kind = fenro::sim::kFrameEventWait;
        } else if (k->endpoint & 0x80) {
          h.kind = fenro::sim::kFrameBulkIn;
        } else {
          h.kind = fenro::sim::kFrameBulkOut;
          payload.assign(u.buffer ? u.buffer->data : nullptr, u.buffer ? u.buffer->data + len : nullptr);
        }
        // A read or event wait carries the wanted length as a 4-byte payload: a 512-byte read
        // sends 4 bytes holding 512, while a 512-byte write sends the 512 data bytes.
        if (h.kind != fenro::sim::kFrameBulkOut) {
          payload.resize(4);
          fenro::sim::PutU32(payload.data(), static_cast<uint32_t>(len));
        }
        h.length = static_cast<uint32_t>(payload.size());
        engine.OnFrame(link, h, payload);
        // Delivers whatever the engine can answer at once; later completions come through the pump
        // thread.
        DrainLocked();
        return true;
      }
      case USBDEVFS_DISCARDURB: {
        const uint64_t addr = *reinterpret_cast<uint64_t*>(arg->data);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
          // Two clients may use the same address for different URBs, so both address and client
          // must match.
          if (it->second.addr != addr || it->second.client != c) continue;
          Urb u = it->second;
          const uint32_t id = it->first;
          pending.erase(it);
          // The engine never saw the URBs of a silent device, so there is nothing to cancel there.
          if (shape != Shape::kSilent) engine.OnFrame(link, {fenro::sim::kFrameCancel, id, 0}, {});
          u.discarded = true;
          ++discarded;
          // A discarded URB is not gone: it goes to the reap queue with -ENOENT, and the client
          // still has to collect it.
          FinishLocked(u, -ENOENT, nullptr, 0);
          answer(0, 0);
          return true;
        }
        // A held-back control answer can be discarded too; its successful status and length are
        // overwritten.
        for (auto it = late.begin(); it != late.end(); ++it) {
          if (it->second.addr != addr || it->second.client != c) continue;
          Urb u = it->second;
          late.erase(it);
          u.discarded = true;
          ++discarded;
          FinishLocked(u, -ENOENT, nullptr, 0);
          answer(0, 0);
          return true;
        }
        // Reached for an unknown URB and also for one that has already finished and waits to be
        // reaped.
        answer(-1, EINVAL);
        return true;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        auto& q = reapable[c];
        // Queued URBs are handed out even on a dead connection; ENODEV comes once the queue is
        // empty. Both reap requests answer at once, with EAGAIN when a live device has nothing
        // ready.
        if (q.empty()) {
          answer(-1, dead ? ENODEV : EAGAIN);
          return true;
        }
        Urb u = q.front();
        q.pop_front();
        if (u.discarded) ++reapedAfterDiscard;
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // The client gets back the pointer it submitted, and the references taken at submission
        // are then dropped.
        umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
        answer(0, 0);
        g_object_unref(slot);
        if (u.buffer) g_object_unref(u.buffer);
        g_object_unref(u.urb);
        return true;
      }
      default:
        answer(-1, dead ? ENODEV : ENOTTY);
        return true;
    }
  }

  // `self` is the State passed when the signal was connected, so the handler must be detached
  // before that State is destroyed.
  static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    return static_cast<State*>(self)->OnIoctl(c) ? TRUE : FALSE;
  }
};

EmulatedScanner::EmulatedScanner() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.bed = umockdev_testbed_new();
  Start();
}

// Takes its own reference on the bed, so either scanner may be destroyed first. `port` must differ
// from those in use, since the node and sysfs paths are built from it.
EmulatedScanner::EmulatedScanner(EmulatedScanner& beside, unsigned port) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.bed = static_cast<UMockdevTestbed*>(g_object_ref(beside.state_->bed));
  s.port = port;
  Start();
}

// Needs `bed` and `port` set. Port 1 gives node /dev/bus/usb/001/002 and sysfs name 1-1.
void EmulatedScanner::Start() {
  State& s = *state_;
  gchar* root = umockdev_testbed_get_root_dir(s.bed);
  s.root = root;
  g_free(root);
  char node[64], sys[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", s.port + 1);
  std::snprintf(sys, sizeof sys, "/sys/devices/usb1/1-%u", s.port);
  s.node = node;
  s.sysPath = sys;
  // The callbacks refer to State by address, which is stable because State lives on the heap
  // behind `state_`.
  s.engine.SetWakeup([&s] { s.Wake(); });
  s.pump = std::thread([&s] { s.PumpLoop(); });
}

EmulatedScanner::~EmulatedScanner() {
  State& s = *state_;
  {
    // Set under `mu`, so the pump cannot miss it between testing its condition and going to sleep.
    // The lock must be released before the join, as the pump needs it to leave its wait.
    std::lock_guard<std::mutex> g(s.mu);
    s.stop = true;
    s.cv.notify_all();
  }
  s.pump.join();
  // The callback refers to this State, so it is removed before the State goes away.
  s.engine.SetWakeup(nullptr);
  for (UMockdevIoctlClient* c : s.stale) g_object_unref(c);
  // Null if the scanner was never plugged in.
  if (s.handler != nullptr) {
    umockdev_testbed_detach_ioctl(s.bed, s.node.c_str(), nullptr);
    g_object_unref(s.handler);
  }
  g_object_unref(s.bed);
}

void EmulatedScanner::Plug(Shape shape, uint16_t productId) {
  State& s = *state_;
  {
    // The lock covers just the state change. It is released before the device is announced,
    // because a client may open the node at once and its ioctls need `mu`.
    std::lock_guard<std::mutex> g(s.mu);
    s.shape = shape;
    s.descriptors = Descriptors(shape, productId);
    s.gone = false;
    // A fresh link separates the plugs: output still queued for the old one no longer matches and
    // is skipped.
    if (s.link != nullptr) s.engine.Detach(s.link);
    s.link = s.engine.Attach();
  }
  std::string hex;
  char b[4];
  for (uint8_t ch : s.descriptors) {
    std::snprintf(b, sizeof b, "%02x", ch);
    hex += b;
  }
  const std::string devnum = std::to_string(s.port + 1);
  // The paths lose their /sys and /dev/ prefixes here. For port 1, DEVNUM is the padded 002 from
  // the node name, while the devnum attribute is a plain 2.
  const std::string record = "P: " + s.sysPath.substr(4) + "\nN: " + s.node.substr(5) + "\n" +
                             "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" +
                             s.node.substr(s.node.size() - 3) + "\nE: DEVNAME=" + s.node + "\n" +
                             "A: busnum=1\nA: devnum=" + devnum + "\nA: speed=480\nA: bConfigurationValue=1\n" +
                             "H: descriptors=" + hex + "\n";
  GError* error = nullptr;
  // Adding the device announces it at once, so its node must answer before: one handler
  // serves the node from the first plug on, across unplugs.
  if (s.handler == nullptr) {
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(State::HandleIoctl), &s);
    if (!umockdev_testbed_attach_ioctl(s.bed, s.node.c_str(), s.handler, &error)) {
      std::fprintf(stderr, "emulated scanner: %s\n", error->message);
      std::abort();
    }
  }
  if (!umockdev_testbed_add_from_string(s.bed, record.c_str(), &error)) {
    std::fprintf(stderr, "emulated scanner: %s\n", error->message);
    std::abort();
  }
  umockdev_testbed_uevent(s.bed, s.sysPath.c_str(), "add");
}

void EmulatedScanner::Unplug() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.gone = true;
    for (auto& [id, u] : s.pending) {
      // Clients with URBs in flight or a reap queue are marked stale, so a later Plug does not
      // bring their connections back to life.
      s.Stale(u.client);
      s.FinishLocked(u, -ESHUTDOWN, nullptr, 0);
    }
    // FinishLocked has queued these URBs for reaping; leaving them here would let them be finished
    // again.
    s.pending.clear();
    for (auto& [c, q] : s.reapable) s.Stale(c);
  }
  umockdev_testbed_uevent(s.bed, s.sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(s.bed, s.sysPath.c_str());
}

void EmulatedScanner::Babble() {
  std::lock_guard<std::mutex> g(state_->mu);
  // Calls add up: two calls make the next two bulk-in URBs overflow.
  ++state_->babble;
}

void EmulatedScanner::Stall(uint8_t endpoint) {
  std::lock_guard<std::mutex> g(state_->mu);
  // Kept as a set, so repeated calls before the next URB arm a single stall.
  state_->stalling.insert(endpoint);
}

unsigned EmulatedScanner::ClearedHalts() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->clearedHalts;
}

void EmulatedScanner::HoldBulkOut() {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->holdOut = true;
}

void EmulatedScanner::BindKernelDriver(const std::string& name) {
  std::lock_guard<std::mutex> g(state_->mu);
  // An empty name means that no driver is bound.
  state_->driver = name;
}

std::string EmulatedScanner::KernelDriver() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->driver;
}

// The reference is valid as long as this scanner object exists.
fenro::sim::ScannerDevice& EmulatedScanner::engine() { return state_->engine; }

std::vector<std::string> EmulatedScanner::Environment() const {
  return {"UMOCKDEV_DIR=" + state_->root, "LD_PRELOAD=libumockdev-preload.so.0"};
}

unsigned EmulatedScanner::Discarded() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->discarded;
}

unsigned EmulatedScanner::ReapedAfterDiscard() const {
  std::lock_guard<std::mutex> g(state_->mu);
  // Equals Discarded() once the process has collected each URB it discarded.
  return state_->reapedAfterDiscard;
}

unsigned EmulatedScanner::InFlight() const {
  std::lock_guard<std::mutex> g(state_->mu);
  // Counts what waits in `pending`. Finished URBs not yet reaped are left out, and so are control
  // answers held back by the slow shape.
  return static_cast<unsigned>(state_->pending.size());
}

}  // namespace fenro::usbtest
