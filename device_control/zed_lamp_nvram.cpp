// Lamp state and off-timer, NVRAM reads and writes with the wait until the firmware has
// stored them, calibration parameters and images, side edge and deceleration settings.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "device_control/zed_debug.h"
#include "device_control/zed_lamp_nvram.h"
#include "device_control/zed_scan_ctrl.h"
#include "device_control/zed_vendor_op.h"
#include "platform/time.h"

namespace {

constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;

// Wire control codes. The lamp code serves two records, told apart by the qualifier: 1 for the
// lamp state, 2 for the off-timer.
constexpr BYTE kWireNVRAM = 0x10;
constexpr BYTE kWireCalibParam = 0x0F;
constexpr BYTE kWireLamp = 0x14;
constexpr BYTE kWireSideEdge = 0x22;
constexpr BYTE kWireStatus = 0x02;

// Atomic because the replacement may be stored while another thread is polling; null selects the
// platform Sleep.
std::atomic<ZedSleepFn> g_pollSleep{nullptr};

// The pointer is loaded once, so the test and the call use the same function even if it is
// replaced in between.
void PollSleep(DWORD ms) {
  const ZedSleepFn fn = g_pollSleep.load();
  if (fn != nullptr) {
    fn(ms);
  } else {
    Sleep(ms);
  }
}

}  // namespace

void ZED_SetNVRAMPollSleep(ZedSleepFn fn) { g_pollSleep.store(fn); }

// Common path of the small operations: the request is checked first, then exchanged with the
// device. pOut serves writes and pIn reads; callers pass NULL for the other. Each failure after
// the record check leaves its code in m_dwLastErr and in the record, so callers only pass the
// result on to EndSmallOp.
BOOL CZEDScanCtrl::RunSmallOp(HANDLE hDevice, const ZedVendorOp& op, const void* pOut, void* pIn,
                              QDR_ImgStatus* pStatus) {
  if (pStatus == nullptr) return FALSE;
  // A buffer is demanded only when there are bytes to move: an NVRAM write of length 0 with a NULL
  // pData passes this check.
  if ((op.dir == ZedDataDir::kWrite && op.dwLength > 0 && pOut == nullptr) ||
      (op.dir == ZedDataDir::kRead && op.dwLength > 0 && pIn == nullptr)) {
    // Nothing is sent for a request that has no data to move.
    if (op.startLine != nullptr && op.startLine[0] != '\0') g_objDebug.PrintMask(kInfo, "%s", op.startLine);
    g_objDebug.PrintMask(kError, "==> @@@@ Data buffer is NULL\n");
    m_dwLastErr = QDRE_NULL_BUFFER;
    pStatus->dwLastErr = QDRE_NULL_BUFFER;
    return FALSE;
  }
  // An equal length passes: a 16-byte lamp record fits a request of 16 and is refused for one of
  // 8. The default limit 0xFFFFFFFF refuses nothing, which lets direct calls through.
  if (op.dir != ZedDataDir::kNone && op.dwLength > m_dwReqLength) {
    // The record would run past the caller's buffer.
    if (op.startLine != nullptr && op.startLine[0] != '\0') g_objDebug.PrintMask(kInfo, "%s", op.startLine);
    g_objDebug.PrintMask(kError, "==> @@@@ dwDataLength(%lu) < %lu\n", static_cast<unsigned long>(m_dwReqLength),
                         static_cast<unsigned long>(op.dwLength));
    m_dwLastErr = QDRE_WRONG_CODE;
    pStatus->dwLastErr = QDRE_WRONG_CODE;
    return FALSE;
  }
  DWORD chipCode = 0;
  if (!ZED_RunVendorOp(m_objQLX, hDevice, op, pOut, pIn, pStatus, &chipCode)) {
    // The chip layer has its own error codes; StoreLastErr maps them before they reach m_dwLastErr
    // and the record.
    StoreLastErr(chipCode, pStatus);
    return FALSE;
  }
  return TRUE;
}

// Hands the result back unchanged so that a return statement can wrap it; a failure is traced
// under the error mask instead of the info mask.
BOOL CZEDScanCtrl::EndSmallOp(BOOL result) {
  g_objDebug.PrintMask(result ? kInfo : kError, "==> ==== End ==== return %d\n", result);
  return result;
}

// ---- lamp ---------------------------------------------------------------------------------

BOOL CZEDScanCtrl::SendLampTurnOn(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendLampTurnOn==> #### Start #### \n", ZOP_WRITE, kWireLamp, 1,
                       kZedLampRecordBytes, ZedDataDir::kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetLampTurnOn(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetLampTurnOn==> #### Start #### \n", ZOP_READ, kWireLamp, 1,
                       kZedLampRecordBytes, ZedDataDir::kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

BOOL CZEDScanCtrl::SendLampOffTimer(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendLampOffTimer==> #### Start #### \n", ZOP_WRITE, kWireLamp, 2,
                       kZedLampRecordBytes, ZedDataDir::kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetLampOffTimer(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetLampOffTimer==> #### Start #### \n", ZOP_READ, kWireLamp, 2,
                       kZedLampRecordBytes, ZedDataDir::kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- NVRAM --------------------------------------------------------------------------------

BOOL CZEDScanCtrl::WaitNVRAMStored(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  // With 200 polls and a pause of 500 ms after all but the last, the pauses add up to at most 199
  // * 500 = 99,500 ms; the time of the status commands comes on top.
  for (BYTE poll = 0; poll < kZedNVRAMPolls; ++poll) {
    g_objDebug.PrintMask(kInfo, "==> Check Get NVRAM Status\n");
    // The reply goes into the caller's record, overwriting the one from the transfer; byFWInfo
    // below is read from it.
    if (!m_objQLX.SendVendorCmd(hDevice, ZOP_INQUIRY, kWireStatus, 0, 0, pStatus->DeviceStatus())) {
      const DWORD code = m_objQLX.GetLastErr();
      // StoreLastErr takes 0 for success and writes nothing, so a failed command without a code is
      // stored as QLX_ERR_OTHER.
      StoreLastErr(code != 0 ? code : QLX_ERR_OTHER, pStatus);
      g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
      return FALSE;
    }
    if (pStatus->byFWInfo == 0) {
      g_objDebug.PrintMask(kInfo, "==> The Status == S_OK\n");
      return TRUE;
    }
    g_objDebug.PrintMask(kInfo, "==> The Status == %d\n", static_cast<int>(pStatus->byFWInfo));
    // The last busy reply needs no further sleep: nothing is polled after it.
    if (poll + 1 < kZedNVRAMPolls) PollSleep(kZedNVRAMPollMs);
  }
  // The firmware never confirmed the transfer: that is not a success.
  g_objDebug.PrintMask(kError, "==> @@@@ NVRAM still busy after %d polls\n", static_cast<int>(kZedNVRAMPolls));
  // Each status command succeeded here, so no error has been stored on the way. The code is set
  // directly, since ZEDFlowCtrl judges a request by the record's dwLastErr.
  m_dwLastErr = QDRE_STATUS_FAILED;
  pStatus->dwLastErr = QDRE_STATUS_FAILED;
  return FALSE;
}

// The NVRAM address travels as the qualifier. An accepted transfer is not yet a stored one, so
// TRUE is returned only once the firmware is idle again; a failed transfer skips the wait.
BOOL CZEDScanCtrl::SendNVRAM(HANDLE hDevice, WORD wAddress, DWORD dwLength, const void* pData,
                             QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendNVRAM==> #### Start #### \n", ZOP_WRITE, kWireNVRAM, wAddress,
                       dwLength, ZedDataDir::kWrite, false, false};
  if (!RunSmallOp(hDevice, op, pData, nullptr, pStatus)) return EndSmallOp(FALSE);
  return EndSmallOp(WaitNVRAMStored(hDevice, pStatus));
}

// Reads wait for an idle firmware too. When that wait fails the result is FALSE although the data
// transfer into pData has already succeeded.
BOOL CZEDScanCtrl::GetNVRAM(HANDLE hDevice, WORD wAddress, DWORD dwLength, void* pData,
                            QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetNVRAM==> #### Start #### \n", ZOP_READ, kWireNVRAM, wAddress,
                       dwLength, ZedDataDir::kRead, false, false};
  if (!RunSmallOp(hDevice, op, nullptr, pData, pStatus)) return EndSmallOp(FALSE);
  return EndSmallOp(WaitNVRAMStored(hDevice, pStatus));
}

// ---- calibration --------------------------------------------------------------------------

BOOL CZEDScanCtrl::SendCalibParam(HANDLE hDevice, WORD wDTQ, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendCalibParam==> #### Start #### \n", ZOP_WRITE, kWireCalibParam, wDTQ,
                       kZedCalibParamBytes, ZedDataDir::kWrite, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetCalibParam(HANDLE hDevice, WORD wDTQ, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetCalibParam==> #### Start #### \n", ZOP_READ, kWireCalibParam, wDTQ,
                       kZedCalibParamBytes, ZedDataDir::kRead, false, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// Translates the host code to a wire code and reads dwLength bytes; as the length is the caller's,
// RunSmallOp still holds it against the request's buffer size.
BOOL CZEDScanCtrl::GetCalibImg(HANDLE hDevice, BYTE byDTC, WORD wDTQ, DWORD dwLength, void* pData,
                               QDR_ImgStatus* pStatus) {
  // Checked here as well as in RunSmallOp, because the refusal below writes to the record before
  // RunSmallOp is reached.
  if (pStatus == nullptr) return FALSE;
  if (byDTC < QDRC_CALIB_IMG_LINE_GAIN || byDTC > QDRC_CALIB_IMG_PWM_2ND) {
    g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: GetCalibImg==> #### Start #### \n");
    g_objDebug.PrintMask(kError, "==> @@@@ Ctrl Code(0x%X) has no calibration image\n", static_cast<unsigned>(byDTC));
    m_dwLastErr = QDRE_WRONG_CODE;
    pStatus->dwLastErr = QDRE_WRONG_CODE;
    return EndSmallOp(FALSE);
  }
  // Host and wire codes run in parallel: a host code two above line gain becomes 0x1F + 2 = 0x21.
  // The range check above keeps the offset from going negative or past the last image.
  const BYTE wire = static_cast<BYTE>(kZedWireCalibImgFirst + (byDTC - QDRC_CALIB_IMG_LINE_GAIN));
  const ZedVendorOp op{"CZEDScanCtrl: GetCalibImg==> #### Start #### \n", ZOP_READ, wire, wDTQ, dwLength,
                       ZedDataDir::kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// ---- side edge and deceleration -----------------------------------------------------------

BOOL CZEDScanCtrl::SendSideEdge(HANDLE hDevice, const void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: SendSideEdge==> #### Start #### \n", ZOP_WRITE, kWireSideEdge, 1,
                       kZedSideEdgeBytes, ZedDataDir::kWrite, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, pData, nullptr, pStatus));
}

BOOL CZEDScanCtrl::GetSideEdge(HANDLE hDevice, void* pData, QDR_ImgStatus* pStatus) {
  const ZedVendorOp op{"CZEDScanCtrl: GetSideEdge==> #### Start #### \n", ZOP_READ, kWireSideEdge, 1,
                       kZedSideEdgeBytes, ZedDataDir::kRead, true, false};
  return EndSmallOp(RunSmallOp(hDevice, op, nullptr, pData, pStatus));
}

// Traces its start line and returns TRUE without contacting the device or touching the record.
// GetDecelRate does the same, so its pData keeps whatever the caller had in it.
BOOL CZEDScanCtrl::SendDecelRate(HANDLE, WORD, const void*, QDR_ImgStatus*) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: SendDecelRate==> #### Start #### \n");
  return TRUE;
}

BOOL CZEDScanCtrl::GetDecelRate(HANDLE, WORD, void*, QDR_ImgStatus*) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: GetDecelRate==> #### Start #### \n");
  return TRUE;
}
