// fenro-scanner-sim: serves a simulated scanner as a device file until told to stop.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include "simulator/device.h"
#include "simulator/device_dir.h"
#include "simulator/server.h"

namespace {

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: fenro-scanner-sim [options]\n"
               "Serves a simulated scanner in the device folder until SIGTERM or SIGINT.\n"
               "\n"
               "  --device NAME       device to serve (usbscanN; default usbscan0)\n"
               "  --dir DIR           device folder (default: FENRO_DEVICE_DIR, else\n"
               "                      $XDG_RUNTIME_DIR/fenro, else /tmp/fenro-<uid>)\n"
               "  --vid HEX           vendor identifier of the descriptor\n"
               "  --pid HEX           product identifier of the descriptor\n"
               "  --reply-delay MS    every reply becomes readable MS milliseconds late\n"
               "  --no-reply          the device answers no command\n"
               "  --stall-in          bulk reads never complete\n"
               "  --condition HEX     device code the status inquiry reports\n"
               "  --nvram FILE        keep the NVRAM in FILE as well (loaded when it holds a\n"
               "                      memory image, else written from the empty memory)\n"
               "  --sheets N          N sheets of test pattern in the feeder (default none)\n"
               "  --button-at MS:CODE a button press MS milliseconds after the start: the\n"
               "                      interrupt packet {CODE, 0}, CODE in hex (repeatable)\n"
               "  --quiet             print nothing but errors\n"
               "  --help              this text\n");
}

bool ParseHex(const char* s, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 16);
  if (errno != 0 || end == s || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool ParseDec(const char* s, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// "MS:CODE": milliseconds from the start (decimal) and the packet's first byte (hex).
bool ParseButton(const char* s, fenro::sim::ButtonPresses::Press* out) {
  const char* colon = std::strchr(s, ':');
  if (colon == nullptr) return false;
  const std::string ms(s, static_cast<size_t>(colon - s));
  unsigned long at = 0, code = 0;
  if (!ParseDec(ms.c_str(), 3600000, &at) || !ParseHex(colon + 1, 0xFF, &code)) return false;
  out->at = std::chrono::milliseconds(at);
  out->packet = {static_cast<uint8_t>(code), 0};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "usbscan0", dir;
  bool quiet = false;
  std::vector<fenro::sim::ButtonPresses::Press> presses;
  fenro::sim::ScannerDevice device;
  fenro::sim::Descriptor desc = device.GetDescriptor();
  fenro::sim::DeviceState state = device.State();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fenro-scanner-sim: %s needs a value\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    unsigned long v = 0;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    } else if (a == "--device") {
      name = value("--device");
    } else if (a == "--dir") {
      dir = value("--dir");
    } else if (a == "--vid" && ParseHex(value("--vid"), 0xFFFF, &v)) {
      desc.vendorId = static_cast<uint16_t>(v);
    } else if (a == "--pid" && ParseHex(value("--pid"), 0xFFFF, &v)) {
      desc.productId = static_cast<uint16_t>(v);
    } else if (a == "--reply-delay" && ParseDec(value("--reply-delay"), 600000, &v)) {
      device.AddFault({fenro::sim::FaultKind::kDelayReply, static_cast<uint32_t>(v), 0, {}, {}});
    } else if (a == "--no-reply") {
      device.AddFault({fenro::sim::FaultKind::kNoReply, 0, 0, {}, {}});
    } else if (a == "--stall-in") {
      device.AddFault({fenro::sim::FaultKind::kStallIn, 0, 0, {}, {}});
    } else if (a == "--condition" && ParseHex(value("--condition"), 0xFFFFFFFFul, &v)) {
      state.condition = static_cast<uint32_t>(v);
    } else if (a == "--nvram") {
      const char* path = value("--nvram");
      if (!device.LampAndNvram().UseFile(path)) {
        std::fprintf(stderr, "fenro-scanner-sim: cannot keep the NVRAM in %s\n", path);
        return 1;
      }
    } else if (a == "--sheets" && ParseDec(value("--sheets"), 10000, &v)) {
      std::vector<fenro::sim::Sheet> sheets(v);
      for (unsigned long k = 0; k < v; ++k) sheets[k].seed = static_cast<uint32_t>(k + 1);
      device.Stream().LoadSheets(std::move(sheets));
    } else if (a == "--button-at") {
      fenro::sim::ButtonPresses::Press press;
      if (!ParseButton(value("--button-at"), &press)) {
        std::fprintf(stderr, "fenro-scanner-sim: bad option or value: %s %s\n", a.c_str(), argv[i]);
        Usage(stderr);
        return 2;
      }
      presses.push_back(press);
    } else if (a == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "fenro-scanner-sim: bad option or value: %s\n", a.c_str());
      Usage(stderr);
      return 2;
    }
  }
  if (!fenro::sim::IsDeviceName(name)) {
    std::fprintf(stderr, "fenro-scanner-sim: not a device name: %s\n", name.c_str());
    return 2;
  }
  device.SetDescriptor(desc);
  device.SetState(state);
  // A daemon serves jobs of any length: it keeps nothing of the pages it sent.
  fenro::sim::StreamOptions streamOptions = device.Stream().Options();
  streamOptions.keepJpegFiles = false;
  device.Stream().SetOptions(streamOptions);

  // The signals are taken by sigwait below, never by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fenro::sim::Server server(device);
  std::string error;
  if (!server.Start(name, dir, &error)) {
    std::fprintf(stderr, "fenro-scanner-sim: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    std::printf("fenro-scanner-sim: serving %s at %s\n", name.c_str(), server.SocketPath().c_str());
    std::fflush(stdout);
  }
  // Timed presses count from the moment the device is served.
  std::unique_ptr<fenro::sim::ButtonPresses> buttons;
  if (!presses.empty()) buttons = std::make_unique<fenro::sim::ButtonPresses>(device, std::move(presses));
  int sig = 0;
  sigwait(&stop, &sig);
  buttons.reset();
  server.Stop();
  if (!quiet) std::printf("fenro-scanner-sim: stopped (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
