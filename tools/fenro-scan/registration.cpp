#include "tools/fenro-scan/registration.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/com.h"
#include "platform/module.h"

namespace fenro_scan {

// The scanner library of the install this tool belongs to: beside it when the install was
// moved or made into another prefix, else where the build meant to put it.
std::string InstalledScanif() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    const std::string beside = dir + FENRO_SCANIF_FROM_BIN;
    struct stat st {};
    if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      char real[PATH_MAX];
      return realpath(beside.c_str(), real) != nullptr ? real : beside;
    }
  }
  return FENRO_INSTALLED_SCANIF;
}

int Register(const std::string& path) {
  HMODULE lib = LoadLibraryA(path.c_str());
  if (lib == nullptr) {
    std::fprintf(stderr, "fenro-scan: cannot load %s\n", path.c_str());
    return 1;
  }
  auto reg = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")));
  if (reg == nullptr) {
    std::fprintf(stderr, "fenro-scan: %s has no DllRegisterServer\n", path.c_str());
    return 1;
  }
  // The library stays loaded until the process ends a moment later.
  const HRESULT hr = reg();
  if (FAILED(hr)) {
    std::fprintf(stderr, "fenro-scan: registering %s failed (HRESULT 0x%08X)\n", path.c_str(),
                 static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}

}  // namespace fenro_scan
