// Methods whose areas are not built yet.
#include "scanner_interface/scanner.h"

// IScanner
HRESULT CScanner::OpenScannerSession(LPWSTR, DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::CloseScannerSession(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::LockScanner(DWORD, WORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::UnlockScanner(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetLampStatus(DWORD, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::LampOn(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::LampOff(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetScannerCapabilities(DWORD, SCANNER_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetBufferInfo(DWORD, SCANNER_PARAMETERS*, BUFFER_INFO*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::InitializeScanner(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ResetScanner(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetScannerParameters(DWORD, SCANNER_PARAMETERS*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetGammaTable(DWORD, DWORD, BYTE*, BYTE*, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::StartScan(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::StopScan(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ReadScan(DWORD, BYTE*, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ReadScanEx(DWORD, BYTE*, DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
// IButton
HRESULT CScanner::GetButtonCount(DWORD, WORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetButtonState(DWORD, BYTE, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetButtonStateEx(DWORD, BYTE, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ResetButton(DWORD, BYTE, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ResetButtonsEx(DWORD, DWORD*) { return E_NOTIMPL; }
// IADF
HRESULT CScanner::GetADFCapabilities(DWORD, ADF_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFPaperFeed(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFIsReady(DWORD, BYTE*, DWORD*) { return E_NOTIMPL; }
// IADF2
HRESULT CScanner::GetADF2Capabilities(DWORD, ADF2_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetADFOptions(DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFEjectMedia(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADF2PaperFeed(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
// IADF3
HRESULT CScanner::GetADF3Capabilities(DWORD, ADF3_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetHWDuplexToggleState(DWORD, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetHWDuplexToggleState(DWORD, BYTE, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFStartJob(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFEndJob(DWORD, DWORD*) { return E_NOTIMPL; }
// IADF4
HRESULT CScanner::GetADF4Capabilities(DWORD, ADF4_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetADFInputTrayCapabilities(DWORD, WORD, ADF_INTRAY_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetADFInputTray(DWORD, WORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::IsInputTrayLoaded(DWORD, WORD, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetCurrentSide(DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetADFLampStatus(DWORD, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFLampOn(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ADFLampOff(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetADFExtendedErrorInfo(DWORD, DWORD*) { return E_NOTIMPL; }
// IADFDiagnostic
HRESULT CScanner::DiagnosticCommand(DWORD, DWORD, DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::DiagnosticStatus(DWORD, DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
// INVRAM
HRESULT CScanner::GetNVRAMCapabilities(DWORD, NVRAM_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::WriteNVRAM(DWORD, INT, DWORD, BYTE*, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ReadNVRAM(DWORD, INT, DWORD, BYTE*, DWORD*, DWORD*) { return E_NOTIMPL; }
// INVRAMWrapper
HRESULT CScanner::GetNVRAMWrapperCapabilities(DWORD, NVRAMWrapper_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetNVRAMValue(DWORD, DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetNVRAMValue(DWORD, DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetNVRAMString(DWORD, DWORD, LPWSTR*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetNVRAMString(DWORD, DWORD, LPWSTR, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::RAWWriteNVRAM(DWORD, INT, DWORD, BYTE*, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::RAWReadNVRAM(DWORD, INT, DWORD, BYTE*, DWORD*, DWORD*) { return E_NOTIMPL; }
// IControlPanel
HRESULT CScanner::GetControlPanelCapabilities(DWORD, CONTROL_PANEL_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetControlPanelValue(DWORD, DWORD, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetControlPanelValue(DWORD, DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetCodePage(DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetControlPanelString(DWORD, DWORD, LPWSTR*, DWORD*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetControlPanelString(DWORD, DWORD, LPWSTR, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetControlPanelDestinationString(DWORD, DWORD, LPWSTR, DWORD*) { return E_NOTIMPL; }
// IControlPanelXML
HRESULT CScanner::SetDropoutLUT(DWORD, void*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::PutXML(DWORD, LPWSTR, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetXML(DWORD, void*, void*, DWORD*) { return E_NOTIMPL; }
// IRGBMatrix
HRESULT CScanner::GetRGBMatrixCapabilities(DWORD, RGB_MATRIX_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetRGBMatrix(DWORD, RGB_MATRIX*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetRGBMatrix(DWORD, RGB_MATRIX*, DWORD*) { return E_NOTIMPL; }
// ILog
HRESULT CScanner::LogString(DWORD, LPWSTR) { return E_NOTIMPL; }
HRESULT CScanner::IsEnabled(DWORD, BYTE*) { return E_NOTIMPL; }
// ICalibrationSettings
HRESULT CScanner::SetCalibrationType(DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetCalibrationArea(DWORD, CALIBRATION_AREA*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetCurrentCalibrationGain(DWORD, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*, DWORD*) { return E_NOTIMPL; }
// ILampTimer
HRESULT CScanner::SetLampTimer(DWORD, WORD, DWORD*) { return E_NOTIMPL; }
// IHWProperty
HRESULT CScanner::GetHWPropString(DWORD, LPWSTR, LPWSTR*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::GetHWPropValue(DWORD, LPWSTR, DWORD*, DWORD*) { return E_NOTIMPL; }
// IStringTable
HRESULT CScanner::GetStringTableCapabilities(DWORD, STRINGTABLE_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::LoadDefaultStringTable(DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetStringTable(DWORD, DWORD, BYTE*, DWORD*) { return E_NOTIMPL; }
// IConvolution
HRESULT CScanner::GetConvolutionCapabilities(DWORD, CONVOLUTION_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetConvolutionMatrices(DWORD, WORD, WORD, BYTE*, BYTE, BYTE*, BYTE, BYTE*, BYTE, DWORD*) { return E_NOTIMPL; }
// ILampInstantWarmup
HRESULT CScanner::GetLampInstantWarmupState(DWORD, BYTE*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetLampInstantWarmupState(DWORD, BYTE, DWORD*) { return E_NOTIMPL; }
// IResCCD
HRESULT CScanner::GetResCCDCapabilities(DWORD, WORD, RESCCD_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
// ICompression
HRESULT CScanner::GetCompressionCapabilities(DWORD, COMPRESSION_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetCompressionType(DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetCompressionLongevity(DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SetCompressionOption(DWORD, DWORD, DWORD, DWORD*) { return E_NOTIMPL; }
// IColorDropout
HRESULT CScanner::GetColorDropoutCapabilities(DWORD, COLORDROPOUT_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::ColorDropout(DWORD, WORD, WORD*, FENRO_RGB*, DWORD*) { return E_NOTIMPL; }
// IEventNotify
HRESULT CScanner::GetEventCapabilities(DWORD, EVENT_CAPABILITIES*, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SendAppEvent(DWORD, FENRO_EVENT, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::SubscribeDriverEvents(DWORD, IEventCallback*, FENRO_EVENT, DWORD*) { return E_NOTIMPL; }
HRESULT CScanner::UnsubscribeDriverEvents(DWORD, FENRO_EVENT, DWORD*) { return E_NOTIMPL; }
