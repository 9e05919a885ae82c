// The broker's hot-plug side: devices taken on as they come (probed, claimed, given a
// socket) and given back as they go.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/time.h"
#include "platform/usbscan/broker_impl.h"

namespace platform::usbscan {

std::string Where(UsbDevice* d) {
  const std::vector<uint8_t> ports = d->Ports();
  std::string s = "bus " + std::to_string(d->Bus()) + " port ";
  for (size_t i = 0; i < ports.size(); ++i) s += (i ? "." : "") + std::to_string(ports[i]);
  if (ports.empty()) s += "0";
  return s;
}

std::vector<int> OrderKey(UsbDevice* d) {
  std::vector<int> key{d->Bus()};
  for (uint8_t p : d->Ports()) key.push_back(p);
  return key;
}

std::string Hex4(uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

bool Broker::Impl::Wanted(const libusb_device_descriptor& dd) {
  for (const auto& [v, p] : opt.ids)
    if (dd.idVendor == v && dd.idProduct == p) return true;
  return false;
}

bool Broker::Impl::Served(const UsbDevicePtr& u) {
  for (const auto& d : devices)
    if (d->usb == u || (!d->gone && OrderKey(d->usb.get()) == OrderKey(u.get()))) return true;
  return false;
}

void Broker::Impl::Refuse(const UsbDevicePtr& u, const libusb_device_descriptor& dd, const std::string& why) {
  Log("refused the device " + Hex4(dd.idVendor) + ":" + Hex4(dd.idProduct) + " on " + Where(u.get()) + ": " + why);
}

// Asks the device for its string languages and its configuration descriptor: empty when
// it answered them all within the one wait (a device without strings answers the first
// with a stall), else what is wrong. The broker serves no one meanwhile, so a device
// answering each request late holds it up no longer than one that never answers.
std::string Broker::Impl::Probe(UsbHandle* h, uint8_t configValue, uint16_t* language) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(ScaledNanoseconds(opt.probeTimeoutMs));
  auto get = [&](uint16_t value, uint8_t* buf, uint16_t n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return static_cast<int>(kUsbTimeout);
    return h->Control(LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, value, 0, buf, n,
                                   static_cast<unsigned>(left));
  };
  auto failed = [](const char* what, int r) {
    if (r == kUsbTimeout) return std::string("it does not answer");
    return std::string(what) + " failed (" + UsbErrorName(r) + ")";
  };
  uint8_t lang[255] = {};
  int r = get(LIBUSB_DT_STRING << 8, lang, sizeof lang);
  if (r < 0 && r != kUsbPipe) return failed("its string languages request", r);
  *language = r >= 4 && lang[1] == LIBUSB_DT_STRING ? static_cast<uint16_t>(lang[2] | (lang[3] << 8)) : 0;
  // Configurations are asked for by index; the index of the active one is its value - 1.
  const uint16_t index = configValue > 0 ? static_cast<uint16_t>(configValue - 1) : 0;
  uint8_t head[9] = {};
  r = get(static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | index), head, sizeof head);
  if (r < 0) return failed("its configuration descriptor request", r);
  const unsigned total = r >= 4 ? static_cast<unsigned>(head[2] | (head[3] << 8)) : 0;
  if (r < 9 || total < 9) return "its configuration descriptor is cut short (" + std::to_string(r) + " bytes)";
  std::vector<uint8_t> all(total);
  r = get(static_cast<uint16_t>(LIBUSB_DT_CONFIG << 8 | index), all.data(), static_cast<uint16_t>(total));
  if (r < 0) return failed("its configuration descriptor request", r);
  if (static_cast<unsigned>(r) < total)
    return "its configuration descriptor is cut short (" + std::to_string(r) + " of " + std::to_string(total) +
           " bytes)";
  return {};
}

void Broker::Impl::Adopt(const UsbDevicePtr& u) {
  libusb_device_descriptor dd{};
  if (u->DeviceDescriptor(&dd) != 0 || !Wanted(dd) || Served(u)) return;
  std::shared_ptr<const libusb_config_descriptor> config;
  int r = u->ConfigDescriptor(&config);
  if (r != 0 || config == nullptr) {
    Refuse(u, dd, std::string("its configuration descriptor cannot be read (") + UsbErrorName(r) + ")");
    return;
  }
  std::unique_ptr<UsbHandle> h;
  r = u->Open(&h);
  if (r != 0 || h == nullptr) {
    Refuse(u, dd, std::string("it cannot be opened (") + UsbErrorName(r) + ")");
    return;
  }
  // The device itself must answer, in time and in full, before anything is claimed.
  uint16_t language = 0;
  std::string why = Probe(h.get(), config->bConfigurationValue, &language);
  std::optional<Endpoints> ep;
  if (why.empty()) ep = FindEndpoints(config.get(), &why);
  config.reset();
  if (!ep) {
    Refuse(u, dd, why);
    return;
  }
  bool detached = false;
  if (h->KernelDriverActive(ep->interfaceNumber) == 1) {
    if (h->DetachKernelDriver(ep->interfaceNumber) != 0) {
      Refuse(u, dd, "its kernel driver will not let go of it");
      return;
    }
    detached = true;
  }
  auto giveBack = [&] {
    if (detached) h->AttachKernelDriver(ep->interfaceNumber);
    h.reset();
  };
  r = h->ClaimInterface(ep->interfaceNumber);
  if (r != 0) {
    Refuse(u, dd, std::string("its interface cannot be claimed (") + UsbErrorName(r) + ")");
    giveBack();
    return;
  }
  // The endpoints are those of their setting only: a device that will not take it is not served.
  if (ep->altSetting != 0 && (r = h->SetAltSetting(ep->interfaceNumber, ep->altSetting)) != 0) {
    Refuse(u, dd, "it will not take the setting of its endpoints (" + std::string(UsbErrorName(r)) + ")");
    h->ReleaseInterface(ep->interfaceNumber);
    giveBack();
    return;
  }
  unsigned index = 0;
  for (; index < kMaxDevices; ++index) {
    bool taken = false;
    for (const auto& d : devices) taken |= d->index == index && !d->gone;
    if (!taken) break;
  }
  auto d = std::make_unique<Device>();
  d->index = index;
  d->name = "usbscan" + std::to_string(index);
  d->path = opt.dir + "/" + d->name;
  d->where = Where(u.get());
  d->ep = *ep;
  d->detached = detached;
  const uint16_t words[4] = {dd.idVendor, dd.idProduct, dd.bcdDevice, language};
  for (int i = 0; i < 4; ++i) {
    d->descriptor[2 * i] = static_cast<uint8_t>(words[i]);
    d->descriptor[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
  }
  d->listenFd = index < kMaxDevices ? Listen(d->path) : -1;
  if (d->listenFd < 0) {
    Refuse(u, dd, "no socket can be served for it at " + d->path);
    h->ReleaseInterface(ep->interfaceNumber);
    giveBack();
    return;
  }
  d->usb = u;
  d->handle = std::move(h);
  Log(d->name + ": " + Hex4(dd.idVendor) + ":" + Hex4(dd.idProduct) + " on " + d->where + " at " + d->path);
  devices.push_back(std::move(d));
}

// Stops serving d: the socket goes at once, requests in flight are cancelled and their
// clients hear of the vanished device once the kernel gave every transfer back.
void Broker::Impl::Retire(Device* d, bool unplugged) {
  if (d->listenFd >= 0) {
    close(d->listenFd);
    d->listenFd = -1;
    unlink(d->path.c_str());
    Log(d->name + ": " + (unplugged ? "gone" : "given back"));
  }
  d->gone = true;
  for (Transfer* x : d->transfers) x->usb->Cancel();
}

// The device went (a transfer or a request said so): its socket goes before any client
// hears of it, so that one looking for it again finds it gone.
void Broker::Impl::Vanished(Device* d) {
  d->gone = true;
  if (d->listenFd >= 0) Retire(d, true);
}

// Frees a retired device whose transfers are all back.
bool Broker::Impl::Finish(Device* d) {
  if (!d->gone || !d->transfers.empty() || !d->bulkIn.waiting.empty() || !d->bulkOut.waiting.empty()) return false;
  std::deque<Waiter> waiters;
  waiters.swap(d->waiters);
  for (const Waiter& w : waiters) EndWait(w, ERROR_DEVICE_NOT_CONNECTED, nullptr, 0);
  for (auto& c : d->clients) Drop(c.get());
  d->handle->ReleaseInterface(d->ep.interfaceNumber);
  if (d->detached) d->handle->AttachKernelDriver(d->ep.interfaceNumber);
  d->handle.reset();
  d->usb.reset();
  return true;
}

// What is attached now comes with the hot-plug registration itself, so that no device
// attached meanwhile is missed; only without hot-plug is the device list taken.
void Broker::Impl::WatchDevices() {
  if (usb->HasHotplug() &&
      usb->WatchHotplug(true, [this](const UsbDevicePtr& u, bool in) { (in ? arrived : left).push_back(u); }) == 0)
    return;
  std::vector<UsbDevicePtr> now;
  usb->Devices(&now);
  arrived.insert(arrived.end(), now.begin(), now.end());
}

// Adopts what arrived, in bus and port order, once what left is given back.
void Broker::Impl::TakeHotplug() {
  for (const UsbDevicePtr& u : left) {
    for (auto& d : devices)
      if (d->usb == u && !d->gone) Retire(d.get(), true);
  }
  left.clear();
  std::vector<UsbDevicePtr> now;
  now.swap(arrived);
  std::stable_sort(now.begin(), now.end(),
                   [](const UsbDevicePtr& a, const UsbDevicePtr& b) { return OrderKey(a.get()) < OrderKey(b.get()); });
  for (const UsbDevicePtr& u : now) Adopt(u);
}

}  // namespace platform::usbscan
