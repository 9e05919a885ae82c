// The devices the broker takes on at start, on a scripted USB library that keeps the
// library's word on hot-plug: a callback registered without enumeration hears only of
// devices attached after it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/usbscan/broker.h"
#include "platform/usbscan/usb.h"

namespace {

using namespace platform::usbscan;

constexpr uint16_t kVendor = 0xF3ED, kProduct = 0x0A01;

// A scanner's descriptors: one interface with bulk in, bulk out and interrupt in.
struct Scanner {
  libusb_endpoint_descriptor eps[3] = {};
  libusb_interface_descriptor alt = {};
  libusb_interface itf = {};
  libusb_config_descriptor config = {};
  std::vector<uint8_t> bytes;  // the configuration descriptor as the device sends it

  // The structs point at one another inside the object (alt at eps, itf at alt, config at itf), so
  // a copied Scanner would still point into the one it came from. Device holds its own in place
  // and hands out only pointers to it.
  Scanner() {
    const uint8_t addr[3] = {0x81, 0x02, 0x83}, attr[3] = {2, 2, 3};
    const uint16_t size[3] = {512, 512, 8};
    // The total length is 39: the 18 bytes here and the three 7-byte endpoint entries the loop
    // appends. It has to change with the number of endpoints.
    bytes = {9, 2, 9 + 9 + 21, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0};
    for (int i = 0; i < 3; ++i) {
      eps[i].bLength = 7;
      eps[i].bDescriptorType = LIBUSB_DT_ENDPOINT;
      eps[i].bEndpointAddress = addr[i];
      eps[i].bmAttributes = attr[i];
      eps[i].wMaxPacketSize = size[i];
      // The packet size goes low byte first: 512 becomes 0x00, 0x02.
      const uint8_t one[7] = {7, 5, addr[i], attr[i], static_cast<uint8_t>(size[i]), static_cast<uint8_t>(size[i] >> 8),
                              static_cast<uint8_t>(attr[i] == 3 ? 10 : 0)};
      bytes.insert(bytes.end(), one, one + 7);
    }
    alt.bNumEndpoints = 3;
    alt.endpoint = eps;
    itf.altsetting = &alt;
    itf.num_altsetting = 1;
    config.bConfigurationValue = 1;
    config.bNumInterfaces = 1;
    config.interface = &itf;
  }
};

// Answers control reads from a Scanner it does not own, so the Device holding that Scanner has to
// outlive it. The interface calls all succeed and no kernel driver is ever active, so nothing on
// this side can keep a device from being served.
class Handle final : public UsbHandle {
 public:
  explicit Handle(const Scanner* s) : s_(s) {}
  int Control(uint8_t, uint8_t, uint16_t value, uint16_t, uint8_t* data, uint16_t length, unsigned) override {
    std::vector<uint8_t> answer;
    // The high byte of value is the descriptor type, the low byte its index. The string answer
    // needs index 0, a configuration is answered at any index, and everything else gets kUsbPipe.
    if (value == LIBUSB_DT_STRING << 8) answer = {4, 3, 0x09, 0x04};
    if ((value >> 8) == LIBUSB_DT_CONFIG) answer = s_->bytes;
    if (answer.empty()) return kUsbPipe;
    // A reader may ask for less than the whole: a length of 9 against the 39-byte configuration
    // copies 9 bytes and returns 9.
    const size_t n = std::min<size_t>(answer.size(), length);
    std::memcpy(data, answer.data(), n);
    return static_cast<int>(n);
  }
  int KernelDriverActive(uint8_t) override { return 0; }
  int DetachKernelDriver(uint8_t) override { return 0; }
  int AttachKernelDriver(uint8_t) override { return 0; }
  int ClaimInterface(uint8_t) override { return 0; }
  int ReleaseInterface(uint8_t) override { return 0; }
  int SetAltSetting(uint8_t, uint8_t) override { return 0; }
  int ClearHalt(uint8_t) override { return 0; }
  std::unique_ptr<UsbTransfer> NewTransfer(TransferType, uint8_t, uint8_t*, size_t, TransferDone) override {
    return nullptr;  // none made: nothing here asks for one
  }

 private:
  const Scanner* s_;
};

class Device final : public UsbDevice {
 public:
  explicit Device(uint8_t port) : port_(port) {}
  int DeviceDescriptor(libusb_device_descriptor* out) override {
    *out = {};
    out->idVendor = kVendor;
    out->idProduct = kProduct;
    return 0;
  }
  int ConfigDescriptor(std::shared_ptr<const libusb_config_descriptor>* out) override {
    *out = std::shared_ptr<const libusb_config_descriptor>(&s_.config, [](const libusb_config_descriptor*) {});
    return 0;
  }
  uint8_t Bus() override { return 1; }
  std::vector<uint8_t> Ports() override { return {port_}; }
  int Open(std::unique_ptr<UsbHandle>* out) override {
    *out = std::make_unique<Handle>(&s_);
    return 0;
  }

 private:
  uint8_t port_;
  Scanner s_;
};

// The bus: `early` devices are attached before the broker looks, `late` ones the moment
// it has taken the device list, before it registers for hot-plug.
class Bus final : public UsbContext {
 public:
  Bus(int early, int late) : late_(late) {
    for (int i = 0; i < early; ++i) Attach();
  }
  int Devices(std::vector<UsbDevicePtr>* out) override {
    *out = attached_;
    // The list was copied out first, so the caller does not see these devices in it. late_ runs
    // down to 0, so they attach once, whichever of Devices and WatchHotplug is called first.
    for (; late_ > 0; --late_) Attach();
    return 0;
  }
  bool HasHotplug() override { return true; }
  int WatchHotplug(bool enumerate, std::function<void(const UsbDevicePtr&, bool)> event) override {
    for (; late_ > 0; --late_) Attach();  // had it not looked at the list first
    // The callback is used during this call and not kept. Without enumerate, a device attached
    // after the list was read is announced to nobody.
    if (enumerate)
      for (const UsbDevicePtr& d : attached_) event(d, true);
    return 0;
  }
  std::vector<pollfd> PollFds() override { return {}; }
  int NextTimeoutMs() override { return -1; }
  void HandleEvents(int) override {}

 private:
  // Ports count up from 1 in order of attachment, which tells apart devices that all report bus 1.
  void Attach() { attached_.push_back(std::make_shared<Device>(static_cast<uint8_t>(attached_.size() + 1))); }
  std::vector<UsbDevicePtr> attached_;
  int late_;
};

// lstat does not follow a symlink, so a link counts as present even when its target is missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(BrokerStart, EveryDeviceAttachedAsItStartsIsServed) {
  const struct {
    int early, late;
  } cases[] = {{1, 0}, {0, 1}, {1, 1}};
  // With {0, 1}, a list read first comes back empty and only an enumerating watch reveals the
  // device. With {1, 1}, the early device is in both the list and the enumeration, and both
  // usbscan0 and usbscan1 must exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.early) + " before, " + std::to_string(c.late) + " while it looks");
    // mkdtemp rewrites the X's in place, so this is a writable array, filled anew for each case.
    char dir[] = "/tmp/fenro-start-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    BrokerOptions opt;
    // mkdtemp made only the parent; this directory does not exist yet when Start runs.
    opt.dir = std::string(dir) + "/devices";
    opt.ids = {{kVendor, kProduct}};
    {
      // The inner scope destroys the broker before its directory is removed below.
      Broker broker(opt, std::make_unique<Bus>(c.early, c.late));
      std::string error;
      ASSERT_TRUE(broker.Start(&error)) << error;
      broker.Begin();
      for (int i = 0; i < c.early + c.late; ++i)
        EXPECT_TRUE(Exists(opt.dir + "/usbscan" + std::to_string(i))) << i;
      broker.End();
    }
    const std::string cmd = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
}

}  // namespace
