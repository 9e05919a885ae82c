#include "tools/fenro-scan/signals.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/time.h"
#include "tools/fenro-scan/page_files.h"
#include "tools/fenro-scan/progress.h"

namespace fenro_scan {
namespace {

// A request to a scanner that does not answer lasts its whole time-out: the grace time bounds
// the wait for a stop.
constexpr DWORD kStopGraceMs = 5000;
volatile sig_atomic_t g_signal = 0;
itimerval g_stopGrace{};

void Say(const char* text) {
  if (::write(STDERR_FILENO, text, std::strlen(text)) < 0) {
  }
}
[[noreturn]] void EndNow(int sig) {
  DropUnfinishedPage();
  _exit(128 + sig);
}
void OnSignal(int sig) {
  if (g_signal != 0) EndNow(sig);
  g_signal = sig;
  EndProgressLine();
  Say("fenro-scan: interrupted; stopping the scanner (once more to quit at once)\n");
  ::setitimer(ITIMER_REAL, &g_stopGrace, nullptr);
}
void OnStopGraceOver(int) {
  EndProgressLine();
  Say("fenro-scan: the scanner did not stop in time; quitting\n");
  EndNow(g_signal);
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;  // the library's threads keep their calls
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  const int64_t grace = platform::ScaledNanoseconds(kStopGraceMs) / 1000;
  g_stopGrace.it_value.tv_sec = static_cast<time_t>(grace / 1000000);
  g_stopGrace.it_value.tv_usec = static_cast<suseconds_t>(grace % 1000000);
  if (grace <= 0) g_stopGrace.it_value.tv_usec = 1;
  sa.sa_handler = OnStopGraceOver;
  sigaction(SIGALRM, &sa, nullptr);
  // A file-size limit makes the write fail with its reason instead of killing the process.
  ::signal(SIGXFSZ, SIG_IGN);
}

bool Interrupted() { return g_signal != 0; }

int SignalStatus() { return 128 + static_cast<int>(g_signal); }

}  // namespace fenro_scan
