// A USB scanner emulated for a process run under umockdev's preload: a test bed with the
// device's sysfs entry and descriptors, and an ioctl handler that answers the URBs the
// process submits on its device node. The simulated scanner's engine answers the bulk and
// interrupt URBs, through the same requests a device-file connection carries; control
// URBs get the standard descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simulator/device.h"

namespace fenro::usbtest {

// The device's shape.
enum class Shape {
  kScanner,      // the scanner: bulk in and out, interrupt in
  kNoBulkIn,     // no bulk-in endpoint
  kHugePacket,   // a bulk-in packet size of 2047
  kCutShort,     // the configuration descriptor ends in the middle of an endpoint
  kSilent,       // never completes a URB (until it is discarded)
  kSlow,         // answers each control request 60 ms late
};

class EmulatedScanner {
 public:
  // A scanner on bus 1, port 1, in a test bed of its own.
  EmulatedScanner();
  // Another one in the same test bed, on bus 1 at `port` (device number port + 1).
  EmulatedScanner(EmulatedScanner& beside, unsigned port);
  ~EmulatedScanner();
  EmulatedScanner(const EmulatedScanner&) = delete;
  EmulatedScanner& operator=(const EmulatedScanner&) = delete;

  // Attaches the device and announces it.
  void Plug(Shape shape = Shape::kScanner, uint16_t productId = 0);
  // Fails every URB in flight with the vanished-device status and takes the device away.
  void Unplug();

  // The next bulk-in URB ends at once in overflow (-EOVERFLOW), its buffer filled: the
  // device sent more than a packet holds.
  void Babble();

  // The next URB on `endpoint` ends in a stall (-EPIPE), and so does every one after it
  // until the endpoint's halt is cleared; the halts cleared so far.
  void Stall(uint8_t endpoint);
  unsigned ClearedHalts() const;

  // Bulk-out URBs stay unanswered, as on a device that takes no more data, until the
  // device goes.
  void HoldBulkOut();

  // A kernel driver bound to the scanner's interface (none by default), and the one bound now.
  void BindKernelDriver(const std::string& name);
  std::string KernelDriver() const;

  fenro::sim::ScannerDevice& engine();
  // The environment a process needs to see the test bed: UMOCKDEV_DIR and LD_PRELOAD.
  std::vector<std::string> Environment() const;

  // URBs the process discarded, and how many of those it reaped afterwards.
  unsigned Discarded() const;
  unsigned ReapedAfterDiscard() const;
  // URBs in flight now.
  unsigned InFlight() const;

  struct State;

 private:
  void Start();
  std::unique_ptr<State> state_;
};

}  // namespace fenro::usbtest
