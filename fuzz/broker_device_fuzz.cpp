// What the USB broker reads from a device, through the scripted device (fuzz/scripted_usb.h):
// its device and configuration descriptors (interfaces, alternate settings, endpoints of any
// address, type and packet size), its answers to the probe's control requests, whether it can
// be opened and claimed, then the results of the transfers a client's requests make: status,
// length (also past the buffer, a library gone wrong) and data, and its interrupt packets.
// It checks that:
// - a device is served exactly when it is wanted, answers the probe in full and has an
//   interface with a bulk-in, a bulk-out and an interrupt-in endpoint of sizes USB allows
//   (in a configuration that declares no setting, and no endpoint address of a setting,
//   twice);
//   a wanted device that is not served is named in one line of the log;
// - the descriptor and channel records are the device's own, and the broker moves data on
//   endpoints of the sizes the channel record gives, each in its direction;
// - a bulk read gives the client exactly the bytes the device sent, never more than it asked,
//   a bulk write sends exactly the client's bytes, each counted as the device counted them;
//   a transfer that failed never reads as success, and a vanished device reads as such;
// - interrupt packets reach the waiters in the order they came, whole or refused as too
//   large.
//
// Input: u8 flags (bit 0: other ids, a u16 vendor and product follow; bit 1: the device
// answers the probe from the input; bit 2: a kernel driver holds it; bits 3-4: opening,
// claiming or reading the configuration fails), u16 release, u16 string language, the
// configuration (u8 value, u8 interfaces; each: u8 settings; each: u8 number, u8 setting,
// u8 endpoints; each: u8 address, u8 attributes, u16 packet size), when bit 1 is set u8 size
// and the probe's answers (per request: u8 mode, then its operands), then operations, a u8
// each: 0 descriptor, 1 channel, 2-3 bulk read, 4 bulk write (u8 size, for a write a u8
// its bytes come from, then for each piece u8 status, u8 length mode and its operands, for
// a read a u8 its bytes come from), 5 event wait (its most bytes), 6 interrupt packet (u8
// status, u8 length, the bytes), 7 cancel the oldest wait.
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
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
using fenro_fuzz::ConfigSpec;
using fenro_fuzz::DeviceSpec;
using fenro_fuzz::Fault;
using fenro_fuzz::ScriptedTransfer;
using fenro_fuzz::ScriptedUsb;
namespace usb = platform::usbscan;

constexpr uint16_t kVendor = 0xF3ED, kProduct = 0x0A01;
constexpr uint32_t kSizes[] = {0,     1,     7,     8,      63,    64,      512,     513,   4096,
                               16383, 16384, 16385, 32768,  65536, 100000,  1u << 20, kMaxPayload, 0xFFFFFFFFu};
constexpr size_t kOutSizes = 15;

std::string g_dir;

bool Verbose() {
  static const bool v = std::getenv("FENRO_FUZZ_VERBOSE") != nullptr;
  return v;
}

std::string Fmt(const char* f, unsigned a, unsigned b = 0, unsigned c = 0) {
  char buf[200];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

bool BulkSizeOk(unsigned n) { return n == 8 || n == 16 || n == 32 || n == 64 || n == 512 || n == 1024; }

// Whether some alternate setting has the three endpoints a scanner is served through.
bool Servable(const ConfigSpec& c) {
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  for (const auto& itf : c.interfaces)
    for (const auto& a : itf) {
      if (std::find(seen.begin(), seen.end(), std::make_pair(a.number, a.alt)) != seen.end()) return false;
      seen.emplace_back(a.number, a.alt);
    }
  for (const auto& itf : c.interfaces)
    for (const auto& a : itf) {
      const ConfigSpec::Endpoint *in = nullptr, *out = nullptr, *intr = nullptr;
      bool twice = false;
      for (size_t i = 0; i < a.endpoints.size(); ++i)
        for (size_t j = 0; j < i; ++j) twice |= a.endpoints[i].address == a.endpoints[j].address;
      if (twice) continue;
      for (const auto& e : a.endpoints) {
        const int type = e.attributes & 3;
        const bool isIn = (e.address & 0x80) != 0;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && isIn && !in) in = &e;
        if (type == LIBUSB_TRANSFER_TYPE_BULK && !isIn && !out) out = &e;
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT && isIn && !intr) intr = &e;
      }
      if (in && out && intr && BulkSizeOk(in->maxPacket & 0x7FF) && BulkSizeOk(out->maxPacket & 0x7FF) &&
          (intr->maxPacket & 0x7FF) >= 1 && (intr->maxPacket & 0x7FF) <= 1024)
        return true;
    }
  return false;
}

ConfigSpec ReadConfig(fenro_fuzz::Input& in) {
  ConfigSpec c;
  c.value = in.U8();
  const unsigned n = in.U8() % 4;
  for (unsigned i = 0; i < n; ++i) {
    std::vector<ConfigSpec::Alt> itf(in.U8() % 3 + 1);
    for (auto& a : itf) {
      a.number = in.U8();
      a.alt = in.U8();
      a.endpoints.resize(in.U8() % 6);
      for (auto& e : a.endpoints) {
        e.address = in.U8();
        e.attributes = in.U8();
        e.maxPacket = in.U16();
      }
    }
    c.interfaces.push_back(std::move(itf));
  }
  return c;
}

struct World {
  ScriptedUsb* usb = nullptr;
  std::unique_ptr<usb::Broker> broker;
  int stop = -1;
  ConfigSpec config;
  std::vector<std::string> log;
  BrokerPeer peer;
  uint8_t descriptor[8] = {};
  bool sane = true;             // the device answered the probe properly
  bool gone = false;            // it said it vanished
  // Event waits in order, and the packets the device sent.
  std::deque<std::pair<uint32_t, uint32_t>> waits;  // id, max
  std::vector<std::vector<uint8_t>> packets;
  size_t nextPacket = 0;
  uint32_t nextId = 1;
  std::vector<Completion> events;  // event completions not yet checked
  bool told = false;               // the channel record the client was given
  unsigned channel[3] = {};        // interrupt, bulk-in, bulk-out packet sizes
};

// Each transfer goes to an endpoint of the size the client was told.
void CheckSize(World& w, const ScriptedTransfer& t) {
  if (!w.told) return;
  const ConfigSpec::Endpoint* e = w.config.Find(static_cast<uint8_t>(w.usb->claimedInterface),
                                                static_cast<uint8_t>(w.usb->claimedSetting), t.endpoint);
  if (e == nullptr) return;  // the scripted library stops that transfer itself
  const unsigned size = e->maxPacket & 0x7FF;
  const unsigned told = t.type == usb::TransferType::kInterrupt ? w.channel[0] : (t.endpoint & 0x80) ? w.channel[1]
                                                                                                   : w.channel[2];
  if (size != told)
    Fault(Fmt("a transfer on endpoint 0x%02x of packet size %u, where the channel record says %u", t.endpoint, size,
              told));
}

void Pass(World& w) { w.broker->Step(w.stop, 0); }

// The completions that came, event waits checked and set aside; the rest returned.
std::vector<Completion> Take(World& w) {
  std::vector<Completion> got, rest;
  std::string why;
  if (!w.peer.Read(&got, &why)) Fault("the client was sent " + why);
  if (Verbose())
    for (const Completion& c : got)
      std::fprintf(stderr, "client: id %u status %u count %u, %zu bytes\n", c.id, c.status, c.count, c.data.size());
  for (Completion& c : got) {
    auto wait = std::find_if(w.waits.begin(), w.waits.end(), [&](const auto& x) { return x.first == c.id; });
    if (wait == w.waits.end()) {
      rest.push_back(std::move(c));
      continue;
    }
    const uint32_t max = wait->second;
    w.waits.erase(wait);
    if (c.status == 0) {
      size_t k = w.nextPacket;
      while (k < w.packets.size() && w.packets[k] != c.data) ++k;
      if (k == w.packets.size()) Fault(Fmt("an event wait got %u bytes the device never sent as a packet (or again)",
                                           static_cast<unsigned>(c.data.size())));
      if (c.data.size() > max || c.count != c.data.size()) Fault(Fmt("an event wait of %u got %u bytes", max, c.count));
      w.nextPacket = k + 1;
    } else if (c.status == ERROR_INSUFFICIENT_BUFFER) {
      size_t k = w.nextPacket;
      while (k < w.packets.size() && w.packets[k].size() <= max) ++k;
      if (max > 0 && k == w.packets.size()) Fault(Fmt("an event wait of %u was refused a packet that fits", max));
      if (max > 0) w.nextPacket = k + 1;
    }
    if (c.status != 0 && (c.count != 0 || !c.data.empty())) Fault("a failed event wait carries data");
  }
  return rest;
}

// The one completion of request id, once the device has given back its transfers; a
// vanished device may instead have put the client out.
Completion CompletionOf(World& w, uint32_t id) {
  // Rounds without a byte coming; a large reply takes many.
  for (int idle = 0; idle < 8; ++idle) {
    const size_t before = w.peer.Received();
    Pass(w);
    std::vector<Completion> got = Take(w);
    for (const Completion& c : got)
      if (c.id != id) Fault(Fmt("a completion for id %u, not the request in flight (%u)", c.id, id));
    if (!got.empty()) {
      if (got.size() > 1) Fault(Fmt("request %u completed %u times", id, static_cast<unsigned>(got.size())));
      return got[0];
    }
    if (w.peer.Received() != before) idle = 0;
  }
  if (w.gone && w.peer.ClosedByPeer()) {
    Completion c;
    c.id = id;
    c.status = ERROR_DEVICE_NOT_CONNECTED;
    return c;
  }
  Fault(Fmt("request %u never completed", id));
}

usb::TransferStatus StatusOf(uint8_t b) {
  static const usb::TransferStatus kAll[] = {usb::TransferStatus::kError,    usb::TransferStatus::kTimedOut,
                                             usb::TransferStatus::kCancelled, usb::TransferStatus::kStall,
                                             usb::TransferStatus::kNoDevice, usb::TransferStatus::kOverflow};
  return b < 0xC0 ? usb::TransferStatus::kCompleted : kAll[b % 6];
}

// What a failed transfer must read as.
void CheckFailure(World& w, usb::TransferStatus st, const Completion& c) {
  if (c.status == 0) Fault(Fmt("a transfer that ended in status %u read as success", static_cast<unsigned>(st)));
  if (c.count != 0 || !c.data.empty()) Fault("a failed transfer carries data");
  if ((st == usb::TransferStatus::kNoDevice || w.gone) && c.status != ERROR_DEVICE_NOT_CONNECTED)
    Fault(Fmt("a vanished device reads as status %u", c.status));
}

ScriptedTransfer* Bulk(World& w) {
  for (ScriptedTransfer* t : w.usb->InFlight())
    if (t->type == usb::TransferType::kBulk) return t;
  return nullptr;
}

// The device answers each piece of the bulk request in flight until the broker sends no more.
// Returns the worst status; *moved what the device counted, *data what it sent.
usb::TransferStatus Answer(World& w, fenro_fuzz::Input& in, bool reading, size_t* moved, std::vector<uint8_t>* data,
                           const std::vector<uint8_t>& sending) {
  usb::TransferStatus worst = usb::TransferStatus::kCompleted;
  for (int pieces = 0; pieces < 4200; ++pieces) {
    Pass(w);
    ScriptedTransfer* t = Bulk(w);
    if (t == nullptr) break;
    if (((t->endpoint & 0x80) != 0) != reading)
      Fault(std::string(reading ? "a bulk read" : "a bulk write") + Fmt(" went to endpoint 0x%02x", t->endpoint));
    if (!reading) {
      if (*moved + t->sent.size() > sending.size() ||
          !std::equal(t->sent.begin(), t->sent.end(), sending.begin() + static_cast<long>(*moved)))
        Fault(Fmt("a bulk write sent %u bytes at %u that are not the client's", static_cast<unsigned>(t->sent.size()),
                  static_cast<unsigned>(*moved)));
    }
    const uint8_t s = in.Empty() ? 0 : in.U8();
    const usb::TransferStatus st = StatusOf(s);
    size_t actual = t->length;
    switch (in.U8() % 4) {
      case 1:
        actual = t->length > 0 ? in.U16() % t->length : 0;
        break;
      case 2:
        actual = t->length + 1 + in.U8();
        break;
      default:
        break;
    }
    if (in.Empty()) actual = 0;  // the input ran out: the device ends it with a short packet
    const size_t landed = std::min(actual, t->length);
    std::vector<uint8_t> bytes;
    if (reading) {
      bytes.resize(landed);
      const uint8_t seed = in.U8();
      for (size_t i = 0; i < landed; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    if (st == usb::TransferStatus::kCompleted) {
      *moved += landed;
      if (reading) data->insert(data->end(), bytes.begin(), bytes.end());
    } else if (worst == usb::TransferStatus::kCompleted) {
      worst = st;
    }
    if (st == usb::TransferStatus::kNoDevice) w.gone = true;
    if (Verbose())
      std::fprintf(stderr, "device: bulk piece of %zu on 0x%02x: status %d, %zu\n", t->length, t->endpoint,
                   static_cast<int>(st), actual);
    w.usb->Finish(t, st, actual, std::move(bytes));
  }
  return worst;
}

void BulkIn(World& w, fenro_fuzz::Input& in) {
  const uint32_t id = w.nextId++;
  const uint32_t max = kSizes[in.U8() % std::size(kSizes)];
  w.peer.Queue(kBulkIn, id, BrokerPeer::U32(max));
  w.peer.Send();
  size_t moved = 0;
  std::vector<uint8_t> data;
  const usb::TransferStatus worst = Answer(w, in, true, &moved, &data, {});
  const Completion c = CompletionOf(w, id);
  if (worst != usb::TransferStatus::kCompleted || w.gone) {
    CheckFailure(w, worst, c);
    return;
  }
  if (c.status != 0) Fault(Fmt("a bulk read the device completed failed with %u", c.status));
  if (c.count != moved || c.data != data)
    Fault(Fmt("a bulk read gave %u bytes where the device sent %u", c.count, static_cast<unsigned>(moved)));
  if (c.count > std::min<uint32_t>(max, kMaxPayload)) Fault(Fmt("a bulk read of %u gave %u", max, c.count));
}

void BulkOut(World& w, fenro_fuzz::Input& in) {
  const uint32_t id = w.nextId++;
  const uint32_t size = kSizes[in.U8() % kOutSizes];
  std::vector<uint8_t> bytes(size);
  const uint8_t seed = in.U8();
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed ^ (i * 13) ^ (i >> 9));
  w.peer.Queue(kBulkOut, id, bytes);
  for (int i = 0; i < 64 && w.peer.Unsent() > 0; ++i) {
    w.peer.Send();
    Pass(w);
  }
  size_t moved = 0;
  const usb::TransferStatus worst = Answer(w, in, false, &moved, nullptr, bytes);
  const Completion c = CompletionOf(w, id);
  if (worst != usb::TransferStatus::kCompleted || w.gone) {
    CheckFailure(w, worst, c);
    return;
  }
  if (c.status != 0) Fault(Fmt("a bulk write the device completed failed with %u", c.status));
  if (c.count != moved || !c.data.empty())
    Fault(Fmt("a bulk write counted %u bytes where the device took %u", c.count, static_cast<unsigned>(moved)));
}

void Records(World& w, bool channel) {
  const uint32_t id = w.nextId++;
  w.peer.Queue(channel ? kChannel : kDescriptor, id, {});
  w.peer.Send();
  const Completion c = CompletionOf(w, id);
  if (w.gone) {
    if (c.status != ERROR_DEVICE_NOT_CONNECTED) Fault(Fmt("a vanished device's record reads as status %u", c.status));
    return;
  }
  if (!channel) {
    if (c.status != 0 || c.data.size() != 8 || std::memcmp(c.data.data(), w.descriptor, 8) != 0)
      Fault("the descriptor record is not the device's");
    return;
  }
  if (c.status != 0 || c.data.size() != 12) Fault("the channel record is cut short");
  // The sizes are those of endpoints of one setting the broker serves through.
  const unsigned intr = Get32(c.data.data()), in = Get32(c.data.data() + 4), out = Get32(c.data.data() + 8);
  if (!BulkSizeOk(in) || !BulkSizeOk(out) || intr < 1 || intr > 1024)
    Fault(Fmt("the channel record gives sizes %u, %u, %u", intr, in, out));
  w.told = true;
  w.channel[0] = intr;
  w.channel[1] = in;
  w.channel[2] = out;
}

void Wait(World& w, fenro_fuzz::Input& in) {
  const uint32_t id = w.nextId++;
  const uint32_t max = in.U8() % 2 ? in.U8() : in.U16();
  w.waits.emplace_back(id, max);
  w.peer.Queue(kEventWait, id, BrokerPeer::U32(max));
  w.peer.Send();
  Pass(w);
  for (const Completion& c : Take(w)) Fault(Fmt("a completion for id %u, which is not in flight", c.id));
}

void Packet(World& w, fenro_fuzz::Input& in) {
  ScriptedTransfer* t = nullptr;
  for (ScriptedTransfer* x : w.usb->InFlight())
    if (x->type == usb::TransferType::kInterrupt) t = x;
  const uint8_t s = in.U8();
  const uint8_t n = in.U8();
  if (t == nullptr) return;
  if ((t->endpoint & 0x80) == 0) Fault(Fmt("an interrupt wait on the out endpoint 0x%02x", t->endpoint));
  const usb::TransferStatus st = t->cancelRequested && s % 2 ? usb::TransferStatus::kCancelled : StatusOf(s);
  const size_t actual = n % 8 == 7 ? t->length + n : std::min<size_t>(n, t->length);
  std::vector<uint8_t> bytes = in.Bytes(std::min(actual, t->length));
  bytes.resize(std::min(actual, t->length));
  if (st == usb::TransferStatus::kCompleted) w.packets.push_back(bytes);
  if (st == usb::TransferStatus::kNoDevice) w.gone = true;
  w.usb->Finish(t, st, actual, std::move(bytes));
  Pass(w);
  Pass(w);
  for (const Completion& c : Take(w)) Fault(Fmt("a completion for id %u, which is not in flight", c.id));
}

void CancelWait(World& w) {
  if (w.waits.empty()) return;
  w.peer.Queue(kCancel, w.waits.front().first, {});
  w.peer.Send();
  Pass(w);
  for (const Completion& c : Take(w)) Fault(Fmt("a completion for id %u, which is not in flight", c.id));
}

// The probe's control requests answered from the input: properly, failed, cut short, with
// other bytes, or with another total length.
std::function<int(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t)> Prober(
    std::shared_ptr<std::vector<uint8_t>> script, const ConfigSpec& config, uint16_t language, bool* sane,
    uint16_t* given) {
  auto pos = std::make_shared<size_t>(0);
  const std::vector<uint8_t> bytes = config.Bytes();
  return [=](uint8_t, uint8_t request, uint16_t value, uint16_t, uint8_t* data, uint16_t length) -> int {
    auto next = [&]() -> uint8_t { return *pos < script->size() ? (*script)[(*pos)++] : 0; };
    std::vector<uint8_t> answer;
    if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_CONFIG)
      answer = bytes;
    else if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_STRING)
      answer = {4, LIBUSB_DT_STRING, static_cast<uint8_t>(language), static_cast<uint8_t>(language >> 8)};
    const uint8_t mode = next();
    switch (mode % 6) {
      case 1: {
        static const int kCodes[] = {usb::kUsbPipe, usb::kUsbTimeout, usb::kUsbIo, usb::kUsbNoDevice, usb::kUsbOverflow};
        const int r = kCodes[next() % 5];
        if (!(r == usb::kUsbPipe && (value >> 8) == LIBUSB_DT_STRING)) *sane = false;
        return r;
      }
      case 2:
        answer.resize(answer.size() > 0 ? next() % answer.size() : 0);
        *sane = false;
        break;
      case 3: {
        const uint8_t n = next();
        answer.clear();
        for (uint8_t i = 0; i < n; ++i) answer.push_back(next());
        *sane = false;
        break;
      }
      case 4:
        if (answer.size() >= 4 && answer[1] == LIBUSB_DT_CONFIG) {
          answer[2] = next();
          answer[3] = next();
          *sane = false;
        }
        break;
      default:
        break;
    }
    const size_t n = std::min<size_t>(answer.size(), length);
    if (n > 0) std::memcpy(data, answer.data(), n);
    if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_STRING)
      *given = n >= 4 && data[1] == LIBUSB_DT_STRING ? static_cast<uint16_t>(data[2] | (data[3] << 8)) : 0;
    return static_cast<int>(n);
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fenro_fuzz::ProcessDir("broker_device") + "/dev";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fenro_fuzz::Input in(data, size);
  World w;
  const uint8_t flags = in.U8();
  const bool wanted = (flags & 1) == 0;
  DeviceSpec spec = DeviceSpec::Scanner(wanted ? kVendor : in.U16(), wanted ? kProduct : in.U16());
  if (!wanted && spec.dd.idVendor == kVendor && spec.dd.idProduct == kProduct) spec.dd.idProduct ^= 1;
  spec.dd.bcdDevice = in.U16();
  const uint16_t language = in.U16();
  spec.config = ReadConfig(in);
  w.config = spec.config;
  spec.kernelDriver = (flags & 4) ? 1 : 0;
  switch ((flags >> 3) & 3) {
    case 1:
      spec.openResult = usb::kUsbAccess;
      break;
    case 2:
      spec.claimResult = usb::kUsbBusy;
      break;
    case 3:
      spec.configResult = usb::kUsbIo;
      break;
    default:
      break;
  }
  uint16_t given = 0;  // the first string language the device gave, if it gave one
  if (flags & 2) {
    auto script = std::make_shared<std::vector<uint8_t>>(in.Bytes(in.U8()));
    spec.control = Prober(script, spec.config, language, &w.sane, &given);
  }
  const uint16_t ids[3] = {spec.dd.idVendor, spec.dd.idProduct, spec.dd.bcdDevice};
  const bool opens = spec.openResult == 0 && spec.claimResult == 0 && spec.configResult == 0;

  auto scripted = std::make_unique<ScriptedUsb>();
  w.usb = scripted.get();
  w.usb->RequireClearHalt(true);
  w.usb->Attach(std::move(spec));
  w.usb->onSubmit = [&w](ScriptedTransfer& t) { CheckSize(w, t); };
  usb::BrokerOptions opt;
  opt.dir = g_dir;
  opt.ids = {{kVendor, kProduct}};
  opt.log = [&w](const std::string& s) { w.log.push_back(s); };
  w.stop = eventfd(0, EFD_CLOEXEC);
  w.broker = std::make_unique<usb::Broker>(opt, std::move(scripted));
  std::string error;
  if (!w.broker->Start(&error)) Fault("the broker does not start: " + error);
  w.broker->Begin();

  const std::string path = g_dir + "/usbscan0";
  struct stat st {};
  const bool served = lstat(path.c_str(), &st) == 0;
  size_t refusals = 0;
  for (const std::string& l : w.log) refusals += l.rfind("refused the device", 0) == 0;
  if (Verbose())
    for (const std::string& l : w.log) std::fprintf(stderr, "broker: %s\n", l.c_str());
  if (served && (!wanted || !opens || !Servable(w.config))) Fault("the broker serves a device it must refuse");
  if (!served && wanted && opens && w.sane && Servable(w.config)) Fault("the broker refused a sound device");
  if (!served && wanted && refusals != 1) Fault(Fmt("a device refused in %u lines", static_cast<unsigned>(refusals)));
  if (!wanted && !w.log.empty()) Fault("the broker logs a device it does not want");

  if (served) {
    // The descriptor record: ids, release, the first string language if the device gave one.
    const uint16_t words[4] = {ids[0], ids[1], ids[2], given};
    for (int i = 0; i < 4; ++i) {
      w.descriptor[2 * i] = static_cast<uint8_t>(words[i]);
      w.descriptor[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
    }
    if (!w.peer.Connect(path)) Fault("the broker's socket takes no client");
    Pass(w);
    for (int ops = 0; ops < 64 && !in.Empty() && !(w.gone && w.peer.ClosedByPeer()); ++ops) {
      const uint8_t op = in.U8();
      if (Verbose()) std::fprintf(stderr, "op %u\n", op % 8);
      switch (op % 8) {
        case 0:
          Records(w, false);
          break;
        case 1:
          Records(w, true);
          break;
        case 2:
        case 3:
          BulkIn(w, in);
          break;
        case 4:
          BulkOut(w, in);
          break;
        case 5:
          Wait(w, in);
          break;
        case 6:
          Packet(w, in);
          break;
        default:
          CancelWait(w);
          break;
      }
    }
  }
  w.usb->SetReaping(true);
  w.broker->End();
  w.peer.Close();
  w.broker.reset();
  close(w.stop);
  return 0;
}
