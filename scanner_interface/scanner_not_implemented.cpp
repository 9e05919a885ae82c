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
HRESULT CScanner::GetButtonCount(DWORD hSession, WORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetButtonCount", LOGATTR_POLLING, hSession, pdwErrorCode);
}
HRESULT CScanner::GetButtonState(DWORD hSession, BYTE, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetButtonState", LOGATTR_POLLING, hSession, pdwErrorCode);
}
HRESULT CScanner::GetButtonStateEx(DWORD hSession, BYTE, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetButtonStateEx", LOGATTR_POLLING, hSession, pdwErrorCode);
}
HRESULT CScanner::ResetButton(DWORD hSession, BYTE, DWORD* pdwErrorCode) {
  FENRO_PENDING("ResetButton", LOGATTR_POLLING, hSession, pdwErrorCode);
}
HRESULT CScanner::ResetButtonsEx(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ResetButtonsEx", LOGATTR_POLLING, hSession, pdwErrorCode);
}
// IADF
HRESULT CScanner::GetADFCapabilities(DWORD hSession, ADF_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADFCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFPaperFeed(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFPaperFeed", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFIsReady(DWORD hSession, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFIsReady", LOGATTR_POLLING, hSession, pdwErrorCode);
}
// IADF2
HRESULT CScanner::GetADF2Capabilities(DWORD hSession, ADF2_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADF2Capabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFEjectMedia(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFEjectMedia", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADF2PaperFeed(DWORD hSession, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADF2PaperFeed", 0, hSession, pdwErrorCode);
}
// IADF3
HRESULT CScanner::GetADF3Capabilities(DWORD hSession, ADF3_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADF3Capabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetHWDuplexToggleState(DWORD hSession, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetHWDuplexToggleState", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetHWDuplexToggleState(DWORD hSession, BYTE, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetHWDuplexToggleState", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFStartJob(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFStartJob", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFEndJob(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFEndJob", 0, hSession, pdwErrorCode);
}
// IADF4
HRESULT CScanner::GetADF4Capabilities(DWORD hSession, ADF4_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADF4Capabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetADFInputTrayCapabilities(DWORD hSession, WORD, ADF_INTRAY_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADFInputTrayCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetADFInputTray(DWORD hSession, WORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetADFInputTrayOptions", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::IsInputTrayLoaded(DWORD hSession, WORD, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("IsInputTrayLoaded", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetCurrentSide(DWORD hSession, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetCurrentSide", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetADFLampStatus(DWORD hSession, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADFLampStatus", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFLampOn(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFLampOn", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ADFLampOff(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("ADFLampOff", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetADFExtendedErrorInfo(DWORD hSession, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetADFExtendedErrorInfo", 0, hSession, pdwErrorCode);
}
// IADFDiagnostic
HRESULT CScanner::DiagnosticCommand(DWORD hSession, DWORD, DWORD, DWORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("DiagnosticCommand", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::DiagnosticStatus(DWORD hSession, DWORD, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("DiagnosticStatus", 0, hSession, pdwErrorCode);
}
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
// IControlPanel
HRESULT CScanner::GetControlPanelCapabilities(DWORD hSession, CONTROL_PANEL_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetControlPanelCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetControlPanelValue(DWORD hSession, DWORD, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetControlPanelValue", LOGATTR_POLLING, hSession, pdwErrorCode);
}
HRESULT CScanner::SetControlPanelValue(DWORD hSession, DWORD, DWORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetControlPanelValue", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetCodePage(DWORD hSession, DWORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetCodePage", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetControlPanelString(DWORD hSession, DWORD, LPWSTR*, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetControlPanelString", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetControlPanelString(DWORD hSession, DWORD, LPWSTR, DWORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetControlPanelString", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetControlPanelDestinationString(DWORD hSession, DWORD, LPWSTR, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetControlPanelDestinationString", 0, hSession, pdwErrorCode);
}
// IControlPanelXML
HRESULT CScanner::SetDropoutLUT(DWORD hSession, void*, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetDropoutLUT", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::PutXML(DWORD hSession, LPWSTR, DWORD* pdwErrorCode) {
  FENRO_PENDING("PutXML", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetXML(DWORD hSession, void*, void*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetXML", 0, hSession, pdwErrorCode);
}
// IRGBMatrix
HRESULT CScanner::GetRGBMatrixCapabilities(DWORD hSession, RGB_MATRIX_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetRGBMatrixCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetRGBMatrix(DWORD hSession, RGB_MATRIX*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetRGBMatrix", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetRGBMatrix(DWORD hSession, RGB_MATRIX*, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetRGBMatrix", 0, hSession, pdwErrorCode);
}
// ILog
// ICalibrationSettings
HRESULT CScanner::SetCalibrationType(DWORD hSession, DWORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetCalibrationType", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetCalibrationArea(DWORD hSession, CALIBRATION_AREA*, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetCalibrationArea", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetCurrentCalibrationGain(DWORD hSession, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetCurrentCalibrationGain", 0, hSession, pdwErrorCode);
}
// ILampTimer
HRESULT CScanner::SetLampTimer(DWORD hSession, WORD, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetLampTimer", 0, hSession, pdwErrorCode);
}
// IHWProperty
HRESULT CScanner::GetHWPropString(DWORD hSession, LPWSTR, LPWSTR*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetHWPropString", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::GetHWPropValue(DWORD hSession, LPWSTR, DWORD*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetHWPropValue", 0, hSession, pdwErrorCode);
}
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
HRESULT CScanner::GetConvolutionCapabilities(DWORD hSession, CONVOLUTION_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetConvolutionCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetConvolutionMatrices(DWORD hSession, WORD, WORD, BYTE*, BYTE, BYTE*, BYTE, BYTE*, BYTE, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetConvolutionMatrices", 0, hSession, pdwErrorCode);
}
// ILampInstantWarmup
HRESULT CScanner::GetLampInstantWarmupState(DWORD hSession, BYTE*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetLampInstantWarmupState", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SetLampInstantWarmupState(DWORD hSession, BYTE, DWORD* pdwErrorCode) {
  FENRO_PENDING("SetLampInstantWarmupState", 0, hSession, pdwErrorCode);
}
// IResCCD
HRESULT CScanner::GetResCCDCapabilities(DWORD hSession, WORD, RESCCD_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetResCCDCapabilities", 0, hSession, pdwErrorCode);
}
// ICompression
HRESULT CScanner::GetCompressionCapabilities(DWORD hSession, COMPRESSION_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetCompressionCapabilities", 0, hSession, pdwErrorCode);
}
// IColorDropout
HRESULT CScanner::GetColorDropoutCapabilities(DWORD hSession, COLORDROPOUT_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetColorDropoutCapabilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::ColorDropout(DWORD hSession, WORD, WORD*, FENRO_RGB*, DWORD* pdwErrorCode) {
  FENRO_PENDING("ColorDropout", 0, hSession, pdwErrorCode);
}
// IEventNotify
HRESULT CScanner::GetEventCapabilities(DWORD hSession, EVENT_CAPABILITIES*, DWORD* pdwErrorCode) {
  FENRO_PENDING("GetEventCapbilities", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SendAppEvent(DWORD hSession, FENRO_EVENT, DWORD* pdwErrorCode) {
  FENRO_PENDING("SendAppEvent", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::SubscribeDriverEvents(DWORD hSession, IEventCallback*, FENRO_EVENT, DWORD* pdwErrorCode) {
  FENRO_PENDING("SubscribeDriverEvents", 0, hSession, pdwErrorCode);
}
HRESULT CScanner::UnsubscribeDriverEvents(DWORD hSession, FENRO_EVENT, DWORD* pdwErrorCode) {
  FENRO_PENDING("SubscribeDriverEvents", 0, hSession, pdwErrorCode);
}
