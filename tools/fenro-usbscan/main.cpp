// fenro-usbscan: serves every attached scanner in the device folder until SIGTERM or SIGINT.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_control/device_ids.h"
#include "platform/devio.h"
#include "platform/registry.h"
#include "platform/usbscan/broker.h"

namespace {

// Printed by --help. The options are parsed separately in main, so a change there has to be
// repeated here.
const char kUsage[] =
    "usage: fenro-usbscan [options]\n"
    "Serves each attached scanner as usbscan0, usbscan1, ... (in bus and port order) in the\n"
    "device folder until SIGTERM or SIGINT. Scanners plugged in later are served as they come.\n"
    "\n"
    "  --dir DIR     device folder (default: run as root, the system folder\n"
    "                FENRO_SYSTEM_DEVICE_DIR, else /run/fenro, whose devices only root and\n"
    "                the scanner group may use; otherwise the user's folder FENRO_DEVICE_DIR,\n"
    "                else $XDG_RUNTIME_DIR/fenro, else /tmp/fenro-<uid>)\n"
    "  --quiet       print nothing but errors and refusals\n"
    "  --help        this text\n"
    "  --version     the version\n"
    "\n"
    "Scanners are known by vendor and product identifier: the supported models, and any\n"
    "pairs \"VVVV:PPPP\" (hex) in the REG_MULTI_SZ value DeviceIds of\n"
    "HKLM\\Software\\Corvane\\Orvella\\Fenro\\UsbScan.\n";

// The pairs the registry adds; malformed ones are named and skipped.
void RegistryIds(std::vector<std::pair<uint16_t, uint16_t>>* ids) {
  HKEY key = nullptr;
  // Without the key the list stays as the caller filled it, so the built-in models are still
  // served.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Corvane\\Orvella\\Fenro\\UsbScan", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return;
  DWORD type = 0;
  std::vector<BYTE> data;
  if (platform::RegQueryValueBytes(key, "DeviceIds", &type, &data) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
    // Built from the byte range, so the nulls between the strings are kept.
    std::string all(data.begin(), data.end());
    size_t pos = 0;
    // Takes one null-terminated string at a time. For "junk\0f3ed:0a03\0\0" pos goes from 0 to 5
    // to 15 to 16: "junk" is reported, the pair is added, and the empty string at 15 is skipped. A
    // last string without a terminator runs to the end of the data.
    while (pos < all.size()) {
      const size_t end = all.find('\0', pos);
      const std::string one = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      pos = end == std::string::npos ? all.size() : end + 1;
      if (one.empty()) continue;
      std::pair<uint16_t, uint16_t> id;
      if (platform::usbscan::ParseIdPair(one, &id))
        ids->push_back(id);
      else
        std::fprintf(stderr, "fenro-usbscan: DeviceIds: not a VVVV:PPPP pair, skipped: %s\n", one.c_str());
    }
  }
  RegCloseKey(key);
}

}  // namespace

// Exit status is 0 after a clean stop, --help or --version, 1 when serving cannot start, and 2 for
// a bad option. A --dir with no value after it falls through to the bad-option branch.
int main(int argc, char** argv) {
  platform::usbscan::BrokerOptions opt;
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::printf("fenro-usbscan %s\n", FENRO_VERSION);
      return 0;
    } else if (a == "--dir" && i + 1 < argc) {
      opt.dir = argv[++i];
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "fenro-usbscan: bad option: %s\n(fenro-usbscan --help lists the options)\n", a.c_str());
      return 2;
    }
  }
  // Depends on the effective user alone, so root gets the system folder's rules even with an
  // explicit --dir.
  opt.systemFolder = geteuid() == 0;
  if (opt.dir.empty()) opt.dir = opt.systemFolder ? platform::SystemDeviceDirectory() : platform::DeviceDirectory();
  // The assignment replaces the list, so it must come before RegistryIds, which appends.
  opt.ids = {{fenro_ids::kVendorId, fenro_ids::kProductId1}, {fenro_ids::kVendorId, fenro_ids::kProductId2}};
  RegistryIds(&opt.ids);
  opt.log = [quiet](const std::string& line) {
    // The text of the line decides its stream: one containing "refused" goes to standard error and
    // is printed even with --quiet.
    const bool refusal = line.find("refused") != std::string::npos;
    if (quiet && !refusal) return;
    std::FILE* to = refusal ? stderr : stdout;
    std::fprintf(to, "fenro-usbscan: %s\n", line.c_str());
    // Output to a file or pipe is buffered, so each line is flushed to be seen while the broker
    // runs.
    std::fflush(to);
  };

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // signalfd delivers only blocked signals. Blocking them before the broker starts means that one
  // arriving during start-up stays pending for stopFd instead of killing the process.
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = signalfd(-1, &stop, SFD_CLOEXEC);
  if (stopFd < 0) {
    std::perror("fenro-usbscan: signalfd");
    return 1;
  }
  platform::usbscan::Broker broker(opt);
  std::string error;
  if (!broker.Start(&error)) {
    std::fprintf(stderr, "fenro-usbscan: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    std::printf("fenro-usbscan: serving scanners in %s\n", opt.dir.c_str());
    std::fflush(stdout);
  }
  // Serves until stopFd becomes readable, which happens on SIGTERM or SIGINT.
  broker.Run(stopFd);
  close(stopFd);
  if (!quiet) std::printf("fenro-usbscan: stopped\n");
  return 0;
}
