#include "fuzz/scripted_usb.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace fenro_fuzz {

using usb::TransferStatus;

void Fault(const std::string& what) {
  std::fprintf(stderr, "finding: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// -- descriptors ---------------------------------------------------------------------------

std::vector<uint8_t> ConfigSpec::Bytes() const {
  std::vector<uint8_t> b{9, LIBUSB_DT_CONFIG, 0, 0, static_cast<uint8_t>(interfaces.size()), value, 0, 0x80, 50};
  for (const auto& itf : interfaces) {
    for (const Alt& a : itf) {
      const uint8_t n = static_cast<uint8_t>(a.endpoints.size());
      b.insert(b.end(), {9, LIBUSB_DT_INTERFACE, a.number, a.alt, n, 0xFF, 0, 0, 0});
      for (const Endpoint& e : a.endpoints)
        b.insert(b.end(), {7, LIBUSB_DT_ENDPOINT, e.address, e.attributes, static_cast<uint8_t>(e.maxPacket),
                           static_cast<uint8_t>(e.maxPacket >> 8), 1});
    }
  }
  b[2] = static_cast<uint8_t>(b.size());
  b[3] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

std::shared_ptr<const libusb_config_descriptor> ConfigSpec::Parsed() const {
  struct Holder {
    libusb_config_descriptor c{};
    std::vector<libusb_interface> itfs;
    std::vector<std::vector<libusb_interface_descriptor>> alts;
    std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> eps;
  };
  auto h = std::make_shared<Holder>();
  h->itfs.resize(interfaces.size());
  h->alts.resize(interfaces.size());
  h->eps.resize(interfaces.size());
  for (size_t i = 0; i < interfaces.size(); ++i) {
    h->alts[i].resize(interfaces[i].size());
    h->eps[i].resize(interfaces[i].size());
    for (size_t a = 0; a < interfaces[i].size(); ++a) {
      const Alt& spec = interfaces[i][a];
      for (const Endpoint& e : spec.endpoints) {
        libusb_endpoint_descriptor d{};
        d.bLength = 7;
        d.bDescriptorType = LIBUSB_DT_ENDPOINT;
        d.bEndpointAddress = e.address;
        d.bmAttributes = e.attributes;
        d.wMaxPacketSize = e.maxPacket;
        d.bInterval = 1;
        h->eps[i][a].push_back(d);
      }
      libusb_interface_descriptor& d = h->alts[i][a];
      d.bLength = 9;
      d.bDescriptorType = LIBUSB_DT_INTERFACE;
      d.bInterfaceNumber = spec.number;
      d.bAlternateSetting = spec.alt;
      d.bNumEndpoints = static_cast<uint8_t>(spec.endpoints.size());
      d.bInterfaceClass = 0xFF;
      d.endpoint = h->eps[i][a].empty() ? nullptr : h->eps[i][a].data();
    }
    h->itfs[i].altsetting = h->alts[i].empty() ? nullptr : h->alts[i].data();
    h->itfs[i].num_altsetting = static_cast<int>(h->alts[i].size());
  }
  h->c.bLength = 9;
  h->c.bDescriptorType = LIBUSB_DT_CONFIG;
  h->c.wTotalLength = static_cast<uint16_t>(Bytes().size());
  h->c.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
  h->c.bConfigurationValue = value;
  h->c.bmAttributes = 0x80;
  h->c.interface = h->itfs.empty() ? nullptr : h->itfs.data();
  return std::shared_ptr<const libusb_config_descriptor>(h, &h->c);
}

const ConfigSpec::Endpoint* ConfigSpec::Find(uint8_t number, uint8_t alt, uint8_t address) const {
  for (const auto& itf : interfaces)
    for (const Alt& a : itf)
      if (a.number == number && a.alt == alt)
        for (const Endpoint& e : a.endpoints)
          if (e.address == address) return &e;
  return nullptr;
}

ConfigSpec ConfigSpec::Scanner() {
  ConfigSpec c;
  c.interfaces.push_back({Alt{0, 0, {{0x81, LIBUSB_TRANSFER_TYPE_BULK, 512},
                                     {0x02, LIBUSB_TRANSFER_TYPE_BULK, 512},
                                     {0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT, 8}}}});
  return c;
}

DeviceSpec DeviceSpec::Scanner(uint16_t vendor, uint16_t product) {
  DeviceSpec s;
  s.dd.bLength = LIBUSB_DT_DEVICE_SIZE;
  s.dd.bDescriptorType = LIBUSB_DT_DEVICE;
  s.dd.bcdUSB = 0x0200;
  s.dd.idVendor = vendor;
  s.dd.idProduct = product;
  s.dd.bcdDevice = 0x0100;
  s.dd.bNumConfigurations = 1;
  return s;
}

// -- an opened device ------------------------------------------------------------------------

struct DeviceState {
  DeviceSpec spec;
  bool gone = false;
};

struct HandleState {
  std::shared_ptr<DeviceState> device;
  bool open = true;
  std::set<uint8_t> claimed;
  std::map<uint8_t, uint8_t> alt;  // interface -> current alternate setting
  std::set<uint8_t> halted;
  int submitted = 0;
};

namespace {

class Handle final : public usb::UsbHandle {
 public:
  explicit Handle(ScriptedUsb* usb, std::shared_ptr<DeviceState> d) : usb_(usb), h_(std::make_shared<HandleState>()) {
    h_->device = std::move(d);
  }
  ~Handle() override {
    if (h_->submitted > 0) Fault("the device was closed with transfers in flight");
    h_->open = false;
  }
  int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data, uint16_t length,
              unsigned) override {
    if (h_->device->gone) return usb::kUsbNoDevice;
    const DeviceSpec& s = h_->device->spec;
    if (s.control) {
      const int r = s.control(requestType, request, value, index, data, length);
      if (r > length) Fault("the scripted device answered past the buffer");
      return r;
    }
    if (request == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_CONFIG) {
      const std::vector<uint8_t> b = s.config.Bytes();
      const size_t n = std::min<size_t>(length, b.size());
      std::memcpy(data, b.data(), n);
      return static_cast<int>(n);
    }
    return usb::kUsbPipe;
  }
  int KernelDriverActive(uint8_t) override { return h_->device->spec.kernelDriver; }
  int DetachKernelDriver(uint8_t) override { return h_->device->spec.detachResult; }
  int AttachKernelDriver(uint8_t) override { return 0; }
  int ClaimInterface(uint8_t i) override {
    if (!HasInterface(i)) return usb::kUsbNotFound;
    if (const int r = h_->device->spec.claimResult) return r;
    h_->claimed.insert(i);
    h_->alt[i] = 0;
    usb_->claimedInterface = i;
    usb_->claimedSetting = 0;
    return 0;
  }
  int ReleaseInterface(uint8_t i) override {
    if (h_->submitted > 0) Fault("an interface was released with transfers in flight");
    if (h_->claimed.erase(i) == 0) return usb::kUsbNotFound;
    return 0;
  }
  int SetAltSetting(uint8_t i, uint8_t alt) override {
    if (h_->claimed.count(i) == 0) return usb::kUsbNotFound;
    bool known = false;
    for (const auto& itf : h_->device->spec.config.interfaces)
      for (const auto& a : itf) known |= a.number == i && a.alt == alt;
    if (!known) return usb::kUsbNotFound;
    if (const int r = h_->device->spec.altResult) return r;
    h_->alt[i] = alt;
    if (usb_->claimedInterface == i) usb_->claimedSetting = alt;
    return 0;
  }
  int ClearHalt(uint8_t endpoint) override {
    if (h_->device->gone) {
      usb_->TellNoDevice();
      return usb::kUsbNoDevice;
    }
    h_->halted.erase(endpoint);
    return 0;
  }
  std::unique_ptr<usb::UsbTransfer> NewTransfer(usb::TransferType type, uint8_t endpoint, uint8_t* buffer,
                                                size_t length, usb::TransferDone done) override {
    // The endpoint must be one of a claimed interface, in its current setting, of this type.
    const uint8_t want = type == usb::TransferType::kBulk ? LIBUSB_TRANSFER_TYPE_BULK : LIBUSB_TRANSFER_TYPE_INTERRUPT;
    bool found = false;
    for (uint8_t i : h_->claimed) {
      const ConfigSpec::Endpoint* e = h_->device->spec.config.Find(i, h_->alt[i], endpoint);
      found |= e != nullptr && (e->attributes & 3) == want;
    }
    if (!found) {
      char b[96];
      std::snprintf(b, sizeof b, "a %s transfer on endpoint 0x%02x, which no claimed interface has as one",
                    type == usb::TransferType::kBulk ? "bulk" : "interrupt", endpoint);
      Fault(b);
    }
    if (length > 0 && buffer == nullptr) Fault("a transfer without a buffer");
    return std::make_unique<ScriptedTransfer>(usb_, h_, type, endpoint, buffer, length, std::move(done));
  }

 private:
  bool HasInterface(uint8_t i) const {
    for (const auto& itf : h_->device->spec.config.interfaces)
      for (const auto& a : itf)
        if (a.number == i) return true;
    return false;
  }
  ScriptedUsb* usb_;
  std::shared_ptr<HandleState> h_;
};

class Device final : public usb::UsbDevice {
 public:
  Device(ScriptedUsb* usb, DeviceSpec spec) : usb_(usb), s_(std::make_shared<DeviceState>()) {
    s_->spec = std::move(spec);
  }
  int DeviceDescriptor(libusb_device_descriptor* out) override {
    *out = s_->spec.dd;
    return 0;
  }
  int ConfigDescriptor(std::shared_ptr<const libusb_config_descriptor>* out) override {
    if (s_->spec.configResult != 0) return s_->spec.configResult;
    *out = s_->spec.config.Parsed();
    return 0;
  }
  uint8_t Bus() override { return s_->spec.bus; }
  std::vector<uint8_t> Ports() override { return s_->spec.ports; }
  int Open(std::unique_ptr<usb::UsbHandle>* out) override {
    if (s_->gone) return usb::kUsbNoDevice;
    if (s_->spec.openResult != 0) return s_->spec.openResult;
    *out = std::make_unique<Handle>(usb_, s_);
    return 0;
  }
  void Gone() { s_->gone = true; }

 private:
  ScriptedUsb* usb_;
  std::shared_ptr<DeviceState> s_;
};

}  // namespace

// -- transfers -----------------------------------------------------------------------------

ScriptedTransfer::ScriptedTransfer(ScriptedUsb* usb, std::shared_ptr<HandleState> h, usb::TransferType type,
                                   uint8_t endpoint, uint8_t* buffer, size_t length, usb::TransferDone done)
    : type(type), endpoint(endpoint), buffer(buffer), length(length), usb_(usb), h_(std::move(h)),
      done_(std::move(done)) {}

ScriptedTransfer::~ScriptedTransfer() {
  if (submitted) Fault("a transfer was destroyed while in the kernel");
}

int ScriptedTransfer::Submit() {
  if (submitted) Fault("a transfer was submitted again while in the kernel");
  if (!h_->open) Fault("a transfer was submitted on a closed device");
  if (usb_->requireClearHalt_ && h_->halted.count(endpoint) != 0) {
    char b[80];
    std::snprintf(b, sizeof b, "a transfer on endpoint 0x%02x, stalled and not cleared", endpoint);
    Fault(b);
  }
  if (const int r = usb_->nextSubmit_) {
    usb_->nextSubmit_ = 0;
    if (r == usb::kUsbNoDevice) ++usb_->noDevice_;
    return r;
  }
  if (h_->device->gone) {
    ++usb_->noDevice_;
    return usb::kUsbNoDevice;
  }
  // The kernel reads an outgoing buffer as it sends and writes an incoming one as it fills.
  if (endpoint & 0x80) {
    // Its ends at least: the whole of a large one would only cost time.
    const size_t n = std::min<size_t>(length, 4096);
    if (n > 0) {
      std::memset(buffer, 0xA5, n);
      std::memset(buffer + length - n, 0xA5, n);
    }
  } else {
    sent.assign(buffer, buffer + length);
  }
  submitted = true;
  cancelRequested = false;
  serial = ++usb_->serial_;
  ++h_->submitted;
  usb_->inFlight_.push_back(this);
  if (usb_->onSubmit) usb_->onSubmit(*this);
  return 0;
}

int ScriptedTransfer::Cancel() {
  if (!submitted) return usb::kUsbNotFound;
  cancelRequested = true;
  return 0;
}

// -- the library -----------------------------------------------------------------------------

ScriptedUsb::ScriptedUsb() : eventFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (eventFd_ < 0) Fault("no eventfd");
}

ScriptedUsb::~ScriptedUsb() { close(eventFd_); }

usb::UsbDevicePtr ScriptedUsb::Attach(DeviceSpec spec) {
  auto d = std::make_shared<Device>(this, std::move(spec));
  attached_.push_back(d);
  return d;
}

void ScriptedUsb::Unplug(const usb::UsbDevicePtr& d) {
  auto it = std::find(attached_.begin(), attached_.end(), d);
  if (it == attached_.end()) return;
  static_cast<Device*>(d.get())->Gone();
  attached_.erase(it);
  Event e;
  e.device = d;
  Post(std::move(e));
}

usb::UsbDevicePtr ScriptedUsb::Plug(DeviceSpec spec) {
  usb::UsbDevicePtr d = Attach(std::move(spec));
  Event e;
  e.device = d;
  e.arrived = true;
  Post(std::move(e));
  return d;
}

void ScriptedUsb::Finish(ScriptedTransfer* t, TransferStatus status, size_t actual, std::vector<uint8_t> data) {
  if (!t->submitted || t->queued) return;
  t->queued = true;
  Event e;
  e.t = t;
  e.status = status;
  e.actual = actual;
  e.data = std::move(data);
  Post(std::move(e));
}

void ScriptedUsb::Post(Event e) {
  events_.push_back(std::move(e));
  const uint64_t one = 1;
  if (write(eventFd_, &one, sizeof one) < 0) {
  }
}

int ScriptedUsb::Devices(std::vector<usb::UsbDevicePtr>* out) {
  out->insert(out->end(), attached_.begin(), attached_.end());
  return 0;
}

int ScriptedUsb::WatchHotplug(bool enumerate, std::function<void(const usb::UsbDevicePtr&, bool)> event) {
  if (hotplug_) return usb::kUsbBusy;
  hotplug_ = std::move(event);
  if (enumerate)
    for (const auto& d : std::vector<usb::UsbDevicePtr>(attached_)) hotplug_(d, true);
  return 0;
}

std::vector<pollfd> ScriptedUsb::PollFds() { return {pollfd{eventFd_, POLLIN, 0}}; }

void ScriptedUsb::Deliver(Event& e) {
  if (e.t == nullptr) {
    if (hotplug_) hotplug_(e.device, e.arrived);
    return;
  }
  ScriptedTransfer* t = e.t;
  t->queued = false;
  if (t->length > 0 && !e.data.empty()) std::memcpy(t->buffer, e.data.data(), std::min(e.data.size(), t->length));
  t->submitted = false;
  inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), t));
  --t->h_->submitted;
  if (e.status == TransferStatus::kStall) t->h_->halted.insert(t->endpoint);
  if (e.status == TransferStatus::kNoDevice) ++noDevice_;
  // The callback may destroy the transfer.
  const usb::TransferDone done = t->done_;
  done(e.status, e.actual);
}

void ScriptedUsb::HandleEvents(int) {
  uint64_t n = 0;
  if (read(eventFd_, &n, sizeof n) < 0) {
  }
  if (reaping_)
    for (ScriptedTransfer* t : std::vector<ScriptedTransfer*>(inFlight_))
      Finish(t, t->cancelRequested ? TransferStatus::kCancelled : TransferStatus::kCompleted, 0, {});
  // What was posted before this pass; what its callbacks lead to comes in the next.
  for (size_t k = events_.size(); k > 0 && !events_.empty(); --k) {
    Event e = std::move(events_.front());
    events_.pop_front();
    Deliver(e);
  }
  if (!events_.empty()) {
    const uint64_t one = 1;
    if (write(eventFd_, &one, sizeof one) < 0) {
    }
  }
}

}  // namespace fenro_fuzz
