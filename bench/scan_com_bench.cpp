// A 600-dpi duplex colour letter sheet scanned through the scanner object's COM interface
// from the simulator daemon over its socket: throughput of the page data and the host
// process's CPU time per page (both sides), the daemon's own time not counted.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "bench/sim_rig.h"
#include "platform/com.h"
#include "scanner_interface/scanif_interfaces.h"

namespace {

// Ten iterations use one sheet each, which leaves two; raise this along with the iteration count.
constexpr int kSheets = 12;  // the iterations below, and spares

// User plus system time of all threads of this process. RUSAGE_SELF leaves out child processes,
// and with them the daemon.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_DuplexColourLetter600(benchmark::State& state) {
  bench::SimRig rig;
  std::string error;
  if (!rig.Start(kSheets, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IScanner* scanner = nullptr;
  IADF2* feeder = nullptr;
  DWORD session = 0, err = 0;
  if (FAILED(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                              reinterpret_cast<void**>(&scanner))) ||
      FAILED(scanner->QueryInterface(IID_IADF2, reinterpret_cast<void**>(&feeder)))) {
    state.SkipWithError("the scanner object cannot be created");
    CoUninitialize();
    return;
  }
  WCHAR name[] = u"\\\\.\\usbscan0";
  SCANNER_PARAMETERS p = bench::LetterColourPage(600);
  bool ok = SUCCEEDED(scanner->OpenScannerSession(name, 0, &session, &err)) &&
            SUCCEEDED(scanner->LockScanner(session, 1, 20000, &err)) &&
            SUCCEEDED(scanner->InitializeScanner(session, &err)) &&
            SUCCEEDED(feeder->SetADFOptions(session, K_ADF_DUPLEX | K_ADF_SINGLEPAGE_FLOW, &err)) &&
            SUCCEEDED(scanner->SetScannerParameters(session, &p, &err));
  std::vector<BYTE> buffer(15300 * 64);
  uint64_t bytes = 0;
  double cpu = 0;
  int64_t pages = 0;
  for (auto _ : state) {
    if (!ok) break;
    const double before = CpuSeconds();
    for (int side = 0; side < 2 && ok; ++side) {
      ok = SUCCEEDED(scanner->StartScan(session, &err));
      for (;;) {
        if (!ok) break;
        DWORD got = 0;
        const HRESULT hr = scanner->ReadScanEx(session, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &err);
        bytes += got;
        benchmark::DoNotOptimize(buffer.data());
        if (FAILED(hr)) {
          ok = err == 102;
          break;
        }
      }
      if (ok) ok = SUCCEEDED(scanner->StopScan(session, &err));
    }
    cpu += CpuSeconds() - before;
    pages += 2;
  }
  if (!ok) state.SkipWithError(("the scan failed with error " + std::to_string(err)).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_page"] = pages > 0 ? cpu / double(pages) : 0.0;
  state.counters["pages"] = static_cast<double>(pages);
  scanner->UnlockScanner(session, &err);
  scanner->CloseScannerSession(session, &err);
  feeder->Release();
  scanner->Release();
  CoUninitialize();
}
// Each iteration is one sheet, front and back; the daemon holds kSheets of them.
BENCHMARK(BM_DuplexColourLetter600)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
