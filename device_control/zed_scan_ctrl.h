// The scan controller: device control as the scanner interface object sees it. It owns the
// chip layer, the ring buffers of the scan data path, the device handle and the scan state,
// and its one entry point, ZEDFlowCtrl, takes a command block, checks it, runs one
// operation and reports through the status record.
//
// Each group of operations below lives in a file of its own (zed_*.cpp), named in the group's
// heading where the name does not say it.
#pragma once

#include <cstddef>

#include "device_control/zed_chiplayer.h"
#include "device_control/zed_codes.h"
#include "device_control/zed_connect.h"
#include "device_control/zed_globals.h"
#include "device_control/zed_ringbuf.h"
#include "device_control/zed_scan_param.h"
#include "platform/types.h"

struct BLK_ImgStatus;  // the status record before each image block
struct ZedVendorOp;    // one small device operation (zed_vendor_op.h)

// Ring buffers of m_objRingBuf.
inline constexpr int ZED_RB_A = 0;   // front side
inline constexpr int ZED_RB_B = 1;   // back side
inline constexpr int ZED_RB_B2 = 2;  // back side of the following sheet

// Per-page read state. Index A = 0, B = 1, B2 = 2.
struct QDR_ReadParam {
  DWORD dwSavedLinesToQDR[3];  // lines stored into each ring buffer for the current page
  DWORD dwReadLinesFromFW[3];  // lines of each side received from the device
  LONG dwStartLines[3];        // lines to drop at the top
  DWORD dwEndLines[3];         // last line to store; 0xFFFFFFFF = no end set
  BYTE bEndOfPage[2];          // side A, side B has its whole page
  BYTE bReadBackImg;           // requests are served from B instead of A
  BYTE bLastPage;
  BYTE bNoPaper;               // no sheet follows
};
static_assert(offsetof(QDR_ReadParam, dwEndLines) == 36);
static_assert(offsetof(QDR_ReadParam, bEndOfPage) == 48);

// The lamp record a gated lamp read hands out: lamp on.
inline constexpr DWORD kZedCannedLamp[4] = {1, 0, 1, 0};

class CZEDScanCtrl : public CZED_Globals {
 public:
  CZEDScanCtrl();
  ~CZEDScanCtrl() override;
  CZEDScanCtrl(const CZEDScanCtrl&) = delete;
  CZEDScanCtrl& operator=(const CZEDScanCtrl&) = delete;

  // ---- dispatcher (zed_flow_ctrl.cpp) ------------------------------------------------
  // One request. TRUE when the status record's dwLastErr is 0 at the end; otherwise the
  // QDR_Error is in the record and in m_dwLastErr.
  BOOL ZEDFlowCtrl(QDR_VndCmd* pCmd, void* pWrite, void* pRead, QDR_ImgStatus* pStatus);
  void SetFlag_CmdForFenro(DWORD value) { CmdForFenro = value; }
  void SetFlag_CmdForFW(DWORD value) { CmdForFW = value; }
  DWORD GetFlag_CmdForFW() const { return CmdForFW; }
  void ClearStatus(QDR_ImgStatus* pStatus);
  // 0: TRUE, nothing written. Otherwise the mapped code goes to m_dwLastErr and the record.
  BOOL StoreLastErr(DWORD code, QDR_ImgStatus* pStatus);
  // The first 16 bytes of the status of the last image block.
  void GetImgStatus(DWORD out[4]);
  DWORD IndexErr_QLX2QDR(DWORD code) { return ZED_MapQLX2QDR(code); }
  const char* GetOPName(DWORD op) { return ZED_FormatOPName(m_szOPName, op); }
  const char* GetDTCName(DWORD code) { return ZED_FormatDTCName(m_szDTCName, code); }
  const char* GetDTQName(DWORD code, DWORD q) { return ZED_FormatDTQName(m_szDTQName, code, q); }

  // ---- connection and identity (zed_connect.cpp) -------------------------------------
  BOOL InitializeDriver(QDR_ImgStatus* pStatus);
  // Opens the first "\\.\usbscanN" that opens and keeps it when it is a supported scanner.
  BOOL IqyScannerHandle(HANDLE* phDevice);
  // Adopts the caller's handle (the first product identifier only); never closes it.
  BOOL SendScannerHandle(const HANDLE* pHandle);
  BOOL CheckVIDnPID(HANDLE hDevice, WORD wVID, WORD wPID);
  // The device's product identifier into pPID (length must be 2).
  BOOL CheckVIDnPID(HANDLE hDevice, WORD* pPID, DWORD length, QDR_ImgStatus* pStatus);
  // Forgets the handle; closes it only when device control opened it.
  BOOL ReleaseScanner();
  BOOL TerminateDriver();
  BOOL IqyDeviceStatus(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL InitCap_Gannet(QDR_Cap_Gannet* pCap);
  BOOL GetCap_Gannet(HANDLE hDevice, QDR_Cap_Gannet* pCap, QDR_ImgStatus* pStatus);

  // ---- scan-parameter block (zed_scan_param.cpp) -------------------------------------
  BOOL SendScanParameterWIA(HANDLE hDevice, const QDR_ScParam_WIA* pParam, QDR_ImgStatus* pStatus);
  BOOL GetScanParameterWIA(HANDLE hDevice, QDR_ScParam_WIA* pParam, QDR_ImgStatus* pStatus);
  BOOL SendScParam_QLXWIA(HANDLE hDevice, const QDR_ScParam_WIA* pParam, QDR_ImgStatus* pStatus);
  BOOL GetScParam_QLXWIA(HANDLE hDevice, QDR_ScParam_WIA* pParam, QDR_ImgStatus* pStatus);

  // ---- lamp, NVRAM and calibration ---------------------------------------------------
  BOOL SendLampTurnOn(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetLampTurnOn(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendLampOffTimer(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetLampOffTimer(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendNVRAM(HANDLE hDevice, WORD wAddress, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetNVRAM(HANDLE hDevice, WORD wAddress, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendCalibParam(HANDLE hDevice, WORD wDTQ, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetCalibParam(HANDLE hDevice, WORD wDTQ, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetCalibImg(HANDLE hDevice, BYTE byDTC, WORD wDTQ, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendSideEdge(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetSideEdge(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendDecelRate(HANDLE hDevice, WORD wDTQ, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetDecelRate(HANDLE hDevice, WORD wDTQ, void* pData, QDR_ImgStatus* pStatus);

  // ---- service and diagnostics -------------------------------------------------------
  BOOL IqyFWStatus(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL SendFWBootCode(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetFWBootCode(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendFWProgramCode(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetFWProgramCode(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendFWBootCodeEx(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetFWBootCodeEx(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendFWProgramCodeEx(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetFWProgramCodeEx(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendTestOptions(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetTestOptions(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendDebugOptions(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetDebugOptions(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorCurve(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorDescrip(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorCurve2(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorDescrip2(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorStart1(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorStop1(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL SendMotorChangeSpeed1(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorStart2(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendMotorStop2(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL GetMotorCurve(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetMotorDescrip(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetMotorStatus1(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetMotorStatus2(HANDLE hDevice, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL CmdRefreshSetting(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdDiagnosisMode(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdFactoryShading(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdShadingRefresh(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdNVRAMRefresh(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL SendPanelValue(HANDLE hDevice, WORD wDTQ, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL CheckUSBSpeed(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetExposeTime(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetUltraSonicData(HANDLE hDevice, WORD wDTQ, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL WriteLCMProfile(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL WriteLCMCGRAM(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL WriteLCMBITMASK(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL WriteLCMDEFAULTPROFILE(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL WriteLCMProfileCount(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL WriteLCMLanguage(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetLCMProfileIndex(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL GetLCMLanguage(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL CmdTWAINOPEN(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdTWAINCLOSE(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL SendFWPanelCode(HANDLE hDevice, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendPickPressure(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetDSPReference(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendDebugPC2FW(HANDLE hDevice, WORD wDTQ, DWORD dwLength, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendDebugFW2PC(HANDLE hDevice, WORD wDTQ, DWORD dwLength, void* pData, QDR_ImgStatus* pStatus);
  BOOL CmdMEPickUp(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdMETorque(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdCalibration(HANDLE hDevice, QDR_ImgStatus* pStatus);

  // ---- button polling (zed_button_thread.cpp) ----------------------------------------
  BOOL GetButton(HANDLE hDevice, QDR_ImgStatus* pStatus);
  // Starts the polling thread; FALSE, starting nothing, while one runs.
  BOOL OpenButtonThread(QDR_ImgStatus* pStatus);
  // Stops the thread and waits for it to end (its interrupt wait is cancelled); a record
  // may be NULL.
  BOOL CloseButtonThread(QDR_ImgStatus* pStatus);
  static DWORD ButtonThreadProc(void* instance);
  // The latch into pRead (byte 0 first) and cleared, when it holds a packet.
  BOOL HandOutButtonLatch(void* pRead);

  // ---- scan start, pause, stop and abort ---------------------------------------------
  BOOL CmdStartScan(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdPauseScan(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdStopScan(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdAbortScan(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdPickMedia(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdEjectMedia(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL CmdLoopPaperFeed(HANDLE hDevice, QDR_ImgStatus* pStatus);
  BOOL GetImageFlag(HANDLE hDevice, QDR_ImgStatus* pStatus);
  void CleanData(HANDLE hDevice, DWORD n);
  // Before the first job on a handle: a scanner with a sheet in its paper path or its
  // firmware busy is in a job another session abandoned, which is aborted and drained.
  void EndAbandonedJob(HANDLE hDevice);

  // ---- block image reader ------------------------------------------------------------
  // The geometry is the member m_sQDRScInfo4ReadScan, so that slice counters and the
  // request size persist between requests.
  BOOL GetReadScanEx(HANDLE hDevice, const QDR_VndCmd* pCmd, QDR_ScInfo4ReadScan* pInfo,
                     void* pDest, QDR_ImgStatus* pStatus);
  BOOL ReadScanEx_B8S_DM_RB(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, void* pDest, QDR_ImgStatus* pStatus);
  BOOL ReadScanEx_B16S_DM_RB(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, void* pDest, QDR_ImgStatus* pStatus);
  BOOL GetBlkImgFromFW(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, BLK_ImgStatus* pBlk);
  void CopyBlkImgStatus(const BLK_ImgStatus* pBlk, QDR_ImgStatus* pStatus);
  BOOL ReadScan(HANDLE hDevice, const QDR_VndCmd* pCmd, QDR_ScInfo4ReadScan* pInfo, void* pDest,
                QDR_ImgStatus* pStatus);
  BOOL ReadScan_L8_RAW(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, void* pDest, QDR_ImgStatus* pStatus);

  // ---- hardware JPEG -----------------------------------------------------------------
  BOOL SetCompressionLevel(HANDLE hDevice, const BYTE* pLevel, QDR_ImgStatus* pStatus);
  BOOL AddJpegHeader(BYTE bySide, QDR_ScInfo4ReadScan* pInfo);

  // ---- image tables on the device ----------------------------------------------------
  BOOL SendGammaTable_8x8_RGB(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetGammaTable_8x8_RGB(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendGammaTable_16x8_RGB(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetGammaTable_16x8_RGB(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL AllocGammaTable(QDR_ImgStatus* pStatus);
  BOOL GetShadingData(HANDLE hDevice, WORD wDTQ, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendRGBMatrix(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetRGBMatrix(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendConvolution(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL GetConvolution(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus);
  BOOL SendColorDropTable(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendDither16x16(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SendDither8x8(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus);
  BOOL SetGrayTable(HANDLE hDevice, WORD wDTQ, const void* pData, QDR_ImgStatus* pStatus);

  // ---- inspection --------------------------------------------------------------------
  HANDLE DeviceHandle() const { return m_hDevice; }
  BOOL OwnsDeviceHandle() const { return m_bOwnsHandle; }
  BOOL IsInitialized() const { return m_bInitialized; }
  DWORD LastErr() const { return m_dwLastErr; }
  const QDR_ScInfo4ReadScan& ReadGeometry() const { return m_sQDRScInfo4ReadScan; }
  const QDR_ReadParam& ReadParam() const { return m_sQDRReadParam; }
  // The kept copies of the scan-parameter block; NULL before the first one.
  const QDR_ScParam_WIA* KeptScParam() const { return m_pQDRScParam_WIA; }
  const QDR_ScParam_WIA* AdjustedScParam() const { return m_pQDRScParam_Adjust; }
  DWORD NeedSendStartScanCmd() const { return m_bNeedSendStartScanCmd; }
  DWORD NeedSendStopScanCmd() const { return m_bNeedSendStopScanCmd; }
  DWORD NeedSendReadScanCmd() const { return m_bNeedSendReadScanCmd; }
  DWORD LastNoPick() const { return m_bLastNoPick; }
  WORD ScanCount() const { return m_byScanCount; }
  // FALSE while a job's later sheets are answered without the device (parameter block,
  // tables and the like are not sent then).
  BOOL ReachesDevice() const { return SkipGated() ? FALSE : TRUE; }
  // Makes the next n heap allocations of the scan controller fail.
  static void FailNextAllocations(DWORD n);
  // How long a start waits for the scanner to become ready: 200,000 ms of the process
  // clock unless a test put a shorter limit in place (0 restores it).
  static void SetStartScanTimeout(DWORD ms);

 protected:
  // A heap block of the scan path; NULL when it cannot be had.
  static void* AllocBlock(size_t n);
  // Frees the heap copies and buffers of the scan path; idempotent.
  void FreeScanPath();
  void ResetReadParam();

  HANDLE m_hButtonThread;
  HANDLE m_hButtonEvent;
  DWORD CmdForFenro;  // normal command mode
  DWORD CmdForFW;     // the firmware may be addressed now
  WORD m_byScanCount;  // page count of the job
  BYTE m_abyButtonLatch[2];  // written by the button thread: only under its lock
  DWORD m_bLineImage;
  DWORD m_bInitialized;
  DWORD m_bNeedSendReadScanCmd;
  DWORD m_bNeedSendStartScanCmd;
  DWORD m_bNeedSendStopScanCmd;
  DWORD m_bScParamSent;
  double m_dBedWidth;
  DWORD m_Pause;
  DWORD m_bLastNoPick;
  CZEDChipLayer m_objQLX;
  CZED_RingBuf m_objRingBuf[4];
  BYTE* m_pGammaWork;
  QDR_ScParam_WIA* m_pQDRScParam_WIA;
  QDR_ScParam_WIA* m_pQDRScParam_Adjust;
  DWORD m_dwLastErr;
  HANDLE m_hDevice;
  BOOL m_bOwnsHandle;  // device control opened m_hDevice itself
  HANDLE m_hIdleChecked = nullptr;  // the handle whose first job found the scanner idle
  // Status of the last image block. Full record: the read operations store the handle too.
  QDR_ImgStatus m_sQDRImgStatus;
  QDR_ScInfo4ReadScan m_sQDRScInfo4ReadScan;
  QDR_ReadParam m_sQDRReadParam;
  BYTE m_byQTable[128];  // luminance then chrominance, natural order
  char m_szOPName[kZedNameSize];
  char m_szDTCName[kZedNameSize];
  char m_szDTQName[kZedNameSize];

 private:
  // Dispatcher helpers (zed_flow_ctrl.cpp).
  BOOL Refuse(QDR_ImgStatus* pStatus);
  BOOL RefuseOp(const QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus);
  BOOL RefuseDTQ(const QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus);
  BOOL RefuseLength(const QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus);
  BOOL NotImplemented(const QDR_VndCmd* pCmd);
  bool StatusGateRuns(QDR_ImgStatus* pStatus);
  bool SkipGated() const { return CmdForFenro != 0 && CmdForFW == 0; }
  void RunCode(QDR_VndCmd* pCmd, void* pWrite, void* pRead, QDR_ImgStatus* pStatus);
  void RunImageRead(QDR_VndCmd* pCmd, void* pRead, QDR_ImgStatus* pStatus);
  void RunStopDecision(QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus);
  // Small device operations (zed_lamp_nvram.cpp, zed_tables.cpp): the exchange with its
  // failure stored in the record, the end line, and the wait after an NVRAM transfer.
  BOOL RunSmallOp(HANDLE hDevice, const ZedVendorOp& op, const void* pOut, void* pIn, QDR_ImgStatus* pStatus);
  BOOL EndSmallOp(BOOL result);
  BOOL WaitNVRAMStored(HANDLE hDevice, QDR_ImgStatus* pStatus);
  // Service operations (zed_service_ops.cpp): a write with a trace line before its data,
  // the size word of a dump, a dump's data, a dump's own refusal.
  BOOL RunLinedWrite(HANDLE hDevice, const ZedVendorOp& op, const void* pData, QDR_ImgStatus* pStatus,
                     const char* line);
  BOOL RunSizeRead(HANDLE hDevice, const ZedVendorOp& op, void* pSize, QDR_ImgStatus* pStatus);
  BOOL ReadDumpData(HANDLE hDevice, void* pDest, DWORD n, QDR_ImgStatus* pStatus);
  BOOL FailDump(DWORD code, QDR_ImgStatus* pStatus, const char* why);
  // Bytes the caller's buffers hold, from the command block of the request under way (any
  // amount for a direct call); a fixed-size record longer than that is refused.
  DWORD m_dwReqLength = 0xFFFFFFFFu;
  // Block reader helpers (zed_block_reader.cpp).
  BOOL ServeBlockRequest(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, void* pDest, QDR_ImgStatus* pStatus,
                         BOOL b16Bits);
  BOOL ReadOneBlock(HANDLE hDevice, QDR_ScInfo4ReadScan* pInfo, BLK_ImgStatus* pBlk, BOOL* pAgain);
  BOOL EnsureRing(int ring, BOOL bFollowingSheet, const QDR_ScInfo4ReadScan* pInfo, BLK_ImgStatus* pBlk);
  // Scan flow helpers (zed_scan_flow.cpp).
  // Clears the end-of-page flags and the line counters and bounds of sides A and B.
  void ClearPageCounters();
  // Gives back the buffers of every ring: the end of a job, or its abort.
  void FreeRings();
  // A flow command with its reply; a failed exchange leaves its code in the record.
  BOOL SendFlowCmd(HANDLE hDevice, BYTE byCode, QDR_ImgStatus* pStatus);
};
