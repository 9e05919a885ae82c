// The scanner object: class CScanner behind coclass SCANIF. Its methods are defined in one
// file per area, each inside the method frame (method_frame.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device_control/zed_codes.h"
#include "device_control/zed_scan_ctrl.h"
#include "logging/log.h"
#include "logging/log_settings.h"
#include "platform/com_module.h"
#include "scanner_interface/method_frame.h"
#include "scanner_interface/scanif_interfaces.h"
#include "scanner_interface/sessions.h"

// The model string: the model of every capability record and the name of the device-less
// session.
inline constexpr char kScannerModel[] = "Q520RX";

// What the busy poll ended with.
enum class BusyPollResult {
  kIdle,           // the firmware is idle (or 200 rounds passed): the method goes on
  kDeviceError,    // the reply carried a device error: E_FAIL stored, the method goes on
  kRequestFailed,  // the request failed: E_FAIL stored, the method ends
};

// ---- colour dropout (compression_options.cpp) ---------------------------------------------
// The colour-dropout table: one byte per 5-5-5 colour, entry (r, g, b) at (r * 32 + g) * 32 + b;
// 1 keeps the colour, 0 drops it.
class CColorDropoutLUT {
 public:
  static constexpr DWORD kEntries = 32768;
  CColorDropoutLUT();  // every entry 1; no table when it cannot be had
  ~CColorDropoutLUT();
  CColorDropoutLUT(const CColorDropoutLUT&) = delete;
  CColorDropoutLUT& operator=(const CColorDropoutLUT&) = delete;
  // Drops the cube of +/- levels[i] cells round each colour i (clamped to 0..31). FALSE only
  // without a table.
  BOOL Build(int count, const WORD* levels, const FENRO_RGB* colours);
  BOOL GetTable(const BYTE** ppTable, DWORD* pdwSize) const;
  WORD Count() const { return m_wCount; }

 private:
  BYTE* m_pbyTable;
  WORD m_wCount;
};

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

  // ---- the frame's helpers (scanner.cpp) ---------------------------------------------
  // Fills the command block for one request of device control.
  void SetVndCmd(BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength);
  // One request: the command block, then device control with the write buffer for a write
  // and the read buffer for a read only. The status goes to m_sImgStatus unless given.
  // TRUE exactly when the status record's dwLastErr is 0.
  BOOL Request(BYTE byOP, BYTE byDTC, WORD wDTQ, DWORD dwDataLength, void* pWrite = nullptr, void* pRead = nullptr,
               QDR_ImgStatus* pStatus = nullptr);
  // The traced status inquiry into m_sImgStatus; a failure leaves its dwLastErr and
  // "@@ FALSE @@" lines, and the caller reports it as its method does.
  BOOL InquireStatus();
  // A "## QDR" line of device-control traffic: formatted once into at most 1023 characters.
  void LogQDR(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  DWORD MapQDRError(DWORD dwQDRLastErr);
  // Reports a failed request: "@@ FALSE @@", E_FAIL, and the error word left 0, set to
  // SERR_SCANNER_COMMUNICATION_FAILED, or mapped from the status record's dwLastErr.
  enum class FailedRequest { kLeaveZero, kCommunication, kMapped };
  void ReportFailedRequest(CMethodFrame& frame, FailedRequest how);
  // Waits until the firmware is idle (at most 200 rounds). bResultFirst: the request's
  // result is tested before the reply's device error, so that a device error ends the method.
  BusyPollResult BusyPoll(CMethodFrame& frame, bool bResultFirst = false);

  // The per-object mutex; held for each method's work, never while waiting on a scanner lock.
  std::recursive_mutex& ObjectMutex() { return m_pBinding->mtx; }
  const std::shared_ptr<CScannerBinding>& Binding() const { return m_pBinding; }

  // ---- inspection and test hooks -----------------------------------------------------
  CZEDScanCtrl& ScanCtrl() { return m_objScanCtrl; }
  CLog* Log() { return m_pLog; }
  const std::string& Model() const { return m_strModel; }
  const QDR_VndCmd& VndCmd() const { return m_sVndCmd; }
  QDR_ImgStatus& ImgStatus() { return m_sImgStatus; }
  const BYTE* GammaTable() const { return m_pbyGamma; }
  DWORD GammaSize() const { return m_dwGammaSize; }
  const QDR_ScParam_WIA& ScParam() const { return m_sScParam; }
  // Replaces device control for this object's requests (null: device control again).
  using RequestHook = std::function<BOOL(QDR_VndCmd* pCmd, void* pWrite, void* pRead, QDR_ImgStatus* pStatus)>;
  void SetRequestHookForTest(RequestHook hook) { m_fnRequestHook = std::move(hook); }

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

 protected:
  // Session steps of the first open (sessions.cpp).
  void ConnectFirstOpen(CMethodFrame& frame, const SessionPtr& pSession, const std::string& name, bool bDevice);
  // Frees the gamma table that waits to be sent.
  void DropGammaTable();
  // Scan parameters (scan_params.cpp).
  void SetDefaultScParam(QDR_ScParam_WIA* pBlock);
  BOOL TransformScanParameter(const SCANNER_PARAMETERS* p, QDR_ScParam_WIA* b);
  BOOL TransformToPixelCoordinate(const SCANNER_PARAMETERS* p, QDR_ScParam_WIA* b);
  // Scanning (scanning.cpp): StartScan's gamma download; the lamp switch.
  BOOL SendHeldGammaTable();
  HRESULT SwitchLamp(const char* pszName, DWORD hSession, DWORD* pdwErrorCode, bool bOn);
  // Buttons, events, feeder, calibration and hardware properties (buttons_events.cpp,
  // feeder.cpp, calibration_hw.cpp).
  BOOL InquireButtons();
  BOOL RequestAbort();
  void LogButtonPressed(int index);
  void RunDriverEvents(CMethodFrame& frame, DWORD events);
  void RunReadyTest(CMethodFrame& frame, BYTE* pbyReady, bool bDecode);
  bool AbortBeforeFeederCommand(CMethodFrame& frame, bool bMapped);
  HRESULT SwitchADFLamp(const char* pszName, DWORD hSession, DWORD* pdwErrorCode, bool bOn);
  bool ReadFirmwareVersion(CMethodFrame& frame, bool bWaitLongBusy, std::string* pText);

 public:
  static std::string FormatFirmwareVersion(DWORD dwVersionWord);

 protected:
  // ---- NVRAM (nvram.cpp), used by the string table and instant warm-up too -------------
  // One NVRAM transfer (read into or write from pData); on failure writes the dwLastErr
  // and FALSE lines and returns false.
  bool NVRAMTransfer(BYTE byOP, WORD wAddress, DWORD dwLength, void* pData);
  // The busy poll whose rounds write only their "IqyDeviceStatus" line.
  BusyPollResult QuietBusyPoll(CMethodFrame& frame);
  // WriteNVRAM, ReadNVRAM and their RAW twins.
  HRESULT RawNVRAM(const char* pszScope, BYTE byOP, DWORD hSession, INT nStartByte, DWORD cbRequested, BYTE* pbData,
                   DWORD* pcbActual, DWORD* pdwErrorCode);
  // ---- end of NVRAM ---------------------------------------------------------------------

  CLogSettings* m_pLogSettings;
  CLog* m_pLog;
  std::string m_strModel;
  CZEDScanCtrl m_objScanCtrl;
  QDR_VndCmd m_sVndCmd;
  QDR_ImgStatus m_sImgStatus;
  QDR_ScParam_WIA m_sScParam;
  BYTE* m_pbyGamma;
  DWORD m_dwGammaSize;
  BYTE* m_pbyPage;
  DWORD m_dwPageCount;
  DWORD m_dwPageOffset;
  DWORD m_dwPageLines;
  DWORD m_bColorDropout;
  DWORD m_bScParamInit;
  DWORD m_bCancelPressed;
  DWORD m_dwCardSide;
  BYTE m_bCompressPage;
  DWORD m_bPackGrayToBW;
  DWORD m_bPauseFlag;

 public:
  // ---- card branch of ReadScanEx (card_branch.cpp) --------------------------------------
  // Serves ReadScanEx while the block's card-mode bit is set and nothing is compressed: the
  // whole page is read at once, flattened by the dewarping engine and served from memory.
  void ReadCardPage(CMethodFrame& frame, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead);
  // Forgets a held card page (a new scan must not be served the last one's).
  void DropCardPage();
  // One line of dwWidth 8-bit samples to 1 bit each, most significant first: above 128 is 1.
  // Clears dwDstBytes of pDst; reads and writes only within the given sizes.
  static void PackGrayToBW(const BYTE* pSrc, BYTE* pDst, DWORD dwSrcBytes, DWORD dwDstBytes, DWORD dwWidth);
  // Nothing in the system sets the two card-page flags; tests do.
  void SetCardFlagsForTest(BYTE bCompressPage, DWORD bPackGrayToBW) {
    m_bCompressPage = bCompressPage;
    m_bPackGrayToBW = bPackGrayToBW;
  }
  // Stands in for device control's status of the last image read (four words, the fourth the
  // bytes delivered) while a request hook replaces device control.
  using ImageStatusHook = std::function<void(DWORD out[4])>;
  void SetImageStatusHookForTest(ImageStatusHook hook) { m_fnImageStatusHook = std::move(hook); }

 protected:
  bool m_bCardPageHeld = false;        // a page is read and not yet served to its end
  bool m_bCardPageCompressed = false;  // the held page is the compressed stream
  DWORD m_dwCardPageBytes = 0;         // bytes of the page buffer
  ImageStatusHook m_fnImageStatusHook;
  // The steps of a new card page: flattening and compressing the held page in place.
  void DewarpCardPage(uint32_t W, uint32_t P, uint32_t X, uint32_t bits, uint32_t H);
  void CompressCardPage(uint32_t W, uint32_t P, uint32_t X, uint32_t bits, uint32_t H);
  // ---- end of card branch ---------------------------------------------------------------

 private:
  std::shared_ptr<CScannerBinding> m_pBinding;
  RequestHook m_fnRequestHook;
};
