// The simulator daemon's peak memory over a whole duplex job of 2 and of 10 colour letter
// sheets at 300 dpi, scanned with fenro-scan, in one run: the two peaks and their ratio
// (a daemon that streams holds about the same for any job length). Also how long the daemon
// takes to stop on SIGTERM in the middle of such a job.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/module.h"

namespace {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// VmHWM of a process in KiB (0 when it cannot be read).
long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> value;
      return value;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

class Rig {
 public:
  bool Start(std::string* error) {
    char tmpl[] = "/tmp/fenro-simmem.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(error, "no temporary folder");
    dir_ = tmpl;
    ::setenv("FENRO_REGISTRY", (dir_ + "/registry.sqlite").c_str(), 1);
    ::setenv("FENRO_DEVICE_DIR", (dir_ + "/device").c_str(), 1);
    HMODULE lib = LoadLibraryA(FENRO_SCANIF_LIBRARY);
    auto reg = lib ? reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void*>(GetProcAddress(lib, "DllRegisterServer")))
                   : nullptr;
    if (reg == nullptr || FAILED(reg())) return Fail(error, "the scanner library cannot be registered");
    return true;
  }
  ~Rig() {
    StopDaemon();
    if (!dir_.empty()) {
      const std::string cmd = "rm -rf '" + dir_ + "'";
      if (std::system(cmd.c_str()) != 0) {
      }
    }
  }
  bool StartDaemon(int sheets) {
    const std::string socket = dir_ + "/device/usbscan0";
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string n = std::to_string(sheets);
      ::execl(FENRO_SCANNER_SIM, FENRO_SCANNER_SIM, "--dir", (dir_ + "/device").c_str(), "--sheets", n.c_str(),
              "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      ::usleep(10000);
    }
    return false;
  }
  // Seconds from SIGTERM to the daemon's exit.
  double StopDaemon() {
    if (pid_ <= 0) return 0;
    const double t = Now();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return Now() - t;
  }
  pid_t Daemon() const { return pid_; }
  // fenro-scan over every sheet, duplex, in the background when `wait` is false.
  pid_t Scan(const std::string& options, bool wait) {
    const std::string out = dir_ + "/out";
    const std::string cmd = "rm -rf '" + out + "'; exec " + std::string(FENRO_SCAN_TOOL) + " --quiet --duplex --output '" +
                            out + "' " + options + " >/dev/null 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (wait) {
      int st = 0;
      ::waitpid(pid, &st, 0);
      return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? pid : -1;
    }
    return pid;
  }

 private:
  static bool Fail(std::string* error, const char* what) {
    *error = what;
    return false;
  }
  std::string dir_;
  pid_t pid_ = -1;
};

// Arg: 0 raw colour, 1 hardware JPEG at level 6.
void BM_DaemonPeakMemoryOverAJob(benchmark::State& state) {
  // One registry for the whole run: the process registers the library once.
  static Rig rig;
  static std::string error;
  static const bool ready = rig.Start(&error);
  if (!ready) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string options = std::string("--resolution 300 --mode colour24") + (state.range(0) ? " --jpeg 6" : "");
  long peak[2] = {0, 0};
  double stop = 0;
  for (auto _ : state) {
    const int counts[2] = {2, 10};
    for (int k = 0; k < 2; ++k) {
      if (!rig.StartDaemon(counts[k]) || rig.Scan(options, true) < 0) {
        state.SkipWithError("the scan failed");
        return;
      }
      peak[k] = PeakKb(rig.Daemon());
      rig.StopDaemon();
    }
    // SIGTERM in the middle of a ten-sheet job.
    if (!rig.StartDaemon(10)) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    const pid_t scan = rig.Scan(options, false);
    ::usleep(300000);
    stop = rig.StopDaemon();
    ::waitpid(scan, nullptr, 0);
  }
  state.counters["peak_kib_2_sheets"] = double(peak[0]);
  state.counters["peak_kib_10_sheets"] = double(peak[1]);
  state.counters["ratio_10_to_2"] = peak[0] > 0 ? double(peak[1]) / double(peak[0]) : 0.0;
  state.counters["sigterm_stop_ms"] = stop * 1000;
}
BENCHMARK(BM_DaemonPeakMemoryOverAJob)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
