/*
 * Serves a device from a temporary folder and undoes the setup on destruction. The environment
 * variable is process-wide, so overlapping instances must be destroyed in reverse order to restore
 * it properly.
 */
#include "simulator/test_device.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace fenro::sim {

TestDevice::TestDevice(const std::string& name) {
  char tmpl[] = "/tmp/fenro-dev-XXXXXX";  // short: socket paths are limited to 108 bytes
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  dir_ = tmpl;
  if (const char* old = std::getenv("FENRO_DEVICE_DIR")) {
    hadEnv_ = true;
    // Copied because the setenv below may invalidate the pointer from getenv.
    oldEnv_ = old;
  }
  setenv("FENRO_DEVICE_DIR", dir_.c_str(), 1);
  server_ = std::make_unique<Server>(device_);
  std::string error;
  if (!server_->Start(name, dir_, &error)) {
    std::fprintf(stderr, "simulated device: %s\n", error.c_str());
    std::abort();
  }
}

TestDevice::~TestDevice() {
  // Stop serving before the folder is emptied; rmdir succeeds only on an empty one.
  server_->Stop();
  server_.reset();
  if (DIR* d = opendir(dir_.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") unlink((dir_ + "/" + n).c_str());
    }
    closedir(d);
  }
  rmdir(dir_.c_str());
  if (hadEnv_) setenv("FENRO_DEVICE_DIR", oldEnv_.c_str(), 1);
  else unsetenv("FENRO_DEVICE_DIR");
}

}  // namespace fenro::sim
