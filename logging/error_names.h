// Names of the scanner error codes and of the driver-family HRESULTs, as the trace prints them.
#pragma once

#include <ostream>

#include "platform/types.h"

// One row of the scanner error-code name table; the table ends with the end mark.
struct ScannerErrorNameEntry {
  DWORD dwCode;
  const char* pszName;
};

inline constexpr DWORD kScannerErrorNameEnd = 0xFFFF;

// The table in its printed order, closed by the row {kScannerErrorNameEnd, ""}.
extern const ScannerErrorNameEntry g_aScannerErrorNames[];

// Name of a scanner error code, or null when the table does not hold it.
const char* ScannerErrorName(DWORD dwCode);

// Name of a driver-family HRESULT (facility 4), or null for any other value.
const char* HResultName(HRESULT hr);

// Appends " (NAME)" for a named driver-family HRESULT, nothing otherwise.
void AppendHResultName(std::ostream& os, HRESULT hr);
