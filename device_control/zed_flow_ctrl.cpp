// The scan controller's life and its dispatcher: the checks of a request in their order,
// the table of control codes with their operations, qualifiers and lengths, the gating by
// the two mode flags, the follow-up of the image reads and the stop decision.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device_control/compression.h"
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"

namespace {

constexpr DWORD kInfo = 0x12;   // scan control, information
constexpr DWORD kError = 0x22;  // scan control, error

// Counts the allocations still to be failed on purpose. It stands at file scope, so all controller
// objects draw on one count, and it is atomic because they may allocate on different threads.
std::atomic<DWORD> g_failAllocations{0};

// Cuts a pointer down to an unsigned for the %X of the log lines. On a 64-bit build the upper half
// is lost, so two different addresses can print alike; the value is good for reading a log, not
// for comparing or converting back.
unsigned Ptr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Accepts a high digit of 1 to 5 combined with a low digit of 1 or 2, both in hex: 0x32 passes,
// while 0x13, 0x30 and 0x61 do not. The calibration, deceleration and shading codes share this
// test, so a new value added here opens it for all of them.
bool IsResolutionQualifier(WORD q) {
  switch (q) {
    case 0x11: case 0x12: case 0x21: case 0x22: case 0x31: case 0x32:
    case 0x41: case 0x42: case 0x51: case 0x52:
      return true;
    default:
      return false;
  }
}

// Both ends belong to the range: InRange(q, 2, 5) takes 2 and 5 as well as 3 and 4.
bool InRange(WORD q, WORD lo, WORD hi) { return q >= lo && q <= hi; }

// Name texts of one request, formatted per call so that concurrent callers share nothing.
struct Names {
  char op[kZedNameSize];
  char dtc[kZedNameSize];
  char dtq[kZedNameSize];
  // Reads the command block without a null check, so it may be built only after ZEDFlowCtrl has
  // tested pCmd. The qualifier name needs the control code too, because one number such as 1
  // selects different things under different codes.
  explicit Names(const QDR_VndCmd* c) {
    ZED_FormatOPName(op, c->byOP);
    ZED_FormatDTCName(dtc, c->byDTC);
    ZED_FormatDTQName(dtq, c->byDTC, c->wDTQ);
  }
};

const char kSeparator[] = "---------------------------------------------\n";

}  // namespace

// ---- life ---------------------------------------------------------------------------------

CZEDScanCtrl::CZEDScanCtrl()
    : m_hButtonThread(nullptr),
      m_hButtonEvent(nullptr),
      CmdForFenro(FALSE),
      CmdForFW(FALSE),
      m_byScanCount(1),
      m_abyButtonLatch{0, 0},
      m_bLineImage(FALSE),
      m_bInitialized(FALSE),
      m_bNeedSendReadScanCmd(TRUE),
      m_bNeedSendStartScanCmd(FALSE),
      m_bNeedSendStopScanCmd(FALSE),
      m_bScParamSent(FALSE),
      m_dBedWidth(kZedBedWidthInches),
      m_Pause(FALSE),
      m_bLastNoPick(FALSE),
      m_pGammaWork(nullptr),
      m_pQDRScParam_WIA(nullptr),
      m_pQDRScParam_Adjust(nullptr),
      m_dwLastErr(0),
      m_hDevice(nullptr),
      m_bOwnsHandle(FALSE) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CZEDScanCtrl==> #### Start #### \n");
  std::memset(&m_sQDRImgStatus, 0, sizeof(m_sQDRImgStatus));
  std::memset(&m_sQDRScInfo4ReadScan, 0, sizeof(m_sQDRScInfo4ReadScan));
  // The reset zeroes the whole read record, so bReadBackImg has to be set after it.
  // RunStopDecision compares that field with exactly 1.
  ResetReadParam();
  m_sQDRReadParam.bReadBackImg = 1;
  CCompression::DefaultTables(m_byQTable);
  m_szOPName[0] = m_szDTCName[0] = m_szDTQName[0] = '\0';
}

CZEDScanCtrl::~CZEDScanCtrl() {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: ~CZEDScanCtrl==> #### Terminate #### \n");
  CloseButtonThread(nullptr);  // no thread outlives its object
  // An object destroyed without its own terminate must not leak the scan path, nor a
  // handle it opened itself.
  FreeScanPath();
  // A handle the caller handed in stays open and remains the caller's to close. The close comes
  // last because the button thread must be gone before the device it polls disappears.
  if (m_bOwnsHandle && m_hDevice != nullptr) F_CloseHandle(m_hDevice);
  m_hDevice = nullptr;
}

// Makes the next n calls of AllocBlock return null, whichever object makes them. The new number
// replaces what was left of an earlier one, and 0 switches the failing off.
void CZEDScanCtrl::FailNextAllocations(DWORD n) { g_failAllocations.store(n); }

// Returns null either when a forced failure is pending or when malloc itself fails, so callers
// need one check for both. The block comes from malloc and must be released with std::free.
void* CZEDScanCtrl::AllocBlock(size_t n) {
  DWORD left = g_failAllocations.load();
  while (left > 0) {
    // Takes one unit off the count without a lock. If another thread changed the count first, the
    // exchange fails and reloads left, and the loop tries again with the fresh value, so two
    // threads cannot use up the same unit. With a count of 2, two calls return null and the third
    // reaches malloc.
    if (g_failAllocations.compare_exchange_weak(left, left - 1)) return nullptr;
  }
  return std::malloc(n);
}

void CZEDScanCtrl::FreeScanPath() {
  std::free(m_pQDRScParam_WIA);
  std::free(m_pQDRScParam_Adjust);
  std::free(m_pGammaWork);
  m_pQDRScParam_WIA = nullptr;
  m_pQDRScParam_Adjust = nullptr;
  m_pGammaWork = nullptr;
  FreeRings();
}

void CZEDScanCtrl::ResetReadParam() {
  std::memset(&m_sQDRReadParam, 0, sizeof(m_sQDRReadParam));
  // Must follow the memset, which would otherwise turn these entries back to 0. The all-ones value
  // is the largest a DWORD holds, so an end line that has not been set yet lies beyond any real
  // one.
  for (DWORD& e : m_sQDRReadParam.dwEndLines) e = 0xFFFFFFFFu;
}

// ---- status record ------------------------------------------------------------------------

void CZEDScanCtrl::ClearStatus(QDR_ImgStatus* pStatus) {
  if (pStatus != nullptr) std::memset(pStatus, 0, sizeof(*pStatus));
}

// Turns a code into the function result and records it. Code 0 returns TRUE and changes nothing,
// so m_dwLastErr keeps the last failure even after later requests succeed. Any other code is
// translated first and then stored in the object and, if given, in the status record. The code of
// a failed image read comes through twice, once from RunImageRead and once from ZEDFlowCtrl, so
// the translation is also applied to its own result.
BOOL CZEDScanCtrl::StoreLastErr(DWORD code, QDR_ImgStatus* pStatus) {
  if (code == 0) return TRUE;
  m_dwLastErr = IndexErr_QLX2QDR(code);
  if (pStatus != nullptr) pStatus->dwLastErr = m_dwLastErr;
  return FALSE;
}

void CZEDScanCtrl::GetImgStatus(DWORD out[4]) {
  // Copies the first four DWORDs, 16 bytes, of the record that RunImageRead clears and refills on
  // each image read. The caller must offer room for all four; a null pointer is ignored.
  if (out != nullptr) std::memcpy(out, &m_sQDRImgStatus, 4 * sizeof(DWORD));
}

// ---- dispatcher ---------------------------------------------------------------------------

BOOL CZEDScanCtrl::Refuse(QDR_ImgStatus* pStatus) {
  // Writes only the status record. m_dwLastErr follows when ZEDFlowCtrl passes this code to
  // StoreLastErr after RunCode has returned. The pointer is not tested here because ZEDFlowCtrl
  // has already turned away a null one.
  pStatus->dwLastErr = QDRE_WRONG_CODE;
  return FALSE;
}

// The branches choose the wording of the log line and nothing else. Whatever the control code, the
// caller gets the same error through Refuse.
BOOL CZEDScanCtrl::RefuseOp(const QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus) {
  const Names n(pCmd);
  const BYTE code = pCmd->byDTC;
  if (code == QDRC_COLORDROP_TABLE) {
    g_objDebug.PrintMask(kError, "==> wDTQ Code(0x%X) is wrong for [%s]<%s> !\n",
                         static_cast<unsigned>(pCmd->byOP), n.dtc, n.op);
  } else if (code >= QDRC_Q_TABLE && code <= QDRC_GRAY_TABLE) {
    g_objDebug.PrintMask(kError, "==> OP Code(0x%X) is wrong for [%s]  !\n",
                         static_cast<unsigned>(pCmd->byOP), n.dtc);
  } else {
    g_objDebug.PrintMask(kError, "==> OP Code(0x%X) is wrong for [%s] !\n",
                         static_cast<unsigned>(pCmd->byOP), n.dtc);
  }
  return Refuse(pStatus);
}

BOOL CZEDScanCtrl::RefuseDTQ(const QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus) {
  const Names n(pCmd);
  g_objDebug.PrintMask(kError, "==> wDTQ Code(0x%X) is wrong for [%s]<%s> !\n",
                       static_cast<unsigned>(pCmd->wDTQ), n.dtc, n.op);
  return Refuse(pStatus);
}

BOOL CZEDScanCtrl::RefuseLength(const QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus) {
  const Names n(pCmd);
  g_objDebug.PrintMask(kError, "==> dwDataLength Code(0x%X) is wrong for [%s]<%s> !\n",
                       static_cast<unsigned>(pCmd->dwDataLength), n.dtc, n.op);
  return Refuse(pStatus);
}

// Logs the request and leaves the status untouched. As ZEDFlowCtrl cleared it beforehand, the
// request ends as a success although nothing was sent, and a read leaves the caller's buffer as it
// was.
BOOL CZEDScanCtrl::NotImplemented(const QDR_VndCmd* pCmd) {
  const Names n(pCmd);
  g_objDebug.PrintMask(kInfo, "==> @@@@ Didn't implement VndCmd : OP(%s) , DTC(%s) , DTQ(%s)\n", n.op,
                       n.dtc, n.dtq);
  return TRUE;
}

// Tells whether a gated operation may go to the device. With CmdForFenro set, CmdForFW decides:
// set, the operation runs and the status stays as it is; not set, the sensor status becomes 2 and
// nothing runs. Without CmdForFenro the sensor status is preset to 2 in either case, and
// m_bNeedSendReadScanCmd decides. A refusal here sets no error, so the request still ends as a
// success.
bool CZEDScanCtrl::StatusGateRuns(QDR_ImgStatus* pStatus) {
  if (CmdForFenro) {
    if (CmdForFW) return true;
    pStatus->bySensorStatus = 2;
    return false;
  }
  pStatus->bySensorStatus = 2;
  return m_bNeedSendReadScanCmd != 0;
}

// Runs one request: it checks the pointers, then the buffers against the operation, then the
// device handle, and only then clears the status and calls RunCode. A request stopped by one of
// these checks gets its error code but keeps whatever else stood in the caller's status record.
// The result is FALSE exactly when an error code was set, which is then also in m_dwLastErr.
BOOL CZEDScanCtrl::ZEDFlowCtrl(QDR_VndCmd* pCmd, void* pWrite, void* pRead, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: ZEDFlowCtrl==> #### Start #### \n");
  // Has to come before the first use of Names, which reads the command block. The error is kept in
  // the object as well, since with a null status there is no other place to leave it.
  if (pCmd == nullptr || pStatus == nullptr) {
    g_objDebug.PrintMask(kError, "==> @@@@ Command block or status record is NULL\n");
    m_dwLastErr = QDRE_BUFFER_MISMATCH;
    if (pStatus != nullptr) pStatus->dwLastErr = QDRE_BUFFER_MISMATCH;
    return FALSE;
  }
  {
    const Names n(pCmd);
    g_objDebug.PrintMask(kInfo,
                         "==> Vendor Cmd : OP(%s)[0x%02X], DTC(%s)[0x%02X], DTQ(%s)[0x%02X], DataLength(%lu) !\n",
                         n.op, static_cast<unsigned>(pCmd->byOP), n.dtc, static_cast<unsigned>(pCmd->byDTC),
                         n.dtq, static_cast<unsigned>(pCmd->wDTQ),
                         static_cast<unsigned long>(pCmd->dwDataLength));

    // Buffers against the operation.
    bool mismatch = false;
    char opName[kZedNameSize];
    // A write needs pWrite and a read needs pRead, while a command or an inquiry must bring
    // neither. A second buffer on a read or write is not refused. The button poll may read without
    // a buffer because GetButton answers in the status record. Only null is tested here; lengths
    // are checked in RunCode where a case calls for it.
    if (pCmd->byOP == ZOP_WRITE && pWrite == nullptr) {
      g_objDebug.PrintMask(kError, "Write Error [%s]", ZED_FormatOPName(opName, ZOP_WRITE));
      mismatch = true;
    } else if (pCmd->byOP == ZOP_READ && pRead == nullptr && pCmd->byDTC != QDRC_POLLING_BUTTON) {
      g_objDebug.PrintMask(kError, "Read Error [%s]", n.op);
      mismatch = true;
    } else if (pCmd->byOP == ZOP_COMMAND && (pWrite != nullptr || pRead != nullptr)) {
      g_objDebug.PrintMask(kError, "Command Error[%s]", n.op);
      mismatch = true;
    } else if (pCmd->byOP == ZOP_INQUIRY && (pWrite != nullptr || pRead != nullptr)) {
      g_objDebug.PrintMask(kError, "Inquiry Error [%s]", n.op);
      mismatch = true;
    } else if (pWrite != nullptr || pRead != nullptr) {
      g_objDebug.PrintMask(kInfo, "==> Buffer Address : In(0x%X), Out(0x%X) !\n", Ptr(pWrite), Ptr(pRead));
    }
    if (mismatch) {
      m_dwLastErr = QDRE_BUFFER_MISMATCH;
      pStatus->dwLastErr = QDRE_BUFFER_MISMATCH;
      return FALSE;
    }
  }

  // The device: only initialize, connect and terminate go without one (and closing the
  // button thread, which must stay possible after the handle is gone); initialize and the
  // connect forms that would replace the handle are refused while one is held.
  const BYTE code = pCmd->byDTC;
  // An inquiry fills in the handle and a write takes over the caller's, so both would overwrite a
  // held one and lose it. The read form of connect only asks the present device for its ids and
  // therefore stays allowed.
  const bool connectReplaces = code == QDRC_CONNECTSCANNER &&
                               (pCmd->byOP == ZOP_INQUIRY || pCmd->byOP == ZOP_WRITE);
  const bool freeOfDevice = code == QDRC_INITIALIZEDRIVER || code == QDRC_CONNECTSCANNER ||
                            code == QDRC_TERMINATE_DRIVER || code == QDRC_CLOSE_BUTTON_THREAD;
  // Both directions give the same error: initializing while a device is held and scanning without
  // one each end in QDRE_NO_DEVICE. The logged handle value tells them apart, being 0 in the
  // second case.
  if ((m_hDevice != nullptr && (code == QDRC_INITIALIZEDRIVER || connectReplaces)) ||
      (m_hDevice == nullptr && !freeOfDevice)) {
    g_objDebug.PrintMask(kError, "==> @@@@ Device Handle is 0x%X for [%u]\n", Ptr(m_hDevice),
                         static_cast<unsigned>(code));
    m_dwLastErr = QDRE_NO_DEVICE;
    pStatus->dwLastErr = QDRE_NO_DEVICE;
    return FALSE;
  }

  // The operations report through dwLastErr, and 0 counts as success. Without this clearing, an
  // error left in the record by an earlier request would make a good one fail.
  ClearStatus(pStatus);
  // The length of the request is held in the member for the time of RunCode, since many operations
  // are called without a length argument. Afterwards it goes back to the all-ones value, so the
  // length of a finished request does not linger.
  m_dwReqLength = pCmd->dwDataLength;
  RunCode(pCmd, pWrite, pRead, pStatus);
  m_dwReqLength = 0xFFFFFFFFu;
  const BOOL result = StoreLastErr(pStatus->dwLastErr, pStatus);
  g_objDebug.PrintMask(result ? kInfo : kError, "==> ==== End ==== return %d\n", result);
  return result;
}

// Runs a line or block read into the member status record, then carries the outcome over to the
// caller's. The member is zeroed first so that an old error cannot be taken for a new one.
// StoreLastErr writes the caller's error field only for a failure, so this relies on ZEDFlowCtrl
// having cleared it.
void CZEDScanCtrl::RunImageRead(QDR_VndCmd* pCmd, void* pRead, QDR_ImgStatus* pStatus) {
  HANDLE h = m_hDevice;
  std::memset(&m_sQDRImgStatus, 0, sizeof(m_sQDRImgStatus));
  BOOL ok = FALSE;
  if (pCmd->byDTC == QDRC_LINE_IMAGE)
    ok = ReadScan(h, pCmd, &m_sQDRScInfo4ReadScan, pRead, &m_sQDRImgStatus);
  else
    ok = GetReadScanEx(h, pCmd, &m_sQDRScInfo4ReadScan, pRead, &m_sQDRImgStatus);
  StoreLastErr(m_sQDRImgStatus.dwLastErr, pStatus);
  pStatus->bySensorStatus = m_sQDRImgStatus.bySensorStatus;
  pStatus->byButtonStatus = m_sQDRImgStatus.byButtonStatus;
  pStatus->byFWInfo = m_sQDRImgStatus.byFWInfo;
  // A line read ends here with its error handed on; the abort below follows block reads only.
  if (pCmd->byDTC != QDRC_BLOCK_IMAGE) return;
  // Memory and ring buffer failures arise on the host while the device may still be scanning, so
  // the scan is aborted. The abort reports into a spare record, because its own result would
  // otherwise replace the error that the caller needs to see. Block reads failing with another
  // nonzero code pass through without an abort here.
  if (pStatus->dwLastErr == QDRE_NO_MEMORY || pStatus->dwLastErr == QDRE_RINGBUF) {
    QDR_ImgStatus spare;
    std::memset(&spare, 0, sizeof(spare));
    CmdAbortScan(h, &spare);
  } else if (!ok && pStatus->dwLastErr == 0) {
    // The read failed without naming a reason, so there is no error to preserve and the abort may
    // report straight into the caller's record.
    CmdAbortScan(h, pStatus);
    // A read that failed must not end as a success when the drain reported nothing.
    if (pStatus->dwLastErr == 0) pStatus->dwLastErr = QDRE_DEVICE;
  }
}

// Chooses between aborting and stopping by going through three abort conditions in order; the
// plain stop is what remains. For example, with bEndOfPage[0] at 1 in a simplex job, a first ring
// buffer with 500 bytes remaining of 1000 leads to AbortScan3, and one with 1000 of 1000 leads to
// StopScan.
void CZEDScanCtrl::RunStopDecision(QDR_VndCmd* pCmd, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "StopScan decide Flow in Page Count = (%d)\n", static_cast<int>(m_byScanCount));
  if (pCmd->byOP != ZOP_COMMAND) {
    RefuseOp(pCmd, pStatus);
    return;
  }
  HANDLE h = m_hDevice;
  const QDR_ReadParam& rp = m_sQDRReadParam;
  const QDR_ScInfo4ReadScan& g = m_sQDRScInfo4ReadScan;
  CZED_RingBuf& a = m_objRingBuf[ZED_RB_A];
  CZED_RingBuf& b = m_objRingBuf[ZED_RB_B];
  // No further read command is due and the front page has not ended, so the scan is cut off in the
  // middle of a page. The fill of the ring buffers plays no part in this case.
  if (!m_bNeedSendReadScanCmd && !rp.bEndOfPage[0]) {
    g_objDebug.PrintMask(kInfo, "==>AbortScan1\n");
    CmdAbortScan(h, pStatus);
  } else if (g.MultiPage && g.Duplex && b.RemainBytes() != b.TotalBytes() && rp.bReadBackImg == 1 &&
             rp.bNoPaper == 0) {
    g_objDebug.PrintMask(kInfo, "==>AbortScan2\n");
    CmdAbortScan(h, pStatus);
  } else if (a.RemainBytes() != a.TotalBytes() && rp.bEndOfPage[0] == 1) {
    g_objDebug.PrintMask(kInfo, "==>AbortScan3\n");
    CmdAbortScan(h, pStatus);
  } else {
    // The values behind the decision are logged before CmdStopScan runs, so that the log shows
    // them as they were when the choice was made.
    g_objDebug.PrintMask(kInfo, kSeparator);
    g_objDebug.PrintMask(kInfo, "==>StopScan\n");
    g_objDebug.PrintMask(kInfo, "==>m_bNeedSendReadScanCmd = (%d),  m_sQDRReadParam.bEndOfPage[0] = (%d)\n",
                         static_cast<int>(m_bNeedSendReadScanCmd), rp.bEndOfPage[0]);
    g_objDebug.PrintMask(kInfo, "==>m_objRingBuf[1].RemainBytes() = (%d) m_objRingBuf[1].TotalBytes() = (%d)\n",
                         static_cast<int>(b.RemainBytes()), static_cast<int>(b.TotalBytes()));
    g_objDebug.PrintMask(kInfo, "==>m_sQDRReadParam.bReadBackImg = (%d)\n", rp.bReadBackImg);
    g_objDebug.PrintMask(kInfo, "==>m_sQDRReadParam.bNoPaper = (%d)\n", rp.bNoPaper);
    g_objDebug.PrintMask(kInfo, "==>m_objRingBuf[0].RemainBytes() = (%d)\n", static_cast<int>(a.RemainBytes()));
    g_objDebug.PrintMask(kInfo, "==>m_objRingBuf[0].TotalBytes() = (%d)\n", static_cast<int>(a.TotalBytes()));
    g_objDebug.PrintMask(kInfo, "==>m_sQDRReadParam.bEndOfPage[0] = (%d)\n", rp.bEndOfPage[0]);
    g_objDebug.PrintMask(kInfo, "==>m_sQDRScInfo4ReadScan.dwEnableJPEGMode = (%d)\n",
                         static_cast<int>(g.dwEnableJPEGMode));
    CmdStopScan(h, pStatus);
  }
}

void CZEDScanCtrl::RunCode(QDR_VndCmd* pCmd, void* pWrite, void* pRead, QDR_ImgStatus* pStatus) {
  HANDLE h = m_hDevice;
  const BYTE op = pCmd->byOP;
  const WORD q = pCmd->wDTQ;
  const DWORD len = pCmd->dwDataLength;
  const bool rd = op == ZOP_READ, wr = op == ZOP_WRITE, cmd = op == ZOP_COMMAND, inq = op == ZOP_INQUIRY;
  const bool rw = rd || wr;

  switch (pCmd->byDTC) {
    case QDRC_INITIALIZEDRIVER:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      InitializeDriver(pStatus);
      return;

    case QDRC_CONNECTSCANNER:
      if (inq) {
        IqyScannerHandle(&m_hDevice);
      } else if (wr) {
        HANDLE given = nullptr;
        std::memcpy(&given, pWrite, sizeof(given));
        SendScannerHandle(&given);
      } else if (rd) {
        WORD pid = 0;
        if (CheckVIDnPID(h, &pid, len, pStatus)) std::memcpy(pRead, &pid, sizeof(pid));
        return;
      } else {
        RefuseOp(pCmd, pStatus);
        return;
      }
      pStatus->hDevice = reinterpret_cast<uintptr_t>(m_hDevice);
      StoreLastErr(m_dwLastErr, pStatus);
      return;

    case QDRC_CAPABILITIES:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      if (q != QDRD_CAP_GANNET) { RefuseDTQ(pCmd, pStatus); return; }
      // The record is written whole: the buffer must hold it.
      if (len < sizeof(QDR_Cap_Gannet)) { RefuseLength(pCmd, pStatus); return; }
      GetCap_Gannet(h, static_cast<QDR_Cap_Gannet*>(pRead), pStatus);
      return;

    case QDRC_DEVICE_STATUS:
      if (!inq) { RefuseOp(pCmd, pStatus); return; }
      if (StatusGateRuns(pStatus)) IqyDeviceStatus(h, pStatus);
      return;

    case QDRC_LINE_IMAGE:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      // Only the two-line read of qualifier 3 has an operation that serves it.
      if (q != 3) { RefuseDTQ(pCmd, pStatus); return; }
      m_sQDRScInfo4ReadScan.byLineMode = 1;
      m_bLineImage = TRUE;
      RunImageRead(pCmd, pRead, pStatus);
      return;

    case QDRC_BLOCK_IMAGE:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      if (q != QDRD_8BITS_IMAGE_N_STATUS && q != QDRD_16BITS_IMAGE_N_STATUS) { RefuseDTQ(pCmd, pStatus); return; }
      m_sQDRScInfo4ReadScan.byLineMode = 0;
      RunImageRead(pCmd, pRead, pStatus);
      return;

    case QDRC_START_SCAN:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      EndAbandonedJob(h);
      CmdStartScan(h, pStatus);
      return;

    case QDRC_STOP_SCAN:
      RunStopDecision(pCmd, pStatus);
      return;

    case QDRC_ABORT_SCAN:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      g_objDebug.PrintMask(kInfo, kSeparator);
      g_objDebug.PrintMask(kInfo, "Send Abort\n");
      CmdAbortScan(h, pStatus);
      return;

    case QDRC_FW_CODE:
      if (inq) { IqyFWStatus(h, pStatus); return; }
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      switch (q) {
        case 1: wr ? SendFWBootCode(h, len, pWrite, pStatus) : GetFWBootCode(h, len, pRead, pStatus); return;
        case 2: wr ? SendFWProgramCode(h, len, pWrite, pStatus) : GetFWProgramCode(h, len, pRead, pStatus); return;
        case 0x11: wr ? SendFWBootCodeEx(h, len, pWrite, pStatus) : GetFWBootCodeEx(h, len, pRead, pStatus); return;
        case 0x12:
          wr ? SendFWProgramCodeEx(h, len, pWrite, pStatus) : GetFWProgramCodeEx(h, len, pRead, pStatus);
          return;
        default: RefuseDTQ(pCmd, pStatus); return;
      }

    case QDRC_SCAN_PARAM: {
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (q != QDRD_SCPARAM_WIA && q != QDRD_SCPARAM_GANNET) { RefuseDTQ(pCmd, pStatus); return; }
      if (len < sizeof(QDR_ScParam_WIA)) { RefuseLength(pCmd, pStatus); return; }
      if (rd) {
        GetScanParameterWIA(h, static_cast<QDR_ScParam_WIA*>(pRead), pStatus);
        return;
      }
      if (SkipGated()) return;  // between the pages of a job the device keeps its block
      QDR_ScParam_WIA block;
      std::memcpy(&block, pWrite, sizeof(block));
      QDR_ScParamPlan plan;
      const bool usable = ZED_PlanScParam(block, m_dBedWidth, &plan) == 0;
      SendScanParameterWIA(h, &block, pStatus);
      // A block that describes no scan was not taken and starts nothing.
      if (usable) {
        m_bNeedSendStartScanCmd = TRUE;
        m_bNeedSendStopScanCmd = TRUE;
      }
      return;
    }

    case QDRC_TEST_OPTIONS:
    case QDRC_DEBUG_OPTIONS:
    case QDRC_RGB_MATRIX:
    case QDRC_CONVOLUTION: {
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (q != 1) { RefuseDTQ(pCmd, pStatus); return; }
      switch (pCmd->byDTC) {
        case QDRC_TEST_OPTIONS: wr ? SendTestOptions(h, pWrite, pStatus) : GetTestOptions(h, pRead, pStatus); break;
        case QDRC_DEBUG_OPTIONS: wr ? SendDebugOptions(h, pWrite, pStatus) : GetDebugOptions(h, pRead, pStatus); break;
        case QDRC_RGB_MATRIX: wr ? SendRGBMatrix(h, pWrite, pStatus) : GetRGBMatrix(h, pRead, pStatus); break;
        default: wr ? SendConvolution(h, pWrite, pStatus) : GetConvolution(h, pRead, pStatus); break;
      }
      return;
    }

    case QDRC_GAMMA_TABLE:
      if (SkipGated()) return;
      if (rd) {
        if (q == 1) GetGammaTable_16x8_RGB(h, pRead, pStatus);
        else if (q == 0x11) GetGammaTable_8x8_RGB(h, pRead, pStatus);
        else if (InRange(q, 2, 5) || InRange(q, 0x12, 0x14)) NotImplemented(pCmd);
        else RefuseDTQ(pCmd, pStatus);
      } else if (wr) {
        if (q == 1) SendGammaTable_16x8_RGB(h, pWrite, pStatus);
        else if (q == 0x11) SendGammaTable_8x8_RGB(h, pWrite, pStatus);
        else if (q == 0x16 || q == 0x17) AllocGammaTable(pStatus);
        else if (InRange(q, 2, 5) || InRange(q, 0x12, 0x15)) NotImplemented(pCmd);
        else RefuseDTQ(pCmd, pStatus);
      } else {
        RefuseOp(pCmd, pStatus);
      }
      return;

    case QDRC_CALIB_PARAM:
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (!IsResolutionQualifier(q)) { RefuseDTQ(pCmd, pStatus); return; }
      wr ? SendCalibParam(h, q, pWrite, pStatus) : GetCalibParam(h, q, pRead, pStatus);
      return;

    case QDRC_NVRAM:
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (q > 0x12BF) { RefuseDTQ(pCmd, pStatus); return; }
      wr ? SendNVRAM(h, q, len, pWrite, pStatus) : GetNVRAM(h, q, len, pRead, pStatus);
      return;

    case QDRC_MOTOR_SETTING:
      if (rd) {
        switch (q) {
          case 1: GetMotorCurve(h, len, pRead, pStatus); return;
          case 2: GetMotorDescrip(h, pRead, pStatus); return;
          case 7: GetMotorStatus1(h, len, pRead, pStatus); return;
          case 11: GetMotorStatus2(h, len, pRead, pStatus); return;
          default: RefuseDTQ(pCmd, pStatus); return;
        }
      }
      if (wr) {
        switch (q) {
          case 1: SendMotorCurve(h, len, pWrite, pStatus); return;
          case 2: SendMotorDescrip(h, pWrite, pStatus); return;
          case 3: SendMotorCurve2(h, len, pWrite, pStatus); return;
          case 4: SendMotorDescrip2(h, pWrite, pStatus); return;
          case 5: SendMotorStart1(h, pWrite, pStatus); return;
          case 6: SendMotorStop1(h, pStatus); return;
          case 8: SendMotorChangeSpeed1(h, pWrite, pStatus); return;
          case 9: SendMotorStart2(h, pWrite, pStatus); return;
          case 10: SendMotorStop2(h, pStatus); return;
          case 12: return;  // accepted, nothing to send
          default: RefuseDTQ(pCmd, pStatus); return;
        }
      }
      RefuseOp(pCmd, pStatus);
      return;

    case QDRC_MOTOR_MOVE:
    case QDRC_SHADING_DATA: {
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      const WORD top = pCmd->byDTC == QDRC_MOTOR_MOVE ? 1 : 5;
      if (!InRange(q, 1, top)) { RefuseDTQ(pCmd, pStatus); return; }
      NotImplemented(pCmd);
      return;
    }

    case QDRC_LAMP_STATE:
      if (rd) {
        if (q == QDRD_LAMP_TURN_ON) {
          // The canned record is written whole: the buffer must hold it.
          if (len < sizeof(kZedCannedLamp)) { RefuseLength(pCmd, pStatus); return; }
          if (StatusGateRuns(pStatus)) GetLampTurnOn(h, pRead, pStatus);
          else std::memcpy(pRead, kZedCannedLamp, sizeof(kZedCannedLamp));
        } else if (q == QDRD_LAMP_OFF_TIMER) {
          GetLampOffTimer(h, pRead, pStatus);
        } else {
          RefuseDTQ(pCmd, pStatus);
        }
      } else if (wr) {
        if (q == QDRD_LAMP_TURN_ON) SendLampTurnOn(h, pWrite, pStatus);
        else if (q == QDRD_LAMP_OFF_TIMER) SendLampOffTimer(h, pWrite, pStatus);
        else RefuseDTQ(pCmd, pStatus);
      } else {
        RefuseOp(pCmd, pStatus);
      }
      return;

    case QDRC_REFRESH_SETTING:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      CmdRefreshSetting(h, pStatus);
      return;

    case QDRC_PICK_MEDIA:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      EndAbandonedJob(h);
      if (StatusGateRuns(pStatus)) CmdPickMedia(h, pStatus);
      return;

    case QDRC_EJECT_MEDIA:
      if (SkipGated()) return;
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      CmdEjectMedia(h, pStatus);
      return;

    case QDRC_LOOP_PAPER_FEED:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      CmdLoopPaperFeed(h, pStatus);
      return;

    case QDRC_RELEASE_SCANNER:
      if (!inq) { RefuseOp(pCmd, pStatus); return; }
      CloseButtonThread(nullptr);  // it polls the device being given up
      ReleaseScanner();
      return;

    case QDRC_TERMINATE_DRIVER:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      CloseButtonThread(nullptr);  // it polls the device being given up
      TerminateDriver();
      // The handle is forgotten; only one that device control opened itself is closed.
      if (m_bOwnsHandle && m_hDevice != nullptr) F_CloseHandle(m_hDevice);
      m_hDevice = nullptr;
      m_bOwnsHandle = FALSE;
      return;

    case QDRC_POLLING_BUTTON:
      GetButton(h, pStatus);
      return;

    case QDRC_BUTTON_LATCH:
      HandOutButtonLatch(pRead);
      return;

    case QDRC_OPEN_BUTTON_THREAD:
      OpenButtonThread(pStatus);
      return;

    case QDRC_CLOSE_BUTTON_THREAD:
      CloseButtonThread(pStatus);
      return;

    case QDRC_DIAGNOSIS_MODE:
      if (cmd) { CmdDiagnosisMode(h, pStatus); return; }
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (q != 1) { RefuseDTQ(pCmd, pStatus); return; }
      wr ? SendSideEdge(h, pWrite, pStatus) : GetSideEdge(h, pRead, pStatus);
      return;

    case QDRC_FACTORY_SHADING:
    case QDRC_SHADING_REFRESH:
    case QDRC_NVRAM_REFRESH:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      if (pCmd->byDTC == QDRC_FACTORY_SHADING) CmdFactoryShading(h, pStatus);
      else if (pCmd->byDTC == QDRC_SHADING_REFRESH) CmdShadingRefresh(h, pStatus);
      else CmdNVRAMRefresh(h, pStatus);
      return;

    case QDRC_DECELERATE:
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (!IsResolutionQualifier(q)) { RefuseDTQ(pCmd, pStatus); return; }
      wr ? SendDecelRate(h, q, pWrite, pStatus) : GetDecelRate(h, q, pRead, pStatus);
      return;

    case QDRC_CALIB_IMG_LINE_GAIN:
    case QDRC_CALIB_IMG_LINE_OFFSET:
    case QDRC_CALIB_IMG_PIXEL_GAIN:
    case QDRC_CALIB_IMG_PIXEL_OFFSET:
    case QDRC_CALIB_IMG_PWM:
    case QDRC_CALIB_IMG_PWM_2ND:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      if (!IsResolutionQualifier(q)) { RefuseDTQ(pCmd, pStatus); return; }
      GetCalibImg(h, pCmd->byDTC, q, len, pRead, pStatus);
      return;

    case QDRC_PANEL_LCD_STRING:
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      SendPanelValue(h, q, len, pWrite, pStatus);
      return;

    case QDRC_DITHER:
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      if (q == 1) SendDither16x16(h, pWrite, pStatus);
      else if (q == 2) SendDither8x8(h, pWrite, pStatus);
      else RefuseDTQ(pCmd, pStatus);
      return;

    case QDRC_COLORDROP_TABLE:
      if (SkipGated()) return;
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      SendColorDropTable(h, pWrite, pStatus);
      return;

    case QDRC_Q_TABLE:
      if (SkipGated()) return;
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      SetCompressionLevel(h, static_cast<const BYTE*>(pWrite), pStatus);
      return;

    case QDRC_SHADING_BY_RES:
      if (SkipGated()) return;
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      if (!IsResolutionQualifier(q)) { RefuseDTQ(pCmd, pStatus); return; }
      GetShadingData(h, q, pRead, pStatus);
      return;

    case QDRC_USB_SPEED:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      CheckUSBSpeed(h, pRead, pStatus);
      return;

    case QDRC_GRAY_TABLE:
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      if (q != 1 && q != 2) { RefuseDTQ(pCmd, pStatus); return; }
      SetGrayTable(h, q, pWrite, pStatus);
      return;

    case QDRC_NVRAM_SMALL:
      if (!rw) { RefuseOp(pCmd, pStatus); return; }
      if (q > 0x1000) { RefuseDTQ(pCmd, pStatus); return; }
      if (len > 0x1000) { RefuseLength(pCmd, pStatus); return; }
      wr ? SendNVRAM(h, q, len, pWrite, pStatus) : GetNVRAM(h, q, len, pRead, pStatus);
      return;

    case QDRC_EXPOSE_TIME:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      GetExposeTime(h, pRead, pStatus);
      return;

    case QDRC_ULTRASONIC_DATA:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      GetUltraSonicData(h, q, len, pRead, pStatus);
      return;

    case QDRC_LCM:
      if (wr) {
        switch (q) {
          case 1: WriteLCMProfile(h, len, pWrite, pStatus); return;
          case 2: WriteLCMCGRAM(h, len, pWrite, pStatus); return;
          case 3: WriteLCMBITMASK(h, pWrite, pStatus); return;
          case 4: WriteLCMDEFAULTPROFILE(h, pStatus); return;
          case 5: WriteLCMProfileCount(h, pWrite, pStatus); return;
          case 7: WriteLCMLanguage(h, pWrite, pStatus); return;
          default: RefuseDTQ(pCmd, pStatus); return;
        }
      }
      if (rd) {
        if (q == 6) GetLCMProfileIndex(h, pRead, pStatus);
        else if (q == 7) GetLCMLanguage(h, pRead, pStatus);
        else RefuseDTQ(pCmd, pStatus);
        return;
      }
      RefuseOp(pCmd, pStatus);
      return;

    case QDRC_TWAIN_OPEN:
    case QDRC_TWAIN_CLOSE:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      pCmd->byDTC == QDRC_TWAIN_OPEN ? CmdTWAINOPEN(h, pStatus) : CmdTWAINCLOSE(h, pStatus);
      return;

    case QDRC_FW_PANEL_CODE:
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      SendFWPanelCode(h, len, pWrite, pStatus);
      return;

    case QDRC_PICK_PRESSURE:
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      SendPickPressure(h, pWrite, pStatus);
      return;

    case QDRC_PAUSE_SCAN:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      g_objDebug.PrintMask(kInfo, kSeparator);
      g_objDebug.PrintMask(kInfo, "Send Pause\n");
      CmdPauseScan(h, pStatus);
      g_objDebug.PrintMask(kInfo, "PauseEnd\n");
      return;

    case QDRC_DSP_REFERENCE:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      GetDSPReference(h, pRead, pStatus);
      return;

    case QDRC_DEBUG_PC2FW:
      if (!wr) { RefuseOp(pCmd, pStatus); return; }
      SendDebugPC2FW(h, q, len, pWrite, pStatus);
      return;

    case QDRC_DEBUG_FW2PC:
      if (!rd) { RefuseOp(pCmd, pStatus); return; }
      SendDebugFW2PC(h, q, len, pRead, pStatus);
      return;

    case QDRC_ME_PICKUP:
    case QDRC_ME_TORQUE:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      if (!StatusGateRuns(pStatus)) return;
      pCmd->byDTC == QDRC_ME_PICKUP ? CmdMEPickUp(h, pStatus) : CmdMETorque(h, pStatus);
      return;

    case QDRC_CALIBRATION:
      if (!cmd) { RefuseOp(pCmd, pStatus); return; }
      CmdCalibration(h, pStatus);
      return;

    default: {  // 0, 27 and anything above 66
      const Names n(pCmd);
      g_objDebug.PrintMask(kError, "==> Ctrl Code(0x%X)[%s] is wrong for <ZEDFlowCtrl> !\n",
                           static_cast<unsigned>(pCmd->byDTC), n.dtc);
      Refuse(pStatus);
      return;
    }
  }
}
