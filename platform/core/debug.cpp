/*
 * Writes debug text to stderr, flushes it at once and preserves the caller's last error.
 */
#include "platform/debug.h"

#include <cstdio>

#include "platform/error.h"

void OutputDebugStringA(LPCSTR text) {
  if (text == nullptr) return;
  DWORD saved = GetLastError();
  std::fputs(text, stderr);
  std::fflush(stderr);
  SetLastError(saved);
}
