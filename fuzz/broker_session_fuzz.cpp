// The USB broker's request handling past the parser, end to end: up to five clients connect
// to the device it serves, send requests of every kind in any order (ids reused, requests
// split across reads, cancels, malformed frames), hang up whole or half, while the scripted
// device (fuzz/scripted_usb.h) brings transfers back in any order with any status, length
// and data, refuses submits, and is unplugged and plugged again. Besides the library's rules
// the scripted device holds the broker to, it checks:
// - a client only ever receives completions for ids it sent and has in flight, and each fits
//   its request (no more bytes than asked, the descriptor and channel records as served);
// - every request completes once: at the end every client still there cancels what it has
//   in flight and the device gives everything back, and then nothing is left unanswered;
// - a client is put out only for a cause (a malformed frame, an id already in flight, its
//   device gone), and one that sent a malformed frame is put out;
// - nothing reaches a client after it hung up, nor another client in its place: what its
//   requests in flight bring back goes to no one;
// - the heap the broker holds stays within its memory budget (set small here).
//
// Input: operations, each a u8 (low 4 bits: which; bit 7: no broker pass after it), a u8
// choosing the client, and its operands: 0-1 connect; 2-4 a request (u8 kind: bulk out, bulk
// in, event wait, descriptor, channel, cancel; u8 id; its size or most bytes); 5 the same
// sent a few bytes at a time; 6 a malformed frame; 7 hang up, whole or the sending side;
// 8-10 the device brings back a transfer in flight (which, status, length); 11 the client
// reads; 12 the next submit fails; 13 unplug; 14 plug in again; 15 clients send what waits.
#include <sanitizer/allocator_interface.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "fuzz/broker_world.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scripted_usb.h"
#include "platform/error.h"
#include "platform/usbscan/broker.h"

namespace {

using namespace platform::frames;
using fenro_fuzz::BrokerPeer;
using fenro_fuzz::Completion;
using fenro_fuzz::Fault;
using fenro_fuzz::ScriptedTransfer;
using fenro_fuzz::ScriptedUsb;
namespace usb = platform::usbscan;

constexpr uint16_t kVendor = 0xF3ED, kProduct = 0x0A01;
constexpr size_t kPeers = 5;
// A small budget, so that clients run into it: a share per client, per device, in all.
constexpr size_t kClientBytes = size_t{1} << 20;
constexpr size_t kDeviceBytes = size_t{2} << 20;
constexpr size_t kTotalBytes = size_t{3} << 20;
constexpr size_t kSlack = size_t{4} << 20;  // the broker's own records, sockets' bookkeeping

// Sizes worth trying: packet and piece edges, the largest transfer and past it.
constexpr uint32_t kSizes[] = {0,     1,     7,     8,      63,     64,      511,    512,         513,
                               4096,  16383, 16384, 16385,  32768,  65535,   65536,  100000,      262144,
                               1u << 20, 4u << 20, kMaxPayload - 1, kMaxPayload, kMaxPayload + 1, 0xFFFFFFFFu};
constexpr size_t kOutSizes = 20;  // bulk-out sizes come from the first ones only

struct Req {
  uint32_t kind = 0, max = 0, size = 0;
};

struct Peer {
  BrokerPeer io;
  unsigned gen = 0;             // the device it connected to
  bool hungUp = false;          // closed by us, whole or its sending side
  bool malformed = false;       // sent a frame no broker takes: must be put out
  bool duplicate = false;       // sent an id it had in flight: may be put out
  std::multimap<uint32_t, Req> open;
};

struct World {
  ScriptedUsb* usb = nullptr;
  std::unique_ptr<usb::Broker> broker;
  int stop = -1;
  std::string dir, path;
  usb::UsbDevicePtr device;     // attached now, or null
  unsigned gen = 1;
  std::map<unsigned, bool> gone{{0, true}};  // device generations unplugged
  std::vector<std::unique_ptr<Peer>> peers;
  size_t largest = 0;           // the largest transfer any request asked for
  size_t baseline = 0;
  unsigned noDevice = 0;        // the scripted device's count of vanished-device answers
  bool plugging = false;        // an unplug or plug the broker has not seen yet
};

std::string g_dir;

const uint8_t kDescriptor8[8] = {kVendor & 0xFF, kVendor >> 8, kProduct & 0xFF, kProduct >> 8, 0x00, 0x01, 0, 0};

bool Fits(const Req& r, const Completion& c) {
  const size_t n = c.data.size();
  if (c.status != 0 && (n != 0 || c.count != 0)) return false;
  switch (r.kind) {
    case kBulkIn:
      return c.status != 0 || (n == c.count && n <= std::min<uint32_t>(r.max, kMaxPayload));
    case kBulkOut:
      return n == 0 && c.count <= r.size;
    case kEventWait:
      if (r.max == 0) return c.status != 0;
      return c.status != 0 || (n == c.count && n <= r.max && n <= 8);
    case kDescriptor:
      return c.status == ERROR_DEVICE_NOT_CONNECTED ||
             (c.status == 0 && c.count == 8 && n == 8 && std::memcmp(c.data.data(), kDescriptor8, 8) == 0);
    case kChannel: {
      const uint8_t ch[12] = {8, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0};
      return c.status == ERROR_DEVICE_NOT_CONNECTED ||
             (c.status == 0 && c.count == 12 && n == 12 && std::memcmp(c.data.data(), ch, 12) == 0);
    }
    default:
      return false;
  }
}

void ReadPeer(World& w, size_t k) {
  Peer& p = *w.peers[k];
  std::vector<Completion> got;
  std::string why;
  if (!p.io.Read(&got, &why)) Fault("client " + std::to_string(k) + " was sent " + why);
  static const bool verbose = std::getenv("FENRO_FUZZ_VERBOSE") != nullptr;
  for (const Completion& c : got) {
    if (verbose)
      std::fprintf(stderr, "client %zu: id %u status %u count %u, %zu bytes\n", k, c.id, c.status, c.count,
                   c.data.size());
    auto [first, last] = p.open.equal_range(c.id);
    if (first == last)
      Fault("client " + std::to_string(k) + " received a completion for id " + std::to_string(c.id) +
            ", which it does not have in flight");
    // Of requests that share the id, the one this answers: a record is answered as it is
    // handled; of the others the broker has one in flight at a time (a second puts the
    // client out), so they are answered in order.
    auto it = last;
    for (auto x = first; x != last && it == last; ++x)
      if ((x->second.kind == kDescriptor || x->second.kind == kChannel) && Fits(x->second, c)) it = x;
    for (auto x = first; x != last && it == last; ++x)
      if (x->second.kind != kDescriptor && x->second.kind != kChannel) {
        if (Fits(x->second, c)) it = x;
        if (!p.duplicate) break;
      }
    // A client that reused an id in flight broke the rule and may be answered for it in
    // any order (the device gone, its answers come as the requests do): it is owed no
    // more answers for the id than it sent requests.
    if (it == last && p.duplicate) it = first;
    if (it == last) {
      char b[160];
      std::snprintf(b, sizeof b, "client %zu: the completion of id %u (status %u, count %u, %zu bytes) fits no request "
                    "of that id (kind %u, max %u)", k, c.id, c.status, c.count, c.data.size(), first->second.kind,
                    first->second.max);
      Fault(b);
    }
    p.open.erase(it);
  }
}

void ReadAll(World& w) {
  for (size_t k = 0; k < w.peers.size(); ++k)
    if (w.peers[k]->io.Open()) ReadPeer(w, k);
}

void SendAll(World& w) {
  for (auto& p : w.peers)
    if (p->io.Open() && !p->hungUp) p->io.Send();
}

// What the broker may hold: its whole budget, past it the one request let in last (with
// room for its reply while the transfer goes), and its own records.
size_t Allowed(const World& w) {
  size_t harness = 0;
  for (const auto& p : w.peers) harness += p->io.Holding();
  for (const ScriptedTransfer* t : w.usb->InFlight()) harness += t->sent.capacity();
  return w.baseline + harness + kSlack + kTotalBytes + 2 * w.largest;
}

void CheckMemory(const World& w) {
  const size_t now = __sanitizer_get_current_allocated_bytes();
  if (now > Allowed(w)) {
    char b[128];
    std::snprintf(b, sizeof b, "the broker holds %zu bytes of heap, past the %zu it may", now - w.baseline,
                  Allowed(w) - w.baseline);
    Fault(b);
  }
}

void Pass(World& w) {
  w.broker->Step(w.stop, 0);
  w.plugging = false;
  CheckMemory(w);
  // Told by the device that it went, the broker gives it up.
  if (w.usb->NoDeviceSeen() != w.noDevice) w.gone[w.gen] = true;
  w.noDevice = w.usb->NoDeviceSeen();
}

usb::TransferStatus StatusOf(uint8_t b) {
  // Mostly completions: the rest in turn.
  static const usb::TransferStatus kAll[] = {
      usb::TransferStatus::kError,    usb::TransferStatus::kTimedOut, usb::TransferStatus::kCancelled,
      usb::TransferStatus::kStall,    usb::TransferStatus::kNoDevice, usb::TransferStatus::kOverflow};
  return b < 0xA0 ? usb::TransferStatus::kCompleted : kAll[b % 6];
}

void Connect(World& w) {
  if (w.peers.size() >= kPeers) return;
  auto p = std::make_unique<Peer>();
  if (!p->io.Connect(w.path)) return;
  // Connected while the broker has yet to hear of an unplug: to the device that goes.
  p->gen = w.plugging ? 0 : w.gen;
  w.peers.push_back(std::move(p));
}

void Request(World& w, Peer& p, fenro_fuzz::Input& in) {
  const uint8_t b = in.U8();
  const uint32_t id = in.U8() % 6;
  Req r;
  std::vector<uint8_t> payload;
  switch (b % 6) {
    case 0:
      r.kind = kBulkOut;
      r.size = kSizes[in.U8() % kOutSizes];
      payload.assign(r.size, in.U8());
      w.largest = std::max<size_t>(w.largest, r.size);
      break;
    case 1:
      r.kind = kBulkIn;
      r.max = kSizes[in.U8() % std::size(kSizes)];
      payload = BrokerPeer::U32(r.max);
      w.largest = std::max<size_t>(w.largest, std::min<uint32_t>(r.max, kMaxPayload));
      break;
    case 2:
      r.kind = kEventWait;
      r.max = in.U8() % 10;
      payload = BrokerPeer::U32(r.max);
      break;
    case 3:
      r.kind = kDescriptor;
      break;
    case 4:
      r.kind = kChannel;
      break;
    default:
      // A cancel is answered by the request it ends, if any.
      p.io.Queue(kCancel, id, {});
      return;
  }
  if (p.open.count(id) != 0) p.duplicate = true;
  if (std::getenv("FENRO_FUZZ_VERBOSE"))
    std::fprintf(stderr, "request: kind %u id %u max %u size %u%s\n", r.kind, id, r.max, r.size,
                 p.duplicate ? " (an id in flight)" : "");
  p.open.emplace(id, r);
  p.io.Queue(r.kind, id, payload);
}

// A frame the broker must refuse: an unknown kind, or a length its kind does not have.
void Malformed(Peer& p, fenro_fuzz::Input& in) {
  const uint8_t b = in.U8();
  const uint32_t kinds[] = {0, 7, kComplete, kBulkIn, kEventWait, kDescriptor, kCancel, kBulkOut};
  const uint32_t kind = kinds[b % 8];
  uint32_t length = in.U8();
  if (kind == kBulkIn || kind == kEventWait) length = length == 4 ? 5 : length;
  if (kind == kDescriptor || kind == kCancel) length = length == 0 ? 1 : length;
  if (kind == kBulkOut) length = kMaxPayload + 1 + length;
  std::vector<uint8_t> h(kHeader);
  Put32(h.data(), kind);
  Put32(h.data() + 4, in.U8());
  Put32(h.data() + 8, length);
  p.io.QueueRaw(h);
  p.malformed = true;
}

void FinishTransfer(World& w, fenro_fuzz::Input& in) {
  const auto& fl = w.usb->InFlight();
  if (fl.empty()) return;
  ScriptedTransfer* t = fl[in.U8() % fl.size()];
  usb::TransferStatus st = StatusOf(in.U8());
  if (t->cancelRequested && in.U8() % 2 == 0) st = usb::TransferStatus::kCancelled;
  size_t actual = 0;
  const uint8_t how = in.U8();
  switch (how % 4) {
    case 0:
      actual = t->length;
      break;
    case 1:
      actual = t->length > 0 ? in.U16() % t->length : 0;
      break;
    case 2:
      actual = 0;
      break;
    default:
      actual = t->length + in.U8();  // a library that reports more than the buffer took
      break;
  }
  std::vector<uint8_t> data;
  if (t->endpoint & 0x80) data.assign(std::min<size_t>(actual, t->length), static_cast<uint8_t>(how));
  w.usb->Finish(t, st, actual, std::move(data));
}

void Unplug(World& w) {
  if (w.device == nullptr) return;
  w.usb->Unplug(w.device);
  w.device.reset();
  w.gone[w.gen] = true;
  w.plugging = true;
}

void Replug(World& w) {
  if (w.device != nullptr && !w.gone[w.gen]) return;
  if (w.device != nullptr) w.usb->Unplug(w.device);
  w.device = w.usb->Plug(fenro_fuzz::DeviceSpec::Scanner(kVendor, kProduct));
  ++w.gen;
  w.plugging = true;
}

// Everyone still there cancels what it has in flight and the device gives everything back.
void Drain(World& w) {
  // Rounds without progress (a byte sent or read, a transfer back); a large request or
  // reply takes many.
  auto progress = [&w] {
    size_t n = w.usb->InFlight().size();
    for (auto& p : w.peers) n += p->io.Received() + p->io.Sent();
    return n;
  };
  for (int idle = 0; idle < 16; ++idle) {
    const size_t before = progress();
    bool unsent = false;
    for (auto& p : w.peers) unsent |= p->io.Open() && !p->hungUp && !p->io.ClosedByPeer() && p->io.Unsent() > 0;
    if (!unsent) break;
    SendAll(w);
    for (ScriptedTransfer* t : std::vector<ScriptedTransfer*>(w.usb->InFlight()))
      w.usb->Finish(t, t->cancelRequested ? usb::TransferStatus::kCancelled : usb::TransferStatus::kCompleted, 0, {});
    Pass(w);
    ReadAll(w);
    if (progress() != before) idle = 0;
  }
  for (auto& p : w.peers) {
    if (!p->io.Open() || p->hungUp || p->malformed) continue;
    uint32_t last = UINT32_MAX;
    for (const auto& [id, r] : p->open) {
      if (id != last) p->io.Queue(kCancel, id, {});
      last = id;
    }
  }
  for (int idle = 0; idle < 16; ++idle) {
    const size_t before = progress();
    SendAll(w);
    for (ScriptedTransfer* t : std::vector<ScriptedTransfer*>(w.usb->InFlight()))
      w.usb->Finish(t, t->cancelRequested ? usb::TransferStatus::kCancelled : usb::TransferStatus::kCompleted, 0, {});
    Pass(w);
    ReadAll(w);
    bool waiting = !w.usb->InFlight().empty();
    for (auto& p : w.peers)
      waiting |= p->io.Open() && !p->hungUp && !p->io.ClosedByPeer() &&
                 (!p->open.empty() || p->io.Unsent() > 0 || p->malformed);
    if (!waiting) break;
    if (progress() != before) idle = 0;
  }
  for (size_t k = 0; k < w.peers.size(); ++k) {
    const Peer& p = *w.peers[k];
    if (!p.io.Open() || p.hungUp) continue;
    const std::string who = "client " + std::to_string(k);
    const bool mayGo = p.malformed || p.duplicate || w.gone[p.gen];
    if (p.malformed && !p.io.ClosedByPeer()) Fault(who + " sent a malformed frame and was not put out");
    if (p.io.ClosedByPeer() && !mayGo) Fault(who + " was put out for no cause");
    if (!p.io.ClosedByPeer() && !mayGo && !p.open.empty())
      Fault(who + ": request id " + std::to_string(p.open.begin()->first) + " never completed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fenro_fuzz::ProcessDir("broker_session") + "/dev";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  World w;
  auto scripted = std::make_unique<ScriptedUsb>();
  w.usb = scripted.get();
  w.usb->RequireClearHalt(true);
  w.device = w.usb->Attach(fenro_fuzz::DeviceSpec::Scanner(kVendor, kProduct));
  usb::BrokerOptions opt;
  opt.dir = g_dir;
  opt.ids = {{kVendor, kProduct}};
  opt.clientBytes = kClientBytes;
  opt.deviceBytes = kDeviceBytes;
  opt.totalBytes = kTotalBytes;
  static const bool verbose = std::getenv("FENRO_FUZZ_VERBOSE") != nullptr;
  if (verbose) opt.log = [](const std::string& s) { std::fprintf(stderr, "broker: %s\n", s.c_str()); };
  w.path = g_dir + "/usbscan0";
  w.stop = eventfd(0, EFD_CLOEXEC);
  w.broker = std::make_unique<usb::Broker>(opt, std::move(scripted));
  std::string error;
  if (!w.broker->Start(&error)) Fault("the broker does not start: " + error);
  w.broker->Begin();
  w.baseline = __sanitizer_get_current_allocated_bytes();

  for (int ops = 0; ops < 512 && !in.Empty(); ++ops) {
    const uint8_t op = in.U8();
    const uint8_t who = in.U8();
    Peer* p = w.peers.empty() ? nullptr : w.peers[who % w.peers.size()].get();
    const bool live = p != nullptr && p->io.Open() && !p->hungUp && !p->malformed && !p->io.ClosedByPeer();
    switch (op & 0x0F) {
      case 0:
      case 1:
        Connect(w);
        break;
      case 2:
      case 3:
      case 4:
        if (live) {
          Request(w, *p, in);
          p->io.Send();
        }
        break;
      case 5:  // a request sent in pieces: what is queued goes a few bytes at a time
        if (live) {
          Request(w, *p, in);
          p->io.Send(in.U8() % 24);
        }
        break;
      case 6:
        if (live) {
          Malformed(*p, in);
          p->io.Send();
        }
        break;
      case 7:
        if (p != nullptr && p->io.Open()) {
          p->hungUp = true;
          if (in.U8() % 2) p->io.Close();
          else p->io.HangUpSending();
        }
        break;
      case 8:
      case 9:
      case 10:
        FinishTransfer(w, in);
        break;
      case 11:
        for (size_t k = 0; k < w.peers.size(); ++k)
          if (w.peers[k].get() == p && p->io.Open()) ReadPeer(w, k);
        break;
      case 12: {
        static const int kCodes[] = {usb::kUsbIo, usb::kUsbNoDevice, usb::kUsbBusy, usb::kUsbNoMem,
                                     usb::kUsbInvalidParam, usb::kUsbPipe};
        w.usb->FailNextSubmit(kCodes[in.U8() % 6]);
        break;
      }
      case 13:
        Unplug(w);
        break;
      case 14:
        Replug(w);
        break;
      default:
        SendAll(w);
        break;
    }
    if ((op & 0x80) == 0) Pass(w);
  }
  Drain(w);
  w.usb->SetReaping(true);
  w.broker->End();
  w.peers.clear();
  w.broker.reset();
  close(w.stop);
  return 0;
}
