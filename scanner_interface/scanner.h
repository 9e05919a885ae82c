// The scanner object: class CScanner behind coclass SCANIF. Its methods are defined in one
// file per area; those not built yet answer E_NOTIMPL (scanner_not_implemented.cpp).
#pragma once

#include "platform/com_module.h"
#include "scanner_interface/scanif_interfaces.h"

class CScanner : public platform::ComObjectRoot,
                 public IScanner,
                 public IButton,
                 public IADF4,
                 public INVRAM,
                 public INVRAMWrapper,
                 public IControlPanel,
                 public IControlPanelXML,
                 public IRGBMatrix,
                 public ILog,
                 public ICalibrationSettings,
                 public ILampTimer,
                 public IHWProperty,
                 public IStringTable,
                 public IConvolution,
                 public ILampInstantWarmup,
                 public IResCCD,
                 public ICompression,
                 public IColorDropout,
                 public IADFDiagnostic,
                 public IEventNotify {
 public:
  CScanner();
  ~CScanner();
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // The interface map in QueryInterface order; IUnknown answers with IScanner.
  static const platform::ComMapEntry* GetComMap();

  // IScanner
  HRESULT OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession, DWORD* pdwErrorCode) override;
  HRESULT CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode) override;
  HRESULT UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) override;
  HRESULT LampOn(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT LampOff(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pScannerCapabilities, DWORD* pdwErrorCode) override;
  HRESULT GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo, DWORD* pdwdErrorCode) override;
  HRESULT InitializeScanner(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT ResetScanner(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode) override;
  HRESULT SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue, DWORD* pdwErrorCode) override;
  HRESULT StartScan(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT StopScan(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode) override;
  HRESULT ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead, DWORD* pdwErrorCode) override;
  // IButton
  HRESULT GetButtonCount(DWORD hSession, WORD* pwButtonCount, DWORD* pdwErrorCode) override;
  HRESULT GetButtonState(DWORD hSession, BYTE byIndex, BYTE* pbyState, DWORD* pdwErrorCode) override;
  HRESULT GetButtonStateEx(DWORD hSession, BYTE byCount, BYTE* pState, DWORD* pdwErrorCode) override;
  HRESULT ResetButton(DWORD hSession, BYTE byIndex, DWORD* pdwErrorCode) override;
  HRESULT ResetButtonsEx(DWORD hSession, DWORD* pdwErrorCode) override;
  // IADF
  HRESULT GetADFCapabilities(DWORD hSession, ADF_CAPABILITIES* pADFCapabilities, DWORD* pdwErrorCode) override;
  HRESULT ADFPaperFeed(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT ADFIsReady(DWORD hSession, BYTE* pbIsReady, DWORD* pdwErrorCode) override;
  // IADF2
  HRESULT GetADF2Capabilities(DWORD hSession, ADF2_CAPABILITIES* pADF2Capabilities, DWORD* pdwErrorCode) override;
  HRESULT SetADFOptions(DWORD hSession, DWORD dwADFOptionsSelected, DWORD* pdwErrorCode) override;
  HRESULT ADFEjectMedia(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT ADF2PaperFeed(DWORD hSession, DWORD* pdwLength, DWORD* pdwErrorCode) override;
  // IADF3
  HRESULT GetADF3Capabilities(DWORD hSession, ADF3_CAPABILITIES* pADF3Capabilities, DWORD* pdwErrorCode) override;
  HRESULT GetHWDuplexToggleState(DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode) override;
  HRESULT SetHWDuplexToggleState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) override;
  HRESULT ADFStartJob(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT ADFEndJob(DWORD hSession, DWORD* pdwErrorCode) override;
  // IADF4
  HRESULT GetADF4Capabilities(DWORD hSession, ADF4_CAPABILITIES* pADF4Capabilities, DWORD* pdwErrorCode) override;
  HRESULT GetADFInputTrayCapabilities(DWORD hSession, WORD wInputTray, ADF_INTRAY_CAPABILITIES* pIntrayCaps, DWORD* pdwErrorCode) override;
  HRESULT SetADFInputTray(DWORD hSession, WORD wInputTray, DWORD* pdwErrorCode) override;
  HRESULT IsInputTrayLoaded(DWORD hSession, WORD wInputTray, BYTE* pbyLoaded, DWORD* pdwErrorCode) override;
  HRESULT GetCurrentSide(DWORD hSession, DWORD* pdwSide, DWORD* pdwErrorCode) override;
  HRESULT GetADFLampStatus(DWORD hSession, BYTE* pbyLampOn, DWORD* pdwErrorCode) override;
  HRESULT ADFLampOn(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT ADFLampOff(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT GetADFExtendedErrorInfo(DWORD hSession, DWORD* pdwErrorCode) override;
  // IADFDiagnostic
  HRESULT DiagnosticCommand(DWORD hSession, DWORD dwDiagType, DWORD dwParam1, DWORD dwParam2, DWORD* pdwErrorCode) override;
  HRESULT DiagnosticStatus(DWORD hSession, DWORD dwDiagType, DWORD* pdwResult, DWORD* pdwErrorCode) override;
  // INVRAM
  HRESULT GetNVRAMCapabilities(DWORD hSession, NVRAM_CAPABILITIES* pNVRAMCapabilities, DWORD* pdwErrorCode) override;
  HRESULT WriteNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) override;
  HRESULT ReadNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) override;
  // INVRAMWrapper
  HRESULT GetNVRAMWrapperCapabilities(DWORD hSession, NVRAMWrapper_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode) override;
  HRESULT GetNVRAMValue(DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode) override;
  HRESULT SetNVRAMValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) override;
  HRESULT GetNVRAMString(DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwErrorCode) override;
  HRESULT SetNVRAMString(DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD* pdwErrorCode) override;
  HRESULT RAWWriteNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) override;
  HRESULT RAWReadNVRAM(DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode) override;
  // IControlPanel
  HRESULT GetControlPanelCapabilities(DWORD hSession, CONTROL_PANEL_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode) override;
  HRESULT GetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode) override;
  HRESULT SetControlPanelValue(DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode) override;
  HRESULT SetCodePage(DWORD hSession, DWORD dwValue, DWORD* pdwErrorCode) override;
  HRESULT GetControlPanelString(DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwBytes, DWORD* pdwErrorCode) override;
  HRESULT SetControlPanelString(DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD dwBytes, DWORD* pdwErrorCode) override;
  HRESULT SetControlPanelDestinationString(DWORD hSession, DWORD dwIndex, LPWSTR pszString, DWORD* pdwErrorCode) override;
  // IControlPanelXML
  HRESULT SetDropoutLUT(DWORD hSession, void* pUnused, DWORD* pdwErrorCode) override;
  HRESULT PutXML(DWORD hSession, LPWSTR pszXML, DWORD* pdwErrorCode) override;
  HRESULT GetXML(DWORD hSession, void* pUnused1, void* pUnused2, DWORD* pdwErrorCode) override;
  // IRGBMatrix
  HRESULT GetRGBMatrixCapabilities(DWORD hSession, RGB_MATRIX_CAPABILITIES* pRGBMatrixCaps, DWORD* pdwErrorCode) override;
  HRESULT GetRGBMatrix(DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode) override;
  HRESULT SetRGBMatrix(DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode) override;
  // ILog
  HRESULT LogString(DWORD dwFunctionAttribute, LPWSTR pszString) override;
  HRESULT IsEnabled(DWORD dwFunctionAttribute, BYTE* pbyEnabled) override;
  // ICalibrationSettings
  HRESULT SetCalibrationType(DWORD hSession, DWORD dwType, DWORD* pdwErrorCode) override;
  HRESULT SetCalibrationArea(DWORD hSession, CALIBRATION_AREA* pArea, DWORD* pdwErrorCode) override;
  HRESULT GetCurrentCalibrationGain(DWORD hSession, DWORD* pdw600RedGain, DWORD* pdw600GreenGain, DWORD* pdw600BlueGain, DWORD* pdw1200RedGain, DWORD* pdw1200GreenGain, DWORD* pdw1200BlueGain, DWORD* pdwErrorCode) override;
  // ILampTimer
  HRESULT SetLampTimer(DWORD hSession, WORD wMinutes, DWORD* pdwErrorCode) override;
  // IHWProperty
  HRESULT GetHWPropString(DWORD hSession, LPWSTR pszTagString, LPWSTR* ppszString, DWORD* pdwErrorCode) override;
  HRESULT GetHWPropValue(DWORD hSession, LPWSTR pszTagString, DWORD* pdwValue, DWORD* pdwErrorCode) override;
  // IStringTable
  HRESULT GetStringTableCapabilities(DWORD hSession, STRINGTABLE_CAPABILITIES* pStringTableCapabilities, DWORD* pdwErrorCode) override;
  HRESULT LoadDefaultStringTable(DWORD hSession, DWORD* pdwErrorCode) override;
  HRESULT SetStringTable(DWORD hSession, DWORD cbRequested, BYTE* pbStringData, DWORD* pdwErrorCode) override;
  // IConvolution
  HRESULT GetConvolutionCapabilities(DWORD hSession, CONVOLUTION_CAPABILITIES* pConvolutionCapabilities, DWORD* pdwErrorCode) override;
  HRESULT SetConvolutionMatrices(DWORD hSession, WORD wRows, WORD wColumns, BYTE* pbyRedMatrix, BYTE wRedScale, BYTE* pbyGreenMatrix, BYTE wGreenScale, BYTE* pbyBlueMatrix, BYTE wBlueScale, DWORD* pdwErrorCode) override;
  // ILampInstantWarmup
  HRESULT GetLampInstantWarmupState(DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode) override;
  HRESULT SetLampInstantWarmupState(DWORD hSession, BYTE byState, DWORD* pdwErrorCode) override;
  // IResCCD
  HRESULT GetResCCDCapabilities(DWORD hSession, WORD wScanMethod, RESCCD_CAPABILITIES* pResCCDcaps, DWORD* pdwErrorCode) override;
  // ICompression
  HRESULT GetCompressionCapabilities(DWORD hSession, COMPRESSION_CAPABILITIES* pCompressionCapabilities, DWORD* pdwErrorCode) override;
  HRESULT SetCompressionType(DWORD hSession, DWORD dwType, DWORD* pdwErrorCode) override;
  HRESULT SetCompressionLongevity(DWORD hSession, DWORD dwLongevity, DWORD* pdwErrorCode) override;
  HRESULT SetCompressionOption(DWORD hSession, DWORD dwCompOption, DWORD dwValue, DWORD* pdwErrorCode) override;
  // IColorDropout
  HRESULT GetColorDropoutCapabilities(DWORD hSession, COLORDROPOUT_CAPABILITIES* pDropCaps, DWORD* pdwErrorCode) override;
  HRESULT ColorDropout(DWORD hSession, WORD wNumColors, WORD* wDropoutLevel, FENRO_RGB* colors, DWORD* pdwErrorCode) override;
  // IEventNotify
  HRESULT GetEventCapabilities(DWORD dwSession, EVENT_CAPABILITIES* pEventCaps, DWORD* pdwErrorCode) override;
  HRESULT SendAppEvent(DWORD dwSession, FENRO_EVENT event, DWORD* pdwErrorCode) override;
  HRESULT SubscribeDriverEvents(DWORD dwSession, IEventCallback* pIEvent, FENRO_EVENT events, DWORD* pdwErrorCode) override;
  HRESULT UnsubscribeDriverEvents(DWORD dwSession, FENRO_EVENT events, DWORD* pdwErrorCode) override;
};
