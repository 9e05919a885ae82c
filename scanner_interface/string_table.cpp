// IStringTable (the default NVRAM strings of the resource library "fnnvrres.dll") and
// ILampInstantWarmup (the instant lamp warm-up byte of the NVRAM).
#include <string>

#include "platform/module.h"
#include "scanner_interface/nvram_map.h"
#include "scanner_interface/scanner.h"

namespace {

// The string methods describe and read default strings from a resource library but write only to
// the log, while the lamp methods move one byte to or from NVRAM. Each public method builds a
// CMethodFrame and hands its body to Run as a lambda, with its out pointers listed first and
// kLocked as the access mode. Bodies return nothing: they report failure through the frame, which
// supplies the HRESULT.
constexpr char kStringLibrary[] = "fnnvrres.dll";
constexpr UINT kFirstString = 1;
constexpr UINT kLastString = 17;
constexpr int kStringBufferBytes = 640;
constexpr WORD kStringTableSize = 640;
constexpr WORD kMaxStrings = 16;

}  // namespace

// ---- IStringTable ----------------------------------------------------------------------

HRESULT CScanner::GetStringTableCapabilities(DWORD hSession, STRINGTABLE_CAPABILITIES* pStringTableCapabilities,
                                             DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetStringTableCapabilities", hSession, pdwErrorCode);
  return frame.Run({pStringTableCapabilities}, FrameWork::kLocked, [&] {
    *pStringTableCapabilities = STRINGTABLE_CAPABILITIES{};
    pStringTableCapabilities->byHasStringTable = 0;
    pStringTableCapabilities->wStringTableSize = kStringTableSize;
    pStringTableCapabilities->wMaxStrings = kMaxStrings;
  });
}

HRESULT CScanner::LoadDefaultStringTable(DWORD hSession, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::LoadDefaultStringTable", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    // The library's strings are data: no code is ever loaded in its place.
    HMODULE hLib = LoadLibraryExA(kStringLibrary, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (hLib == nullptr) {
      frame.Fail(SERR_STRINGTABLE_NO_RESDLL);
      return;
    }
    int count = 0;
    for (UINT id = kFirstString; id <= kLastString; ++id) {
      char text[kStringBufferBytes] = {};
      // LoadStringA returns 0 for an absent id, so the walk ends at the first gap: with ids 1, 2
      // and 4 present, count is 2.
      if (LoadStringA(hLib, id, text, sizeof text) <= 0) break;
      ++count;
      if (m_pLog != nullptr) m_pLog->LogFormat("StringTable Entry %d=\"%s\", copying to location %d", count, text, 0);
    }
    // LoadStringA has copied each text into the local buffer, so the library can go here, before
    // the branches that return.
    FreeLibrary(hLib);
    // Zero means that the very first id gave no text.
    if (count == 0) {
      frame.Fail(SERR_STRINGTABLE_NO_STRINGS);
      return;
    }
    if (m_pLog != nullptr) m_pLog->LogString("Writing strings to NVRAM");
    // The memory has no place for a string table: nothing is sent and the load fails.
    frame.FailKeepCode();
  });
}

HRESULT CScanner::SetStringTable(DWORD hSession, DWORD, BYTE*, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetStringTable", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [] {});
}

// ---- ILampInstantWarmup ----------------------------------------------------------------

HRESULT CScanner::GetLampInstantWarmupState(DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::GetLampInstantWarmupState", hSession, pdwErrorCode);
  return frame.Run({pbyState}, FrameWork::kLocked, [&] {
    *pbyState = 0;
    // The out value is already 0 here, so a failed poll or transfer leaves the caller with 0.
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    BYTE byFlag = 0;
    if (!NVRAMTransfer(ZOP_READ, nvram::kInstantWarmupOffset, 1, &byFlag)) {
      frame.FailKeepCode();
      return;
    }
    *pbyState = byFlag != 0 ? 1 : 0;
  });
}

HRESULT CScanner::SetLampInstantWarmupState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) {
  CMethodFrame frame(this, "scanif::SetLampInstantWarmupState", hSession, pdwErrorCode);
  return frame.Run({}, FrameWork::kLocked, [&] {
    if (BusyPoll(frame) == BusyPollResult::kRequestFailed) return;
    // Other values get no log line but are still written: 2 is stored as 2, and
    // GetLampInstantWarmupState reports it as 1.
    if (byState == 1) LogQDR("## QDR : ==> SetNVRAM : INST = ON ");
    if (byState == 0) LogQDR("## QDR : ==> SetNVRAM : INST = OFF ");
    BYTE byFlag = byState;
    if (!NVRAMTransfer(ZOP_WRITE, nvram::kInstantWarmupOffset, 1, &byFlag)) frame.FailKeepCode();
  });
}
