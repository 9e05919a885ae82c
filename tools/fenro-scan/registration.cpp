#include "tools/fenro-scan/registration.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/com.h"
#include "platform/module.h"
#include "tools/fenro-scan/diagnosis.h"

namespace fenro_scan {
namespace {

// The scanner library beside the tool, where an install moved or made into another prefix
// has it; empty when the tool's own path is unknown.
std::string BesideTool() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<size_t>(n));
  dir.resize(dir.rfind('/') + 1);
  return dir + FENRO_SCANIF_FROM_BIN;
}

// Why the library does not load, in the loader's words.
std::string LoadTrouble(const std::string& path) {
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h != nullptr) {
    dlclose(h);
    return "it loads on its own; a library it needs may be missing";
  }
  const char* why = dlerror();
  return why != nullptr ? why : "the loader gives no reason";
}

// Loads the library and calls its DllRegisterServer; `where`, when given, says how the
// path was chosen.
int RegisterAt(const std::string& path, const std::string& where) {
  HMODULE lib = LoadLibraryA(path.c_str());
  if (lib == nullptr) {
    std::fprintf(stderr, "fenro-scan: cannot load %s: %s%s\n", path.c_str(), LoadTrouble(path).c_str(), where.c_str());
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
    const std::string why = RegistrationTrouble(hr);
    std::fprintf(stderr, "fenro-scan: registering %s failed (HRESULT 0x%08X)%s%s\n", path.c_str(),
                 static_cast<unsigned>(hr), why.empty() ? "" : ": ", why.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Register(const std::string& path) { return RegisterAt(path, std::string()); }

// Beside the tool when the install has it there, else where the build meant to put it.
int RegisterInstalled() {
  const std::string beside = BesideTool();
  struct stat st {};
  if (!beside.empty() && stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    char real[PATH_MAX];
    return RegisterAt(realpath(beside.c_str(), real) != nullptr ? real : beside, " (the library beside this tool)");
  }
  return RegisterAt(FENRO_INSTALLED_SCANIF,
                    beside.empty() ? std::string(" (the installed library)")
                                   : " (the installed library; there is none beside this tool at " + beside + ")");
}

}  // namespace fenro_scan
