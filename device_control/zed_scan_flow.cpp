// The scan flow: pick a sheet, start the scan, pause, end a page or the job, abort and throw
// away what the scanner still sends, eject, and run the paper path. These operations keep
// the flags that tell the block reader which side to serve and when a page or the job ended.
//
// Every failed exchange leaves its code in the status record, so that a dead device never
// makes a start or a stop look done.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "device_control/zed_block_reader.h"
#include "device_control/zed_debug.h"
#include "device_control/zed_scan_ctrl.h"
#include "platform/time.h"

namespace {

// Trace masks for PrintMask: kInfo marks normal progress, kError marks failed exchanges and limits
// that were hit.
constexpr DWORD kInfo = 0x12;
constexpr DWORD kError = 0x22;
// The end line of a page whose length is not known yet. CmdStopScan tests for this value before it
// compares lines read with the end line.
constexpr DWORD kNoEnd = 0xFFFFFFFFu;

// Wire codes of the flow commands.
constexpr BYTE kStart = 0x05;
constexpr BYTE kStop = 0x06;
constexpr BYTE kAbort = 0x07;
constexpr BYTE kPick = 0x16;
constexpr BYTE kEject = 0x17;
constexpr BYTE kLoopPaperFeed = 0x18;
constexpr BYTE kPause = 0x33;
constexpr BYTE kStatusInquiry = 0x02;

// How long the scanner may stay busy after the start command, and the pause between polls.
constexpr DWORD kStartTimeout = 200000;
constexpr DWORD kStartPollPause = 10;
// Zero means that no timeout was set and kStartTimeout applies. The value is shared by every
// CZEDScanCtrl in the process, hence the atomic.
std::atomic<DWORD> g_startTimeout{0};

// Loads the value once, so that the number tested and the number returned are the same even if
// another thread sets it in between.
DWORD StartTimeout() {
  const DWORD ms = g_startTimeout.load();
  return ms != 0 ? ms : kStartTimeout;
}

// Sensor bits that mean paper in the path.
constexpr BYTE kPaperInPath = 0x6C;

}  // namespace

// Passing 0 brings the default of 200000 ms back. A start that is already polling keeps its old
// limit, because CmdStartScan reads the limit once before its loop.
void CZEDScanCtrl::SetStartScanTimeout(DWORD ms) { g_startTimeout.store(ms); }

// Resets the sides A and B only. B2 is left out because in a duplex multi-page job it may already
// hold lines of the following sheet; callers that want it cleared do so themselves.
void CZEDScanCtrl::ClearPageCounters() {
  QDR_ReadParam& rp = m_sQDRReadParam;
  rp.bEndOfPage[0] = rp.bEndOfPage[1] = 0;
  for (int i = ZED_RB_A; i <= ZED_RB_B; ++i) {
    rp.dwReadLinesFromFW[i] = 0;
    rp.dwSavedLinesToQDR[i] = 0;
    rp.dwStartLines[i] = 0;
    rp.dwEndLines[i] = kNoEnd;
  }
}

void CZEDScanCtrl::FreeRings() {
  for (CZED_RingBuf& r : m_objRingBuf) r.FreeBuffer();
}

// The device's answer lands in pStatus through DeviceStatus(). TRUE reflects only what
// SendVendorCmd returned, which is why endJob in CmdStopScan also looks at dwLastErr. A code left
// in the record from before would be kept as the reason of a failure here.
BOOL CZEDScanCtrl::SendFlowCmd(HANDLE hDevice, BYTE byCode, QDR_ImgStatus* pStatus) {
  const BOOL ok = m_objQLX.SendVendorCmd(hDevice, ZOP_COMMAND, byCode, 0, 0, pStatus->DeviceStatus());
  if (ok) return TRUE;
  g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
  // A device code stays in the record; a transfer that failed leaves the chip layer's code.
  StoreLastErr(pStatus->dwLastErr != 0 ? pStatus->dwLastErr : m_objQLX.GetLastErr(), pStatus);
  return FALSE;
}

BOOL CZEDScanCtrl::CmdStartScan(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdStartScan ==> #### Start #### \n");
  QDR_ScInfo4ReadScan& g = m_sQDRScInfo4ReadScan;
  QDR_ReadParam& rp = m_sQDRReadParam;
  BOOL result = FALSE;
  if (!g.Duplex) rp.bReadBackImg = 0;
  if (m_bNeedSendStartScanCmd) {
    g_objDebug.PrintMask(kInfo, "==> m_bNeedSendStartScanCmd = TRUE\n");
    g_objDebug.PrintMask(kInfo, "==>Send VendorCmd to FW\n");
    if (CmdForFenro && CmdForFW) CmdForFW = FALSE;
    g.wSliceA = g.wSliceB = g.wSliceB2 = 0;
    m_bNeedSendReadScanCmd = TRUE;
    rp.bReadBackImg = 1;
    m_bNeedSendStartScanCmd = FALSE;
    m_objRingBuf[ZED_RB_A].FreeBuffer();
    m_objRingBuf[ZED_RB_B].FreeBuffer();
    // A new job starts from a clean page whatever the last one left.
    ClearPageCounters();
    rp.bNoPaper = 0;
    g_objDebug.PrintMask(kInfo, "==> Send (Start Scan) Start Time:%u ", static_cast<unsigned>(F_GetSysTime()));
    const BOOL sent = SendFlowCmd(hDevice, kStart, pStatus);
    m_Pause = FALSE;
    g_objDebug.PrintMask(kInfo, "==> Send (Start Scan) End Time:%u ", static_cast<unsigned>(F_GetSysTime()));
    if (!sent) return FALSE;
    g_objDebug.PrintMask(kInfo, "==>Check Start Scan Status");
    const DWORD t0 = F_GetSysTime();
    const DWORD limit = StartTimeout();
    for (;;) {
      const DWORD now = F_GetSysTime();
      if (now - t0 >= limit) {
        g_objDebug.PrintMask(kError, "F_GetSysTime (%u)< dwTimeOut(%u)", static_cast<unsigned>(now),
                             static_cast<unsigned>(t0 + limit));
        // The scanner never became ready: that is a failed start, not a clear one.
        StoreLastErr(QDRE_STATUS_FAILED, pStatus);
        return FALSE;
      }
      g_objDebug.PrintMask(kInfo, "==> Send (Start Scan->Get Status) Start Time:%u ", static_cast<unsigned>(now));
      if (!IqyDeviceStatus(hDevice, pStatus) || pStatus->dwLastErr != 0) {
        g_objDebug.PrintMask(kError, "==> @@@@ Get Device Status return FALSE");
        if (pStatus->dwLastErr == 0) StoreLastErr(QDRE_STATUS_FAILED, pStatus);
        return FALSE;
      }
      if (pStatus->byFWInfo == 0) {
        g_objDebug.PrintMask(kInfo, "==> Send (Start Scan->Get Status) End Time:%u ",
                             static_cast<unsigned>(F_GetSysTime()));
        break;
      }
      Sleep(kStartPollPause);
    }
    result = TRUE;
  }

  const bool line = g.byLineMode != 0;
  if (g.MultiPage && g.Duplex && !line) {
    g_objDebug.PrintMask(kInfo, "==>StartScan is DuplexMultiPage\n");
    m_bNeedSendStopScanCmd = FALSE;
    g.UpFace = g.UpFace ? 0 : 1;
    rp.bReadBackImg = rp.bReadBackImg ? 0 : 1;
    g_objDebug.PrintMask(kInfo, "==> ==== End(StartScan) ==== return %d\n", 1);
    return TRUE;
  }
  g_objDebug.PrintMask(kInfo, "==>The StartScan isn't DuplexMultiPage\n");
  if (g.MultiPage || g.Duplex || line) {
    g_objDebug.PrintMask(kInfo, "==>The StartScan isn't SimpleSingleScan\n");
    if (g.MultiPage && !g.Duplex && !line) {
      g_objDebug.PrintMask(kInfo, "==>StartScan is SimplexMultiPage\n");
      m_bNeedSendStopScanCmd = FALSE;
      rp.bReadBackImg = 0;
      result = TRUE;
    } else {
      g_objDebug.PrintMask(kInfo, "==>The StartScan isn't SimpleMultiPageScan\n");
    }
  } else {
    g_objDebug.PrintMask(kInfo, "==>StartScan is SimplexSinglePage\n");
    rp.bReadBackImg = 0;
    m_bNeedSendStopScanCmd = TRUE;
    if (CmdForFenro) CmdForFW = TRUE;
    result = TRUE;
    g_objDebug.PrintMask(kInfo, "==>The StartScan isn't SimpleMultiPageScan\n");
  }
  if (!g.MultiPage && g.Duplex && !line) {
    g_objDebug.PrintMask(kInfo, "==>StartScan is DuplexSinglePage\n");
    m_bNeedSendStopScanCmd = m_bNeedSendStopScanCmd ? FALSE : TRUE;
    rp.bReadBackImg = rp.bReadBackImg ? 0 : 1;
    g_objDebug.PrintMask(kInfo, "==> ==== End(StartScan) ==== return %d\n", 1);
    return TRUE;
  }
  g_objDebug.PrintMask(kInfo, "==>StartScan isn't DuplexSinglePage\n");
  g_objDebug.PrintMask(kInfo, "==> ==== End(StartScan) ==== return %d\n", static_cast<int>(result));
  return result;
}

// Sends the pause once. A second call while paused returns FALSE without touching the device or
// the record. m_Pause is set only after the command went through, and is cleared by the next pick,
// start or abort.
BOOL CZEDScanCtrl::CmdPauseScan(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdPauseScan==> #### Start #### \n");
  if (m_Pause) return FALSE;
  if (!m_objQLX.SendVendorCmd(hDevice, ZOP_COMMAND, kPause, 0, 0)) {
    g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd return FALSE\n");
    StoreLastErr(m_objQLX.GetLastErr(), pStatus);
    return FALSE;
  }
  m_Pause = TRUE;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// After a pause, or with m_bLastNoPick set, the pick is skipped and reported as done. Both flags
// are used up by that, so the call after it sends the command again.
BOOL CZEDScanCtrl::CmdPickMedia(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdPickMedia==> #### Start #### \n");
  g_objDebug.PrintMask(kInfo, "m_Pause=%d || m_bLastNoPick=%d\n", static_cast<int>(m_Pause),
                       static_cast<int>(m_bLastNoPick));
  if (m_Pause || m_bLastNoPick) {
    g_objDebug.PrintMask(kInfo, "Pass CmdPickMedia\n");
    m_Pause = FALSE;
    m_bLastNoPick = FALSE;
    // No command ran to refresh the record, so old error and sensor values are wiped; otherwise
    // the caller could take them for the result of this pick.
    pStatus->dwLastErr = 0;
    pStatus->bySensorStatus = 0;
    return TRUE;
  }
  if (!SendFlowCmd(hDevice, kPick, pStatus)) return FALSE;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Asks the sensors first and ejects only when paper is seen or the answer cannot be relied on.
BOOL CZEDScanCtrl::CmdEjectMedia(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdEjectMedia==> #### Start #### \n");
  // This runs before the early return below, so even an eject that sends nothing makes the next
  // CmdStartScan send its start command again.
  if (CmdForFenro) {
    CmdForFW = TRUE;
    m_bNeedSendStartScanCmd = TRUE;
    m_sQDRReadParam.bEndOfPage[0] = m_sQDRReadParam.bEndOfPage[1] = 0;
  }
  if (!m_bNeedSendReadScanCmd) return TRUE;  // a page is being read
  // A local record keeps the sensor query out of the caller's status.
  QDR_ImgStatus st;
  std::memset(&st, 0, sizeof(st));
  // The eject is skipped only when the query worked, reported no code and saw no paper; a failed
  // query falls through to the eject. For example, sensor byte 0x13 & 0x6C is 0 and sends nothing,
  // while 0x04 & 0x6C is 0x04 and ejects.
  if (m_objQLX.SendVendorCmd(hDevice, ZOP_INQUIRY, 0x02, 0, 0, st.DeviceStatus()) && st.dwLastErr == 0 &&
      (st.bySensorStatus & kPaperInPath) == 0) {
    g_objDebug.PrintMask(kInfo, "==> Check Sensor is No Paper Jam, so don't send Eject Cmd\n");
    return TRUE;
  }
  g_objDebug.PrintMask(kInfo, "==> Send Eject Cmd\n");
  if (!SendFlowCmd(hDevice, kEject, pStatus)) return FALSE;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Sends the command and nothing more; none of the job or page flags change.
BOOL CZEDScanCtrl::CmdLoopPaperFeed(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdLoopPaperFeed==> #### Start #### \n");
  if (!SendFlowCmd(hDevice, kLoopPaperFeed, pStatus)) return FALSE;
  g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
  return TRUE;
}

// Reads page flag records until one says that no other follows, then sets bNoPaper from that last
// record. Earlier records are only logged. On failure bNoPaper becomes 1, so that CmdStopScan can
// take its end-of-job path.
BOOL CZEDScanCtrl::GetImageFlag(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  QDR_ReadParam& rp = m_sQDRReadParam;
  g_objDebug.PrintMask(kInfo, m_sQDRScInfo4ReadScan.Duplex
                                  ? "CZEDScanCtrl: GetImageFlag & Stop Scan in B side==> #### Start #### \n"
                                  : "CZEDScanCtrl: GetImageFlag ==> #### Start #### \n");
  BLK_ImgStatus rec;
  DWORD count = 0;
  do {
    std::memset(&rec, 0, sizeof(rec));
    if (!m_objQLX.GetVendorData(hDevice, &rec, sizeof(rec))) {
      // No more flags: the job cannot go on, and the reason stays in the record.
      g_objDebug.PrintMask(kError, "==> @@@@ GetVendorData(PAGE FLAG) return FALSE\n");
      rp.bNoPaper = 1;
      StoreLastErr(m_objQLX.GetLastErr(), pStatus);
      return FALSE;
    }
    g_objDebug.ShowBlkImgStatus(rec);
    // Bit 0 announces another record. The count stops a device that never clears the bit from
    // holding the caller here.
    ++count;
  } while ((rec.byButtonStatus & 0x01) != 0 && count < ZED_MAX_PAGE_FLAGS);
  // Reached with the bit still set only when the limit ended the loop. A last permitted record
  // with bit 0 clear is accepted.
  if ((rec.byButtonStatus & 0x01) != 0) {
    g_objDebug.PrintMask(kError, "==> @@@@ more than %u page flags\n", static_cast<unsigned>(ZED_MAX_PAGE_FLAGS));
    rp.bNoPaper = 1;
    StoreLastErr(QDRE_DEVICE, pStatus);
    return FALSE;
  }
  // The order of these three tests sets the priority. Flags 0x06 without an error end with
  // bNoPaper = 0, because bit 1 is tested after bit 2; with an error they end with 1. With neither
  // bit and no error the old value stays.
  if ((rec.byButtonStatus & 0x04) != 0) {
    rp.bNoPaper = 1;
    g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: ==> NoPaper is TRUE \n");
  }
  if ((rec.byButtonStatus & 0x02) != 0) {
    rp.bNoPaper = 0;
    g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: ==> NoPaper is FALSE \n");
  }
  if (rec.dwLastErr != 0) {
    rp.bNoPaper = 1;
    g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: ==> GetImageFlag get error(0x%.4X) and Set No Paper to TRUE \n",
                         static_cast<unsigned>(rec.dwLastErr));
  }
  return TRUE;
}

BOOL CZEDScanCtrl::CmdStopScan(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdStopScan ==> #### Start #### \n");
  QDR_ScInfo4ReadScan& g = m_sQDRScInfo4ReadScan;
  QDR_ReadParam& rp = m_sQDRReadParam;
  CZED_RingBuf& A = m_objRingBuf[ZED_RB_A];
  CZED_RingBuf& B = m_objRingBuf[ZED_RB_B];
  CZED_RingBuf& B2 = m_objRingBuf[ZED_RB_B2];
  // The job's end: the stop command; the rings are given back whatever the device answered
  // (the pages of one job share them, the next job sizes its own).
  // A failure already in the record (the page flags) stays what the stop reports.
  auto endJob = [&]() -> BOOL {
    g_objDebug.PrintMask(kInfo, "==> Send StopScanCmd to FW \n");
    const DWORD prior = pStatus->dwLastErr;
    pStatus->dwLastErr = 0;
    const BOOL sent = SendFlowCmd(hDevice, kStop, pStatus);
    FreeRings();
    if (prior != 0) {
      StoreLastErr(prior, pStatus);
      return FALSE;
    }
    if (!sent || pStatus->dwLastErr != 0) {
      g_objDebug.PrintMask(kError, "==> @@@@ SendVendorCmd(%d) return FALSE\n", static_cast<int>(kStop));
      StoreLastErr(pStatus->dwLastErr, pStatus);
      return FALSE;
    }
    return TRUE;
  };

  // 1. Page flags of a multi-page job after the sheet's last page.
  if (g.MultiPage && !m_bNeedSendReadScanCmd && (!g.Duplex || rp.bReadBackImg)) GetImageFlag(hDevice, pStatus);

  // 2. The final stop.
  if (m_bNeedSendStopScanCmd || m_bNeedSendReadScanCmd) {
    if (CmdForFenro) {
      CmdForFW = TRUE;
      m_bNeedSendStartScanCmd = TRUE;
    }
    ClearPageCounters();
    g.wSliceA = g.wSliceB = 0;
    const BOOL wasReadDue = m_bNeedSendReadScanCmd;
    // The next page needs its read command whatever the stop brings.
    m_bNeedSendReadScanCmd = TRUE;
    if (!endJob()) return FALSE;
    if (!wasReadDue) {
      g_objDebug.PrintMask(kInfo, "==> ==== End ==== return %d\n", 1);
      return TRUE;
    }
  }

  // 3. A page end within the job.
  if (!g.MultiPage && !g.Duplex) return FALSE;
  if (!g.MultiPage) {
    g_objDebug.PrintMask(kInfo, "==>The StopScan is DuplexSinglePage,Just return TRUE\n");
    return TRUE;
  }
  BOOL result = TRUE;
  if (!g.Duplex) {
    g_objDebug.PrintMask(kInfo, "==>StopScan Is SimplexMultiPage\n");
    if (rp.bEndOfPage[ZED_RB_A] && rp.bNoPaper) {
      m_bNeedSendReadScanCmd = TRUE;
      rp.bNoPaper = 0;
      CmdForFW = TRUE;
      result = endJob();
    }
    ClearPageCounters();
    B.ClearPositions();
    A.ClearPositions();
    return result;
  }
  g_objDebug.PrintMask(kInfo, "==>StopScan Is DuplexMultiPage\n");
  if (B.UsedBytes() == 0 && B2.UsedBytes() != 0) {
    g_objDebug.PrintMask(kInfo, "==> StopScan (DM) into 1A2B\n");
    A.ClearPositions();
    // The following sheet's back side becomes B with its buffer, header state and bounds.
    B = std::move(B2);
    rp.dwReadLinesFromFW[ZED_RB_B] = rp.dwReadLinesFromFW[ZED_RB_B2];
    rp.dwSavedLinesToQDR[ZED_RB_B] = rp.dwSavedLinesToQDR[ZED_RB_B2];
    rp.dwStartLines[ZED_RB_B] = rp.dwStartLines[ZED_RB_B2];
    rp.dwEndLines[ZED_RB_B] = rp.dwEndLines[ZED_RB_B2];
    rp.dwReadLinesFromFW[ZED_RB_A] = rp.dwSavedLinesToQDR[ZED_RB_A] = 0;
    rp.dwStartLines[ZED_RB_A] = 0;
    rp.dwEndLines[ZED_RB_A] = kNoEnd;
    rp.dwReadLinesFromFW[ZED_RB_B2] = rp.dwSavedLinesToQDR[ZED_RB_B2] = 0;
    rp.dwStartLines[ZED_RB_B2] = 0;
    rp.dwEndLines[ZED_RB_B2] = kNoEnd;
    rp.bEndOfPage[ZED_RB_A] = 0;
    rp.bEndOfPage[ZED_RB_B] = rp.dwEndLines[ZED_RB_B] != kNoEnd &&
                                      rp.dwReadLinesFromFW[ZED_RB_B] >= rp.dwEndLines[ZED_RB_B]
                                  ? 1
                                  : 0;
    g.wSliceB = g.wSliceB2;
    g.wSliceA = g.wSliceB2 = 0;
  }
  if (rp.bLastPage && rp.bReadBackImg && rp.bEndOfPage[ZED_RB_B] && rp.bNoPaper) {
    rp.bNoPaper = 0;
    m_bNeedSendReadScanCmd = TRUE;
    CmdForFW = TRUE;
    result = endJob();
  }
  if (B.UsedBytes() == 0 && B2.UsedBytes() == 0) {
    g_objDebug.PrintMask(kInfo, "==> StopScan (DM) into no 2B\n");
    ClearPageCounters();
    rp.dwReadLinesFromFW[ZED_RB_B] = rp.dwReadLinesFromFW[ZED_RB_B2];
    rp.dwSavedLinesToQDR[ZED_RB_B] = rp.dwSavedLinesToQDR[ZED_RB_B2];
    B.ClearPositions();
    A.ClearPositions();
    B2.ClearPositions();
  }
  return result;
}

void CZEDScanCtrl::CleanData(HANDLE hDevice, DWORD n) {
  g_objDebug.PrintMask(kInfo, "==>==>Cleaning Data...\n");
  DWORD dropped = 0;
  m_objQLX.DiscardVendorData(hDevice, n, &dropped);
  g_objDebug.PrintMask(kInfo, "==>==>Data(%d) was cleaned\n", static_cast<int>(dropped));
}

void CZEDScanCtrl::EndAbandonedJob(HANDLE hDevice) {
  if (hDevice == m_hIdleChecked) return;
  m_hIdleChecked = hDevice;
  // A reply with a device code still shows the sensors; a failed one reads as zeros.
  QLX_Device_Status st;
  std::memset(&st, 0, sizeof(st));
  m_objQLX.SendVendorCmd(hDevice, ZOP_INQUIRY, kStatusInquiry, 0, 0, &st);
  if ((st.bySensorStatus & kPaperInPath) == 0 && st.byFWInfo == 0) return;
  g_objDebug.PrintMask(kError, "==> The scanner is in a job nobody reads: abort and drain\n");
  m_objQLX.SendVendorCmd(hDevice, ZOP_COMMAND, kAbort, 0, 0);
  m_objQLX.BringInStep(hDevice);
}

BOOL CZEDScanCtrl::CmdAbortScan(HANDLE hDevice, QDR_ImgStatus* pStatus) {
  g_objDebug.PrintMask(kInfo, "CZEDScanCtrl: CmdAbortScan==> #### Start #### \n");
  QDR_ScInfo4ReadScan& g = m_sQDRScInfo4ReadScan;
  QDR_ReadParam& rp = m_sQDRReadParam;
  m_Pause = FALSE;
  if (CmdForFW && g.MultiPage) return TRUE;

  m_objQLX.SendVendorCmd(hDevice, ZOP_COMMAND, kAbort, 0, 0);
  g_objDebug.PrintMask(kInfo, "==>Start Get Status\n");
  BOOL last = TRUE;
  for (DWORD records = 0;; ++records) {
    if (records >= ZED_MAX_DRAIN_RECORDS) {
      g_objDebug.PrintMask(kError, "==> @@@@ drain ends after %u records\n", static_cast<unsigned>(records));
      last = FALSE;
      break;
    }
    JpegStatus rec;
    std::memset(&rec, 0, sizeof(rec));
    last = m_objQLX.GetVendorData(hDevice, &rec, sizeof(BLK_ImgStatus));
    g_objDebug.PrintMask(kInfo, "==>Abort return by kenerl (%d)", static_cast<int>(last));
    if (!last) break;
    BLK_ImgStatus head;
    std::memcpy(&head, &rec, sizeof(head));
    bool stop = false;
    // Bit 7 only says whether paper follows; the kind is in the low bits.
    switch (rec.bySensorStatus & 0x7F) {
      case ZED_KIND_RAW_HEADER:
        g_objDebug.PrintMask(kInfo, "==>_RAW_HEADER_ Collet Done!!\n");
        g_objDebug.ShowBlkImgStatus(head);
        g_objDebug.PrintMask(kInfo, "==>_RAW_HEADER_ Start Clear Data\n");
        CleanData(hDevice, static_cast<DWORD>(std::min<uint64_t>(
                               static_cast<uint64_t>(g.dwInLineBytes) * head.byBlockLines, 0xFFFFFFFFull)));
        g_objDebug.PrintMask(kInfo, "==>_RAW_HEADER_ Start Clear Data Done!!\n");
        break;
      case ZED_KIND_JPEG_HEADER:
        g_objDebug.PrintMask(kInfo, "==>_JPEG_HEADER_ ClearData Start\n");
        last = m_objQLX.GetVendorData(hDevice, reinterpret_cast<BYTE*>(&rec) + sizeof(BLK_ImgStatus),
                                      sizeof(rec) - sizeof(BLK_ImgStatus));
        if (!last) break;
        g_objDebug.PrintMask(kInfo, "==>_JPEG_HEADER_ Collect Status Done\n");
        g_objDebug.ShowJpegStatus(rec);
        g_objDebug.PrintMask(kInfo, "==>_JPEG_HEADER_ Start Clear Data\n");
        CleanData(hDevice, rec.dwJPG_EncSize);
        g_objDebug.PrintMask(kInfo, "==>_JPEG_HEADER_ Start Clear Data Done!!\n");
        break;
      case ZED_KIND_PAGE_FLAG:
        g_objDebug.PrintMask(kInfo, "==>_PAGE_FLAG_ Collect Status Done\n");
        break;
      case ZED_KIND_STATUS:
        g_objDebug.PrintMask(kInfo, "==>_STATUS_ Collect Status Done\n");
        std::memcpy(pStatus, &head, sizeof(head));
        g_objDebug.ShowDeviceStatus(*pStatus);
        if (m_bLineImage) {
          pStatus->dwLastErr = 0;
          stop = true;
        }
        if (head.dwLastErr == ZED_DEVICE_CANCELLED) stop = true;
        break;
      default:
        break;
    }
    if (!last || stop) break;
  }

  g_objDebug.PrintMask(kInfo, "End Clear Data Flow\n");
  if (CmdForFenro) CmdForFW = TRUE;
  FreeRings();
  ClearPageCounters();
  rp.dwReadLinesFromFW[ZED_RB_B2] = rp.dwSavedLinesToQDR[ZED_RB_B2] = 0;
  rp.dwStartLines[ZED_RB_B2] = 0;
  rp.dwEndLines[ZED_RB_B2] = kNoEnd;
  if (!CmdForFenro) m_bNeedSendReadScanCmd = TRUE;
  pStatus->hDevice = reinterpret_cast<uintptr_t>(hDevice);
  if (!last) {
    g_objDebug.PrintMask(kInfo, "==>About Scan @@@@ SendVendorCmd return FALSE\n");
    return FALSE;
  }
  return TRUE;
}
