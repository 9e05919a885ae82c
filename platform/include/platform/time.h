// The process clock. Every tick count, sleep and timed wait runs on one clock whose
// speed is set by a process-wide time scale: real duration = nominal ms * scale.
// The scale comes from FENRO_TIME_SCALE (read at first use) or SetTimeScale; 1 by default.
#pragma once

#include "platform/types.h"

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);
using LPSYSTEMTIME = SYSTEMTIME*;

// Milliseconds of the scaled clock; wraps at 2^32.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Sleeps ms of the scaled clock; 0 yields; INFINITE never returns.
void Sleep(DWORD ms);
// Wall-clock time (not scaled).
void GetLocalTime(LPSYSTEMTIME st);
void GetSystemTime(LPSYSTEMTIME st);

namespace platform {

// Scale > 0 and finite; other values are refused (returns false). The tick count
// continues from its current value.
bool SetTimeScale(double scale);
double GetTimeScale();

// Test hook: sets the current tick count (e.g. just below 2^32 to see the wrap).
void SetTickCountForTest(ULONGLONG ticks);

// Real nanoseconds that a nominal time-out of ms lasts under the current scale.
int64_t ScaledNanoseconds(DWORD ms);

}  // namespace platform
