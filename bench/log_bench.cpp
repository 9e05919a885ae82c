// Cost of a message that the filter drops and of one that is written to the log file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "logging/chresult.h"
#include "logging/log.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace {

constexpr GUID kBenchClsid = platform::MakeGuid("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0");

// A registry and a temporary folder of their own for the benchmark's settings.
class BenchSettings {
 public:
  // The registry path, the temporary folder and the three values are set first and GetInstance is
  // called last, so the settings are in place when the log object is first asked for.
  BenchSettings(DWORD enabled, DWORD level, DWORD destination) {
    char tmpl[] = "/tmp/fenro-log-bench.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable array and not a
    // literal.
    if (mkdtemp(tmpl) == nullptr) std::abort();
    m_dir = tmpl;
    platform::SetRegistryPath((m_dir + "/registry.sqlite").c_str());
    setenv("TMPDIR", m_dir.c_str(), 1);
    const std::string key = "Software\\Corvane\\Orvella\\Fenro\\" + platform::GuidToString(kBenchClsid);
    HKEY h = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    RegSetValueExA(h, "LogEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), 4);
    RegSetValueExA(h, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4);
    RegSetValueExA(h, "LogDestination", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&destination), 4);
    RegCloseKey(h);
    CLogSettings::GetInstance(kBenchClsid);
  }
  ~BenchSettings() {
    // The settings go before their registry and folder do, and the next benchmark can then create
    // its own.
    CLogSettings::ReleaseInstance();
    platform::SetRegistryPath(nullptr);
    const std::string cmd = "rm -rf '" + m_dir + "'";
    // The result is looked at only to use it; a failed removal does not affect the measurement.
    if (std::system(cmd.c_str()) != 0) {
    }
  }

 private:
  std::string m_dir;
};

void BM_FilteredFormat(benchmark::State& state) {
  BenchSettings settings(1, 0x80000040, LOGDEST_FILE);  // the default level drops plain messages
  int i = 0;
  for (auto _ : state) g_Log.LogFormat("## QDR : value %d of %s", ++i, "a filtered message");
}
BENCHMARK(BM_FilteredFormat);

void BM_LoggingOffFormat(benchmark::State& state) {
  // All level bits are set, so only the enabled switch can stop the message.
  BenchSettings settings(0, 0xFFFFFFFF, LOGDEST_FILE);
  int i = 0;
  for (auto _ : state) g_Log.LogFormat("## QDR : value %d of %s", ++i, "logging is off");
}
BENCHMARK(BM_LoggingOffFormat);

void BM_FilteredScope(benchmark::State& state) {
  BenchSettings settings(1, 0x80000040, LOGDEST_FILE);
  DWORD err = 0;
  for (auto _ : state) {
    // The object is constructed and destroyed inside every iteration, so the time covers both ends
    // of the scope as well as the assignment.
    CHRESULT scope("scanif::GetButtonStatus", 0x10, &err, LOGATTR_POLLING);
    scope = S_OK;
  }
}
BENCHMARK(BM_FilteredScope);

void BM_WrittenFormat(benchmark::State& state) {
  // With every level bit set the filter lets the message through, and the file grows in the
  // benchmark's own folder.
  BenchSettings settings(1, 0xFFFFFFFF, LOGDEST_FILE);
  int i = 0;
  for (auto _ : state) g_Log.LogFormat("## QDR : value %d of %s", ++i, "a written message");
}
BENCHMARK(BM_WrittenFormat);

void BM_WrittenScope(benchmark::State& state) {
  BenchSettings settings(1, 0xFFFFFFFF, LOGDEST_FILE);
  DWORD err = 0;
  for (auto _ : state) {
    // Same scope as in the filtered case, so the difference between the two is the cost of
    // writing.
    CHRESULT scope("scanif::GetButtonStatus", 0x10, &err, LOGATTR_POLLING);
    scope = S_OK;
  }
}
BENCHMARK(BM_WrittenScope);

}  // namespace

BENCHMARK_MAIN();
