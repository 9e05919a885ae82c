// Serves one ScannerDevice on a Unix socket named after the device in the device folder.
// One thread runs every connection (so commands of all connections are serialised).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "simulator/device.h"

namespace fenro::sim {

class Server {
 public:
  explicit Server(ScannerDevice& device);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `name` ("usbscanN") in `dir` (empty: DefaultDeviceDir()). A live server of the
  // same name is not displaced; a stale socket file is replaced. false with a message.
  bool Start(const std::string& name, const std::string& dir, std::string* error);
  // Closes every connection, removes the socket and joins the thread. Idempotent.
  void Stop();
  // Closes every open connection now (the device was unplugged); new ones are accepted.
  void DropConnections();
  std::string SocketPath() const { return path_; }
  size_t ConnectionCount();

 private:
  void Run();
  void Wake();

  ScannerDevice& device_;
  std::string path_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  bool drop_ = false;
  size_t connections_ = 0;
};

}  // namespace fenro::sim
