// An in-process simulated device for tests: a fresh private device folder (FENRO_DEVICE_DIR
// is pointed at it), one ScannerDevice served there under a device name.
#pragma once

#include <memory>
#include <string>

#include "simulator/device.h"
#include "simulator/server.h"

namespace fenro::sim {

class TestDevice {
 public:
  // Serves `name`; aborts the test program when the device cannot be set up.
  explicit TestDevice(const std::string& name = "usbscan0");
  ~TestDevice();
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;

  ScannerDevice& device() { return device_; }
  Server& server() { return *server_; }
  const std::string& dir() const { return dir_; }
  std::string socketPath() const { return server_->SocketPath(); }

 private:
  std::string dir_;
  std::string oldEnv_;
  bool hadEnv_ = false;
  ScannerDevice device_;
  std::unique_ptr<Server> server_;
};

}  // namespace fenro::sim
