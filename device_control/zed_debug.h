// Device control's own debug trace: one process-wide object, g_objDebug, set up from
// HKLM "SOFTWARE\\_ZED" when the library loads, appending masked and indented lines to a
// file named after the load time, in SaveFilePath, else in "Log/" beside the executable where
// that can be written, else in $XDG_STATE_HOME/fenro/Log/ (~/.local/state/fenro/Log/).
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

  // Record dumps of scan control (mask 0x12), one "name\t= value" line a field. They take
  // the records by their field names, so this header needs none of theirs.
  template <class ImgStatus>
  void ShowDeviceStatus(const ImgStatus& s);
  // bQDR: the QDR form, with the error and sensor status in hex.
  template <class BlkStatus>
  void ShowBlkImgStatus(const BlkStatus& s, BOOL bQDR = FALSE);
  template <class Jpeg>
  void ShowJpegStatus(const Jpeg& s);
  // Fields 0 to 39 of the 184-byte scan-parameter record.
  template <class ScParam>
  void ShowScanParameterWIA(const ScParam& s) {
    static_assert(sizeof(ScParam) == 184, "the scan-parameter record has 46 fields of 4 bytes");
    ShowScanParameterFields(&s);
  }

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
  void ShowScanParameterFields(const void* record);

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

#define ZED_DUMP_LINE(fmt, value) PrintMask(0x12, fmt, value)

template <class ImgStatus>
void CZED_Debug::ShowDeviceStatus(const ImgStatus& s) {
  PrintMask(0x12, "%s", "----------- Show QDR Device Status -----------\n");
  ZED_DUMP_LINE("dwLastErr\t= %d\n", static_cast<int>(s.dwLastErr));
  ZED_DUMP_LINE("bySensorStatus\t= %d\n", static_cast<int>(s.bySensorStatus));
  ZED_DUMP_LINE("byButtonStatus\t= %d\n", static_cast<int>(s.byButtonStatus));
  ZED_DUMP_LINE("byFWInfo\t= %d\n", static_cast<int>(s.byFWInfo));
  ZED_DUMP_LINE("byPanelCount\t= %d\n", static_cast<int>(s.byPanelCount));
  ZED_DUMP_LINE("byPanelErrCode\t= %d\n", static_cast<int>(s.byPanelErrCode));
  ZED_DUMP_LINE("hDevice\t= %llu\n", static_cast<unsigned long long>(s.hDevice));
}

template <class BlkStatus>
void CZED_Debug::ShowBlkImgStatus(const BlkStatus& s, BOOL bQDR) {
  if (bQDR) {
    PrintMask(0x12, "%s", "----------- Show QDR Block Image Status -----------\n");
    ZED_DUMP_LINE("dwLastErr\t= 0x%.4X\n", static_cast<unsigned>(s.dwLastErr));
    ZED_DUMP_LINE("bySensorStatus\t= 0x%.2X\n", static_cast<unsigned>(s.bySensorStatus));
  } else {
    PrintMask(0x12, "%s", "----------- Show QLX Block Image Status -----------\n");
    ZED_DUMP_LINE("dwLastErr\t= %d\n", static_cast<int>(s.dwLastErr));
    ZED_DUMP_LINE("bySensorStatus\t= %d\n", static_cast<int>(s.bySensorStatus));
  }
  ZED_DUMP_LINE("byButtonStatus\t= %d\n", static_cast<int>(s.byButtonStatus));
  ZED_DUMP_LINE("byPageCountCase\t= %d\n", static_cast<int>(s.byPageCountCase));
  ZED_DUMP_LINE("byPageCount\t= %d\n", static_cast<int>(s.byPageCount));
  ZED_DUMP_LINE("byBlockLineCase\t= %d\n", static_cast<int>(s.byBlockLineCase));
  ZED_DUMP_LINE("byBlockLines\t= %d\n", static_cast<int>(s.byBlockLines));
  ZED_DUMP_LINE("wSideA_SkipLines\t= %d\n", static_cast<int>(s.wSideA_SkipLines));
  ZED_DUMP_LINE("dwSideB_TotalLines\t= %d\n", static_cast<int>(s.dwSideB_TotalLines));
}

template <class Jpeg>
void CZED_Debug::ShowJpegStatus(const Jpeg& s) {
  PrintMask(0x12, "%s", "----------- Show QLX Jpeg Status -----------\n");
  ZED_DUMP_LINE("dwLastError\t= %d\n", static_cast<int>(s.dwLastErr));
  ZED_DUMP_LINE("bySensorStatus\t= %d\n", static_cast<int>(s.bySensorStatus));
  ZED_DUMP_LINE("byButtonStatus\t= %d\n", static_cast<int>(s.byButtonStatus));
  ZED_DUMP_LINE("byPageCountCase\t= %d\n", static_cast<int>(s.byPageCountCase));
  ZED_DUMP_LINE("byPageCount\t= %d\n", static_cast<int>(s.byPageCount));
  ZED_DUMP_LINE("byBlockLineCase\t= %d\n", static_cast<int>(s.byBlockLineCase));
  ZED_DUMP_LINE("byReserve1\t= %d\n", static_cast<int>(s.byReserve1));
  ZED_DUMP_LINE("wSideA_SkipLines\t= %d\n", static_cast<int>(s.wSideA_SkipLines));
  ZED_DUMP_LINE("dwSideB_TotalLines\t= %d\n", static_cast<int>(s.dwSideB_TotalLines));
  ZED_DUMP_LINE("dwJPG_EncSize\t= %d\n", static_cast<int>(s.dwJPG_EncSize));
  ZED_DUMP_LINE("byJPG_Status\t= %d\n", static_cast<int>(s.byJPG_Status));
  ZED_DUMP_LINE("wSliceInfo\t= %d\n", static_cast<int>(s.wSliceInfo));
  ZED_DUMP_LINE("wSliceNumber\t= %d\n", static_cast<int>(s.wSliceNumber));
  ZED_DUMP_LINE("dwSliceLines\t= %d\n", static_cast<int>(s.dwSliceLines));
}

#undef ZED_DUMP_LINE

// Inline, so that it is built before the objects of every file that includes this header
// ahead of defining its own.
inline CZED_Debug g_objDebug;
