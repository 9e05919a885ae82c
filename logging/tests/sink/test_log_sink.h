// A log sink for tests: a COM class in a library of its own that records every text it is
// handed. Tests reach the records through the library's exported functions.
#pragma once

#include "platform/types.h"

extern "C" {
// Number of texts received since the last clear.
using TestLogSinkCountFn = DWORD (*)();
// Record i: the writer's process identifier, the thread the call ran on, the length the writer
// passed, and the text copied into buffer (cut to cbBuffer). FALSE when there is no such record.
using TestLogSinkRecordFn = BOOL (*)(DWORD i, DWORD* pdwProcessId, DWORD* pdwThreadId, DWORD* pcbText,
                                     char* pszBuffer, DWORD cbBuffer);
using TestLogSinkClearFn = void (*)();
// Sink objects alive now.
using TestLogSinkLiveFn = LONG (*)();
}

inline constexpr char kTestLogSinkCount[] = "TestLogSinkCount";
inline constexpr char kTestLogSinkRecord[] = "TestLogSinkRecord";
inline constexpr char kTestLogSinkClear[] = "TestLogSinkClear";
inline constexpr char kTestLogSinkLive[] = "TestLogSinkLive";
