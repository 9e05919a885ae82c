// Operating-system version as the code base expects to see it.
#pragma once

#include "platform/types.h"

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
};
using LPOSVERSIONINFOA = OSVERSIONINFOA*;
static_assert(sizeof(OSVERSIONINFOA) == 148);

// Always an NT platform, version 6.1. FALSE with ERROR_INSUFFICIENT_BUFFER when
// dwOSVersionInfoSize is smaller than the record.
BOOL GetVersionExA(LPOSVERSIONINFOA info);
