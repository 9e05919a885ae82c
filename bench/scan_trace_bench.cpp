// What the full trace costs a scan: ten duplex colour letter sheets at 300 dpi scanned
// through the scanner object's COM interface from the simulator daemon, with the trace off
// and with every message written to a file (LogLevel 0xF00000FF), in alternating runs.
// "ratio" is the traced runs' time over the untraced runs', "pair_ratio_median" the median
// of the ratios of the pairs; the order within a pair alternates.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench/sim_rig.h"
#include "logging/log_attr.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "scanner_interface/scanif_interfaces.h"

namespace {

constexpr int kSheetsPerJob = 10;
constexpr int kPairs = 10;

bool WriteTraceSettings(bool on, const std::string& file) {
  const std::string key = "Software\\Corvane\\Orvella\\Fenro\\" + platform::GuidToString(CLSID_SCANIF);
  HKEY h = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr) !=
      static_cast<LONG>(ERROR_SUCCESS))
    return false;
  const DWORD enabled = on ? 1 : 0, level = 0xF00000FF, destination = LOGDEST_FILE;
  RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
  RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
  RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&destination), 4);
  RegSetValueExA(h, "LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                 static_cast<DWORD>(file.size() + 1));
  RegCloseKey(h);
  return true;
}

// One job of a fresh scanner object, which reads the trace settings as it is made: the
// sheets' front and back pages read in requests of 64 lines. Seconds, or a negative value
// with the error.
double ScanJob(DWORD* pErr) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  IScanner* scanner = nullptr;
  IADF2* feeder = nullptr;
  DWORD session = 0, err = 0;
  if (FAILED(CoCreateInstance(CLSID_SCANIF, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                              reinterpret_cast<void**>(&scanner))))
    return -1;
  bool ok = SUCCEEDED(scanner->QueryInterface(IID_IADF2, reinterpret_cast<void**>(&feeder)));
  WCHAR name[] = u"\\\\.\\usbscan0";
  SCANNER_PARAMETERS p = bench::LetterColourPage(300);
  p.wScanMethod = K_SCAN_METHOD_ADF;
  bool open = false, locked = false;
  if (ok) ok = open = SUCCEEDED(scanner->OpenScannerSession(name, 0, &session, &err));
  if (ok) ok = locked = SUCCEEDED(scanner->LockScanner(session, 1, 20000, &err));
  ok = ok && SUCCEEDED(scanner->InitializeScanner(session, &err)) &&
       SUCCEEDED(feeder->SetADFOptions(session, K_ADF_DUPLEX | K_ADF_SINGLEPAGE_FLOW, &err)) &&
       SUCCEEDED(scanner->SetScannerParameters(session, &p, &err));
  std::vector<BYTE> buffer(2550 * 3 * 64);
  for (int page = 0; ok && page < 2 * kSheetsPerJob; ++page) {
    ok = SUCCEEDED(scanner->StartScan(session, &err));
    while (ok) {
      DWORD got = 0;
      const HRESULT hr = scanner->ReadScanEx(session, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &err);
      benchmark::DoNotOptimize(buffer.data());
      if (FAILED(hr)) {
        ok = err == 102;  // the end of the page
        break;
      }
    }
    if (ok) ok = SUCCEEDED(scanner->StopScan(session, &err));
  }
  if (locked) scanner->UnlockScanner(session, &err);
  if (open) scanner->CloseScannerSession(session, &err);
  if (feeder) feeder->Release();
  scanner->Release();
  *pErr = err;
  return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : -1;
}

void BM_DuplexScanWithAndWithoutTrace(benchmark::State& state) {
  bench::SimRig rig;
  std::string error;
  if (!rig.Start(2 * kPairs * kSheetsPerJob * static_cast<int>(state.max_iterations) + kSheetsPerJob, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::string file = rig.Dir() + "/trace.log";
  double traced = 0, plain = 0;
  std::vector<double> ratios;
  double traceBytes = 0;
  DWORD err = 0;
  bool ok = true;
  int run = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs && ok; ++pair) {
      double t[2] = {0, 0};  // off, on
      for (int k = 0; k < 2 && ok; ++k) {
        const bool on = (k == 0) == ((run & 1) == 0);
        ::unlink(file.c_str());
        ok = WriteTraceSettings(on, file);
        const double s = ok ? ScanJob(&err) : -1;
        ok = s > 0;
        t[on ? 1 : 0] = s;
        if (on) {
          struct stat st{};
          if (::stat(file.c_str(), &st) == 0) traceBytes = static_cast<double>(st.st_size);
        }
      }
      ++run;
      if (!ok) break;
      plain += t[0];
      traced += t[1];
      ratios.push_back(t[1] / t[0]);
    }
  }
  CoUninitialize();
  if (!ok) {
    state.SkipWithError(("a scan failed, error " + std::to_string(err)).c_str());
    return;
  }
  std::sort(ratios.begin(), ratios.end());
  const double runs = static_cast<double>(ratios.size());
  state.counters["plain_s"] = plain / runs;
  state.counters["traced_s"] = traced / runs;
  state.counters["ratio"] = traced / plain;
  state.counters["pair_ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["trace_MB"] = traceBytes / 1e6;
}
BENCHMARK(BM_DuplexScanWithAndWithoutTrace)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
