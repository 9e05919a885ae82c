// The broker that owns attached USB scanners and serves each one in a device folder as a
// device file (platform/device_frames.h), the way the scanner simulator serves a simulated
// one: usbscan0, usbscan1, ... in bus and port order, several clients per device, each
// request forwarded to the device in the order it came.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/usbscan/usb.h"

namespace platform::usbscan {

struct BrokerOptions {
  std::string dir;  // the device folder, created when missing
  // A system folder: sockets for root and the `scanner` group only, peers checked.
  bool systemFolder = false;
  // Vendor and product pairs of the scanners to serve.
  std::vector<std::pair<uint16_t, uint16_t>> ids;
  // One line for each thing worth telling (a device served, gone, refused; a client refused).
  std::function<void(const std::string&)> log;
  // How long a newly attached device has to answer its first request (ms of the scaled clock).
  uint32_t probeTimeoutMs = 1000;
  // The memory budget: bytes of requests, transfers and unsent replies that one client, the
  // clients of one device, and all clients may hold before their next requests wait. A
  // request is let in while they hold no more than that, so each may go past by one
  // request (at most 64 MiB): a client holds at most two of the largest transfers, and
  // all clients together at most 256 MiB. A client that stops reading holds no more than
  // its own share, so the others of its device still have room.
  size_t clientBytes = (64u << 20) + (1u << 20);  // the largest transfer, and small ones
  size_t deviceBytes = 160u << 20;
  size_t totalBytes = 192u << 20;
  // Connections served at once: of one user (over all devices), to one device, in all.
  // Beyond them a client is let in and put out again at once, with a line in the log.
  size_t userConnections = 64;
  size_t deviceConnections = 256;
  size_t connections = 1024;
};

// Descriptors the broker needs at most: one a connection, two a served device (its node and
// its socket) for up to 480 devices, and 64 of its own (the USB library's, standard ones).
// It raises its soft limit to this where the hard one allows; a service unit gives it with
// LimitNOFILE=2048.
constexpr size_t kDescriptorsNeeded = 2048;

class Broker {
 public:
  // On the USB library, or on `usb` where given (a scripted device in tests).
  explicit Broker(BrokerOptions options, std::unique_ptr<UsbContext> usb = nullptr);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Opens the USB library and the folder; false with a message.
  bool Start(std::string* error);
  // Serves until stopFd becomes readable, then gives every device back: Begin, Step until
  // it returns false, End.
  void Run(int stopFd);

  // Takes on the devices attached now and watches for more.
  void Begin();
  // One pass: waits up to timeoutMs (-1: until something happens) and handles what is
  // ready; false once stopFd is readable or the wait fails.
  bool Step(int stopFd, int timeoutMs);
  // Gives every device back once its transfers are reaped.
  void End();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses "VVVV:PPPP" (hex); false for anything else.
bool ParseIdPair(const std::string& text, std::pair<uint16_t, uint16_t>* out);

}  // namespace platform::usbscan
