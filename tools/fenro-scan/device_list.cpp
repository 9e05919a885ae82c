#include "tools/fenro-scan/device_list.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/devio.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "scanner_interface/scanif_interfaces.h"

namespace {

// The usbscanN names served in dir (a socket someone listens on), in number order.
std::vector<std::string> Served(const std::string& dir) {
  std::vector<std::pair<unsigned, std::string>> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() < 8 || name.size() > 10 || name.compare(0, 7, "usbscan") != 0) continue;
    if (!std::all_of(name.begin() + 7, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    found.emplace_back(static_cast<unsigned>(std::stoul(name.substr(7))), name);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(f.second);
  return names;
}

// Whether someone serves the socket (a left-over file is no device).
bool Live(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok || errno == EACCES;
}

// The model the scanner object reads from the device; empty when it cannot.
std::string Model(const std::string& device) {
  IScanner* scanner = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                              reinterpret_cast<void**>(&scanner))) ||
      scanner == nullptr)
    return "(model unknown: the scanner library is not registered)";
  std::vector<WCHAR> name(device.begin(), device.end());
  name.push_back(0);
  std::string model;
  DWORD session = 0, err = 0;
  // A scanner lock that cannot be made is no busy scanner.
  auto lockTrouble = [](const std::string& otherwise) {
    const std::string lock = platform::GlobalFolderTrouble();
    return lock.empty() ? otherwise : "(model unknown: " + lock + ")";
  };
  if (SUCCEEDED(scanner->OpenScannerSession(name.data(), 0, &session, &err)) && err == 0) {
    if (SUCCEEDED(scanner->LockScanner(session, 1, 2000, &err)) && err == 0) {
      SCANNER_CAPABILITIES caps{};
      if (SUCCEEDED(scanner->GetScannerCapabilities(session, &caps, &err)) && err == 0)
        model.assign(reinterpret_cast<const char*>(caps.byModelNumber),
                     strnlen(reinterpret_cast<const char*>(caps.byModelNumber), sizeof caps.byModelNumber));
      else
        model = "(model unknown: error " + std::to_string(err) + ")";
      scanner->UnlockScanner(session, &err);
    } else {
      model = lockTrouble("(model unknown: the scanner is busy)");
    }
    scanner->CloseScannerSession(session, &err);
  } else {
    model = "(model unknown: error " + std::to_string(err) + ")";
    if (err == 5) model = lockTrouble(model);
  }
  scanner->Release();
  return model;
}

}  // namespace

int ListDevices(std::FILE* out) {
  const std::string folders[2] = {platform::DeviceDirectory(), platform::SystemDeviceDirectory()};
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  std::vector<std::string> seen;
  for (int f = 0; f < 2; ++f) {
    if (f == 1 && folders[1] == folders[0]) break;
    if (const std::string why = platform::DeviceFolderRefusal(folders[f], f == 1); !why.empty()) {
      std::fprintf(out, "(the device folder %s is not used: %s)\n", folders[f].c_str(), why.c_str());
      continue;
    }
    for (const std::string& name : Served(folders[f])) {
      const std::string path = folders[f] + "/" + name;
      if (!Live(path)) continue;
      const std::string device = "\\\\.\\" + name;
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        std::fprintf(out, "%s  (not reachable: %s/%s has the name)  %s\n", device.c_str(), folders[0].c_str(),
                     name.c_str(), folders[f].c_str());
        continue;
      }
      seen.push_back(name);
      char ids[16] = "????:????";
      HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        DEVICE_DESCRIPTOR d{};
        DWORD n = 0;
        if (DeviceIoControl(h, IOCTL_GET_DEVICE_DESCRIPTOR, &d, sizeof d, &d, sizeof d, &n, nullptr))
          std::snprintf(ids, sizeof ids, "%04x:%04x", d.usVendorId, d.usProductId);
        CloseHandle(h);
      } else if (GetLastError() == ERROR_ACCESS_DENIED) {
        std::fprintf(out, "%s  (not for this user: only root and the scanner group)  %s\n", device.c_str(),
                     folders[f].c_str());
        continue;
      }
      std::fprintf(out, "%s  %s  %s  %s\n", device.c_str(), ids, Model(device).c_str(), folders[f].c_str());
    }
  }
  if (seen.empty()) std::fprintf(out, "no devices in %s or %s\n", folders[0].c_str(), folders[1].c_str());
  if (com) CoUninitialize();
  return 0;
}
