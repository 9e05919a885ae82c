// fenro-scan's own peak memory for one 600-dpi colour page from the simulator daemon: a letter
// page (8.5 x 11 in, 101 MB) and a long page (8.5 x 24 in, 220 MB), in one run. A front-end
// that writes each page as it reads it holds about the same for both.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sim_rig.h"

namespace {

// fenro-scan scans one sheet into `out`; its peak resident memory in KiB, or -1 when it failed.
long ScanPeakKb(const std::string& out, const std::string& area) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(FENRO_SCAN_TOOL, FENRO_SCAN_TOOL, "--quiet", "--sheets", "1", "--mode", "colour24", "--resolution", "600",
            "--area", area.c_str(), "--output", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void BM_FrontEndPeakMemoryLetterAgainstLongPage(benchmark::State& state) {
  bench::SimRig rig;
  std::string error;
  if (!rig.Start(2, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  long peak[2] = {0, 0};
  const char* areas[2] = {"0,0,2550,3300", "0,0,2550,7200"};
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const std::string out = rig.Dir() + "/out-" + std::to_string(k);
      peak[k] = ScanPeakKb(out, areas[k]);
      const std::string cmd = "rm -rf '" + out + "'";
      if (std::system(cmd.c_str()) != 0 || peak[k] < 0) {
        state.SkipWithError("the scan failed");
        return;
      }
    }
  }
  state.counters["peak_kib_letter"] = double(peak[0]);
  state.counters["peak_kib_long"] = double(peak[1]);
  state.counters["long_minus_letter_kib"] = double(peak[1] - peak[0]);
}
BENCHMARK(BM_FrontEndPeakMemoryLetterAgainstLongPage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
