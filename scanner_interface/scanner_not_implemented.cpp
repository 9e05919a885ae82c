// Methods whose areas are not built yet: each runs the method frame (scope, error word,
// session and lock checks) and then answers E_NOTIMPL.
#include "scanner_interface/method_frame.h"
#include "scanner_interface/scanner.h"
#include "logging/log_attr.h"

#define FENRO_PENDING(name, category, session, err)                                 \
  CMethodFrame frame(this, "scanif::" name, session, err, category);               \
  return frame.Run({}, FrameWork::kLocked, [&] { frame.SetResult(E_NOTIMPL); })

// IScanner
// IButton
// IADF
// IADF2
// IADF3
// IADF4
// IADFDiagnostic
// INVRAM
HRESULT CScanner::GetNVRAMCapabilities(DWORD hSession, NVRAM_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetNVRAMCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::WriteNVRAM(DWORD hSession, INT, DWORD, BYTE*, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetNVRAMCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ReadNVRAM(DWORD hSession, INT, DWORD, BYTE*, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("ReadNVRAM", 0, hSession, pdwErrorCode);
}
// INVRAMWrapper
HRESULT CScanner::GetNVRAMWrapperCapabilities(DWORD hSession, NVRAMWrapper_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetNVRAMWrapperCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetNVRAMValue(DWORD hSession, DWORD, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetNVRAMValue", LOGATTR_POLLING, hSession, pdwErrorCode);
}
HRESULT CScanner::SetNVRAMValue(DWORD hSession, DWORD, DWORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetNVRAMValue", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetNVRAMString(DWORD hSession, DWORD, LPWSTR*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetNVRAMString", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetNVRAMString(DWORD hSession, DWORD, LPWSTR, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetNVRAMString", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::RAWWriteNVRAM(DWORD hSession, INT, DWORD, BYTE*, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("RAWWriteNVRAM", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::RAWReadNVRAM(DWORD hSession, INT, DWORD, BYTE*, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("RAWReadNVRAM", 0, hSession, pdwErrorCode);
}
// IRGBMatrix
// ILog
// ICalibrationSettings
// ILampTimer
// IHWProperty
// IStringTable
HRESULT CScanner::GetStringTableCapabilities(DWORD hSession, STRINGTABLE_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetStringTableCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::LoadDefaultStringTable(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("LoadDefaultStringTable", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetStringTable(DWORD hSession, DWORD, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetStringTable", 0, hSession, pdwErrorCode);
}
// IConvolution
// ILampInstantWarmup
HRESULT CScanner::GetLampInstantWarmupState(DWORD hSession, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetLampInstantWarmupState", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetLampInstantWarmupState(DWORD hSession, BYTE, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetLampInstantWarmupState", 0, hSession, pdwErrorCode);
}
// IResCCD
// ICompression
// IColorDropout
// IEventNotify
