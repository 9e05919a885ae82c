// What the broker does with USB, behind a narrow interface: the library's context (devices,
// hot-plug, its event loop), a device on the bus, an opened device and its transfers. The
// broker runs on the libusb implementation (OpenLibusb); a scripted device can stand in for
// it. Everything runs on the broker's thread: callbacks come only from HandleEvents (and,
// for hot-plug with enumeration, from WatchHotplug itself).
#pragma once

#include <libusb.h>  // the descriptor records only
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform::usbscan {

// Error codes: 0 for success, else the USB library's own negative codes.
enum UsbError : int {
  kUsbOk = 0,
  kUsbIo = LIBUSB_ERROR_IO,
  kUsbInvalidParam = LIBUSB_ERROR_INVALID_PARAM,
  kUsbAccess = LIBUSB_ERROR_ACCESS,
  kUsbNoDevice = LIBUSB_ERROR_NO_DEVICE,
  kUsbNotFound = LIBUSB_ERROR_NOT_FOUND,
  kUsbBusy = LIBUSB_ERROR_BUSY,
  kUsbTimeout = LIBUSB_ERROR_TIMEOUT,
  kUsbOverflow = LIBUSB_ERROR_OVERFLOW,
  kUsbPipe = LIBUSB_ERROR_PIPE,
  kUsbInterrupted = LIBUSB_ERROR_INTERRUPTED,
  kUsbNoMem = LIBUSB_ERROR_NO_MEM,
  kUsbNotSupported = LIBUSB_ERROR_NOT_SUPPORTED,
  kUsbOther = LIBUSB_ERROR_OTHER,
};
// The code's name as the library spells it ("LIBUSB_ERROR_IO", ...).
const char* UsbErrorName(int code);

enum class TransferType { kBulk, kInterrupt };

// How a submitted transfer came back.
enum class TransferStatus {
  kCompleted,  // actual bytes moved, perhaps fewer than asked (a short packet)
  kError,
  kTimedOut,
  kCancelled,
  kStall,      // the endpoint halted
  kNoDevice,   // the device went
  kOverflow,   // the device sent more than asked (babble)
};

// Runs once, from UsbContext::HandleEvents, when the transfer is back; the transfer may be
// destroyed from inside it.
using TransferDone = std::function<void(TransferStatus status, size_t actual)>;

class UsbTransfer {
 public:
  virtual ~UsbTransfer() = default;  // never while submitted
  virtual int Submit() = 0;
  // Asks for it back; it still completes (kCancelled, or as it ended) through its callback.
  virtual int Cancel() = 0;
};

// An opened device; destroying it closes the device.
class UsbHandle {
 public:
  virtual ~UsbHandle() = default;
  // A control transfer that waits for its end: bytes moved, or an error code.
  virtual int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, unsigned timeoutMs) = 0;
  virtual int KernelDriverActive(uint8_t interface) = 0;  // 1, 0, or an error code
  virtual int DetachKernelDriver(uint8_t interface) = 0;
  virtual int AttachKernelDriver(uint8_t interface) = 0;
  virtual int ClaimInterface(uint8_t interface) = 0;
  virtual int ReleaseInterface(uint8_t interface) = 0;
  virtual int SetAltSetting(uint8_t interface, uint8_t alt) = 0;
  virtual int ClearHalt(uint8_t endpoint) = 0;
  // A transfer of up to `length` bytes on `endpoint` over the caller's buffer, which must
  // outlive it; null when none can be made.
  virtual std::unique_ptr<UsbTransfer> NewTransfer(TransferType type, uint8_t endpoint, uint8_t* buffer,
                                                   size_t length, TransferDone done) = 0;
};

// A device on the bus. One device is always the same object while anyone holds it.
class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual int DeviceDescriptor(libusb_device_descriptor* out) = 0;
  // The active configuration's descriptor, else the first one's.
  virtual int ConfigDescriptor(std::shared_ptr<const libusb_config_descriptor>* out) = 0;
  virtual uint8_t Bus() = 0;
  virtual std::vector<uint8_t> Ports() = 0;  // the port path from the root hub
  virtual int Open(std::unique_ptr<UsbHandle>* out) = 0;
};
using UsbDevicePtr = std::shared_ptr<UsbDevice>;

class UsbContext {
 public:
  virtual ~UsbContext() = default;
  // The devices attached now.
  virtual int Devices(std::vector<UsbDevicePtr>* out) = 0;
  virtual bool HasHotplug() = 0;
  // Reports arrivals and departures from HandleEvents; with `enumerate`, every device
  // attached now is reported as an arrival before this returns. Kept until the context goes.
  virtual int WatchHotplug(bool enumerate, std::function<void(const UsbDevicePtr&, bool arrived)> event) = 0;
  // What to poll for the library's events, and how soon (ms) its next timer is due (-1: none).
  virtual std::vector<pollfd> PollFds() = 0;
  virtual int NextTimeoutMs() = 0;
  // Handles what is ready, waiting at most timeoutMs: completions and hot-plug events.
  virtual void HandleEvents(int timeoutMs) = 0;
};

// The USB library; null with its error code in *error when it cannot start.
std::unique_ptr<UsbContext> OpenLibusb(int* error);

}  // namespace platform::usbscan
