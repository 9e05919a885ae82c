/*
 * Keeps a tick count that can run slower or faster than real time, and stretches sleeps by the
 * same factor. The scale is real milliseconds per tick: at 0.1, Sleep(1000) takes about 100 real
 * ms while the count moves by about 1000. Tick readers and setters share one mutex-guarded Clock,
 * which holds a base pair of real time and ticks plus the scale. Local and system time come
 * straight from the realtime clock and are not scaled.
 */
#include "platform/time.h"

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

using Steady = std::chrono::steady_clock;

struct Clock {
  std::mutex mutex;
  double scale = 1.0;
  double baseTicks = 0;  // scaled ms at baseReal
  Steady::time_point baseReal;
};

bool ValidScale(double s) { return std::isfinite(s) && s > 0 && s < 1e9; }

Clock& TheClock() {
  // Allocated once and never deleted, so code that runs during static destruction can still use
  // it.
  static Clock* clock = [] {
    auto* c = new Clock;
    c->baseReal = Steady::now();
    // Ticks start from the system's monotonic milliseconds, like an uptime count.
    c->baseTicks = std::chrono::duration<double, std::milli>(c->baseReal.time_since_epoch()).count();
    if (const char* env = std::getenv("FENRO_TIME_SCALE")) {
      char* end = nullptr;
      double s = std::strtod(env, &end);
      if (end != env && *end == '\0' && ValidScale(s)) c->scale = s;
    }
    return c;
  }();
  return *clock;
}

// Call with c.mutex held. At scale 0.5, 100 real ms after baseReal add 200 ticks.
double TicksLocked(Clock& c, Steady::time_point now) {
  double realMs = std::chrono::duration<double, std::milli>(now - c.baseReal).count();
  return c.baseTicks + realMs / c.scale;
}

void FillSystemTime(const std::tm& tm, long nanos, LPSYSTEMTIME st) {
  st->wYear = static_cast<WORD>(tm.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st->wDay = static_cast<WORD>(tm.tm_mday);
  st->wHour = static_cast<WORD>(tm.tm_hour);
  st->wMinute = static_cast<WORD>(tm.tm_min);
  // A leap second, 60, is reported as 59.
  st->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st->wMilliseconds = static_cast<WORD>(nanos / 1000000);
}

}  // namespace

ULONGLONG GetTickCount64() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  double t = TicksLocked(c, Steady::now());
  return t <= 0 ? 0 : static_cast<ULONGLONG>(t);
}

// Wraps to 0 after 2^32 ticks, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64() & 0xFFFFFFFFu); }

void Sleep(DWORD ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::nanoseconds(platform::ScaledNanoseconds(ms)));
}

void GetLocalTime(LPSYSTEMTIME st) {
  if (st == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  FillSystemTime(tm, ts.tv_nsec, st);
}

void GetSystemTime(LPSYSTEMTIME st) {
  if (st == nullptr) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  FillSystemTime(tm, ts.tv_nsec, st);
}

namespace platform {

bool SetTimeScale(double scale) {
  if (!ValidScale(scale)) return false;
  Clock& c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Rebases before the new scale takes effect, so the time so far keeps the old rate and the count
  // does not jump.
  auto now = Steady::now();
  c.baseTicks = TicksLocked(c, now);
  c.baseReal = now;
  c.scale = scale;
  return true;
}

double GetTimeScale() {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.scale;
}

void SetTickCountForTest(ULONGLONG ticks) {
  Clock& c = TheClock();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.baseReal = Steady::now();
  c.baseTicks = static_cast<double>(ticks);
}

int64_t ScaledNanoseconds(DWORD ms) {
  double ns = static_cast<double>(ms) * 1e6 * GetTimeScale();
  // Clamps below the int64_t limit of about 9.22e18, since casting a larger double is undefined.
  if (ns >= 9.0e18) return INT64_C(9000000000000000000);
  return static_cast<int64_t>(ns);
}

}  // namespace platform
