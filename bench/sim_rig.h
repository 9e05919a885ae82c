// The simulator daemon in a temporary folder of its own, its sheets loaded, and the scanner
// library registered in a registry of the run's own: what the COM scan benchmarks scan from.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/com.h"
#include "platform/module.h"
#include "scanner_interface/scanif_interfaces.h"

namespace bench {

// A letter page in 24-bit colour at DPI in both directions.
inline SCANNER_PARAMETERS LetterColourPage(WORD dpi) {
  SCANNER_PARAMETERS p{};
  p.dwWidth = 2550;
  p.dwLength = 3300;
  p.dwScanMode = K_SCANMODE_COLOR;
  p.byBitsPerChannel = 8;
  p.wXResolution = dpi;
  p.wYResolution = dpi;
  return p;
}

class SimRig {
 public:
  bool Start(int sheets, std::string* error) {
    char tmpl[] = "/tmp/fenro-scanbench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(error, "no temporary folder");
    dir_ = tmpl;
    const std::string devices = dir_ + "/device";
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_DEVICE_DIR", devices.c_str(), 1);
    HMODULE lib = LoadLibraryA(FENRO_SCANIF_LIBRARY);
    auto reg = lib ? reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")))
                   : nullptr;
    if (reg == nullptr || FAILED(reg())) return Fail(error, "the scanner library cannot be registered");
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string count = std::to_string(sheets);
      ::execl(FENRO_SCANNER_SIM, FENRO_SCANNER_SIM, "--dir", devices.c_str(), "--sheets", count.c_str(), "--quiet",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      struct stat st{};
      if (::stat((devices + "/usbscan0").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      ::usleep(20000);
    }
    return Fail(error, "the simulator daemon did not start");
  }
  ~SimRig() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      const std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string& Dir() const { return dir_; }

 private:
  static bool Fail(std::string* error, const char* what) {
    *error = what;
    return false;
  }
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace bench
