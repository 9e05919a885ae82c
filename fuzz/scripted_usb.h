// The USB library as the broker sees it (platform/usbscan/usb.h), in the process and driven
// by a fuzz target: devices whose descriptors and control answers the target gives, and
// transfers that come back only when the target says, with the status, length and data it
// chooses, from HandleEvents as the library's do. It holds the broker to the library's rules
// and stops the run on a breach: a transfer destroyed or submitted again while in the
// kernel, a transfer on an unclaimed interface or on an endpoint the device does not have as
// that type and direction, a transfer on a stalled endpoint before it was cleared (where
// asked), an interface released or a device closed with transfers in flight.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/usbscan/usb.h"

namespace fenro_fuzz {

namespace usb = platform::usbscan;

// Ends the run as a finding, with what went wrong.
[[noreturn]] void Fault(const std::string& what);

// A configuration as a device describes it, and libusb's parse of it.
struct ConfigSpec {
  struct Endpoint {
    uint8_t address = 0, attributes = 0;
    uint16_t maxPacket = 0;
  };
  struct Alt {
    uint8_t number = 0, alt = 0;
    std::vector<Endpoint> endpoints;
  };
  uint8_t value = 1;
  std::vector<std::vector<Alt>> interfaces;  // each interface's alternate settings

  // The descriptor's bytes (configuration, interfaces, endpoints), as GET_DESCRIPTOR gives them.
  std::vector<uint8_t> Bytes() const;
  // libusb's record of it; its arrays live as long as the record.
  std::shared_ptr<const libusb_config_descriptor> Parsed() const;
  // The endpoint of alt `alt` of interface `number`, or null.
  const Endpoint* Find(uint8_t number, uint8_t alt, uint8_t address) const;

  // The scanner every test knows: one interface, bulk in 0x81 and out 0x02 of 512 bytes,
  // interrupt in 0x83 of 8.
  static ConfigSpec Scanner();
};

struct DeviceSpec {
  libusb_device_descriptor dd{};
  ConfigSpec config = ConfigSpec::Scanner();
  int configResult = 0;  // what ConfigDescriptor returns
  int openResult = 0;
  int kernelDriver = 0;  // KernelDriverActive's answer
  int detachResult = 0, claimResult = 0, altResult = 0;
  uint8_t bus = 1;
  std::vector<uint8_t> ports{1};
  // The answer to a control transfer; unset: the proper one (no strings: a stall; the
  // configuration's bytes).
  std::function<int(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                     uint16_t length)>
      control;

  static DeviceSpec Scanner(uint16_t vendor, uint16_t product);
};

class ScriptedUsb;
struct HandleState;

class ScriptedTransfer final : public usb::UsbTransfer {
 public:
  ScriptedTransfer(ScriptedUsb* usb, std::shared_ptr<HandleState> h, usb::TransferType type, uint8_t endpoint,
                   uint8_t* buffer, size_t length, usb::TransferDone done);
  ~ScriptedTransfer() override;
  int Submit() override;
  int Cancel() override;

  usb::TransferType type;
  uint8_t endpoint;
  uint8_t* buffer;
  size_t length;
  uint64_t serial = 0;             // in order of submission
  bool submitted = false;
  bool cancelRequested = false;
  bool queued = false;             // its end is on its way
  std::vector<uint8_t> sent;       // bulk out: the buffer as it was submitted

 private:
  friend class ScriptedUsb;
  ScriptedUsb* usb_;
  std::shared_ptr<HandleState> h_;
  usb::TransferDone done_;
};

class ScriptedUsb final : public usb::UsbContext {
 public:
  ScriptedUsb();
  ~ScriptedUsb() override;

  // A device attached from the start.
  usb::UsbDevicePtr Attach(DeviceSpec spec);
  // Hot-plug: the device goes (its transfers still come back, as the target says), or a
  // new one comes; reported from the next HandleEvents.
  void Unplug(const usb::UsbDevicePtr& d);
  usb::UsbDevicePtr Plug(DeviceSpec spec);

  // Transfers in the kernel, in order of submission.
  const std::vector<ScriptedTransfer*>& InFlight() const { return inFlight_; }
  // Brings t back from the next HandleEvents: `data` lands in its buffer (as much as fits),
  // `actual` is what the library reports (may be past the buffer: a library gone wrong).
  void Finish(ScriptedTransfer* t, usb::TransferStatus status, size_t actual, std::vector<uint8_t> data);
  // From now on HandleEvents brings back every transfer in flight itself (cancelled ones
  // as cancelled, the others as a zero-length packet).
  void SetReaping(bool on) { reaping_ = on; }
  // What the next Submit returns (once); 0: it goes.
  void FailNextSubmit(int code) { nextSubmit_ = code; }
  // A transfer on an endpoint that stalled is a breach until the endpoint is cleared.
  void RequireClearHalt(bool on) { requireClearHalt_ = on; }
  // How many times a submit, a transfer's end or a clear told the broker the device is gone.
  unsigned NoDeviceSeen() const { return noDevice_; }
  void TellNoDevice() { ++noDevice_; }
  // The interface last claimed and its setting now (-1: none).
  int claimedInterface = -1, claimedSetting = -1;
  // Called with each transfer as it is submitted.
  std::function<void(ScriptedTransfer&)> onSubmit;

  // -- UsbContext -----------------------------------------------------------------------
  int Devices(std::vector<usb::UsbDevicePtr>* out) override;
  bool HasHotplug() override { return true; }
  int WatchHotplug(bool enumerate, std::function<void(const usb::UsbDevicePtr&, bool)> event) override;
  std::vector<pollfd> PollFds() override;
  int NextTimeoutMs() override { return -1; }
  void HandleEvents(int timeoutMs) override;

 private:
  friend class ScriptedTransfer;
  struct Event {
    ScriptedTransfer* t = nullptr;  // a transfer back, else a hot-plug event
    usb::TransferStatus status = usb::TransferStatus::kCompleted;
    size_t actual = 0;
    std::vector<uint8_t> data;
    usb::UsbDevicePtr device;
    bool arrived = false;
  };
  void Post(Event e);
  void Deliver(Event& e);

  int eventFd_ = -1;
  std::vector<usb::UsbDevicePtr> attached_;
  std::function<void(const usb::UsbDevicePtr&, bool)> hotplug_;
  std::deque<Event> events_;
  std::vector<ScriptedTransfer*> inFlight_;
  uint64_t serial_ = 0;
  int nextSubmit_ = 0;
  unsigned noDevice_ = 0;
  bool reaping_ = false;
  bool requireClearHalt_ = false;
};

}  // namespace fenro_fuzz
