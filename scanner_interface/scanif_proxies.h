// Proxies of the scanner interfaces for the Global Interface Table: a thread outside the
// apartment that created the object calls it through these, and each call runs on the
// apartment's thread. Including this header registers them in the including image.
#pragma once

#include "platform/com_proxy.h"
#include "scanner_interface/scanif_interfaces.h"

// One M(name, (parameters), (arguments)) per method, in slot order.

#define SCANIF_PROXY_ISCANNER(M) \
  M(OpenScannerSession, (LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession, DWORD* pdwErrorCode), (pszDevName, dwDevIOType, phSession, pdwErrorCode)) \
  M(CloseScannerSession, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(LockScanner, (DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode), (hSession, wLockType, dwTimeout, pdwErrorCode)) \
  M(UnlockScanner, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(GetLampStatus, (DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode), (hSession, pbLampOn, pdwErrorCode)) \
  M(LampOn, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(LampOff, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(GetScannerCapabilities, (DWORD hSession, SCANNER_CAPABILITIES* pScannerCapabilities, DWORD* pdwErrorCode), (hSession, pScannerCapabilities, pdwErrorCode)) \
  M(GetBufferInfo, (DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo, DWORD* pdwdErrorCode), (hSession, pScanParam, pBufferInfo, pdwdErrorCode)) \
  M(InitializeScanner, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(ResetScanner, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(SetScannerParameters, (DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode), (hSession, pScanParam, pdwErrorCode)) \
  M(SetGammaTable, (DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue, DWORD* pdwErrorCode), (hSession, uSz, pbyRed, pbyGreen, pbyBlue, pdwErrorCode)) \
  M(StartScan, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(StopScan, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(ReadScan, (DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode), (hSession, pbyBuffer, dwBytes, pdwErrorCode)) \
  M(ReadScanEx, (DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead, DWORD* pdwErrorCode), (hSession, pbyBuffer, dwBytes, pdwBytesRead, pdwErrorCode))

// Each entry gives a method's name, its parenthesised parameter list and the matching
// parenthesised argument list, so a changed parameter must be changed in both lists. Do not put a
// // comment between entries: the trailing backslash joins the lines first, so the comment would
// swallow the rest of the list. Button indexes and byCount are BYTEs although GetButtonCount
// reports a WORD, so a single call can address indexes 0 to 255 only.
#define SCANIF_PROXY_IBUTTON(M) \
  M(GetButtonCount, (DWORD hSession, WORD* pwButtonCount, DWORD* pdwErrorCode), (hSession, pwButtonCount, pdwErrorCode)) \
  M(GetButtonState, (DWORD hSession, BYTE byIndex, BYTE* pbyState, DWORD* pdwErrorCode), (hSession, byIndex, pbyState, pdwErrorCode)) \
  M(GetButtonStateEx, (DWORD hSession, BYTE byCount, BYTE* pState, DWORD* pdwErrorCode), (hSession, byCount, pState, pdwErrorCode)) \
  M(ResetButton, (DWORD hSession, BYTE byIndex, DWORD* pdwErrorCode), (hSession, byIndex, pdwErrorCode)) \
  M(ResetButtonsEx, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode))

// Expanded by four proxies, ADFProxy to ADF4Proxy, so an edit here changes all of them.
// ADF_CAPABILITIES is a layout of its own, not a prefix of the later records: dwMaximumWidth lies
// at offset 28 here, at 36 in ADF2_CAPABILITIES and at 40 in ADF3_CAPABILITIES.
#define SCANIF_PROXY_IADF(M) \
  M(GetADFCapabilities, (DWORD hSession, ADF_CAPABILITIES* pADFCapabilities, DWORD* pdwErrorCode), (hSession, pADFCapabilities, pdwErrorCode)) \
  M(ADFPaperFeed, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(ADFIsReady, (DWORD hSession, BYTE* pbIsReady, DWORD* pdwErrorCode), (hSession, pbIsReady, pdwErrorCode))

// Holds just what IADF2 adds to IADF; the proxies expand the IADF list before it.
// dwADFOptionsSelected is an OR of the K_ADF_ option bits, for example K_ADF_DUPLEX |
// K_ADF_MULTIPAGE_FLOW = 0x1 | 0x4 = 0x5. ADF2PaperFeed is a separate method from ADFPaperFeed,
// with an extra pdwLength, so both names stay callable on the same proxy.
#define SCANIF_PROXY_IADF2(M) \
  M(GetADF2Capabilities, (DWORD hSession, ADF2_CAPABILITIES* pADF2Capabilities, DWORD* pdwErrorCode), (hSession, pADF2Capabilities, pdwErrorCode)) \
  M(SetADFOptions, (DWORD hSession, DWORD dwADFOptionsSelected, DWORD* pdwErrorCode), (hSession, dwADFOptionsSelected, pdwErrorCode)) \
  M(ADFEjectMedia, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(ADF2PaperFeed, (DWORD hSession, DWORD* pdwLength, DWORD* pdwErrorCode), (hSession, pdwLength, pdwErrorCode))

// Holds the additions of IADF3 only. The toggle state travels as a BYTE; whether the switch exists
// and what can be done with it is described by byHasHWDuplexToggle and the bits of
// wHWDuplexToggleType in ADF3_CAPABILITIES, where 3 means both K_STATE_CHANGEABLE and
// K_SW_CONTROL.
#define SCANIF_PROXY_IADF3(M) \
  M(GetADF3Capabilities, (DWORD hSession, ADF3_CAPABILITIES* pADF3Capabilities, DWORD* pdwErrorCode), (hSession, pADF3Capabilities, pdwErrorCode)) \
  M(GetHWDuplexToggleState, (DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode), (hSession, pbyState, pdwErrorCode)) \
  M(SetHWDuplexToggleState, (DWORD hSession, BYTE byState, DWORD* pdwErrorCode), (hSession, byState, pdwErrorCode)) \
  M(ADFStartJob, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(ADFEndJob, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode))

// Holds the additions of IADF4 only. Here the capabilities are split: ADF4_CAPABILITIES (108
// bytes) has the tray count and rotation limits, while the sizes, resolutions and feeder options
// are per tray in ADF_INTRAY_CAPABILITIES (160 bytes), fetched with a wInputTray argument.
// GetADFExtendedErrorInfo has no separate result parameter, so pdwErrorCode is its only output
// pointer.
#define SCANIF_PROXY_IADF4(M) \
  M(GetADF4Capabilities, (DWORD hSession, ADF4_CAPABILITIES* pADF4Capabilities, DWORD* pdwErrorCode), (hSession, pADF4Capabilities, pdwErrorCode)) \
  M(GetADFInputTrayCapabilities, (DWORD hSession, WORD wInputTray, ADF_INTRAY_CAPABILITIES* pIntrayCaps, DWORD* pdwErrorCode), (hSession, wInputTray, pIntrayCaps, pdwErrorCode)) \
  M(SetADFInputTray, (DWORD hSession, WORD wInputTray, DWORD* pdwErrorCode), (hSession, wInputTray, pdwErrorCode)) \
  M(IsInputTrayLoaded, (DWORD hSession, WORD wInputTray, BYTE* pbyLoaded, DWORD* pdwErrorCode), (hSession, wInputTray, pbyLoaded, pdwErrorCode)) \
  M(GetCurrentSide, (DWORD hSession, DWORD* pdwSide, DWORD* pdwErrorCode), (hSession, pdwSide, pdwErrorCode)) \
  M(GetADFLampStatus, (DWORD hSession, BYTE* pbyLampOn, DWORD* pdwErrorCode), (hSession, pbyLampOn, pdwErrorCode)) \
  M(ADFLampOn, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(ADFLampOff, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(GetADFExtendedErrorInfo, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode))

// The two methods are paired by dwDiagType: the command takes two plain DWORD parameters and has
// no result pointer, and the status call for a type has pdwResult. The four DWORD inputs of
// DiagnosticCommand share one type, so swapping two of them in the argument list would still
// compile.
#define SCANIF_PROXY_IADFDIAGNOSTIC(M) \
  M(DiagnosticCommand, (DWORD hSession, DWORD dwDiagType, DWORD dwParam1, DWORD dwParam2, DWORD* pdwErrorCode), (hSession, dwDiagType, dwParam1, dwParam2, pdwErrorCode)) \
  M(DiagnosticStatus, (DWORD hSession, DWORD dwDiagType, DWORD* pdwResult, DWORD* pdwErrorCode), (hSession, dwDiagType, pdwResult, pdwErrorCode))

// The offset is a signed INT while the length is an unsigned DWORD. An entry does not say that
// cbRequested is the length of pbData, so the macro cannot derive a buffer size from it; the
// caller's buffer has to hold cbRequested bytes. wNVRAMSize is a WORD, so the reported size is at
// most 65535 bytes.
#define SCANIF_PROXY_INVRAM(M) \
  M(GetNVRAMCapabilities, (DWORD hSession, NVRAM_CAPABILITIES* pNVRAMCapabilities, DWORD* pdwErrorCode), (hSession, pNVRAMCapabilities, pdwErrorCode)) \
  M(WriteNVRAM, (DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode), (hSession, nStartByte, cbRequested, pbData, pcbActual, pdwErrorCode)) \
  M(ReadNVRAM, (DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode), (hSession, nStartByte, cbRequested, pbData, pcbActual, pdwErrorCode))

// The RAW pair has the same parameters as WriteNVRAM and ReadNVRAM of INVRAM but different names,
// so that list cannot be reused here. The string methods carry no length; the NVRAM_SIZE_
// constants count bytes with the terminator, so NVRAM_SIZE_SN = 14 leaves fewer than 14 bytes for
// text.
#define SCANIF_PROXY_INVRAMWRAPPER(M) \
  M(GetNVRAMWrapperCapabilities, (DWORD hSession, NVRAMWrapper_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode), (hSession, pCapabilities, pdwErrorCode)) \
  M(GetNVRAMValue, (DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode), (hSession, dwVariable, pdwValue, pdwErrorCode)) \
  M(SetNVRAMValue, (DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode), (hSession, dwVariable, dwValue, pdwErrorCode)) \
  M(GetNVRAMString, (DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwErrorCode), (hSession, dwVariable, ppszString, pdwErrorCode)) \
  M(SetNVRAMString, (DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD* pdwErrorCode), (hSession, dwVariable, pszString, pdwErrorCode)) \
  M(RAWWriteNVRAM, (DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode), (hSession, nStartByte, cbRequested, pbData, pcbActual, pdwErrorCode)) \
  M(RAWReadNVRAM, (DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData, DWORD* pcbActual, DWORD* pdwErrorCode), (hSession, nStartByte, cbRequested, pbData, pcbActual, pdwErrorCode))

// GetControlPanelString and SetControlPanelString carry a byte count, unlike the string methods of
// INVRAMWrapper, and SetControlPanelDestinationString takes an index and no count. Do not confuse
// that count with wMaxStringCharacters in CONTROL_PANEL_CAPABILITIES, which is in characters.
#define SCANIF_PROXY_ICONTROLPANEL(M) \
  M(GetControlPanelCapabilities, (DWORD hSession, CONTROL_PANEL_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode), (hSession, pCapabilities, pdwErrorCode)) \
  M(GetControlPanelValue, (DWORD hSession, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwErrorCode), (hSession, dwVariable, pdwValue, pdwErrorCode)) \
  M(SetControlPanelValue, (DWORD hSession, DWORD dwVariable, DWORD dwValue, DWORD* pdwErrorCode), (hSession, dwVariable, dwValue, pdwErrorCode)) \
  M(SetCodePage, (DWORD hSession, DWORD dwValue, DWORD* pdwErrorCode), (hSession, dwValue, pdwErrorCode)) \
  M(GetControlPanelString, (DWORD hSession, DWORD dwVariable, LPWSTR* ppszString, DWORD* pdwBytes, DWORD* pdwErrorCode), (hSession, dwVariable, ppszString, pdwBytes, pdwErrorCode)) \
  M(SetControlPanelString, (DWORD hSession, DWORD dwVariable, LPWSTR pszString, DWORD dwBytes, DWORD* pdwErrorCode), (hSession, dwVariable, pszString, dwBytes, pdwErrorCode)) \
  M(SetControlPanelDestinationString, (DWORD hSession, DWORD dwIndex, LPWSTR pszString, DWORD* pdwErrorCode), (hSession, dwIndex, pszString, pdwErrorCode))

// The void* parameters are forwarded like the others in spite of their names. They hold places in
// the signature, so removing one would make the proxy's method differ from the interface's.
#define SCANIF_PROXY_ICONTROLPANELXML(M) \
  M(SetDropoutLUT, (DWORD hSession, void* pUnused, DWORD* pdwErrorCode), (hSession, pUnused, pdwErrorCode)) \
  M(PutXML, (DWORD hSession, LPWSTR pszXML, DWORD* pdwErrorCode), (hSession, pszXML, pdwErrorCode)) \
  M(GetXML, (DWORD hSession, void* pUnused1, void* pUnused2, DWORD* pdwErrorCode), (hSession, pUnused1, pUnused2, pdwErrorCode))

// Both matrix methods take the same RGB_MATRIX pointer, nine doubles or 72 bytes, and only the
// method name tells the direction. The capability flags are named from the device's side:
// byCanUploadMatrix covers GetRGBMatrix and byCanDownloadMatrix covers SetRGBMatrix.
#define SCANIF_PROXY_IRGBMATRIX(M) \
  M(GetRGBMatrixCapabilities, (DWORD hSession, RGB_MATRIX_CAPABILITIES* pRGBMatrixCaps, DWORD* pdwErrorCode), (hSession, pRGBMatrixCaps, pdwErrorCode)) \
  M(GetRGBMatrix, (DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode), (hSession, pMatrix, pdwErrorCode)) \
  M(SetRGBMatrix, (DWORD hSession, RGB_MATRIX* pMatrix, DWORD* pdwErrorCode), (hSession, pMatrix, pdwErrorCode))

// The only list whose methods have neither a session nor an error-code pointer, so code written
// for the usual hSession and pdwErrorCode pattern does not fit it.
#define SCANIF_PROXY_ILOG(M) \
  M(LogString, (DWORD dwFunctionAttribute, LPWSTR pszString), (dwFunctionAttribute, pszString)) \
  M(IsEnabled, (DWORD dwFunctionAttribute, BYTE* pbyEnabled), (dwFunctionAttribute, pbyEnabled))

// GetCurrentCalibrationGain has seven DWORD pointers in a row: red, green, blue for 600, the same
// three for 1200, then the error code. The compiler cannot notice a swap among them, so keep the
// parameter and argument lists in step by eye. The area is in 1/300 inch, so one inch is 300.
#define SCANIF_PROXY_ICALIBRATIONSETTINGS(M) \
  M(SetCalibrationType, (DWORD hSession, DWORD dwType, DWORD* pdwErrorCode), (hSession, dwType, pdwErrorCode)) \
  M(SetCalibrationArea, (DWORD hSession, CALIBRATION_AREA* pArea, DWORD* pdwErrorCode), (hSession, pArea, pdwErrorCode)) \
  M(GetCurrentCalibrationGain, (DWORD hSession, DWORD* pdw600RedGain, DWORD* pdw600GreenGain, DWORD* pdw600BlueGain, DWORD* pdw1200RedGain, DWORD* pdw1200GreenGain, DWORD* pdw1200BlueGain, DWORD* pdwErrorCode), (hSession, pdw600RedGain, pdw600GreenGain, pdw600BlueGain, pdw1200RedGain, pdw1200GreenGain, pdw1200BlueGain, pdwErrorCode))

// The time is a WORD of minutes, so it cannot exceed 65535.
#define SCANIF_PROXY_ILAMPTIMER(M) \
  M(SetLampTimer, (DWORD hSession, WORD wMinutes, DWORD* pdwErrorCode), (hSession, wMinutes, pdwErrorCode))

// Properties are looked up by text, with the PROPSTR_ constants as tags. Those are const WCHAR
// arrays and the parameter is a non-const LPWSTR, so a caller needs a cast or a writable copy.
#define SCANIF_PROXY_IHWPROPERTY(M) \
  M(GetHWPropString, (DWORD hSession, LPWSTR pszTagString, LPWSTR* ppszString, DWORD* pdwErrorCode), (hSession, pszTagString, ppszString, pdwErrorCode)) \
  M(GetHWPropValue, (DWORD hSession, LPWSTR pszTagString, DWORD* pdwValue, DWORD* pdwErrorCode), (hSession, pszTagString, pdwValue, pdwErrorCode))

// SetStringTable takes its length in cbRequested and, unlike the NVRAM writes, has no pointer for
// a count actually written. STRINGTABLE_CAPABILITIES gives the table size in bytes.
#define SCANIF_PROXY_ISTRINGTABLE(M) \
  M(GetStringTableCapabilities, (DWORD hSession, STRINGTABLE_CAPABILITIES* pStringTableCapabilities, DWORD* pdwErrorCode), (hSession, pStringTableCapabilities, pdwErrorCode)) \
  M(LoadDefaultStringTable, (DWORD hSession, DWORD* pdwErrorCode), (hSession, pdwErrorCode)) \
  M(SetStringTable, (DWORD hSession, DWORD cbRequested, BYTE* pbStringData, DWORD* pdwErrorCode), (hSession, cbRequested, pbStringData, pdwErrorCode))

// Each colour's matrix pointer is followed directly by its scale. The scales are BYTEs in spite of
// their w prefix, so they end at 255, or at 128 where byHasPowerOf2ScalingOnly is set.
#define SCANIF_PROXY_ICONVOLUTION(M) \
  M(GetConvolutionCapabilities, (DWORD hSession, CONVOLUTION_CAPABILITIES* pConvolutionCapabilities, DWORD* pdwErrorCode), (hSession, pConvolutionCapabilities, pdwErrorCode)) \
  M(SetConvolutionMatrices, (DWORD hSession, WORD wRows, WORD wColumns, BYTE* pbyRedMatrix, BYTE wRedScale, BYTE* pbyGreenMatrix, BYTE wGreenScale, BYTE* pbyBlueMatrix, BYTE wBlueScale, DWORD* pdwErrorCode), (hSession, wRows, wColumns, pbyRedMatrix, wRedScale, pbyGreenMatrix, wGreenScale, pbyBlueMatrix, wBlueScale, pdwErrorCode))

// The state is a BYTE; booleans in these records count any nonzero value as true, so test it
// against 0 and not for equality with 1.
#define SCANIF_PROXY_ILAMPINSTANTWARMUP(M) \
  M(GetLampInstantWarmupState, (DWORD hSession, BYTE* pbyState, DWORD* pdwErrorCode), (hSession, pbyState, pdwErrorCode)) \
  M(SetLampInstantWarmupState, (DWORD hSession, BYTE byState, DWORD* pdwErrorCode), (hSession, byState, pdwErrorCode))

// The result depends on wScanMethod, so flatbed (0) and feeder (1) are asked separately. The
// record is 524 bytes: 4 for the two counts, 30 x 6 = 180 discrete entries, 30 x 10 = 300 ranges,
// then 40 for the correction and reserved words. Only the entries covered by the counts are valid.
#define SCANIF_PROXY_IRESCCD(M) \
  M(GetResCCDCapabilities, (DWORD hSession, WORD wScanMethod, RESCCD_CAPABILITIES* pResCCDcaps, DWORD* pdwErrorCode), (hSession, wScanMethod, pResCCDcaps, pdwErrorCode))

// Types and options are different code spaces: type 1 is none and 4 is JPEG, so a supported set of
// 5 means both, while option 1 is the JPEG level. The level goes in dwValue and its range is
// dwJPEGLevelMinimum to dwJPEGLevelMaximum.
#define SCANIF_PROXY_ICOMPRESSION(M) \
  M(GetCompressionCapabilities, (DWORD hSession, COMPRESSION_CAPABILITIES* pCompressionCapabilities, DWORD* pdwErrorCode), (hSession, pCompressionCapabilities, pdwErrorCode)) \
  M(SetCompressionType, (DWORD hSession, DWORD dwType, DWORD* pdwErrorCode), (hSession, dwType, pdwErrorCode)) \
  M(SetCompressionLongevity, (DWORD hSession, DWORD dwLongevity, DWORD* pdwErrorCode), (hSession, dwLongevity, pdwErrorCode)) \
  M(SetCompressionOption, (DWORD hSession, DWORD dwCompOption, DWORD dwValue, DWORD* pdwErrorCode), (hSession, dwCompOption, dwValue, pdwErrorCode))

// wDropoutLevel is a pointer in spite of its w prefix. FENRO_RGB has no padding, so four colours
// occupy 12 bytes. ColorDropout does not enforce the colour and level limits in
// COLORDROPOUT_CAPABILITIES, so a caller has to keep to them itself.
#define SCANIF_PROXY_ICOLORDROPOUT(M) \
  M(GetColorDropoutCapabilities, (DWORD hSession, COLORDROPOUT_CAPABILITIES* pDropCaps, DWORD* pdwErrorCode), (hSession, pDropCaps, pdwErrorCode)) \
  M(ColorDropout, (DWORD hSession, WORD wNumColors, WORD* wDropoutLevel, FENRO_RGB* colors, DWORD* pdwErrorCode), (hSession, wNumColors, wDropoutLevel, colors, pdwErrorCode))

// The events parameters take an OR of bits, for example K_EVENT_PERCENT_COMPLETE |
// K_EVENT_LAMP_WARMUP = 2 | 64 = 66. The built-in | gives an integer, which must be cast back to
// FENRO_EVENT. The entry forwards pIEvent like any other argument, with nothing to mark it as an
// interface pointer.
#define SCANIF_PROXY_IEVENTNOTIFY(M) \
  M(GetEventCapabilities, (DWORD dwSession, EVENT_CAPABILITIES* pEventCaps, DWORD* pdwErrorCode), (dwSession, pEventCaps, pdwErrorCode)) \
  M(SendAppEvent, (DWORD dwSession, FENRO_EVENT event, DWORD* pdwErrorCode), (dwSession, event, pdwErrorCode)) \
  M(SubscribeDriverEvents, (DWORD dwSession, IEventCallback* pIEvent, FENRO_EVENT events, DWORD* pdwErrorCode), (dwSession, pIEvent, events, pdwErrorCode)) \
  M(UnsubscribeDriverEvents, (DWORD dwSession, FENRO_EVENT events, DWORD* pdwErrorCode), (dwSession, events, pdwErrorCode))

// Calls here run the other way, to the object a client passed to SubscribeDriverEvents. lEventData
// is a signed LONG, unlike the DWORDs used for most other values.
#define SCANIF_PROXY_IEVENTCALLBACK(M) \
  M(EventCallback, (DWORD hSession, FENRO_EVENT event, LONG lEventData, DWORD* pdwErrorCode), (hSession, event, lEventData, pdwErrorCode))


namespace scanif_proxies {

// The pattern for all the proxies below: the base template is given the interface, its
// constructors are inherited, and the interface's list is expanded into method definitions.
// OpenScannerSession returns the session through phSession, and the other sixteen methods take it
// as hSession.
class ScannerProxy final : public platform::InterfaceProxy<IScanner> {
 public:
  using InterfaceProxy::InterfaceProxy;
  // FENRO_PROXY_METHOD is passed by name as M, so each entry of the list becomes one use of it. To
  // add or change a method, edit the list and not the class.
  SCANIF_PROXY_ISCANNER(FENRO_PROXY_METHOD)
};

class ButtonProxy final : public platform::InterfaceProxy<IButton> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IBUTTON(FENRO_PROXY_METHOD)
};

class ADFProxy final : public platform::InterfaceProxy<IADF> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IADF(FENRO_PROXY_METHOD)
};

// The proxy classes are final, so this one cannot inherit ADFProxy's methods; it expands the IADF
// list again and then its own, seven methods in all.
class ADF2Proxy final : public platform::InterfaceProxy<IADF2> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IADF(FENRO_PROXY_METHOD)
  SCANIF_PROXY_IADF2(FENRO_PROXY_METHOD)
};

// Expands three lists, base interface first, for twelve methods. Leaving out an earlier list would
// lose calls such as ADFPaperFeed on an IADF3 pointer.
class ADF3Proxy final : public platform::InterfaceProxy<IADF3> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IADF(FENRO_PROXY_METHOD)
  SCANIF_PROXY_IADF2(FENRO_PROXY_METHOD)
  SCANIF_PROXY_IADF3(FENRO_PROXY_METHOD)
};

// Expands all four feeder lists, 21 methods. A method new to IADF3, for example, belongs in that
// list alone and reaches both ADF3Proxy and this class.
class ADF4Proxy final : public platform::InterfaceProxy<IADF4> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IADF(FENRO_PROXY_METHOD)
  SCANIF_PROXY_IADF2(FENRO_PROXY_METHOD)
  SCANIF_PROXY_IADF3(FENRO_PROXY_METHOD)
  SCANIF_PROXY_IADF4(FENRO_PROXY_METHOD)
};

class ADFDiagnosticProxy final : public platform::InterfaceProxy<IADFDiagnostic> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IADFDIAGNOSTIC(FENRO_PROXY_METHOD)
};

class NVRAMProxy final : public platform::InterfaceProxy<INVRAM> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_INVRAM(FENRO_PROXY_METHOD)
};

// Stands apart from NVRAMProxy: raw access through this interface uses the RAW names of its own
// list.
class NVRAMWrapperProxy final : public platform::InterfaceProxy<INVRAMWrapper> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_INVRAMWRAPPER(FENRO_PROXY_METHOD)
};

class ControlPanelProxy final : public platform::InterfaceProxy<IControlPanel> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ICONTROLPANEL(FENRO_PROXY_METHOD)
};

// Not an extension of ControlPanelProxy in the way the feeder proxies build on each other: it
// expands only the XML list, so value and string calls need an IControlPanel pointer.
class ControlPanelXMLProxy final : public platform::InterfaceProxy<IControlPanelXML> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ICONTROLPANELXML(FENRO_PROXY_METHOD)
};

class RGBMatrixProxy final : public platform::InterfaceProxy<IRGBMatrix> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IRGBMATRIX(FENRO_PROXY_METHOD)
};

class LogProxy final : public platform::InterfaceProxy<ILog> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ILOG(FENRO_PROXY_METHOD)
};

class CalibrationSettingsProxy final : public platform::InterfaceProxy<ICalibrationSettings> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ICALIBRATIONSETTINGS(FENRO_PROXY_METHOD)
};

class LampTimerProxy final : public platform::InterfaceProxy<ILampTimer> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ILAMPTIMER(FENRO_PROXY_METHOD)
};

class HWPropertyProxy final : public platform::InterfaceProxy<IHWProperty> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IHWPROPERTY(FENRO_PROXY_METHOD)
};

class StringTableProxy final : public platform::InterfaceProxy<IStringTable> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ISTRINGTABLE(FENRO_PROXY_METHOD)
};

class ConvolutionProxy final : public platform::InterfaceProxy<IConvolution> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ICONVOLUTION(FENRO_PROXY_METHOD)
};

class LampInstantWarmupProxy final : public platform::InterfaceProxy<ILampInstantWarmup> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ILAMPINSTANTWARMUP(FENRO_PROXY_METHOD)
};

class ResCCDProxy final : public platform::InterfaceProxy<IResCCD> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IRESCCD(FENRO_PROXY_METHOD)
};

class CompressionProxy final : public platform::InterfaceProxy<ICompression> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ICOMPRESSION(FENRO_PROXY_METHOD)
};

class ColorDropoutProxy final : public platform::InterfaceProxy<IColorDropout> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_ICOLORDROPOUT(FENRO_PROXY_METHOD)
};

class EventNotifyProxy final : public platform::InterfaceProxy<IEventNotify> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IEVENTNOTIFY(FENRO_PROXY_METHOD)
};

// Needed besides EventNotifyProxy because the callback object can belong to a different apartment
// from the thread that raises the event.
class EventCallbackProxy final : public platform::InterfaceProxy<IEventCallback> {
 public:
  using InterfaceProxy::InterfaceProxy;
  SCANIF_PROXY_IEVENTCALLBACK(FENRO_PROXY_METHOD)
};

// Pairs each interface and its proxy class with an interface ID. The function is inline because
// the header may be included in several source files of one image. A new proxy class also needs a
// line here; without it the class still compiles but is never registered.
inline bool RegisterAll() {
  // The ID is an ordinary argument, so the compiler does not check that it belongs to the
  // interface named in the template arguments. After copying a line, change all three names
  // together.
  platform::RegisterInterfaceProxy<IScanner, ScannerProxy>(IID_IScanner);
  platform::RegisterInterfaceProxy<IButton, ButtonProxy>(IID_IButton);
  platform::RegisterInterfaceProxy<IADF, ADFProxy>(IID_IADF);
  // Each feeder interface is registered under its own ID with its own proxy, although the later
  // proxies also contain the earlier methods.
  platform::RegisterInterfaceProxy<IADF2, ADF2Proxy>(IID_IADF2);
  platform::RegisterInterfaceProxy<IADF3, ADF3Proxy>(IID_IADF3);
  platform::RegisterInterfaceProxy<IADF4, ADF4Proxy>(IID_IADF4);
  platform::RegisterInterfaceProxy<IADFDiagnostic, ADFDiagnosticProxy>(IID_IADFDiagnostic);
  platform::RegisterInterfaceProxy<INVRAM, NVRAMProxy>(IID_INVRAM);
  platform::RegisterInterfaceProxy<INVRAMWrapper, NVRAMWrapperProxy>(IID_INVRAMWrapper);
  platform::RegisterInterfaceProxy<IControlPanel, ControlPanelProxy>(IID_IControlPanel);
  platform::RegisterInterfaceProxy<IControlPanelXML, ControlPanelXMLProxy>(IID_IControlPanelXML);
  platform::RegisterInterfaceProxy<IRGBMatrix, RGBMatrixProxy>(IID_IRGBMatrix);
  platform::RegisterInterfaceProxy<ILog, LogProxy>(IID_ILog);
  platform::RegisterInterfaceProxy<ICalibrationSettings, CalibrationSettingsProxy>(IID_ICalibrationSettings);
  platform::RegisterInterfaceProxy<ILampTimer, LampTimerProxy>(IID_ILampTimer);
  platform::RegisterInterfaceProxy<IHWProperty, HWPropertyProxy>(IID_IHWProperty);
  platform::RegisterInterfaceProxy<IStringTable, StringTableProxy>(IID_IStringTable);
  platform::RegisterInterfaceProxy<IConvolution, ConvolutionProxy>(IID_IConvolution);
  platform::RegisterInterfaceProxy<ILampInstantWarmup, LampInstantWarmupProxy>(IID_ILampInstantWarmup);
  platform::RegisterInterfaceProxy<IResCCD, ResCCDProxy>(IID_IResCCD);
  platform::RegisterInterfaceProxy<ICompression, CompressionProxy>(IID_ICompression);
  platform::RegisterInterfaceProxy<IColorDropout, ColorDropoutProxy>(IID_IColorDropout);
  platform::RegisterInterfaceProxy<IEventNotify, EventNotifyProxy>(IID_IEventNotify);
  // The callback is registered with the rest, so an image that only receives events and includes
  // this header registers it too.
  platform::RegisterInterfaceProxy<IEventCallback, EventCallbackProxy>(IID_IEventCallback);
  // The constant result exists to give the variable below an initialiser, which is what makes the
  // calls run at start-up. It says only that the calls were made, not that they succeeded. As that
  // variable is inline, an image has one copy and registers once however many of its source files
  // include the header; other static initialisers should not count on running after it.
  return true;
}

// Registered when the image that includes this header starts.
inline const bool registered = RegisterAll();

}  // namespace scanif_proxies
