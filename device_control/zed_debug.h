// Device control's own debug trace: one process-wide object, g_objDebug, set up from
// HKLM "SOFTWARE\\_ZED" when the library loads, appending masked and indented lines to a
// file named after the load time.
//
// Line masks: one layer bit and one severity bit; a line is written when its mask and the
// configured mask share a bit.
#pragma once

#include <mutex>

#include "platform/types.h"

#define ZED_DBG_CHIP 0x01u
#define ZED_DBG_SCANCTRL 0x02u
#define ZED_DBG_USB 0x04u
#define ZED_DBG_INFO 0x10u
#define ZED_DBG_ERROR 0x20u

#if defined(__GNUC__)
#define ZED_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZED_PRINTF_LIKE(fmt, args)
#endif

class CZED_Debug {
 public:
  // Reads the settings from the registry.
  CZED_Debug();
  virtual ~CZED_Debug();

  CZED_Debug(const CZED_Debug&) = delete;
  CZED_Debug& operator=(const CZED_Debug&) = delete;

  // One line, unfiltered.
  void Print(const char* format, ...) ZED_PRINTF_LIKE(2, 3);
  // One line when mask passes the filter.
  void PrintMask(DWORD mask, const char* format, ...) ZED_PRINTF_LIKE(3, 4);
  // A block line: a negative delta closes a block after the text ("} "), any other opens
  // one after it ("{ "); the depth never goes below 0.
  void PrintBlock(INT delta, const char* format, ...) ZED_PRINTF_LIKE(3, 4);
  // 2: file; 3: debugger output and file; any other value: nothing.
  void SetMode(DWORD mode);

  // Reads the settings again and starts a new file name (the global reads once, at load).
  // moduleDir, when given, stands in for the executable's folder (with its final '/').
  void Reload(const char* moduleDir = nullptr);

  BOOL IsEnabled() const { return m_bEnable != 0; }
  DWORD Mask() const { return m_dwMask; }
  DWORD Mode() const { return m_dwMode; }
  INT Depth() const { return m_nDepth; }
  // The trace file; empty when there is none.
  const char* FilePath() const { return m_szFilePath; }

 private:
  void ReadSettings(const char* moduleDir);
  void WriteLine(const char* text);
  void ChangeDepth(INT delta);

  DWORD m_bEnable;
  DWORD m_dwMask;
  INT m_nDepth;
  DWORD m_dwMode;
  char m_szIndent[8];
  char m_szOpen[8];
  char m_szClose[8];
  char m_szText[1024];
  char m_szFormat[1024];
  char m_szFilePath[1024];
  char m_szModuleDir[256];
  // Every thread that traces shares the buffers above.
  std::mutex m_lock;
};

// Inline, so that it is built before the objects of every file that includes this header
// ahead of defining its own.
inline CZED_Debug g_objDebug;
