// Message attribute words and destination bits of the trace log.
#pragma once

#include "platform/types.h"

// Severity bits (28 to 31).
inline constexpr DWORD LOGATTR_INFO = 0x10000000;
inline constexpr DWORD LOGATTR_WARNING = 0x20000000;
inline constexpr DWORD LOGATTR_ERROR = 0x80000000;
// Category bits (0 to 27).
inline constexpr DWORD LOGATTR_POLLING = 0x1;
inline constexpr DWORD LOGATTR_TRACE = 0x2;
inline constexpr DWORD LOGATTR_LOCK = 0x4;
inline constexpr DWORD LOGATTR_DEFAULT = 0x8;
inline constexpr DWORD LOGATTR_DUMP = 0x10;
inline constexpr DWORD LOGATTR_MESSAGE = 0x40;

inline constexpr DWORD LOGATTR_SEVERITY_MASK = 0xF0000000;
inline constexpr DWORD LOGATTR_CATEGORY_MASK = 0x0FFFFFFF;

// Attribute of a message written without one.
inline constexpr DWORD LOGATTR_PLAIN_MESSAGE = LOGATTR_INFO | LOGATTR_MESSAGE;

// Destination bits.
inline constexpr DWORD LOGDEST_FILE = 1;
inline constexpr DWORD LOGDEST_DEBUGGER = 2;
inline constexpr DWORD LOGDEST_SINK = 4;

// Registry defaults.
inline constexpr DWORD LOG_DEFAULT_LEVEL = 0x80000040;

// The attribute filter: does a message of word dwAttr pass under these settings?
// A word without severity counts as information, one without category as default; an error
// passes whenever the level has the error bit, anything else only when the level holds every bit.
constexpr BOOL LogAttributePasses(DWORD dwEnabled, DWORD dwLevel, DWORD dwDestination, DWORD dwAttr) {
  if (dwEnabled == 0 || dwDestination == 0) return FALSE;
  if ((dwAttr & LOGATTR_SEVERITY_MASK) == 0) dwAttr |= LOGATTR_INFO;
  if ((dwAttr & LOGATTR_CATEGORY_MASK) == 0) dwAttr |= LOGATTR_DEFAULT;
  if (dwLevel == 0) return FALSE;
  const DWORD m = dwLevel & dwAttr;
  if (m & LOGATTR_ERROR) return TRUE;
  return m == dwAttr ? TRUE : FALSE;
}
